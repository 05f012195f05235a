// Decides for one changed item whether the change must reach the backend: create, update, delete
// or nothing. Unpinned history stays local, unpinning is a delete, and changes that came from the
// backend are not written back.
import type { ClipboardEntry } from '../clipboard/types';
import type { SyncItemType } from './types';

export type SyncAction = 'create' | 'update' | 'delete' | 'none';

export interface ClipboardSyncSnapshot {
  id: string;
  pinned: boolean;
  content: string;
  contentType: ClipboardEntry['contentType'];
  sortOrder?: number;
  metadata?: ClipboardEntry['metadata'];
}

export interface PromptSyncSnapshot {
  id: string;
  description: string;
  content: string;
  sortOrder?: number;
}

export interface SyncTransition {
  action: SyncAction;
  itemType: SyncItemType;
  itemId: string;
  payload?: ClipboardSyncSnapshot | PromptSyncSnapshot;
  reason: string;
}

/** What the resolver reads of a prompt. */
export interface TransitionPrompt {
  id: string;
  description: string;
  content: string;
  sortOrder?: number;
  metadata?: { isSynced?: boolean; cloudUpdatedAt?: string };
}

type SyncMarks = { metadata?: { isSynced?: boolean; cloudUpdatedAt?: string } };

function isRemoteUpdate(previous: SyncMarks, current: SyncMarks): boolean {
  const cloudUpdatedAt = current.metadata?.cloudUpdatedAt;
  return (
    current.metadata?.isSynced === true &&
    cloudUpdatedAt !== undefined &&
    cloudUpdatedAt !== previous.metadata?.cloudUpdatedAt
  );
}

function clipboardSnapshot(entry: ClipboardEntry): ClipboardSyncSnapshot {
  const snapshot: ClipboardSyncSnapshot = {
    id: entry.id,
    pinned: entry.pinned,
    content: entry.content,
    contentType: entry.contentType,
  };
  if (entry.sortOrder !== undefined) snapshot.sortOrder = entry.sortOrder;
  if (entry.metadata !== undefined) snapshot.metadata = entry.metadata;
  return snapshot;
}

function promptSnapshot(prompt: TransitionPrompt): PromptSyncSnapshot {
  const snapshot: PromptSyncSnapshot = { id: prompt.id, description: prompt.description, content: prompt.content };
  if (prompt.sortOrder !== undefined) snapshot.sortOrder = prompt.sortOrder;
  return snapshot;
}

function clip(action: SyncAction, itemId: string, reason: string, current?: ClipboardEntry): SyncTransition {
  const transition: SyncTransition = { action, itemType: 'pinned-clip', itemId, reason };
  if (current && (action === 'create' || action === 'update')) transition.payload = clipboardSnapshot(current);
  return transition;
}

function prompt(action: SyncAction, itemId: string, reason: string, current?: TransitionPrompt): SyncTransition {
  const transition: SyncTransition = { action, itemType: 'ai-prompt', itemId, reason };
  if (current && (action === 'create' || action === 'update')) transition.payload = promptSnapshot(current);
  return transition;
}

export function resolveClipboardTransition(
  previous: ClipboardEntry | undefined,
  current: ClipboardEntry | undefined,
): SyncTransition {
  if (!previous && !current) return clip('none', '', 'both states undefined');
  if (!previous && current) {
    if (!current.pinned) return clip('none', current.id, 'new item not pinned');
    if (current.metadata?.isSynced) return clip('none', current.id, 'new item already synced (from remote)');
    return clip('create', current.id, 'new pinned item created locally', current);
  }
  if (previous && !current) {
    if (!previous.pinned) return clip('none', previous.id, 'unpinned item deleted (was not synced)');
    return clip('delete', previous.id, 'pinned item deleted or unpinned');
  }
  const before = previous!;
  const now = current!;
  if (before.pinned && !now.pinned) return clip('delete', now.id, 'item unpinned (treated as delete for sync)');
  if (!before.pinned && now.pinned) {
    if (now.metadata?.isSynced) return clip('none', now.id, 'existing item pinned but already synced');
    return clip('create', now.id, 'existing item newly pinned', now);
  }
  if (before.pinned && now.pinned) {
    if (isRemoteUpdate(before, now)) return clip('none', now.id, 'remote pinned item update already applied locally');
    if (
      before.content !== now.content ||
      before.contentType !== now.contentType ||
      before.sortOrder !== now.sortOrder
    ) {
      return clip('update', now.id, 'pinned item content changed', now);
    }
    if (before.timestamp !== now.timestamp) return clip('update', now.id, 'pinned entry captured again', now);
    return clip('none', now.id, 'no meaningful change to pinned item');
  }
  return clip('none', now.id, 'unpinned item changed (not synced)');
}

export function resolvePromptTransition(
  previous: TransitionPrompt | undefined,
  current: TransitionPrompt | undefined,
): SyncTransition {
  if (!previous && !current) return prompt('none', '', 'both states undefined');
  if (!previous && current) {
    if (current.metadata?.isSynced) return prompt('none', current.id, 'new prompt already synced (from remote)');
    return prompt('create', current.id, 'new prompt created locally', current);
  }
  if (previous && !current) return prompt('delete', previous.id, 'prompt deleted');
  const before = previous!;
  const now = current!;
  if (isRemoteUpdate(before, now)) return prompt('none', now.id, 'remote prompt update already applied locally');
  if (before.description !== now.description || before.content !== now.content || before.sortOrder !== now.sortOrder) {
    return prompt('update', now.id, 'prompt content changed', now);
  }
  return prompt('none', now.id, 'no meaningful change to prompt');
}

export function isValidTransition(transition: Pick<SyncTransition, 'action'>): boolean {
  return transition.action !== 'none';
}
