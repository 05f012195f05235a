// The one place where store changes turn into re-renders, selection pruning and cloud-sync work.
// Nothing else re-renders a view because a store changed.
import type { ClipboardEntry } from './clipboard/types';
import type { SessionClipboard, SessionClipboardState } from './clipboard/store';
import { Views } from './constants';
import { toErrorMessage } from './lib/error-utils';
import { SelectionScopes, type SelectionScope } from './lib/list-selection';
import { logger } from './logger';
import { uiStateStore, type UIState } from './ui/ui-state-store';

const TAG = '[APP_SUBSCRIPTIONS]';

/** The part of a prompt record these subscriptions look at. */
export interface PromptLike {
  readonly id: string;
}

export type SyncAction = 'create' | 'update' | 'delete' | 'none';

/** What cloud sync needs to do for one changed item. */
export interface SyncTransitionLike {
  readonly action: SyncAction;
  readonly itemId: string;
  readonly reason: string;
}

/**
 * How changes reach cloud sync: the transition rules and the sync manager's writes. The page's
 * composition hands cloud sync's own to the subscriptions; without one nothing is synced.
 */
export interface StoreSyncHandoff<P extends PromptLike = PromptLike> {
  resolveClipboardTransition(
    previous: ClipboardEntry | undefined,
    current: ClipboardEntry | undefined,
  ): SyncTransitionLike;
  resolvePromptTransition(previous: P | undefined, current: P | undefined): SyncTransitionLike;
  isValidTransition(transition: SyncTransitionLike): boolean;
  syncPinnedItem(entry: ClipboardEntry): Promise<unknown>;
  syncPrompt(prompt: P): Promise<unknown>;
  deleteSyncedItem(itemId: string): Promise<unknown>;
}

function notInstalled(previous: PromptLike | undefined, current: PromptLike | undefined): SyncTransitionLike {
  return { action: 'none', itemId: current?.id ?? previous?.id ?? '', reason: 'cloud sync is not installed' };
}

export const noStoreSync: StoreSyncHandoff = {
  resolveClipboardTransition: notInstalled,
  resolvePromptTransition: notInstalled,
  isValidTransition: (transition) => transition.action !== 'none',
  syncPinnedItem: async () => undefined,
  syncPrompt: async () => undefined,
  deleteSyncedItem: async () => undefined,
};

// ---- Collaborators -------------------------------------------------------------------------------

interface Observable<S> {
  getState(): S;
  subscribe(listener: (state: S, previous: S) => void): () => void;
}

export interface ObservablePrompts extends Observable<{ readonly prompts: readonly PromptLike[] }> {}

type ClipboardFields = Pick<
  SessionClipboardState,
  'entries' | 'currentContent' | 'currentContentType' | 'lastPromptResultId'
>;

export interface StoreSubscriptionTargets {
  readonly clipboard: Observable<ClipboardFields>;
  readonly prompts?: ObservablePrompts;
  readonly uiState: Observable<
    UIState & { pruneListSelection(scope: SelectionScope, validIds: Iterable<string>): void }
  >;
  updateCurrentView(): Promise<void>;
  /** Where pinned-entry and prompt changes go to cloud sync; nowhere when absent. */
  readonly sync?: StoreSyncHandoff;
  /** While batches of cloud entries are applied chunk by chunk, settles once they have ended; else undefined. */
  cloudEntriesApplied?(): Promise<void> | undefined;
  /** Whether the clipboard change being told of is one that cloud entries made; never, when absent. */
  isCloudEntryChange?(): boolean;
}

function isObservablePrompts(store: unknown): store is ObservablePrompts {
  if (typeof store !== 'object' || store === null) return false;
  const candidate = store as Partial<ObservablePrompts>;
  if (typeof candidate.subscribe !== 'function' || typeof candidate.getState !== 'function') return false;
  return Array.isArray((candidate.getState() as { prompts?: unknown }).prompts);
}

/** The page's parts the start-up step subscribes to. */
export interface StoreSubscriptionParts {
  readonly clipboard: Pick<SessionClipboard, 'store' | 'cloudEntriesApplied' | 'isCloudEntryChange'>;
  readonly prompts: unknown;
  readonly view: { updateCurrentView(): Promise<void> };
  readonly sync?: StoreSyncHandoff;
}

function pageTargets({
  clipboard,
  prompts,
  view,
  sync = noStoreSync,
}: StoreSubscriptionParts): StoreSubscriptionTargets {
  return {
    clipboard: clipboard.store,
    prompts: isObservablePrompts(prompts) ? prompts : undefined,
    sync,
    uiState: uiStateStore,
    updateCurrentView: () => view.updateCurrentView(),
    cloudEntriesApplied: () => clipboard.cloudEntriesApplied(),
    isCloudEntryChange: () => clipboard.isCloudEntryChange(),
  };
}

