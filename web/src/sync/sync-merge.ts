// The manager's side of a merge with the cloud (initial-sync has the merge itself): it runs while
// the page stays in use, so the changes made here meanwhile are noted and weighed against the rows
// it read, the waiting deletes go first, and its pushes wait with the other changes for the writer.
import type { SupabaseClient } from '@supabase/supabase-js';
import type { ClipboardEntry } from '../clipboard/types';
import { toErrorMessage } from '../lib/error-utils';
import { pauseForFrame, pauseForPage as yieldToPage } from '../lib/time-slices';
import { logger } from '../logger';
import { performBidirectionalSync, type ApplyStep, type PendingPush } from './initial-sync';
import { changeTimeOf, localChangeTime, type LocalSyncableItem } from './initial-sync-merge';
import type { PendingChange, PendingWrites } from './pending-writes';
import type { RealtimeBudget } from './realtime-budget';
import { isTransientSyncError, SyncRefusedError } from './sync-errors';
import { batchingTargets, type SyncablePrompt, type SyncTargets } from './sync-targets';
import { processSyncedItem } from './synced-item-decoder';
import type { SyncedItem, SyncItemType } from './types';
import type { VersionGuard } from './version-guard';

type Item = ClipboardEntry | SyncablePrompt;

/** Applies a row of `userId`'s account to the stores, unless the guard has seen it or a newer one. */
export function rowApplier(guard: VersionGuard, userId: string, targets: SyncTargets): ApplyStep {
  return (row: SyncedItem) => {
    if (!guard.canApplyIncomingItem(row)) return;
    processSyncedItem(row, targets, userId);
    guard.markAppliedItemVersion(row);
  };
}

/** What a merge works with: the manager's writes, guard, stores and account. */
export interface MergeHooks {
  readonly writes: PendingWrites<Item>;
  readonly guard: VersionGuard;
  readonly targets: SyncTargets;
  readonly budget: RealtimeBudget;
  /** The user id the backend reports now (a request). */
  getUserId(): Promise<string | null>;
  /** The account sync was enabled for. */
  userId(): string | null;
  deviceId(): string | null;
  clockOffsetMs(): number;
  /** When the change was made, on the backend's clock. */
  changeTimeOnBackend(change: PendingChange<unknown>): number;
  send(change: PendingChange<Item>): Promise<void>;
  removeLocalItem(type: LocalSyncableItem['type'] | undefined, id: string): boolean;
  currentItem(type: SyncItemType, id: string): Item | undefined;
  dropGone(change: PendingChange<unknown>): void;
  /** Forgets the deletes written here whose echo has not come back. */
  clearOwnDeletes(): void;
  /** Puts a failure into the sync status. */
  fail(error: unknown): Promise<void>;
}

export class SyncMerge {
  /** For each merge under way: the changes made here since it began, latest per item. */
  private readonly merges = new Set<Map<string, PendingChange<Item>>>();

  constructor(private readonly hooks: MergeHooks) {}

  /** A change made here: every merge under way weighs it against the rows it read. */
  noteLocalChange(change: PendingChange<Item>): void {
    for (const changedHere of this.merges) changedHere.set(change.itemId, change);
  }

