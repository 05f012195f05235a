// Switches cloud sync on and off for the signed-in user and carries every local change of a pinned
// entry or prompt to the backend; the realtime feed brings the other devices' changes here.
//
// Sync is wanted from `enableSync` until `disableSync` (its states and what moves them: sync-lifecycle).
// While it is wanted but not running (being enabled, retrying after a failure that may heal,
// reconnecting a lost feed) local changes wait, latest per item, kept in the sync status file per
// account so that a restart loses none. When sync runs again the waiting deletes are written and the
// rest is weighed against the cloud by the merge: a change made here wins only when it is newer than
// the cloud's copy.
//
// Items carry the account they belong to, marked by the stores as they are made or changed
// (lib/item-account). Those of another account stay on this device as they are while this one is
// signed in, and are never written to it; their waiting changes are kept for their own account.
//
// Its parts: sync-lifecycle (the states), sync-writer (the changes on their way and waiting, their
// batches and pacing), kept-changes (the waiting changes on disk), sync-merge (a merge with the
// cloud as the manager runs it) and the realtime feed; this class wires them to the backend.
import type { SupabaseClient } from '@supabase/supabase-js';
import type { ClipboardEntry } from '../clipboard/types';
import { isAppShellAvailable, type StoreFile } from '../lib/backend-bridge';
import { toErrorMessage } from '../lib/error-utils';
import { belongsToOtherAccount, isRowOf } from '../lib/item-account';
import { buildPinnedClipSyncContent, buildPromptSyncContent } from './sync-payload';
import { captureHandledSyncFailure } from '../lib/sentry';
import { pauseForPage as yieldToPage } from '../lib/time-slices';
import { logger } from '../logger';
import type { SettingsStoreApi } from '../settings/store';
import { registerDevice, hostDeviceFacts, type DeviceFacts } from './device-registration';
import { changeTimeOf, type LocalSyncableItem } from './initial-sync-merge';
import type { ClockReading } from './device-registration';
import type { PendingChange, PendingWrites } from './pending-writes';
import { accountDeviceCount, type RealtimeBudget } from './realtime-budget';
import { RealtimeFeed, type FeedFailure, type RealtimeChange } from './realtime-feed';
import { backendError, backoffDelay, isTransientSyncError, SyncRefusedError } from './sync-errors';
import { getOrCreateDeviceIdForUser, openSyncStatusFile, saveSyncStatus, type OpenFile } from './sync-status-file';
import {
  batchingTargets,
  createStoreTargets,
  type SyncablePrompt,
  type SyncedStores,
  type SyncTargets,
} from './sync-targets';
import { processSyncedItem } from './synced-item-decoder';
import {
  DEVICES_TABLE,
  rowVersion,
  SYNCED_ITEMS_TABLE,
  type SyncItemType,
  type SyncStatus,
  type SyncedItem,
  type SyncedItemWrite,
} from './types';
import { VersionGuard } from './version-guard';
import { SyncLifecycle } from './sync-lifecycle';
import { KeptChanges } from './kept-changes';
import { SyncWriter } from './sync-writer';
import { rowApplier, SyncMerge } from './sync-merge';
import { backendMillis } from './backend-time';

export const SYNC_STATUS_EVENT = 'sync-status-change';

/** First waits of the feed's reconnects, then every later one waits the cap. */
export const RECONNECT_DELAYS_MS = [1000, 5000, 15000] as const;
export const RECONNECT_CAP_MS = 30000;
export const ENABLE_RETRY_FIRST_MS = 2000;
export const ENABLE_RETRY_CAP_MS = 60000;
export const WRITE_RETRY_FIRST_MS = 1000;
export const WRITE_RETRY_CAP_MS = 30000;
/** While the backend cannot be reached, it is asked this often whether it answers again. */
export const REACHABILITY_PROBE_MS = 250;
/** A probe that takes longer than this counts as no answer. */
export const REACHABILITY_PROBE_TIMEOUT_MS = 2000;

export { KEPT_CHANGES_KEY } from './kept-changes';

/** Waits between tries; the defaults above unless a test shortens them. */
export interface SyncTiming {
  reconnectDelaysMs: readonly number[];
  reconnectCapMs: number;
  enableRetryFirstMs: number;
  enableRetryCapMs: number;
  writeRetryFirstMs: number;
  writeRetryCapMs: number;
  /** How often an unreachable backend is probed (`REACHABILITY_PROBE_MS` when absent). */
  probeIntervalMs?: number;
}

export const DEFAULT_SYNC_TIMING: SyncTiming = {
  reconnectDelaysMs: RECONNECT_DELAYS_MS,
  reconnectCapMs: RECONNECT_CAP_MS,
  enableRetryFirstMs: ENABLE_RETRY_FIRST_MS,
  enableRetryCapMs: ENABLE_RETRY_CAP_MS,
  writeRetryFirstMs: WRITE_RETRY_FIRST_MS,
  writeRetryCapMs: WRITE_RETRY_CAP_MS,
};

/** How the manager reaches the backend; the sign-in module connects the page's one client. */
export interface BackendAccess {
  getClient(): SupabaseClient | null;
  /** The user id the backend reports now (a request), or null; throws while the backend cannot answer. */
  getUserId(): Promise<string | null>;
}

export interface SyncSettings {
  getSyncEnabled(): boolean;
  setSyncEnabled(enabled: boolean): void;
}

