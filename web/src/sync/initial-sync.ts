// The merge of local and cloud pinned entries and prompts that each enabling of sync runs once
// before the realtime feed takes over.
import type { SupabaseClient } from '@supabase/supabase-js';
import { buildPinnedClipSyncContent, buildPromptSyncContent } from './sync-payload';
import { toErrorMessage } from '../lib/error-utils';
import { belongsToOtherAccount, ownerOf, type AccountMarks } from '../lib/item-account';
import { timeSlicer } from '../lib/time-slices';
import { logger } from '../logger';
import {
  decideMerge,
  localChangeTime,
  type LocalClipboardSyncableItem,
  type LocalPromptSyncableItem,
  type LocalSyncableItem,
} from './initial-sync-merge';
import { MalformedRowError } from './synced-item-decoder';
import type { SyncTargets } from './sync-targets';
import { rowVersion, SYNCED_ITEMS_TABLE, type SyncedItem, type SyncedItemWrite } from './types';

/** Rows read per request; the backend may answer fewer per page, so reading stops at an empty page. */
export const FETCH_PAGE_ROWS = 1000;
/**
 * Rows written per request of the merge's push. The client's work to start a request grows faster
 * than its rows (it gathers the column names row by row): a few hundred rows held the page 20-40 ms.
 */
export const PUSH_BATCH_ROWS = 100;
/**
 * Bytes of content per push request: the hosted database ends a signed-in user's statement after 8 s, so a
 * batch of large pinned entries (images) is kept well inside what one statement writes in that time. A
 * larger row goes alone.
 */
export const PUSH_BATCH_BYTES = 2 * 1024 * 1024;
/** Push requests under way at once. */
export const PUSHES_IN_FLIGHT = 3;

/** About how many bytes a row's content takes on the wire (JSON text; outside ASCII up to three a character). */
export function contentBytes(row: Pick<SyncedItemWrite, 'content'>): number {
  // eslint-disable-next-line no-control-regex
  return /[^\x00-\x7f]/.test(row.content) ? row.content.length * 3 : row.content.length;
}

/** Consecutive rows in batches of at most `PUSH_BATCH_ROWS` rows and `PUSH_BATCH_BYTES` bytes. */
export function pushBatches<T extends Pick<SyncedItemWrite, 'content'>>(
  rows: readonly T[],
  maxRows = PUSH_BATCH_ROWS,
  maxBytes = PUSH_BATCH_BYTES,
): T[][] {
  const batches: T[][] = [];
  let batch: T[] = [];
  let bytes = 0;
  for (const row of rows) {
    const size = contentBytes(row);
    if (batch.length > 0 && (batch.length >= maxRows || bytes + size > maxBytes)) {
      batches.push(batch);
      batch = [];
      bytes = 0;
    }
    batch.push(row);
    bytes += size;
  }
  if (batch.length > 0) batches.push(batch);
  return batches;
}

export const DEFAULT_PROMPT_TIME = '1970-01-01T00:00:00.000Z';

/** Applies one cloud row to the local stores (version guard, decoding, version record). */
export type ApplyStep = (row: SyncedItem) => void | Promise<void>;

export interface PendingPush {
  item: LocalSyncableItem;
  syncId: string;
}

export interface MergeOptions {
  targets: SyncTargets;
  /** When a change of the item, kept while sync could not run, was made (this device's clock, ms). */
  changedAt?: (id: string) => number | undefined;
  /** Takes an item off this device whose cloud row was removed elsewhere. */
  removeLocal?: (item: LocalSyncableItem) => void;
  /**
   * Items with a write of theirs on its way, started after the rows were read: one whose row is
   * gone is not taken away, the write makes it again.
   */
  isOnItsWay?: (id: string) => boolean;
  /** Rows of items deleted here whose delete has not reached the backend yet: left alone. */
  isPendingDelete?: (id: string) => boolean;
  /** How far the backend's clock is ahead of this device's (ms). */
  clockOffsetMs?: number;
  /** Called between slices of local work so the page stays responsive. */
  yieldToPage?: () => Promise<void>;
  /** Waits until writing this many rows stays within the backend's realtime message rate. */
  pace?: (rows: number) => Promise<void>;
  /**
   * Marks items made while nobody was signed in as the merge's account's, before any of them is
   * written (so no later sign-in to another account pushes them too).
   */
  claim?: (items: readonly LocalSyncableItem[]) => void;
  /**
   * Takes a push over to be written after the merge (kept with the waiting changes); answers false
   * for one the merge must write itself.
   */
  queuePush?: (push: PendingPush) => boolean;
}

