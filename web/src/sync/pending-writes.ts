// Local changes on their way to the backend. Only the latest change of an item counts: a change
// that a newer one of the same item overtook is never sent, writes of one item run one after
// another (so an older write never lands after a newer one), and changes that cannot be sent yet
// (sync being enabled, the feed reconnecting, the network gone) wait here, latest per item.
import type { SyncItemType } from './types';

/**
 * One change of an item. `at` is when it was made (this device's clock, ms): a change kept while
 * sync could not run is weighed against the cloud's copy by it. A kept change read back from disk
 * has no `item`: the item as the stores hold it then is written.
 */
export type PendingChange<T = unknown> =
  | { kind: 'upsert'; itemId: string; itemType: SyncItemType; item?: T; at?: number }
  | { kind: 'delete'; itemId: string; itemType?: SyncItemType; at?: number };

/** A waiting change as the sync status file keeps it. */
export interface StoredChange {
  kind: 'upsert' | 'delete';
  itemId: string;
  itemType?: SyncItemType;
  at?: number;
}

const ITEM_TYPES: readonly unknown[] = ['pinned-clip', 'ai-prompt'];

/** The readable changes of a stored list; anything else is dropped. */
export function readStoredChanges(value: unknown): StoredChange[] {
  if (!Array.isArray(value)) return [];
  const changes: StoredChange[] = [];
  for (const candidate of value) {
    if (typeof candidate !== 'object' || candidate === null) continue;
    const { kind, itemId, itemType, at } = candidate as Record<string, unknown>;
    if ((kind !== 'upsert' && kind !== 'delete') || typeof itemId !== 'string' || itemId === '') continue;
    if (itemType !== undefined && !ITEM_TYPES.includes(itemType)) continue;
    if (kind === 'upsert' && itemType === undefined) continue;
    const change: StoredChange = { kind, itemId };
    if (itemType !== undefined) change.itemType = itemType as SyncItemType;
    if (typeof at === 'number' && Number.isFinite(at)) change.at = at;
    changes.push(change);
  }
  return changes;
}

export function storedForm(change: PendingChange<unknown>): StoredChange {
  const stored: StoredChange = { kind: change.kind, itemId: change.itemId };
  if (change.itemType !== undefined) stored.itemType = change.itemType;
  if (change.at !== undefined) stored.at = change.at;
  return stored;
}

export type WriteOutcome = 'written' | 'superseded';

export class PendingWrites<T = unknown> {
  private readonly waiting = new Map<string, PendingChange<T>>();
  private readonly running = new Map<string, Promise<unknown>>();
  private readonly latest = new Map<string, number>();
  private sequence = 0;

  /** `onWaitingChanged` is told whenever the set of waiting changes changes (to keep it on disk). */
  constructor(private readonly onWaitingChanged: () => void = () => undefined) {}

  /** Keeps the change for later, replacing any older one of the same item. */
  keep(change: PendingChange<T>): void {
    this.latest.set(change.itemId, ++this.sequence);
    this.waiting.delete(change.itemId);
    this.waiting.set(change.itemId, change);
    this.onWaitingChanged();
  }

  /** Takes every waiting change, in the order they were kept. */
  takeAll(): PendingChange<T>[] {
    const changes = [...this.waiting.values()];
    this.waiting.clear();
    if (changes.length > 0) this.onWaitingChanged();
    return changes;
  }

  /** Takes the waiting changes that `pick` selects, in the order they were kept. */
  take(pick: (change: PendingChange<T>) => boolean): PendingChange<T>[] {
    const taken = [...this.waiting.values()].filter(pick);
    for (const change of taken) this.waiting.delete(change.itemId);
    if (taken.length > 0) this.onWaitingChanged();
    return taken;
  }

  discardAll(): void {
    if (this.waiting.size === 0) return;
    this.waiting.clear();
    this.onWaitingChanged();
  }

  /** Every waiting change, in the order they were kept (they stay waiting). */
  list(): PendingChange<T>[] {
    return [...this.waiting.values()];
  }

  waitingChange(itemId: string): PendingChange<T> | undefined {
    return this.waiting.get(itemId);
  }

  isWaitingDelete(itemId: string): boolean {
    return this.waiting.get(itemId)?.kind === 'delete';
  }

  get size(): number {
    return this.waiting.size;
  }

  /**
   * Sends the change once every earlier write of its item has settled, unless a newer change of
   * the item arrived meanwhile. When sending fails and `keepOnFailure` says so, the change waits
   * for the next flush, again only when nothing newer arrived.
   */
  submit(
    change: PendingChange<T>,
    send: (change: PendingChange<T>) => Promise<void>,
    keepOnFailure: (error: unknown) => boolean,
  ): Promise<WriteOutcome> {
    const id = change.itemId;
    const mine = ++this.sequence;
    this.latest.set(id, mine);
    if (this.waiting.delete(id)) this.onWaitingChanged();
    const isLatest = () => this.latest.get(id) === mine;
    const before = this.running.get(id) ?? Promise.resolve();
    const run = before.then(async (): Promise<WriteOutcome> => {
      if (!isLatest()) return 'superseded';
      try {
        await send(change);
        return 'written';
      } catch (error) {
        if (isLatest() && keepOnFailure(error)) {
          this.waiting.set(id, change);
          this.onWaitingChanged();
        }
        throw error;
      }
    });
    const settled = run.catch(() => undefined);
    this.running.set(id, settled);
    void settled.then(() => {
      if (this.running.get(id) === settled) this.running.delete(id);
    });
    return run;
  }

  /** Settles when every write started so far has. */
  async idle(): Promise<void> {
    while (this.running.size > 0) await Promise.all([...this.running.values()]);
  }
}