export interface SyncManagerDeps {
  backend: BackendAccess;
  targets: SyncTargets;
  settings: SyncSettings;
  openStatusFile: OpenFile;
  /** The store files whose writes a quit waits for, the saves of the waiting changes among them. */
  storeWrites: Pick<StoreFile, 'trackStoreWrite' | 'appStoreOnDisk'>;
  /** Settles once the stores' changes made so far are on disk (`storeWrites`' app store by default). */
  entriesOnDisk?: () => Promise<void>;
  deviceFacts: DeviceFacts;
  isAppShell(): boolean;
  now(): number;
  timing?: SyncTiming;
}

type Timer = ReturnType<typeof setTimeout>;

export class SyncManager {
  private status: SyncStatus = { enabled: false, lastSyncAt: null, error: null };
  private deviceId: string | null = null;
  private userId: string | null = null;
  /** Where sync stands; its epoch moves on at every disable, so timers and loops of an earlier enabling give up. */
  private readonly lifecycle = new SyncLifecycle((phase) => {
    this.status.enabled = phase === 'running';
  });
  private enabling: Promise<void> | undefined;
  /** The epoch the running enabling started in. */
  private enablingEpoch = 0;
  private enableAttempts = 0;
  private enableRetry: Timer | undefined;
  /** The enabling whose lost feed is being reconnected, if any. */
  private reconnectEpoch: number | undefined;
  /** How far the backend's clock is ahead of this device's, as the last registration showed. */
  private clockOffsetMs = 0;
  readonly guard = new VersionGuard();
  /** The local changes on their way, and those waiting for sync to run. */
  private readonly writer: SyncWriter;
  readonly writes: PendingWrites<ClipboardEntry | SyncablePrompt>;
  /** Every row write waits its turn within the backend's realtime message rate. */
  readonly budget: RealtimeBudget;
  /** The waiting changes as `sync.json` keeps them, per account. */
  private readonly kept: KeptChanges<ClipboardEntry | SyncablePrompt>;
  private readonly merge: SyncMerge;
  readonly feed: RealtimeFeed;
  /** Ids being taken off this device because their row went: the store change that follows is not a local delete. */
  private readonly removing = new Set<string>();
  /** Writes of older changes than a row from elsewhere applied while they were on their way. */
  private readonly overtaken = new WeakSet<PendingChange<ClipboardEntry | SyncablePrompt>>();
  /** Rows this device deleted whose delete has not come back through the feed yet. */
  private readonly ownDeletes = new Set<string>();
  private readonly timing: SyncTiming;

  constructor(private readonly deps: SyncManagerDeps) {
    this.timing = deps.timing ?? DEFAULT_SYNC_TIMING;
    this.kept = new KeptChanges(() => this.writes, deps);
    this.writer = new SyncWriter(
      {
        isRunning: (epoch) => this.lifecycle.isRunning(epoch),
        isWanted: (epoch) => this.lifecycle.isWanted(epoch),
        currentEpoch: () => this.lifecycle.epoch,
        send: (change) => this.send(change),
        sendDelete: (id) => this.sendDelete(id),
        sendBatch: (changes) => this.sendBatch(changes),
        currentItem: (type, id) => this.currentItem(type, id),
      },
      this.timing,
      () => this.kept.onWaitingChanged(),
    );
    this.writes = this.writer.writes;
    this.budget = this.writer.budget;
    this.merge = new SyncMerge({
      writes: this.writes,
      guard: this.guard,
      targets: deps.targets,
      budget: this.budget,
      getUserId: () => this.deps.backend.getUserId(),
      userId: () => this.userId,
      deviceId: () => this.deviceId,
      clockOffsetMs: () => this.clockOffsetMs,
      changeTimeOnBackend: (change) => this.changeTimeOnBackend(change),
      send: (change) => this.send(change),
      removeLocalItem: (type, id) => this.removeLocalItem(type, id),
      currentItem: (type, id) => this.currentItem(type, id),
      dropGone: (change) => this.dropGone(change),
      clearOwnDeletes: () => this.ownDeletes.clear(),
      fail: async (error) => {
        this.setError(error);
        await this.saveStatus();
      },
    });
    this.feed = new RealtimeFeed({
      getClient: () => this.deps.backend.getClient(),
      getUserId: () => this.deps.backend.getUserId(),
      getDeviceId: () => this.deviceId,
      onChange: (change) => this.onRemoteChange(change),
      onStartupFailed: (failure) => this.onFeedStartupFailed(failure),
      onLost: (failure) => this.onFeedLost(failure),
      onCatchUpNeeded: () => void this.mergeAgain(),
    });
  }

  /** Connects the backend client; until then nothing reaches a backend. */
  connectBackend(backend: BackendAccess): void {
    this.deps.backend = backend;
  }

  getStatus(): SyncStatus {
    return { ...this.status };
  }

  getDeviceId(): string | null {
    return this.deviceId;
  }

  // ---- Status ----------------------------------------------------------------------------------

  private setError(error: unknown): void {
    this.status.error = error === null ? null : toErrorMessage(error);
    window.dispatchEvent(new CustomEvent(SYNC_STATUS_EVENT, { detail: this.getStatus() }));
  }

  private async saveStatus(failureText = '[SYNC] Failed to save sync status:'): Promise<void> {
    try {
      await saveSyncStatus(this.status, this.deps.openStatusFile);
    } catch (error) {
      logger.error(failureText, toErrorMessage(error));
    }
  }

