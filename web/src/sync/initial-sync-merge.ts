// The per-item rule of the initial merge. The cloud is the reference: a local item is pushed only
// when the cloud lacks it or it is demonstrably newer; ties go to the cloud.
import type { SyncedPromptContent } from './sync-payload';
import { backendMicros, backendMillis } from './backend-time';
import { rowVersion, type SyncedItem } from './types';

/** `remove-local`: the item was in step with a cloud row that is gone, so it was removed elsewhere. */
export type MergeDecision = 'apply-cloud' | 'push-local' | 'skip' | 'remove-local';

interface SyncMarks {
  cloudUpdatedAt?: string;
  /** This device holds the item as the account's cloud row last was (it came from or went to it). */
  syncedWithAccount?: boolean;
  /** When a change of the item, kept here while sync could not run, was made (this device's clock, ms). */
  keptChangeAt?: number;
  /** Made while nobody was signed in: the account it is first pushed to takes it. */
  unowned?: boolean;
}

export interface LocalClipboardSyncableItem extends SyncMarks {
  id: string;
  type: 'pinned-clip';
  /** JSON text of the entry's payload. */
  content: string;
  localTimestamp: number;
}

export interface LocalPromptSyncableItem extends Omit<SyncedPromptContent, 'changedAt'>, SyncMarks {
  type: 'ai-prompt';
}

export type LocalSyncableItem = LocalClipboardSyncableItem | LocalPromptSyncableItem;

/** Milliseconds of an ISO 8601 text; absent or unparsable counts as 0. */
export function instantOf(text: string | undefined): number {
  if (text === undefined || text === '') return 0;
  const ms = backendMillis(text) ?? Date.parse(text);
  return Number.isFinite(ms) ? ms : 0;
}

function payloadOf(text: string): Record<string, unknown> | undefined {
  try {
    const value: unknown = JSON.parse(text);
    return typeof value === 'object' && value !== null && !Array.isArray(value)
      ? (value as Record<string, unknown>)
      : undefined;
  } catch {
    return undefined;
  }
}

/** Whether the fields a change of the item is judged by are the same here and in the row. */
function sameComparedFields(local: LocalSyncableItem, cloud: SyncedItem): boolean {
  const theirs = payloadOf(cloud.content);
  if (!theirs) return false;
  if (local.type === 'ai-prompt') {
    return (
      theirs.description === local.description &&
      theirs.content === local.content &&
      theirs.sortOrder === local.sortOrder
    );
  }
  const ours = payloadOf(local.content);
  // A capture again moves the entry in the list: its capture time counts, where the row has one.
  const sameTime = theirs.timestamp === undefined || theirs.timestamp === local.localTimestamp;
  return (
    ours !== undefined &&
    ours.content === theirs.content &&
    ours.contentType === theirs.contentType &&
    ours.sortOrder === theirs.sortOrder &&
    sameTime
  );
}

/**
 * When the change a row carries was made, on the backend's clock (ms): the time its writer put in
 * it, else the time it was written (rows of writers that did not say).
 */
export function changeTimeOf(row: Pick<SyncedItem, 'content' | 'updated_at' | 'created_at'>): number {
  const changedAt = payloadOf(row.content)?.changedAt;
  if (typeof changedAt === 'number' && Number.isFinite(changedAt)) return changedAt;
  return instantOf(rowVersion(row));
}

/**
 * When the local item's change was made, on this device's clock (ms): a change kept while sync
 * could not run, else a prompt's last edit, else a pinned entry's capture.
 */
export function localChangeTime(local: LocalSyncableItem): number {
  if (local.keptChangeAt !== undefined) return local.keptChangeAt;
  return local.type === 'ai-prompt' ? instantOf(local.updatedAt) : local.localTimestamp;
}

/**
 * Newest change wins, by when each change was made, not when it reached the backend: a change made
 * offline and written late loses to one made after it elsewhere. `clockOffsetMs` is how far the
 * backend's clock is ahead of this device's: local times are moved by it before they are weighed
 * against the backend's, so a device whose clock is off neither overwrites a newer row nor gives up a
 * newer local change. Ties go to the cloud.
 */
export function decideMerge(
  local: LocalSyncableItem | undefined,
  cloud: SyncedItem | undefined,
  clockOffsetMs = 0,
): MergeDecision {
  if (!local) return cloud ? 'apply-cloud' : 'skip';
  // Only an item never in step with this account's cloud is new there; the others were removed.
  if (!cloud) return local.syncedWithAccount ? 'remove-local' : 'push-local';
  const version = rowVersion(cloud);
  const cloudMicros = backendMicros(version);
  if (cloudMicros !== undefined && cloudMicros === backendMicros(local.cloudUpdatedAt)) {
    // The row is the very version this device last took or wrote, a fact of the backend's clock
    // alone: only a change made here can set the two apart.
    return sameComparedFields(local, cloud) ? 'skip' : 'push-local';
  }
  const cloudTime = changeTimeOf(cloud);
  const localTime = localChangeTime(local) + clockOffsetMs;
  if (local.keptChangeAt === undefined && local.type === 'pinned-clip' && local.cloudUpdatedAt !== undefined) {
    // Unchanged here since it was taken; a row written since is another device's change.
    if (localTime <= instantOf(local.cloudUpdatedAt)) return cloudMicros === undefined ? 'skip' : 'apply-cloud';
  }
  return localTime > cloudTime ? 'push-local' : 'apply-cloud';
}