export interface MergeSummary {
  applied: number;
  pushed: number;
  /** Pushes handed to `queuePush`. */
  queued: number;
  removed: number;
}

/** Every row of the user, page by page in id order (the order keeps pages stable while rows change). */
export async function fetchAllSyncedItems(client: SupabaseClient, userId: string): Promise<SyncedItem[]> {
  const rows: SyncedItem[] = [];
  let after: string | undefined;
  for (;;) {
    let query = client.from(SYNCED_ITEMS_TABLE).select('*').eq('user_id', userId);
    if (after !== undefined) query = query.gt('id', after);
    const { data, error } = await query.order('id', { ascending: true }).limit(FETCH_PAGE_ROWS);
    if (error) throw error;
    const page = (data ?? []) as SyncedItem[];
    if (page.length === 0) return rows;
    for (const row of page) rows.push(row);
    after = page[page.length - 1]!.id;
  }
}

/**
 * The local items of the merge for `userId`, and the ids of the items of other accounts (left
 * alone: they are neither pushed here nor replaced by this account's rows).
 */
function* localItems(
  targets: SyncTargets,
  userId: string,
  changedAt: (id: string) => number | undefined,
  clockOffsetMs: number,
): Generator<void, { items: LocalSyncableItem[]; foreign: Set<string> }> {
  const items: LocalSyncableItem[] = [];
  const foreign = new Set<string>();
  const marks = (record: { id: string; metadata?: AccountMarks }, item: LocalSyncableItem) => {
    if (record.metadata?.isSynced === true) item.syncedWithAccount = true;
    if (ownerOf(record) === undefined) item.unowned = true;
    const at = changedAt(record.id);
    if (at !== undefined) item.keptChangeAt = at;
  };
  let done = 0;
  for (const entry of targets.clipboard.getPinnedEntries()) {
    if (++done % STEP_ITEMS === 0) yield;
    if (belongsToOtherAccount(entry, userId)) {
      foreign.add(entry.id);
      continue;
    }
    const kept = changedAt(entry.id);
    const item: LocalClipboardSyncableItem = {
      id: entry.id,
      type: 'pinned-clip',
      // The capture time travels, so every device lists the entry in the same place.
      content: JSON.stringify(
        buildPinnedClipSyncContent(entry, {
          includeTimestamp: true,
          changedAt: (kept ?? entry.timestamp) + clockOffsetMs,
        }),
      ),
      localTimestamp: entry.timestamp,
    };
    if (entry.metadata?.cloudUpdatedAt !== undefined) item.cloudUpdatedAt = entry.metadata.cloudUpdatedAt;
    marks(entry, item);
    items.push(item);
  }
  for (const prompt of targets.prompts?.getPrompts() ?? []) {
    if (++done % STEP_ITEMS === 0) yield;
    if (belongsToOtherAccount(prompt, userId)) {
      foreign.add(prompt.id);
      continue;
    }
    const item: LocalPromptSyncableItem = {
      id: prompt.id,
      type: 'ai-prompt',
      description: prompt.description,
      content: prompt.content,
      sortOrder: prompt.sortOrder,
      templateId: prompt.metadata?.templateId,
      createdAt: prompt.metadata?.createdAt,
      updatedAt: prompt.metadata?.updatedAt,
      cloudUpdatedAt: prompt.metadata?.cloudUpdatedAt,
    };
    marks(prompt, item);
    items.push(item);
  }
  return { items, foreign };
}

export function isUntouchedDefaultPrompt(item: LocalSyncableItem): boolean {
  return (
    item.type === 'ai-prompt' &&
    item.templateId !== undefined &&
    item.createdAt === DEFAULT_PROMPT_TIME &&
    item.updatedAt === DEFAULT_PROMPT_TIME &&
    item.cloudUpdatedAt === undefined
  );
}

function templateIdOf(row: SyncedItem): string | undefined {
  if (row.type !== 'ai-prompt') return undefined;
  try {
    const payload = JSON.parse(row.content) as Record<string, unknown> | null;
    if (typeof payload !== 'object' || payload === null || Array.isArray(payload)) return undefined;
    if (
      typeof payload.id !== 'string' ||
      typeof payload.description !== 'string' ||
      typeof payload.content !== 'string'
    ) {
      return undefined;
    }
    return typeof payload.templateId === 'string' && payload.templateId !== '' ? payload.templateId : undefined;
  } catch {
    return undefined;
  }
}