  // ---- Enabling and disabling ------------------------------------------------------------------

  async enableSync(): Promise<void> {
    if (!this.deps.isAppShell()) return;
    this.lifecycle.to('enable');
    this.clearEnableRetry();
    if (this.enabling && this.enablingEpoch !== this.lifecycle.epoch) {
      // One that a disable has overtaken (a sign-out, then a sign-in at once): it ends on its own,
      // and this request runs an enabling of its own after it rather than share its failure.
      await this.enabling.catch(() => undefined);
      if (!this.lifecycle.isWanted()) return;
    }
    if (this.enabling) {
      logger.info('[SYNC] Enable already in progress, waiting');
      return this.enabling;
    }
    const epoch = this.lifecycle.epoch;
    const run = this.enableSteps(epoch).catch(async (error: unknown) => {
      await this.onEnableFailed(error, epoch);
      throw error;
    });
    this.enabling = run;
    this.enablingEpoch = epoch;
    try {
      await run;
    } finally {
      if (this.enabling === run) this.enabling = undefined;
    }
  }

  private async onEnableFailed(error: unknown, epoch: number): Promise<void> {
    const transient = isTransientSyncError(error);
    this.lifecycle.to(transient ? 'enableFailed' : 'refused', epoch);
    this.setError(error);
    if (!this.lifecycle.isCurrent(epoch)) {
      // Disabled meanwhile: the failure only tells what happened; nothing is retried.
      await this.saveStatus();
      return;
    }
    if (transient) {
      // The network or the backend may come back: keep the user's setting and try again later.
      await this.saveStatus();
      this.scheduleEnableRetry(epoch);
      return;
    }
    // The waiting changes stay on disk for the account's next enabling.
    this.kept.forget();
    if (this.deps.settings.getSyncEnabled()) this.deps.settings.setSyncEnabled(false);
    await this.saveStatus();
  }

  private scheduleEnableRetry(epoch: number): void {
    const delay = backoffDelay(++this.enableAttempts, this.timing.enableRetryFirstMs, this.timing.enableRetryCapMs);
    logger.info(`[SYNC] Retrying enabling in ${delay}ms (attempt ${this.enableAttempts})`);
    this.enableRetry = setTimeout(() => {
      this.enableRetry = undefined;
      if (!this.lifecycle.isWanted(epoch) || !this.deps.settings.getSyncEnabled()) return;
      this.enableSync().catch((error: unknown) => logger.error('[SYNC] Enabling retry failed:', toErrorMessage(error)));
    }, delay);
  }

  private clearEnableRetry(): void {
    if (this.enableRetry !== undefined) clearTimeout(this.enableRetry);
    this.enableRetry = undefined;
  }

  private async enableSteps(epoch: number): Promise<void> {
    if (this.lifecycle.isRunning() && (await this.feed.isActiveAndCurrent())) {
      logger.info('[SYNC] Already enabled and active with same key, skipping');
      return;
    }
    logger.info('[SYNC] Enabling');
    const client = this.deps.backend.getClient();
    if (!client) throw new SyncRefusedError('Supabase not configured');
    const { data, error } = await client.auth.getSession();
    if (error) throw error;
    const sessionUser = data.session?.user?.id;
    if (!sessionUser) throw new SyncRefusedError('Not authenticated');
    // Another account's waiting changes go back to disk. Those kept before any account's were read
    // (an unpin just after the start or a sign-in, while this enabling asks for the session) are
    // this account's: the read below adds them.
    if (this.kept.account !== null && this.kept.account !== sessionUser) this.kept.forget();
    this.userId = sessionUser;
    this.guard.forAccount(sessionUser);
    await this.kept.load(sessionUser, () => this.userId === sessionUser);
    this.deviceId = await getOrCreateDeviceIdForUser(sessionUser, this.deps.openStatusFile);
    this.noteClockOffset(
      await registerDevice(client, sessionUser, this.deviceId, this.deps.deviceFacts, () => new Date(this.deps.now())),
    );
    this.budget.setDevices(await accountDeviceCount(client, sessionUser));
    if (!this.lifecycle.isCurrent(epoch)) return;
    // The merge runs once the backend has confirmed the change subscription, so nothing changed elsewhere
    // in between is missed; changes that arrive during the merge wait in the feed until it is done.
    await this.feed.start();
    if (!(await this.feed.isActiveAndCurrent())) {
      this.lifecycle.to('enableFailed', epoch);
      const failure = new Error(this.status.error ?? 'Realtime subscription is not active after start');
      this.setError(failure);
      await this.saveStatus();
      throw failure;
    }
    try {
      await this.merge.run(client);
    } catch (error) {
      await this.feed.stop();
      throw error;
    }
    if (!this.lifecycle.isCurrent(epoch)) {
      await this.feed.stop();
      return;
    }
    this.feed.release();
    this.enableAttempts = 0;
    this.lifecycle.to('enabled', epoch);
    this.setError(null);
    await this.saveStatus();
    logger.info('[SYNC] Enabled');
    this.writer.flushWaiting();
  }