// ---- Change detection ----------------------------------------------------------------------------

/** One item that changed: its id, the item before (absent when new) and now (absent when gone). */
export interface ItemChange<T> {
  readonly id: string;
  readonly before: T | undefined;
  readonly now: T | undefined;
}

/**
 * The items that are a different object than before (new ids included), in the new list's order,
 * then the ones that are gone, in the previous list's order. Items are immutable, so unchanged
 * ones are found by identity: a change to one entry of a long history looks at every entry once
 * and builds lookups by id only for the few that changed.
 */
export function changedItems<T extends { readonly id: string }>(
  current: readonly T[],
  previous: readonly T[],
): ItemChange<T>[] {
  // The runs both lists share at their start and end are unchanged; only what lies between them is
  // compared item by item (an entry added on top or changed in place leaves a run of one or two).
  let head = 0;
  const shorter = Math.min(current.length, previous.length);
  while (head < shorter && current[head] === previous[head]) head++;
  let tail = 0;
  while (tail < shorter - head && current[current.length - 1 - tail] === previous[previous.length - 1 - tail]) tail++;
  const currentMiddle = current.slice(head, current.length - tail);
  const previousMiddle = previous.slice(head, previous.length - tail);
  // Each earlier item, and whether the new list still holds it.
  const stays = new Map<T, boolean>();
  for (const item of previousMiddle) stays.set(item, false);
  const fresh: T[] = [];
  for (const item of currentMiddle) {
    if (stays.has(item)) stays.set(item, true);
    else fresh.push(item);
  }
  const left: T[] = [];
  for (const [item, kept] of stays) if (!kept) left.push(item);
  if (fresh.length === 0 && left.length === 0) return [];
  const earlier = new Map<string, T>();
  for (const item of left) earlier.set(item.id, item);
  const later = new Map<string, T>();
  for (const item of fresh) later.set(item.id, item);
  const changes: ItemChange<T>[] = [];
  for (const [id, now] of later) changes.push({ id, before: earlier.get(id), now });
  for (const [id, before] of earlier) if (!later.has(id)) changes.push({ id, before, now: undefined });
  return changes;
}

/** The ids of `changedItems`, in its order. */
export function changedIds<T extends { readonly id: string }>(current: readonly T[], previous: readonly T[]): string[] {
  return changedItems(current, previous).map((change) => change.id);
}

/** Store changes of at least this many items (a sync merge's chunk, a bulk delete) re-render in a task of their own. */
export const BULK_RENDER_ITEMS = 250;

/**
 * Re-renders of the current view: at once, or, for a bulk store change or one cloud entries made, in
 * a task of its own, so a change of thousands of entries and its re-render do not hold the page in
 * one piece. Changes that come before that task are drawn together by it; while a batch of cloud
 * entries is applied chunk by chunk, that task waits for its last chunk. Everything else draws at
 * once: code that acts on a row (the focus going back after a sheet's action) finds the list drawn.
 */
class ViewRenders {
  /** The render waiting for its task; a render at once or a cancel replaces it. */
  private queued: object | undefined;

  constructor(private readonly targets: StoreSubscriptionTargets) {}

  now(): void {
    // This render draws what a queued one would.
    this.cancel();
    // Not awaited: a render's own failures are the view's business.
    void this.targets.updateCurrentView();
  }

  /**
   * After a store change of `changedCount` items; `fromCloud` for one that cloud entries made, which
   * no one here waits to find drawn (a batch of rows this device wrote coming back marked synced).
   */
  after(changedCount: number, fromCloud = false): void {
    if (fromCloud || changedCount >= BULK_RENDER_ITEMS) this.soon();
    else this.now();
  }

  private soon(): void {
    if (this.queued !== undefined) return;
    const ticket = {};
    this.queued = ticket;
    const draw = () => {
      if (this.queued !== ticket) return;
      this.queued = undefined;
      void this.targets.updateCurrentView();
    };
    const applying = this.targets.cloudEntriesApplied?.();
    if (applying === undefined) setTimeout(draw, 0);
    else void applying.then(() => setTimeout(draw, 0));
  }

  cancel(): void {
    this.queued = undefined;
  }
}

function handTransition<T>(
  storeSync: StoreSyncHandoff,
  kind: 'Clipboard' | 'Prompt',
  transition: SyncTransitionLike,
  current: T | undefined,
  write: (item: T) => Promise<unknown>,
): void {
  if (!storeSync.isValidTransition(transition)) {
    logger.debug(`${TAG} ${transition.reason} (${transition.itemId})`);
    return;
  }
  logger.debug(`${TAG} ${kind} ${transition.action} (${transition.itemId}): ${transition.reason}`);
  if (transition.action === 'delete') {
    storeSync.deleteSyncedItem(transition.itemId).catch((error: unknown) => {
      logger.error(`${TAG} ${kind} sync delete failed:`, toErrorMessage(error));
    });
    return;
  }
  if (current === undefined) return;
  write(current).catch((error: unknown) => {
    logger.error(`${TAG} ${kind} sync write failed:`, toErrorMessage(error));
  });
}