/**
 * The local and cloud decisions: which rows to apply here (oldest first), what to push, and which
 * local items were removed elsewhere. Rows of `leftAlone` ids are not applied.
 */
export function planMerge(
  items: readonly LocalSyncableItem[],
  allRows: readonly SyncedItem[],
  isPendingDelete: (id: string) => boolean = () => false,
  clockOffsetMs = 0,
  leftAlone: ReadonlySet<string> = new Set(),
): MergePlan {
  return runToEnd(planSteps(items, allRows, isPendingDelete, clockOffsetMs, leftAlone));
}

export interface MergePlan {
  apply: SyncedItem[];
  pushes: PendingPush[];
  removals: LocalSyncableItem[];
}

/** Items or rows looked at between two chances to pause, in the merge's local work. */
const STEP_ITEMS = 250;

/** Runs work that yields between its steps to its end at once. */
function runToEnd<T>(steps: Generator<void, T>): T {
  for (;;) {
    const next = steps.next();
    if (next.done) return next.value;
  }
}

/** Runs work that yields between its steps, pausing for the page whenever `maybePause` says a slice is over. */
async function runInSlices<T>(steps: Generator<void, T>, maybePause: () => Promise<boolean>): Promise<T> {
  for (;;) {
    const next = steps.next();
    if (next.done) return next.value;
    await maybePause();
  }
}

/** `planMerge` in steps, yielding every `STEP_ITEMS` items or rows. */
function* planSteps(
  items: readonly LocalSyncableItem[],
  allRows: readonly SyncedItem[],
  isPendingDelete: (id: string) => boolean,
  clockOffsetMs: number,
  leftAlone: ReadonlySet<string>,
): Generator<void, MergePlan> {
  const rows = allRows.filter((row) => !isPendingDelete(row.id) && !leftAlone.has(row.id));
  yield;
  const byId = new Map<string, SyncedItem>();
  const byTemplate = new Map<string, SyncedItem>();
  let accountHasPrompts = false;
  let done = 0;
  for (const row of rows) {
    if (++done % STEP_ITEMS === 0) yield;
    byId.set(row.id, row);
    if (row.type === 'ai-prompt') accountHasPrompts = true;
    const templateId = templateIdOf(row);
    if (templateId !== undefined) byTemplate.set(templateId, row);
  }
  const matched = new Set<SyncedItem>();
  const apply: SyncedItem[] = [];
  const queued = new Set<SyncedItem>();
  const pushes: PendingPush[] = [];
  const removals: LocalSyncableItem[] = [];
  for (const item of items) {
    if (++done % STEP_ITEMS === 0) yield;
    let row = byId.get(item.id);
    if (!row && item.type === 'ai-prompt' && item.templateId) row = byTemplate.get(item.templateId);
    const decision = decideMerge(item, row, clockOffsetMs);
    if (row) matched.add(row);
    if (decision === 'apply-cloud' && row) {
      // Two local prompts of one template can match the same row; it is applied once.
      if (!queued.has(row)) apply.push(row);
      queued.add(row);
    } else if (decision === 'push-local') {
      if (!row && accountHasPrompts && isUntouchedDefaultPrompt(item)) continue;
      pushes.push({ item, syncId: row ? row.id : item.id });
    } else if (decision === 'remove-local') {
      removals.push(item);
    }
  }
  for (const row of rows) if (!matched.has(row)) apply.push(row);
  yield;
  const keyed = apply.map((row, index) => ({ row, index, version: rowVersion(row) ?? '' }));
  keyed.sort((a, b) => (a.version < b.version ? -1 : a.version > b.version ? 1 : a.index - b.index));
  return { apply: keyed.map((entry) => entry.row), pushes, removals };
}

function pushRow(push: PendingPush, userId: string, deviceId: string, clockOffsetMs: number): SyncedItemWrite {
  const { item, syncId } = push;
  if (item.type === 'ai-prompt') {
    return {
      id: syncId,
      user_id: userId,
      device_id: deviceId,
      type: 'ai-prompt',
      content: JSON.stringify(buildPromptSyncContent(item, syncId, localChangeTime(item) + clockOffsetMs)),
    };
  }
  return { id: syncId, user_id: userId, device_id: deviceId, type: 'pinned-clip', content: item.content };
}