  private noteClockOffset(reading: ClockReading | undefined): void {
    // The backend stamped the row somewhere within the round trip: an offset within half of it
    // cannot be told from the request's own time, and such a clock counts as right.
    const offset =
      reading !== undefined && Math.abs(reading.offsetMs) > reading.roundTripMs / 2 ? Math.round(reading.offsetMs) : 0;
    if (offset !== 0 && offset !== this.clockOffsetMs) {
      logger.warn(
        `[SYNC] This device's clock is ${Math.round(-offset / 1000)} s off the backend's; the merge allows for it`,
      );
    }
    this.clockOffsetMs = offset;
  }

  async disableSync(): Promise<void> {
    if (!this.deps.isAppShell()) return;
    this.lifecycle.to('disable');
    this.clearEnableRetry();
    this.writer.clearWriteRetry();
    this.enableAttempts = 0;
    // What still waits stays on disk for the account's next enabling.
    this.kept.forget();
    logger.info('[SYNC] Disabling');
    await this.feed.stop();
    await this.saveStatus();
    logger.info('[SYNC] Disabled');
  }

  // ---- Local changes ---------------------------------------------------------------------------

  syncPinnedItem(entry: ClipboardEntry): Promise<void> {
    if (this.isOtherAccounts(entry)) return Promise.resolve();
    return this.submit({ kind: 'upsert', itemId: entry.id, itemType: 'pinned-clip', item: entry, at: this.deps.now() });
  }

  syncPrompt(prompt: SyncablePrompt): Promise<void> {
    if (this.isOtherAccounts(prompt)) return Promise.resolve();
    return this.submit({ kind: 'upsert', itemId: prompt.id, itemType: 'ai-prompt', item: prompt, at: this.deps.now() });
  }

  deleteSyncedItem(itemId: string): Promise<void> {
    // The row is already gone: the item is being removed here because it went elsewhere.
    if (this.removing.has(itemId)) return Promise.resolve();
    return this.submit({ kind: 'delete', itemId, at: this.deps.now() });
  }

  private isOtherAccounts(item: ClipboardEntry | SyncablePrompt): boolean {
    if (this.userId === null || !belongsToOtherAccount(item, this.userId)) return false;
    logger.debug(`[SYNC] Not writing ${item.id}: it was synced with another account`);
    return true;
  }

  /** The last check before a row is written: an item of another account never goes to this one. */
  private isAnotherAccounts(item: ClipboardEntry | SyncablePrompt, userId: string): boolean {
    if (!belongsToOtherAccount(item, userId)) return false;
    logger.warn(`[SYNC] Not writing ${item.id}: it belongs to another account`);
    return true;
  }

  /** Takes an item off this device whose row went: a pinned entry is unpinned (it stays in the history). */
  private removeLocalItem(type: LocalSyncableItem['type'] | undefined, id: string): boolean {
    let removed = false;
    this.removing.add(id);
    try {
      if (type === 'pinned-clip' || type === undefined) {
        const entry = this.deps.targets.clipboard.getEntryById(id);
        if (entry?.pinned && !this.isOtherAccounts(entry)) {
          this.deps.targets.clipboard.unpinEntry(id);
          removed = true;
        }
      }
      if (type === 'ai-prompt' || type === undefined) {
        const prompts = this.deps.targets.prompts;
        const prompt = prompts?.getPrompts().find((candidate) => candidate.id === id);
        if (prompts && prompt && !this.isOtherAccounts(prompt)) {
          prompts.deletePrompt(id);
          removed = true;
        }
      }
    } finally {
      this.removing.delete(id);
    }
    // A change of it that still waits would bring it back.
    if (removed) this.writes.take((change) => change.itemId === id && change.kind === 'upsert');
    return removed;
  }

  // ---- Changes kept on disk --------------------------------------------------------------------

  /** Settles when the waiting changes as they are now are on disk (tests and quitting wait on it). */
  whenKeptOnDisk(): Promise<void> {
    return this.kept.whenOnDisk();
  }

  private async submit(change: PendingChange<ClipboardEntry | SyncablePrompt>): Promise<void> {
    this.merge.noteLocalChange(change);
    const label = change.kind === 'delete' ? 'delete' : change.itemType;
    if (!this.lifecycle.isRunning()) {
      if (this.lifecycle.isWanted()) {
        logger.debug(`[SYNC] Keeping ${label} ${change.itemId} until sync runs`);
        this.writes.keep(change);
      } else if (change.kind === 'upsert') {
        logger.debug(`[SYNC] Skipping ${change.itemType} (disabled)`);
      }
      return;
    }
    return this.writer.write(change);
  }

  private async context(label: string): Promise<{ client: SupabaseClient; userId: string; deviceId: string }> {
    const client = this.deps.backend.getClient();
    // The session is read locally: a write goes to the account sync was enabled for, or nowhere.
    const session = client ? (await client.auth.getSession()).data.session : null;
    const userId = session?.user?.id;
    if (!client || !userId || userId !== this.userId || !this.deviceId) {
      const message = `No context for ${label}`;
      logger.error(`[SYNC] ${message}`);
      const error = new SyncRefusedError(message);
      this.setError(error);
      await this.saveStatus();
      throw error;
    }
    return { client, userId, deviceId: this.deviceId };
  }

  private async send(change: PendingChange<ClipboardEntry | SyncablePrompt>): Promise<void> {
    await this.budget.take(1);
    if (change.kind === 'delete') return this.sendDelete(change.itemId);
    const item = change.item ?? this.currentItem(change.itemType, change.itemId);
    if (item === undefined) return this.dropGone(change);
    return this.sendUpsert(change.itemType, change.itemId, item, this.changeTimeOnBackend(change));
  }

