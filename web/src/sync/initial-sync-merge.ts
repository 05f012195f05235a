// The per-item rule of the initial merge. The cloud is the reference: a local item is pushed only
// when the cloud lacks it or it is demonstrably newer; ties go to the cloud.
import type { SyncedPromptContent } from '../lib/sync-payload';
import { rowVersion, type SyncedItem } from './types';

export type MergeDecision = 'apply-cloud' | 'push-local' | 'skip';

export interface LocalClipboardSyncableItem {
  id: string;
  type: 'pinned-clip';
  /** JSON text of the entry's payload without `timestamp`. */
  content: string;
  localTimestamp: number;
  cloudUpdatedAt?: string;
}

export interface LocalPromptSyncableItem extends SyncedPromptContent {
  type: 'ai-prompt';
  cloudUpdatedAt?: string;
}

export type LocalSyncableItem = LocalClipboardSyncableItem | LocalPromptSyncableItem;

/** Milliseconds of an ISO 8601 text; absent or unparsable counts as 0. */
export function instantOf(text: string | undefined): number {
  if (text === undefined || text === '') return 0;
  const ms = Date.parse(text);
  return Number.isFinite(ms) ? ms : 0;
}

export function decideMerge(local: LocalSyncableItem | undefined, cloud: SyncedItem | undefined): MergeDecision {
  if (!local) return cloud ? 'apply-cloud' : 'skip';
  if (!cloud) return 'push-local';
  const cloudTime = instantOf(rowVersion(cloud));
  if (local.type === 'ai-prompt') return instantOf(local.updatedAt) > cloudTime ? 'push-local' : 'apply-cloud';
  if (local.cloudUpdatedAt !== undefined && local.localTimestamp <= instantOf(local.cloudUpdatedAt)) return 'skip';
  return local.localTimestamp > cloudTime ? 'push-local' : 'apply-cloud';
}