function onClipboardChange(
  targets: StoreSubscriptionTargets,
  renders: ViewRenders,
  state: ClipboardFields,
  previous: ClipboardFields,
): void {
  const entriesChanged = state.entries !== previous.entries;
  const contentChanged = state.currentContent !== previous.currentContent;
  const typeChanged = state.currentContentType !== previous.currentContentType;
  const markerChanged = state.lastPromptResultId !== previous.lastPromptResultId;
  if (!entriesChanged && !contentChanged && !typeChanged && !markerChanged) return;

  const changes = entriesChanged ? changedItems(state.entries, previous.entries) : [];
  const view = targets.uiState.getState().currentView;
  if (view === Views.CLIPBOARD && (entriesChanged || contentChanged || typeChanged))
    renders.after(changes.length, targets.isCloudEntryChange?.() ?? false);
  else if (view === Views.PROMPTS && markerChanged) renders.now();

  if (!entriesChanged) return;
  const ui = targets.uiState.getState();
  if (ui.listSelection.scope === SelectionScopes.CLIPBOARD_PINNED && ui.listSelection.selectedIds.length > 0) {
    const pinnedIds = state.entries.filter((entry) => entry.pinned).map((entry) => `entry-${entry.id}`);
    ui.pruneListSelection(SelectionScopes.CLIPBOARD_PINNED, pinnedIds);
  }

  const storeSync = targets.sync ?? noStoreSync;
  for (const { before, now } of changes) {
    const transition = storeSync.resolveClipboardTransition(before, now);
    handTransition(storeSync, 'Clipboard', transition, now, (entry) => storeSync.syncPinnedItem(entry));
  }
}

function onPromptsChange(
  targets: StoreSubscriptionTargets,
  renders: ViewRenders,
  state: { readonly prompts: readonly PromptLike[] },
  previous: { readonly prompts: readonly PromptLike[] },
): void {
  if (state.prompts === previous.prompts) return;
  targets.uiState.getState().pruneListSelection(
    SelectionScopes.PROMPTS,
    state.prompts.map((prompt) => `prompt-${prompt.id}`),
  );
  const changes = changedItems(state.prompts, previous.prompts);
  if (targets.uiState.getState().currentView === Views.PROMPTS) renders.after(changes.length);

  const storeSync = targets.sync ?? noStoreSync;
  for (const { before, now } of changes) {
    const transition = storeSync.resolvePromptTransition(before, now);
    handTransition(storeSync, 'Prompt', transition, now, (prompt) => storeSync.syncPrompt(prompt));
  }
}

function scrollAppToTop(): void {
  const app = document.getElementById('app');
  if (!app) return;
  if (typeof app.scrollTo === 'function') app.scrollTo({ top: 0, behavior: 'instant' });
  else app.scrollTop = 0;
}

function onUiStateChange(renders: ViewRenders, state: UIState, previous: UIState): void {
  if (state.currentView !== previous.currentView) {
    renders.now();
    scrollAppToTop();
  } else if (state.isSearchVisible !== previous.isSearchVisible || state.searchQuery !== previous.searchQuery) {
    renders.now();
  } else if (state.isLoading !== previous.isLoading) {
    logger.debug(`${TAG} Loading state changed: ${previous.isLoading} → ${state.isLoading}`);
    renders.now();
  } else if (state.listSelection !== previous.listSelection && state.currentView !== Views.SETTINGS) {
    renders.now();
  }
}

/** Installs the three subscriptions; answers the function that removes them. */
export function setupStoreSubscriptions(targets: StoreSubscriptionTargets): () => void {
  const renders = new ViewRenders(targets);
  const removeClipboard = targets.clipboard.subscribe((state, previous) =>
    onClipboardChange(targets, renders, state, previous),
  );
  const prompts = targets.prompts;
  const removePrompts = prompts
    ? prompts.subscribe((state, previous) => onPromptsChange(targets, renders, state, previous))
    : () => undefined;
  const removeUiState = targets.uiState.subscribe((state, previous) => onUiStateChange(renders, state, previous));
  return () => {
    removeClipboard();
    removePrompts();
    removeUiState();
    renders.cancel();
  };
}

/**
 * The start-up step that installs the subscriptions over the page's stores (the prompts store when
 * there is one), handing changes to cloud sync's `sync`.
 */
export function storeSubscriptionsStep(parts: StoreSubscriptionParts): () => () => void {
  return () => setupStoreSubscriptions(pageTargets(parts));
}