  /** When the change was made, on the backend's clock. */
  private changeTimeOnBackend(change: PendingChange<unknown>): number {
    return (change.at ?? this.deps.now()) + this.clockOffsetMs;
  }

  private rowOf(
    type: SyncItemType,
    id: string,
    item: ClipboardEntry | SyncablePrompt,
    changedAt: number,
    userId: string,
    deviceId: string,
  ): SyncedItemWrite {
    const payload =
      type === 'pinned-clip'
        ? buildPinnedClipSyncContent(item as ClipboardEntry, { includeTimestamp: true, changedAt })
        : buildPromptSyncContent(item as SyncablePrompt, id, changedAt);
    return { id, user_id: userId, device_id: deviceId, type, content: JSON.stringify(payload) };
  }

  /**
   * Writes waiting upserts in one request; the rows it answers are applied here (through the
   * batching targets, so a long list changes the store once), except where the item changed since.
   */
  private async sendBatch(changes: PendingChange<ClipboardEntry | SyncablePrompt>[]): Promise<void> {
    const { client, userId, deviceId } = await this.context('batch');
    const rows: SyncedItemWrite[] = [];
    const byId = new Map<string, PendingChange<ClipboardEntry | SyncablePrompt>>();
    for (const change of changes) {
      if (change.kind !== 'upsert') continue;
      const item = change.item ?? this.currentItem(change.itemType, change.itemId);
      if (item === undefined) {
        this.dropGone(change);
        continue;
      }
      if (this.isAnotherAccounts(item, userId)) continue;
      rows.push(this.rowOf(change.itemType, change.itemId, item, this.changeTimeOnBackend(change), userId, deviceId));
      byId.set(change.itemId, change);
    }
    if (rows.length === 0) return;
    let written: SyncedItem[] = [];
    await this.recordWrite('[SYNC] Failed to push local items:', async () => {
      const answer = await client.from(SYNCED_ITEMS_TABLE).upsert(rows, { onConflict: 'user_id,id' }).select();
      written = (answer.data as SyncedItem[] | null) ?? [];
      return answer;
    });
    const batch = batchingTargets(this.deps.targets, yieldToPage);
    const apply = rowApplier(this.guard, userId, batch.targets);
    for (const row of written) {
      const change = byId.get(row.id);
      if (change && this.writes.isLatest(change) && !this.overtaken.has(change)) {
        try {
          await apply(row);
        } catch (error) {
          logger.error(`[SYNC] Error applying pushed item ${row.id}:`, toErrorMessage(error));
        }
      } else {
        this.guard.markAppliedItemVersion(row);
      }
    }
    await batch.flush();
    logger.info(`[SYNC] Pushed ${rows.length} local items to cloud`);
  }

  /**
   * A waiting upsert whose item this device no longer holds (its delete would have replaced it, so
   * the item was lost, as by a crash before it reached the disk): nothing to write, but said.
   */
  private dropGone(change: PendingChange<unknown>): void {
    logger.warn(
      `[SYNC] Dropped a waiting change of ${change.itemType ?? 'item'} ${change.itemId}: the item is no longer on this device`,
    );
  }

  /** The item as the stores hold it now (a change read back from disk names only its id). */
  private currentItem(type: SyncItemType, id: string): ClipboardEntry | SyncablePrompt | undefined {
    if (type === 'pinned-clip') {
      const entry = this.deps.targets.clipboard.getEntryById(id);
      return entry?.pinned ? entry : undefined;
    }
    return this.deps.targets.prompts?.getPrompts().find((prompt) => prompt.id === id);
  }

  private async sendUpsert(
    type: SyncItemType,
    id: string,
    item: ClipboardEntry | SyncablePrompt,
    changedAt: number,
  ): Promise<void> {
    logger.debug(`[SYNC] Syncing ${type}: ${id}`);
    const { client, userId, deviceId } = await this.context(type);
    if (this.isAnotherAccounts(item, userId)) return;
    const row = this.rowOf(type, id, item, changedAt, userId, deviceId);
    let written: Pick<SyncedItem, 'id' | 'updated_at' | 'created_at'> | undefined;
    await this.recordWrite(`[SYNC] Failed to sync ${type}:`, async () => {
      const answer = await client
        .from(SYNCED_ITEMS_TABLE)
        .upsert(row, { onConflict: 'user_id,id' })
        .select('id,updated_at,created_at');
      written = (answer.data as Pick<SyncedItem, 'id' | 'updated_at' | 'created_at'>[] | null)?.[0];
      return answer;
    });
    // The item is now in step with its row: were the row to go, it was removed elsewhere.
    const version = written ? rowVersion(written) : undefined;
    if (written && version !== undefined) {
      this.guard.markAppliedItemVersion(written);
      if (type === 'pinned-clip') this.deps.targets.clipboard.markSynced?.(id, version, userId);
      else this.deps.targets.prompts?.markSynced?.(id, version, userId);
    }
    logger.info(`[SYNC] Synced ${type}: ${id}`);
  }

  /** Runs one row write or delete; its outcome goes into the status either way. */
  private async recordWrite(
    failureText: string,
    request: () => PromiseLike<{ error: { message?: unknown; code?: unknown } | null; status: number }>,
  ): Promise<void> {
    let failure: unknown;
    try {
      const { error, status } = await request();
      if (error) failure = backendError(error, status);
    } catch (error) {
      failure = error;
    }
    if (failure !== undefined) {
      logger.error(failureText, toErrorMessage(failure));
      this.setError(failure);
      await this.saveStatus();
      throw failure;
    }
    this.status.lastSyncAt = this.deps.now();
    this.setError(null);
    await this.saveStatus();
  }

