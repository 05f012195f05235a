// The waiting changes on disk: `sync.json` keeps them per account, so that a restart, a sign-out
// or another account's sign-in loses none, and none goes to an account it is not of. The writes in
// memory hold the changes of one account at a time (or, before any account's were read, those made
// since the start, which the next read adds to).
import type { StoreFile } from '../lib/backend-bridge';
import { toErrorMessage } from '../lib/error-utils';
import { logger } from '../logger';
import { readStoredChanges, type PendingChange, type PendingWrites, type StoredChange } from './pending-writes';
import { SYNC_STATUS_FILE, type OpenFile } from './sync-status-file';

/** Key of `sync.json` holding the changes waiting to be written, by user id. */
export const KEPT_CHANGES_KEY = 'pendingChanges';

export interface KeptChangesDeps {
  openStatusFile: OpenFile;
  /** The store files whose writes a quit waits for, the saves of the waiting changes among them. */
  storeWrites: Pick<StoreFile, 'trackStoreWrite' | 'appStoreOnDisk'>;
  /** Settles once the stores' changes made so far are on disk (`storeWrites`' app store by default). */
  entriesOnDisk?: () => Promise<void>;
}

export class KeptChanges<T> {
  /** Whose waiting changes the writes hold (they are kept on disk under that account). */
  private keptFor: string | null = null;
  private keptSaves: Promise<void> = Promise.resolve();
  /** The save of the waiting changes that will read them when it starts, while one is queued. */
  private keptPending: object | undefined;
  /** Set while the writes are emptied without touching what is on disk. */
  private forgetting = false;

  /** `writes` is read when it is first needed: it tells this store of its changes. */
  constructor(
    private readonly writes: () => PendingWrites<T>,
    private readonly deps: KeptChangesDeps,
  ) {}

  /** The account whose waiting changes the writes hold, once they were read; null before. */
  get account(): string | null {
    return this.keptFor;
  }

  /** Forgets the waiting changes in memory; what is on disk stays for the account's next enabling. */
  forget(): void {
    // A save of the account's waiting changes not yet under way would find them gone: the last
    // of them go to disk first, or a sign-out right after a change would lose it.
    if (this.keptFor !== null && this.keptPending !== undefined) this.saveKept(this.keptFor, this.writes().stored);
    this.keptPending = undefined;
    this.keptFor = null;
    this.forgetting = true;
    try {
      this.writes().take(() => true);
    } finally {
      this.forgetting = false;
    }
  }

  /**
   * Takes up the changes kept on disk for the user; those of this page stay the newer ones. Nothing
   * is taken when `stillFor` answers false once the file is read (another account came meanwhile).
   */
  async load(userId: string, stillFor: () => boolean): Promise<void> {
    if (this.keptFor === userId) return;
    let stored: unknown;
    try {
      const file = await this.deps.openStatusFile();
      const all = await file.get(KEPT_CHANGES_KEY);
      stored = typeof all === 'object' && all !== null ? (all as Record<string, unknown>)[userId] : undefined;
    } catch (error) {
      logger.error('[SYNC] Could not read the changes kept for later:', toErrorMessage(error));
    }
    if (!stillFor()) return;
    const writes = this.writes();
    this.forgetting = true;
    const newer = writes.take(() => true);
    this.forgetting = false;
    this.keptFor = userId;
    if (newer.length === 0 && readStoredChanges(stored).length === 0) return;
    for (const change of readStoredChanges(stored)) writes.keep(change as PendingChange<T>);
    for (const change of newer) writes.keep(change);
    if (writes.size > 0) logger.info(`[SYNC] ${writes.size} changes wait to be written`);
  }

  /** Writes the waiting changes of the account to `sync.json`; saves run one at a time, the last one counting. */
  onWaitingChanged(): void {
    // Until the account's stored changes are read, what waits stays in memory (the read adds it).
    const userId = this.keptFor;
    if (this.forgetting || userId === null) return;
    if (this.keptPending !== undefined) return;
    this.saveKept(userId);
  }

  /** Saves the waiting changes of `userId`: `changes`, else those waiting when the save starts. */
  private saveKept(userId: string, changes?: StoredChange[]): void {
    const pending = changes === undefined ? {} : undefined;
    if (pending) this.keptPending = pending;
    // A quit waits for it like for the other store writes.
    this.keptSaves = this.deps.storeWrites.trackStoreWrite(
      this.keptSaves.then(async () => {
        if (changes === undefined) {
          if (this.keptPending !== pending) return; // the account's changes were saved as they were left
          this.keptPending = undefined;
          if (this.keptFor !== userId) return;
          changes = this.writes().stored;
        }
        try {
          // The entries first: after a crash, a kept change whose entry never reached the disk
          // would find nothing to write.
          await (this.deps.entriesOnDisk ?? (() => this.deps.storeWrites.appStoreOnDisk()))();
          const file = await this.deps.openStatusFile();
          const all = await file.get(KEPT_CHANGES_KEY);
          const byUser: Record<string, unknown> =
            typeof all === 'object' && all !== null && !Array.isArray(all)
              ? { ...(all as Record<string, unknown>) }
              : {};
          if (changes.length === 0) delete byUser[userId];
          else byUser[userId] = changes;
          await file.set(KEPT_CHANGES_KEY, byUser);
          await file.save();
        } catch (error) {
          logger.error('[SYNC] Could not keep the waiting changes on disk:', toErrorMessage(error));
        }
      }),
      SYNC_STATUS_FILE,
    );
  }

  /** Settles when the waiting changes as they are now are on disk. */
  async whenOnDisk(): Promise<void> {
    while (this.keptPending !== undefined) await this.keptSaves;
    await this.keptSaves;
  }
}