  async run(client: SupabaseClient): Promise<void> {
    const fail = async (message: string): Promise<never> => {
      logger.error(`[SYNC] ${message}`);
      const error = new Error(message);
      await this.hooks.fail(error);
      throw error;
    };
    const userId = await this.hooks.getUserId();
    if (!userId) return fail('Cannot sync: not authenticated');
    if (userId !== this.hooks.userId()) throw new SyncRefusedError('Cannot sync: the signed-in user changed');
    const deviceId = this.hooks.deviceId();
    if (!deviceId) return fail('Cannot sync: device ID not initialized');
    // A write on its way may land before or after a delete made elsewhere: the rows are read once
    // the backend has taken it, or a row it is about to make again would count as removed elsewhere.
    if (this.hooks.writes.sendingCount > 0) {
      logger.info(`[SYNC] Waiting for ${this.hooks.writes.sendingCount} writes on their way before merging`);
      await this.hooks.writes.settledNow();
    }
    // The merge decides on the rows and items as they were when it read them; an item changed here
    // while it runs (the page stays in use between its slices) keeps that change when it is newer.
    const changedHere = new Map<string, PendingChange<ClipboardEntry | SyncablePrompt>>();
    const rowTimes = new Map<string, number>();
    // Each chunk of the gathered entries goes into the store after a frame: what the last one set
    // off on the page (its save, its list's layout and paint) is done by then.
    const batch = batchingTargets(this.hooks.targets, pauseForFrame, (id) =>
      this.keepsChangeMadeHere(changedHere, id, rowTimes.get(id) ?? -Infinity),
    );
    const apply = rowApplier(this.hooks.guard, userId, batch.targets);
    const applyUnlessChangedHere: ApplyStep = (row) => {
      const rowTime = changeTimeOf(row);
      if (this.keepsChangeMadeHere(changedHere, row.id, rowTime)) {
        logger.debug(`[SYNC] Not applying ${row.id}: it changed here after the merge read it`);
        this.hooks.guard.markAppliedItemVersion(row);
        return;
      }
      rowTimes.set(row.id, rowTime);
      return apply(row);
    };
    // Echoes of deletes the feed missed never come; the merge settles those rows anyway.
    this.hooks.clearOwnDeletes();
    // Waiting upserts are weighed by the merge, not written blindly: it sees when each was made.
    const weighed = new Map(
      this.hooks.writes
        .list()
        .filter((change) => change.kind === 'upsert')
        .map((change) => [change.itemId, change]),
    );
    const kept = (id: string) => (weighed.get(id) ?? this.hooks.writes.pendingUpsert(id))?.at;
    this.merges.add(changedHere);
    try {
      await this.writeKeptDeletes();
      await performBidirectionalSync(client, userId, deviceId, applyUnlessChangedHere, {
        targets: this.hooks.targets,
        isPendingDelete: (id) => this.hooks.writes.isWaitingDelete(id),
        isOnItsWay: (id) => this.hooks.writes.isSending(id),
        changedAt: kept,
        removeLocal: (item) => this.hooks.removeLocalItem(item.type, item.id),
        clockOffsetMs: this.hooks.clockOffsetMs(),
        // The merge's entries reach the store in a few large changes, not one change per row:
        // every change of a long pinned list costs the page a re-render and a store-file write.
        yieldToPage,
        pace: (rows) => this.hooks.budget.take(rows),
        // The pushes wait with the other changes (on disk, a later change of the item replacing its
        // push) and are written once sync runs, within the backend's message rate.
        // An item changed here since the merge read it goes out with that change instead.
        queuePush: (push) => changedHere.has(push.item.id) || this.queuePush(push),
        claim: (items) => this.claim(items, userId),
      });
      await batch.flush();
      // Settled by the merge, pushed or overtaken by the cloud; changes made meanwhile still wait.
      for (const change of this.hooks.writes.take((change) => weighed.get(change.itemId) === change))
        if (!this.hooks.currentItem(change.itemType!, change.itemId) && !changedHere.has(change.itemId))
          this.hooks.dropGone(change);
    } catch (error) {
      // Rows applied before the failure stay applied.
      await batch.flush();
      logger.error('[SYNC] Initial sync error:', toErrorMessage(error));
      await this.hooks.fail(error);
      throw error;
    } finally {
      this.merges.delete(changedHere);
    }
  }

  /**
   * Whether the item's change made here while the merge ran outweighs a row of it the merge read
   * (change time `rowTime`, backend clock): a delete made here stays a delete; an edit is kept when
   * it is the newer, else the row is taken and the edit, still waiting, is not written.
   */
  private keepsChangeMadeHere(
    changedHere: Map<string, PendingChange<ClipboardEntry | SyncablePrompt>>,
    id: string,
    rowTime: number,
  ): boolean {
    const change = changedHere.get(id);
    if (change === undefined) return false;
    if (change.kind === 'delete' || this.hooks.changeTimeOnBackend(change) > rowTime) return true;
    changedHere.delete(id);
    this.hooks.writes.take((waiting) => waiting === change);
    return false;
  }

  /** Items made while nobody was signed in become the account's they are pushed to. */
  private claim(items: readonly LocalSyncableItem[], userId: string): void {
    const entries = items.filter((item) => item.type === 'pinned-clip').map((item) => item.id);
    const prompts = items.filter((item) => item.type === 'ai-prompt').map((item) => item.id);
    if (entries.length > 0) this.hooks.targets.clipboard.claim?.(entries, userId);
    if (prompts.length > 0) this.hooks.targets.prompts?.claim?.(prompts, userId);
  }

  private queuePush(push: PendingPush): boolean {
    // A prompt taking over a cloud row of its template changes its id with the row: the merge writes it.
    if (push.syncId !== push.item.id) return false;
    this.hooks.writes.queuePush({
      kind: 'upsert',
      itemId: push.item.id,
      itemType: push.item.type,
      at: localChangeTime(push.item),
    });
    return true;
  }

  /** Deletes kept while sync could not run go first: a delete made here stays a delete. */
  private async writeKeptDeletes(): Promise<void> {
    for (const change of this.hooks.writes.take((kept) => kept.kind === 'delete')) {
      await this.hooks.writes.submit(
        change,
        (next) => this.hooks.send(next),
        (error) => isTransientSyncError(error),
      );
    }
  }
}