  private async sendDelete(id: string): Promise<void> {
    logger.debug(`[SYNC] Deleting: ${id}`);
    if (!this.deps.backend.getClient()) throw new Error('Supabase not available');
    const { client, userId } = await this.context('delete');
    // Its delete event comes back through the feed; it must not take anything off this device.
    this.ownDeletes.add(id);
    // Backend time as the delete starts: a change of the row written before it (one the feed holds
    // while a merge runs, or reads late) is a copy of what this delete ended, and must not bring it back.
    const startedAt = new Date(this.deps.now() + this.clockOffsetMs).toISOString();
    let removed: number | null = null;
    try {
      await this.recordWrite('[SYNC] Failed to delete:', async () => {
        const answer = await client
          .from(SYNCED_ITEMS_TABLE)
          .delete({ count: 'exact' })
          .eq('user_id', userId)
          .eq('id', id);
        removed = answer.count;
        return answer;
      });
    } catch (error) {
      this.ownDeletes.delete(id);
      throw error;
    }
    // A row that was gone already (deleted elsewhere meanwhile) sends no event: none is waited for,
    // or the next delete of the item made elsewhere would be taken for this one and not applied.
    if (removed === 0) this.ownDeletes.delete(id);
    this.guard.markDeleted({ id }, startedAt);
    logger.info(`[SYNC] Deleted: ${id}`);
  }

  /** Settles when every write started so far has, the drain of the waiting changes included (tests and benchmarks wait on it). */
  whenWritesSettled(): Promise<void> {
    return this.writer.whenSettled();
  }

  // ---- Changes from other devices --------------------------------------------------------------

  private onRemoteChange(change: RealtimeChange): void | Promise<void> {
    if (change.eventType === 'DELETE') return this.applyRemoteDelete(change.old, change.commitTimestamp);
    const row = change.new;
    if (!row) return;
    if (!this.guard.canApplyIncomingItem(row)) {
      logger.debug(`[SYNC] Skipping stale incoming: ${row.id}`);
      return;
    }
    const local =
      this.deps.targets.clipboard.getEntryById(row.id) ??
      this.deps.targets.prompts?.getPrompts().find((p) => p.id === row.id);
    if (local && this.isOtherAccounts(local)) return;
    const waiting = this.writes.waitingChange(row.id);
    if (waiting?.kind === 'delete') {
      // A delete made here stays a delete: once written (the backend refused it a while) it ends
      // this row too, which must not be here then.
      logger.debug(`[SYNC] Skipping incoming ${row.id}: a delete of it waits here`);
      return;
    }
    const deleting = waiting ?? this.writes.sendingChange(row.id);
    if (deleting?.kind === 'delete') {
      // Deleted here after the change the row carries (a row the feed held while a merge ran): the
      // delete on its way ends it. A later row ends with it unless the backend took the delete first.
      logger.debug(`[SYNC] Skipping incoming ${row.id}: a delete of it is on its way`);
      if (this.changeTimeOnBackend(deleting) <= changeTimeOf(row)) void this.readBackAfterDelete(row.id);
      return;
    }
    const pending = this.writes.pendingUpsert(row.id);
    if (pending) {
      if (this.changeTimeOnBackend(pending) > changeTimeOf(row)) {
        // A later change made here is on its way and will overwrite this row.
        logger.debug(`[SYNC] Skipping incoming ${row.id}: a later change of it waits here`);
        return;
      }
      // The row is newer than what waits here: that write would put an older change back.
      this.writes.take((change) => change === pending);
    }
    const onItsWay = this.writes.sendingChange(row.id);
    if (onItsWay?.kind === 'upsert' && this.changeTimeOnBackend(onItsWay) <= changeTimeOf(row)) {
      // An older change of it is on its way: should the backend take it after this row, it is written again.
      this.overtaken.add(onItsWay);
      void this.putBackAfter(onItsWay, row);
    }
    logger.debug(`[SYNC] Processing incoming: ${row.id}`);
    try {
      processSyncedItem(row, this.deps.targets, this.userId ?? '');
      this.guard.markAppliedItemVersion(row);
      this.status.lastSyncAt = this.deps.now();
    } catch (error) {
      logger.error('[SYNC] Failed to process incoming:', toErrorMessage(error));
      this.setError(error);
    }
    void this.saveStatus();
  }

  /**
   * Once the older write `change` has settled: when the backend took it after the newer `row` (the
   * cloud holds the older change now), the item as this device holds it, the row's change, is written
   * again with the row's change time. A failed older write is not tried again.
   */
  /**
   * Once the delete of the item on its way has settled, takes the item's row as the backend holds
   * it: a row written after the delete was taken is the item made again elsewhere.
   */
  private async readBackAfterDelete(id: string): Promise<void> {
    await this.writes.whenSent(id);
    const epoch = this.lifecycle.epoch;
    if (this.writes.waitingChange(id) || this.writes.isSending(id)) return;
    try {
      const { client, userId } = await this.context('read');
      const { data, error } = await client.from(SYNCED_ITEMS_TABLE).select('*').eq('user_id', userId).eq('id', id);
      if (error) throw error;
      const row = (data as SyncedItem[] | null)?.[0];
      if (!row || !this.lifecycle.isCurrent(epoch) || this.writes.waitingChange(id) || this.writes.isSending(id))
        return;
      if (!this.guard.canApplyIncomingItem(row)) return;
      logger.info(`[SYNC] Taking ${id} again: it was made again elsewhere after the delete written here`);
      processSyncedItem(row, this.deps.targets, userId);
      this.guard.markAppliedItemVersion(row);
    } catch (error) {
      // The next merge reads it.
      logger.warn(`[SYNC] Could not read ${id} after its delete:`, toErrorMessage(error));
    }
  }