export async function performBidirectionalSync(
  client: SupabaseClient,
  userId: string,
  deviceId: string,
  applyStep: ApplyStep,
  options: MergeOptions,
): Promise<MergeSummary> {
  logger.info('[SYNC] Starting bidirectional initial sync');
  let rows: SyncedItem[];
  try {
    rows = await fetchAllSyncedItems(client, userId);
  } catch (error) {
    logger.error('[SYNC] Failed to fetch cloud items:', toErrorMessage(error));
    throw error;
  }
  // The page keeps drawing through a merge of thousands of rows.
  const maybePause = timeSlicer(options.yieldToPage);
  await maybePause();
  const { items, foreign } = await runInSlices(
    localItems(options.targets, userId, options.changedAt ?? (() => undefined), options.clockOffsetMs ?? 0),
    maybePause,
  );
  const plan = await runInSlices(
    planSteps(items, rows, options.isPendingDelete ?? (() => false), options.clockOffsetMs ?? 0, foreign),
    maybePause,
  );
  const { apply, pushes: planned } = plan;
  const removals = options.isOnItsWay ? plan.removals.filter((item) => !options.isOnItsWay!(item.id)) : plan.removals;
  await maybePause();

  for (const item of removals) options.removeLocal?.(item);
  if (removals.length > 0) logger.info(`[SYNC] Removed ${removals.length} local items deleted elsewhere`);

  for (const row of apply) {
    try {
      await applyStep(row);
    } catch (error) {
      // One unreadable row must not keep the rest of the account from syncing.
      if (error instanceof MalformedRowError) {
        logger.warn(`[SYNC] Skipping unreadable cloud item ${row.id}`);
        continue;
      }
      logger.error(`[SYNC] Error applying cloud item ${row.id}:`, toErrorMessage(error));
      throw error;
    }
    await maybePause();
  }
  logger.info(`[SYNC] Applied ${apply.length} cloud items locally`);

  const unowned = planned.filter((push) => push.item.unowned === true).map((push) => push.item);
  if (unowned.length > 0) options.claim?.(unowned);
  let pushes = planned;
  if (options.queuePush) {
    // Thousands of pushes are queued a slice at a time: each one kept costs the page a little.
    pushes = [];
    for (const push of planned) {
      if (!options.queuePush(push)) pushes.push(push);
      await maybePause();
    }
  }
  const queued = planned.length - pushes.length;
  if (queued > 0) logger.info(`[SYNC] Queued ${queued} local items to be pushed to cloud`);
  if (pushes.length > 0) {
    const batches = pushBatches(pushes.map((push) => pushRow(push, userId, deviceId, options.clockOffsetMs ?? 0)));
    const answers: SyncedItem[][] = [];
    try {
      // A few batches at a time: each row is independent, and the backend works on them side by side.
      let next = 0;
      let failed = false;
      const worker = async () => {
        while (next < batches.length && !failed) {
          const index = next++;
          await options.pace?.(batches[index]!.length);
          // Starting a request takes the page a while: one start per task.
          await options.yieldToPage?.();
          if (failed) return;
          const { data, error } = await client
            .from(SYNCED_ITEMS_TABLE)
            .upsert(batches[index]!, { onConflict: 'user_id,id' })
            .select();
          if (error) {
            failed = true; // the others start nothing more
            throw error;
          }
          answers[index] = (data ?? []) as SyncedItem[];
        }
      };
      await Promise.all(Array.from({ length: Math.min(PUSHES_IN_FLIGHT, batches.length) }, worker));
    } catch (error) {
      logger.error('[SYNC] Failed to push local items:', toErrorMessage(error));
      throw error;
    }
    for (const row of answers.flat()) {
      try {
        await applyStep(row);
      } catch (error) {
        logger.error(`[SYNC] Error applying pushed item ${row.id}:`, toErrorMessage(error));
        throw error;
      }
      await maybePause();
    }
    logger.info(`[SYNC] Pushed ${pushes.length} local items to cloud`);
  }
  logger.info('[SYNC] Bidirectional initial sync complete');
  return { applied: apply.length, pushed: pushes.length, queued, removed: removals.length };
}
