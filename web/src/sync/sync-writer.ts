// Carries local changes to the backend: one at a time as they come while sync runs, and the changes
// kept while it did not in requests of a few rows each, every request within the backend's
// realtime message rate. A write that fails in a way that may heal waits again and is tried later.
import type { ClipboardEntry } from '../clipboard/types';
import { toErrorMessage } from '../lib/error-utils';
import { logger } from '../logger';
import { contentBytes, PUSH_BATCH_BYTES, PUSH_BATCH_ROWS } from './initial-sync';
import { PendingWrites, type PendingChange } from './pending-writes';
import { RealtimeBudget } from './realtime-budget';
import { backoffDelay, isTransientSyncError } from './sync-errors';
import type { SyncablePrompt } from './sync-targets';
import type { SyncItemType } from './types';

export type WrittenItem = ClipboardEntry | SyncablePrompt;
export type Change = PendingChange<WrittenItem>;

export interface WriterHooks {
  /** Whether sync runs in `epoch` (no disable came since). */
  isRunning(epoch: number): boolean;
  /** Whether sync is still wanted in `epoch`: only then does a failed write wait to be tried again. */
  isWanted(epoch: number): boolean;
  currentEpoch(): number;
  /** Writes one change. */
  send(change: Change): Promise<void>;
  sendDelete(itemId: string): Promise<void>;
  /** Writes upserts in one request. */
  sendBatch(changes: Change[]): Promise<void>;
  /** The item as the stores hold it now. */
  currentItem(type: SyncItemType, id: string): WrittenItem | undefined;
}

export interface WriteRetryTiming {
  writeRetryFirstMs: number;
  writeRetryCapMs: number;
}

export class SyncWriter {
  readonly writes: PendingWrites<WrittenItem>;
  /** Every row write waits its turn within the backend's realtime message rate. */
  readonly budget = new RealtimeBudget();
  private writeAttempts = 0;
  private writeRetry: ReturnType<typeof setTimeout> | undefined;
  /** The running drain of the waiting changes, if any. */
  private draining: Promise<void> | undefined;

  /** `onWaitingChanged` is told whenever the waiting changes change (to keep them on disk). */
  constructor(
    private readonly hooks: WriterHooks,
    private readonly timing: WriteRetryTiming,
    onWaitingChanged: () => void,
  ) {
    this.writes = new PendingWrites<WrittenItem>(onWaitingChanged);
  }

  /** Writes a change made while sync runs; a failure that may heal leaves it waiting for a retry. */
  async write(change: Change): Promise<void> {
    const epoch = this.hooks.currentEpoch();
    try {
      await this.writes.submit(
        change,
        (next) => this.hooks.send(next),
        (error) => this.hooks.isWanted(epoch) && isTransientSyncError(error),
      );
      this.writeAttempts = 0;
    } catch (error) {
      if (this.hooks.isWanted(epoch) && isTransientSyncError(error)) this.scheduleWriteRetry(epoch);
      throw error;
    }
  }

  /** Sends every waiting change; failures that may heal wait again for the next try. */
  flushWaiting(): void {
    if (this.writes.size === 0 || this.draining) return;
    logger.info(`[SYNC] Writing ${this.writes.size} changes kept while sync was not running`);
    const run = this.drain(this.hooks.currentEpoch()).finally(() => {
      if (this.draining === run) this.draining = undefined;
    });
    this.draining = run;
  }

  /**
   * Writes the waiting changes while sync runs: a delete on its own, upserts in requests of at
   * most `PUSH_BATCH_ROWS` rows and `PUSH_BATCH_BYTES` bytes, each once it fits the backend's
   * message rate. They stay waiting (on disk) until their request starts, so a later change of an
   * item replaces its write, and a quit loses none.
   */
  private async drain(epoch: number): Promise<void> {
    const keepOnFailure = (error: unknown) => this.hooks.isWanted(epoch) && isTransientSyncError(error);
    try {
      while (this.hooks.isRunning(epoch)) {
        const next = this.nextBatch();
        if (next.length === 0) return;
        await this.budget.take(next.length);
        if (!this.hooks.isRunning(epoch)) return;
        // Those a newer change replaced while this waited: the newer one goes in a later request.
        const still = next.filter((change) => this.writes.waitingChange(change.itemId) === change);
        if (still.length === 0) continue;
        if (still[0]!.kind === 'delete') {
          await this.writes.submit(still[0]!, (change) => this.hooks.sendDelete(change.itemId), keepOnFailure);
        } else {
          await this.writes.submitBatch(still, (changes) => this.hooks.sendBatch(changes), keepOnFailure);
        }
        this.writeAttempts = 0;
      }
    } catch (error) {
      logger.error('[SYNC] Kept changes not written:', toErrorMessage(error));
      if (keepOnFailure(error)) this.scheduleWriteRetry(epoch);
    }
  }

  /** The next request's changes: the first waiting delete alone, else upserts in the order kept. */
  private nextBatch(): Change[] {
    for (const change of this.writes.waitingInOrder()) if (change.kind === 'delete') return [change];
    const batch: Change[] = [];
    let bytes = 0;
    for (const change of this.writes.waitingInOrder()) {
      if (change.kind !== 'upsert') continue;
      const item = change.item ?? this.hooks.currentItem(change.itemType, change.itemId);
      const size = item ? contentBytes(item) : 0;
      if (batch.length > 0 && (batch.length >= PUSH_BATCH_ROWS || bytes + size > PUSH_BATCH_BYTES)) break;
      batch.push(change);
      bytes += size;
    }
    return batch;
  }

  private scheduleWriteRetry(epoch: number): void {
    if (this.writeRetry !== undefined) return;
    const delay = backoffDelay(++this.writeAttempts, this.timing.writeRetryFirstMs, this.timing.writeRetryCapMs);
    this.writeRetry = setTimeout(() => {
      this.writeRetry = undefined;
      if (!this.hooks.isRunning(epoch)) return;
      this.flushWaiting();
    }, delay);
  }

  clearWriteRetry(): void {
    if (this.writeRetry !== undefined) clearTimeout(this.writeRetry);
    this.writeRetry = undefined;
  }

  /** Settles when every write started so far has, the drain of the waiting changes included. */
  async whenSettled(): Promise<void> {
    while (this.draining) await this.draining;
    await this.writes.idle();
  }
}