  private async putBackAfter(
    change: Extract<PendingChange<ClipboardEntry | SyncablePrompt>, { kind: 'upsert' }>,
    row: SyncedItem,
  ): Promise<void> {
    await this.writes.whenSent(row.id);
    this.writes.take((kept) => kept === change);
    const newer = rowVersion(row);
    const written = this.guard.recordedVersion(row.id);
    if (newer === undefined || written === undefined || written <= newer) return;
    if (
      this.writes.waitingChange(row.id) ||
      this.writes.isSending(row.id) ||
      !this.currentItem(change.itemType, row.id)
    )
      return;
    logger.info(`[SYNC] Writing ${row.id} again: an older change of it written here landed after a newer one`);
    this.writes.keep({
      kind: 'upsert',
      itemId: row.id,
      itemType: change.itemType,
      at: changeTimeOf(row) - this.clockOffsetMs,
    });
    if (this.lifecycle.isRunning()) this.writer.flushWaiting();
  }

  private async applyRemoteDelete(
    old: Partial<SyncedItem> | undefined,
    committedAt: string | undefined,
  ): Promise<void> {
    const id = old?.id;
    if (typeof id !== 'string' || id === '') return;
    if (!isRowOf(old!, this.userId)) {
      logger.debug(`[SYNC] Ignoring delete of another account's row: ${id}`);
      return;
    }
    const row = { id, updated_at: old!.updated_at, created_at: old!.created_at };
    if (this.ownDeletes.delete(id)) {
      // This device's own delete: what it took away here is away already, and an entry it only
      // unpinned stays in the history.
      this.guard.markDeleted(row, committedAt);
      logger.debug(`[SYNC] Own delete came back: ${id}`);
      return;
    }
    // A write of the item on its way is settled first: were the backend to take it after the delete,
    // it made the item again (its version, now recorded, is later than the delete).
    while (this.writes.isSending(id)) {
      logger.info(`[SYNC] Delete of ${id} waits for the write of it on its way`);
      await this.writes.whenSent(id);
    }
    const waiting = this.writes.pendingUpsert(id);
    const deletedAt = backendMillis(committedAt);
    if (waiting?.at !== undefined && deletedAt !== undefined && waiting.at + this.clockOffsetMs > deletedAt) {
      // A change made here after the delete waits to be written: it makes the item again.
      logger.debug(`[SYNC] Skipping delete of ${id}: a later change of it waits here`);
      return;
    }
    if (!this.guard.canApplyDelete(row, committedAt)) {
      logger.debug(`[SYNC] Skipping stale delete: ${id}`);
      return;
    }
    logger.debug(`[SYNC] Processing delete: ${id}`);
    const type = old!.type;
    // A delete means "no longer pinned" as much as "deleted": a pinned entry is unpinned and stays
    // in this device's history; an entry not pinned here is left alone.
    this.removeLocalItem(type === 'pinned-clip' || type === 'ai-prompt' ? type : undefined, id);
    this.guard.markDeleted(row, committedAt);
    logger.info(`[SYNC] Applied delete: ${id}`);
  }

  // ---- Feed failures ---------------------------------------------------------------------------

  private onFeedStartupFailed(failure: FeedFailure): void {
    this.report(failure);
    this.setError(failure.error);
    void this.saveStatus('[SYNC] Failed to save status after realtime startup failure:');
  }

  private onFeedLost(failure: FeedFailure): void {
    this.report(failure);
    this.lifecycle.to('feedLost');
    this.setError(failure.error);
    void this.saveStatus('[SYNC] Failed to save status after realtime disconnect:');
    const epoch = this.lifecycle.epoch;
    if (this.reconnectEpoch !== epoch) void this.reconnect(epoch);
  }

  private report(failure: FeedFailure): void {
    captureHandledSyncFailure(failure.error, {
      source: 'sync-manager',
      operation: 'realtime-subscription',
      phase: failure.phase,
      realtimeStatus: failure.status,
      lifecycleState: failure.lifecycle,
      callbackError: failure.channelError,
    });
  }

  private stillWanted(epoch: number): boolean {
    if (this.lifecycle.isWanted(epoch) && this.deps.settings.getSyncEnabled()) return true;
    logger.info('[SYNC] Realtime reconnect aborted because sync is no longer enabled');
    return false;
  }

