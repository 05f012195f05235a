// The local stores that cloud rows are applied to, seen through what sync needs of them.
import type { SessionClipboardStoreApi } from '../clipboard/store';
import type { ClipboardEntry, CloudClipboardEntry } from '../clipboard/types';
import type { SyncedPromptContent } from './sync-payload';

/** A prompt as sync reads it (the prompts store's records carry more). */
export interface SyncablePrompt {
  id: string;
  timestamp?: number;
  description: string;
  content: string;
  sortOrder?: number;
  metadata?: {
    templateId?: string;
    createdAt?: string;
    updatedAt?: string;
    cloudCreatedAt?: string;
    cloudUpdatedAt?: string;
    isSynced?: boolean;
    syncedUserId?: string;
    ownerUserId?: string;
  };
}

export interface CloudPrompt extends SyncedPromptContent {
  cloudCreatedAt?: string;
  cloudUpdatedAt?: string;
  /** The account the row was read from. */
  syncedUserId?: string;
}

export interface ClipboardTarget {
  applyCloudEntry(entry: CloudClipboardEntry): boolean;
  /** Many at once in one store change (the merge's way); answers whether anything changed. */
  applyCloudEntries?(entries: readonly CloudClipboardEntry[]): boolean;
  /**
   * As `applyCloudEntries`, with the merge worked out in slices and `pause` between them; entries
   * that `skip` names when their slice comes are left out.
   */
  applyCloudEntriesInSlices?(
    entries: readonly CloudClipboardEntry[],
    pause: () => Promise<void>,
    skip?: (id: string) => boolean,
  ): Promise<boolean>;
  getEntryById(id: string): ClipboardEntry | undefined;
  deleteEntry(timestamp: number): void;
  /** Unpins the entry with this id (it stays in the history); nothing when it is not pinned. */
  unpinEntry(id: string): void;
  /** Marks the pinned entry as in step with the row this device wrote. */
  markSynced?(id: string, cloudUpdatedAt: string, userId: string): void;
  /** Makes the pinned entries of these ids that belong to no account `userId`'s. */
  claim?(ids: readonly string[], userId: string): void;
  getPinnedEntries(): ClipboardEntry[];
}

/** `unpinEntry` for a store with the history's own operations. */
export function unpinById(
  store: { getEntryById(id: string): ClipboardEntry | undefined; togglePin(timestamp: number): void },
  id: string,
): void {
  const entry = store.getEntryById(id);
  if (entry?.pinned) store.togglePin(entry.timestamp);
}

export interface PromptsTarget {
  applyCloudPrompt(prompt: CloudPrompt): void;
  deletePrompt(id: string): void;
  /** Marks the prompt as in step with the row this device wrote. */
  markSynced?(id: string, cloudUpdatedAt: string, userId: string): void;
  /** Makes the prompts of these ids that belong to no account `userId`'s. */
  claim?(ids: readonly string[], userId: string): void;
  /** Display order. */
  getPrompts(): readonly SyncablePrompt[];
}

export interface SyncTargets {
  clipboard: ClipboardTarget;
  /** Undefined on a page without the prompts store. */
  prompts: PromptsTarget | undefined;
}

function isPromptsTarget(state: unknown): state is PromptsTarget {
  if (typeof state !== 'object' || state === null) return false;
  const candidate = state as Partial<PromptsTarget>;
  return (
    typeof candidate.applyCloudPrompt === 'function' &&
    typeof candidate.deletePrompt === 'function' &&
    typeof candidate.getPrompts === 'function'
  );
}

interface MarkablePrompts {
  markPromptSynced?(id: string, cloudUpdatedAt: string, userId: string): void;
  claimPrompts?(ids: readonly string[], userId: string): void;
}

/** The prompts store as sync sees it: its state, read afresh at each call. */
export interface PromptsStoreLike {
  getState(): unknown;
}

/** The stores cloud rows are applied to: the session clipboard and, when Smart Paste is part of the page, the prompts. */
export interface SyncedStores {
  readonly clipboard: Pick<SessionClipboardStoreApi, 'getState'>;
  readonly prompts?: PromptsStoreLike;
}

/** Targets over the given stores, read afresh at each call (store states are replaced on every change). */
export function createStoreTargets({ clipboard: store, prompts: promptsStore }: SyncedStores): SyncTargets {
  const promptsState = () => promptsStore!.getState() as PromptsTarget & MarkablePrompts;
  return {
    clipboard: {
      applyCloudEntry: (entry) => store.getState().applyCloudEntry(entry),
      applyCloudEntries: (entries) => store.getState().applyCloudEntries(entries),
      applyCloudEntriesInSlices: (entries, pause, skip) =>
        store.getState().applyCloudEntriesInSlices(entries, pause, skip),
      getEntryById: (id) => store.getState().getEntryById(id),
      deleteEntry: (timestamp) => store.getState().deleteEntry(timestamp),
      unpinEntry: (id) => unpinById(store.getState(), id),
      markSynced: (id, cloudUpdatedAt, userId) => store.getState().markEntrySynced(id, cloudUpdatedAt, userId),
      claim: (ids, userId) => store.getState().claimEntries(ids, userId),
      getPinnedEntries: () => store.getState().getPinnedEntries(),
    },
    get prompts(): PromptsTarget | undefined {
      if (!isPromptsTarget(promptsStore?.getState())) return undefined;
      return {
        applyCloudPrompt: (prompt) => promptsState().applyCloudPrompt(prompt),
        deletePrompt: (id) => promptsState().deletePrompt(id),
        getPrompts: () => promptsState().getPrompts(),
        markSynced: (id, cloudUpdatedAt, userId) => promptsState().markPromptSynced?.(id, cloudUpdatedAt, userId),
        claim: (ids, userId) => promptsState().claimPrompts?.(ids, userId),
      };
    },
  };
}

/**
 * Targets whose pinned entries are gathered and applied in one store change by `flush`, so a merge
 * of thousands of rows sorts, saves and re-renders once rather than once per row; `pause` lets the
 * page draw between slices of that work. Gathered entries that `skip` names by the time they would
 * be applied (changed here since their rows were read) are left out.
 */
export function batchingTargets(
  targets: SyncTargets,
  pause: () => Promise<void>,
  skip: (id: string) => boolean = () => false,
): { targets: SyncTargets; flush(): Promise<void> } {
  const gathered: CloudClipboardEntry[] = [];
  const { clipboard } = targets;
  const batched: SyncTargets = {
    get prompts() {
      return targets.prompts;
    },
    clipboard: {
      applyCloudEntry: (entry) => (gathered.push(entry), true),
      getEntryById: (id) => clipboard.getEntryById(id),
      deleteEntry: (timestamp) => clipboard.deleteEntry(timestamp),
      unpinEntry: (id) => clipboard.unpinEntry(id),
      getPinnedEntries: () => clipboard.getPinnedEntries(),
    },
  };
  return {
    targets: batched,
    async flush() {
      if (gathered.length === 0) return;
      const entries = gathered.splice(0);
      if (clipboard.applyCloudEntriesInSlices) {
        await clipboard.applyCloudEntriesInSlices(entries, pause, skip);
        return;
      }
      const kept = entries.filter((entry) => !skip(entry.id));
      if (clipboard.applyCloudEntries) clipboard.applyCloudEntries(kept);
      else for (const entry of kept) clipboard.applyCloudEntry(entry);
    },
  };
}