  /**
   * Reconnects a lost feed for as long as sync is wanted, waiting longer each time up to a cap,
   * then writes the changes kept meanwhile and merges once more, so nothing changed during the
   * outage on either side is missed.
   */
  private async reconnect(epoch: number): Promise<void> {
    this.reconnectEpoch = epoch;
    let failingWhileReachable = false;
    try {
      for (let attempt = 1; ; attempt++) {
        if (!this.stillWanted(epoch)) return;
        const delay = this.timing.reconnectDelaysMs[attempt - 1] ?? this.timing.reconnectCapMs;
        logger.info(`[SYNC] Reconnecting realtime subscription in ${delay}ms (attempt ${attempt})`);
        await this.waitToReconnect(delay, epoch, failingWhileReachable);
        if (!this.stillWanted(epoch)) return;
        try {
          await this.feed.start();
          if (!(await this.feed.isActiveAndCurrent()))
            throw new Error('Realtime subscription is not active after start');
          await this.catchUp();
          if (!this.lifecycle.isCurrent(epoch)) return;
          // Lost again while the merge ran: that loss found this loop running and started none, so
          // this loop tries again rather than report a feed that is down as running.
          if (this.feed.lifecycle !== 'active') throw new Error('Realtime subscription was lost during the catch-up');
          this.feed.release();
          this.lifecycle.to('reconnected', epoch);
          this.setError(null);
          await this.saveStatus();
          logger.info(`[SYNC] Realtime subscription reconnected (attempt ${attempt})`);
          this.writer.flushWaiting();
          return;
        } catch (error) {
          // A sign-out or another account's enabling came meanwhile: what this attempt met (a
          // session gone, say) is no longer this account's to report, and the feed is no longer its own.
          if (!this.lifecycle.isCurrent(epoch)) return;
          logger.error(`[SYNC] Realtime reconnect attempt ${attempt} failed:`, toErrorMessage(error));
          this.setError(error);
          void this.saveStatus();
          if (this.feed.lifecycle === 'active') await this.feed.stop().catch(() => undefined);
          if (!isTransientSyncError(error)) {
            this.lifecycle.to('refused', epoch);
            if (this.deps.settings.getSyncEnabled()) this.deps.settings.setSyncEnabled(false);
            return;
          }
          failingWhileReachable = await this.probeBackend();
        }
      }
    } finally {
      if (this.reconnectEpoch === epoch) this.reconnectEpoch = undefined;
    }
  }

  /**
   * Waits before a reconnect: while the backend cannot be reached it is probed, and the wait ends
   * as soon as it answers (at most `delay`), so a network that comes back is used at once. After an
   * attempt that failed although the backend answered, it is failing, not gone: the whole `delay`.
   */
  private async waitToReconnect(delay: number, epoch: number, failingWhileReachable: boolean): Promise<void> {
    const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));
    const end = Date.now() + delay;
    if (failingWhileReachable) {
      await sleep(delay);
      return;
    }
    let unreachable = false;
    while (Date.now() < end && this.lifecycle.isWanted(epoch)) {
      if (await this.probeBackend()) {
        if (unreachable) logger.info('[SYNC] The backend answers again');
        return;
      }
      unreachable = true;
      await sleep(Math.min(this.timing.probeIntervalMs ?? REACHABILITY_PROBE_MS, Math.max(0, end - Date.now())));
    }
  }

  /** Whether the backend answers at all (any status): a HEAD request of this account's devices. */
  private async probeBackend(): Promise<boolean> {
    const client = this.deps.backend.getClient();
    if (!client || !this.userId) return true;
    try {
      const { status } = await client
        .from(DEVICES_TABLE)
        .select('device_id', { head: true })
        .eq('user_id', this.userId)
        .limit(1)
        .retry(false)
        .abortSignal(AbortSignal.timeout(REACHABILITY_PROBE_TIMEOUT_MS));
      return status > 0;
    } catch {
      return false;
    }
  }

  /** A fresh merge while sync runs: the backend may have skipped changes of a burst. */
  private async mergeAgain(): Promise<void> {
    const client = this.deps.backend.getClient();
    if (!client || !this.lifecycle.isRunning()) return;
    this.feed.hold();
    try {
      await this.merge.run(client);
    } catch (error) {
      logger.error('[SYNC] Merge after a burst of changes failed:', toErrorMessage(error));
    } finally {
      this.feed.release();
    }
    this.writer.flushWaiting();
  }

  /** After an outage: the kept deletes, then a fresh merge that weighs the other kept changes. */
  private async catchUp(): Promise<void> {
    const client = this.deps.backend.getClient();
    if (!client) throw new SyncRefusedError('Supabase not configured');
    await this.merge.run(client);
  }
}

/** What the page's sync manager works over: the stores cloud rows are applied to and the settings that say whether sync is on. */
export interface PageSyncDeps {
  readonly stores: SyncedStores;
  readonly settings: Pick<SettingsStoreApi, 'getState'>;
  readonly backend: BackendAccess;
  /** The page's store files: `sync.json` among them, and the writes a quit waits for. */
  readonly storeFile: StoreFile;
}

/** The page's sync manager; the sync start-up builds it once the sync code is loaded. */
export function createPageSyncManager({ stores, settings, backend, storeFile }: PageSyncDeps): SyncManager {
  return new SyncManager({
    backend,
    targets: createStoreTargets(stores),
    settings: {
      getSyncEnabled: () => settings.getState().getSyncEnabled(),
      setSyncEnabled: (enabled) => settings.getState().setSyncEnabled(enabled),
    },
    openStatusFile: openSyncStatusFile(storeFile),
    storeWrites: storeFile,
    deviceFacts: hostDeviceFacts,
    isAppShell: isAppShellAvailable,
    now: () => Date.now(),
  });
}
