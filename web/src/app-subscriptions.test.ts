import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createStore, type StoreApi } from 'zustand/vanilla';
import {
  BULK_RENDER_ITEMS,
  changedIds,
  changedItems,
  setupStoreSubscriptions,
  type PromptLike,
  type StoreSyncHandoff,
  type SyncTransitionLike,
} from './app-subscriptions';
import { createPageServices } from './app/services';
import { CLOUD_APPLY_CHUNK } from './clipboard/store';
import type { ClipboardEntry } from './clipboard/types';
import { logger } from './logger';
import { createUIStateStore } from './ui/ui-state-store';

// The page's session clipboard.
const page = createPageServices().clipboard;
const sessionClipboardStore = page.store;
const { cloudEntriesApplied } = page;

const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

function entry(id: string, overrides: Partial<ClipboardEntry> = {}): ClipboardEntry {
  return { id, timestamp: id.charCodeAt(0), content: id, contentType: 'text', pinned: false, ...overrides };
}

// Routes by a simple rule so the tests see what reaches the sync manager.
function transitionOf(
  previous: { id: string; pinned?: boolean } | undefined,
  current: { id: string; pinned?: boolean } | undefined,
): SyncTransitionLike {
  const id = current?.id ?? previous?.id ?? '';
  if (!current) return { action: 'delete', itemId: id, reason: 'gone' };
  if (!previous) return { action: 'create', itemId: id, reason: 'new' };
  if (previous.pinned !== current.pinned)
    return { action: current.pinned ? 'create' : 'delete', itemId: id, reason: 'pin' };
  return { action: 'none', itemId: id, reason: 'no meaningful change' };
}

let sync: { [K in keyof StoreSyncHandoff]: ReturnType<typeof vi.fn> };
let render: ReturnType<typeof vi.fn<() => Promise<void>>>;
let uiState: ReturnType<typeof createUIStateStore>;
let prompts: StoreApi<{ prompts: PromptLike[] }>;
let remove: () => void;

beforeEach(() => {
  sync = {
    resolveClipboardTransition: vi.fn(transitionOf),
    resolvePromptTransition: vi.fn(transitionOf),
    isValidTransition: vi.fn((t: SyncTransitionLike) => t.action !== 'none'),
    syncPinnedItem: vi.fn(async () => undefined),
    syncPrompt: vi.fn(async () => undefined),
    deleteSyncedItem: vi.fn(async () => undefined),
  };
  render = vi.fn<() => Promise<void>>(async () => undefined);
  uiState = createUIStateStore();
  prompts = createStore<{ prompts: PromptLike[] }>()(() => ({ prompts: [] }));
  sessionClipboardStore.setState({
    entries: [],
    currentContent: '',
    currentContentType: 'text',
    lastPromptResultId: undefined,
  });
  document.body.innerHTML = '<main id="app"></main>';
  remove = setupStoreSubscriptions({
    clipboard: sessionClipboardStore,
    prompts,
    uiState,
    updateCurrentView: render,
    sync: sync as unknown as StoreSyncHandoff,
    isCloudEntryChange: page.isCloudEntryChange,
  });
});

afterEach(() => {
  remove();
});

describe('changedIds', () => {
  it('lists replaced and new ids in the new order, then removed ones in the old order', () => {
    const a = entry('a');
    const b = entry('b');
    const c = entry('c');
    const d = entry('d');
    const b2 = { ...b };
    expect(changedIds([b2, a, d], [a, b, c])).toEqual(['b', 'd', 'c']);
    expect(changedItems([b2, a, d], [a, b, c])).toEqual([
      { id: 'b', before: b, now: b2 },
      { id: 'd', before: undefined, now: d },
      { id: 'c', before: c, now: undefined },
    ]);
    expect(changedItems([a, b], [b, a])).toEqual([]);
    // Shared runs at either end are skipped; what lies between is still compared in full.
    const ids = (current: (typeof a)[], previous: (typeof a)[]) => changedIds(current, previous);
    expect(ids([d, a, b, c], [a, b, c])).toEqual(['d']);
    expect(ids([a, b2, c], [a, b, c])).toEqual(['b']);
    expect(ids([a, b], [a, b, c])).toEqual(['c']);
    expect(ids([a, c, b, d], [a, b, c, d])).toEqual([]);
    expect(ids([a, b, c], [a, b, c])).toEqual([]);
    expect(ids([], [a])).toEqual(['a']);
  });
});

describe('clipboard subscription', () => {
  it('pinning in the prompts view: no re-render, the selection is pruned and the pin is synced', () => {
    sessionClipboardStore.setState({ entries: [entry('a'), entry('b', { pinned: true })] });
    uiState.getState().setCurrentView('prompts');
    uiState.getState().replaceListSelection('clipboard-pinned', ['entry-a', 'entry-b'], 'entry-b');
    render.mockClear();
    sync.syncPinnedItem.mockClear();

    sessionClipboardStore.getState().togglePin(entry('b').timestamp);
    expect(uiState.getState().listSelection.selectedIds).toEqual([]);
    expect(sync.deleteSyncedItem).toHaveBeenCalledWith('b');
    sessionClipboardStore.getState().togglePin(entry('a').timestamp);
    expect(sync.syncPinnedItem).toHaveBeenCalledWith(expect.objectContaining({ id: 'a', pinned: true }));
    // The only re-render came from the pruned selection, not from the history.
    expect(render).toHaveBeenCalledTimes(1);
  });

  it.each([
    { view: 'prompts' as const, renders: 1 },
    { view: 'clipboard' as const, renders: 0 },
    { view: 'settings' as const, renders: 0 },
  ])('a new Smart Paste marker in the $view view re-renders $renders time(s)', ({ view, renders }) => {
    uiState.getState().setCurrentView(view);
    render.mockClear();
    sessionClipboardStore.getState().setLastPromptResultId('prompt-1', 'answer');
    expect(render).toHaveBeenCalledTimes(renders);
  });

  it('re-renders the clipboard view when the current content changes', () => {
    render.mockClear();
    sessionClipboardStore.getState().setCurrentContent('now on the clipboard');
    expect(render).toHaveBeenCalledTimes(1);
  });

  it('re-renders a bulk change in a task of its own, once for the changes before it, and not after an interface render took over', async () => {
    const bulk = (tag: string) =>
      Array.from({ length: BULK_RENDER_ITEMS }, (_, i) => entry(`${tag}${i}`, { timestamp: i + 1, pinned: true }));
    render.mockClear();
    sessionClipboardStore.setState({ entries: bulk('a') });
    sessionClipboardStore.setState({ entries: bulk('b') });
    // The store changes do not draw; their sync hand-off has already happened.
    expect(render).not.toHaveBeenCalled();
    expect(sync.syncPinnedItem).toHaveBeenCalledWith(expect.objectContaining({ id: 'b0' }));
    await nextTask();
    expect(render).toHaveBeenCalledTimes(1);

    render.mockClear();
    sessionClipboardStore.setState({ entries: bulk('c') });
    sessionClipboardStore.getState().setCurrentContent('a small change draws at once');
    expect(render).toHaveBeenCalledTimes(1);
    await nextTask();
    expect(render).toHaveBeenCalledTimes(1);

    render.mockClear();
    sessionClipboardStore.setState({ entries: bulk('d') });
    remove();
    await nextTask();
    expect(render).not.toHaveBeenCalled();
  });

  it('re-renders a change that cloud entries made in a task of its own, however small; a change made here at once', async () => {
    const clipboard = () => sessionClipboardStore.getState();
    const local = clipboard().addEntry('pinned here', 'text', undefined, { pinned: true })!;
    render.mockClear();
    clipboard().applyCloudEntries([{ id: 'c1', content: 'from the cloud', contentType: 'text', timestamp: 5 }]);
    clipboard().markEntrySynced(local.id, '2026-01-01T00:00:00.000001Z', 'user');
    clipboard().applyCloudEntry({ id: 'c2', content: 'one more', contentType: 'text', timestamp: 6 });
    expect(render).not.toHaveBeenCalled();
    await nextTask();
    expect(render).toHaveBeenCalledTimes(1);
    expect(clipboard().getEntryById(local.id)?.metadata?.isSynced).toBe(true);

    render.mockClear();
    clipboard().togglePin(local.timestamp);
    expect(render).toHaveBeenCalledTimes(1);
  });

  it('draws a batch of cloud entries applied chunk by chunk once, after its last chunk', async () => {
    remove();
    remove = setupStoreSubscriptions({
      clipboard: sessionClipboardStore,
      prompts,
      uiState,
      updateCurrentView: render,
      cloudEntriesApplied,
      isCloudEntryChange: page.isCloudEntryChange,
    });
    const clouds = Array.from({ length: 2 * CLOUD_APPLY_CHUNK + 1 }, (_, i) => ({
      id: `c${i}`,
      content: `cloud ${i}`,
      contentType: 'text' as const,
      timestamp: i + 1,
    }));
    render.mockClear();
    let chunksIn = 0;
    const drawnAfter: number[] = [];
    render.mockImplementation(async () => void drawnAfter.push(chunksIn));
    const off = sessionClipboardStore.subscribe(() => void chunksIn++);
    // Several tasks pass between chunks: a render that did not wait would come in one of them.
    const pause = async () => {
      for (let i = 0; i < 3; i++) await nextTask();
    };
    await sessionClipboardStore.getState().applyCloudEntriesInSlices(clouds, pause);
    off();
    expect(chunksIn).toBe(3);
    expect(drawnAfter).toEqual([]);
    await nextTask();
    expect(drawnAfter).toEqual([3]);
  });

  it('logs a replaced but equal entry as a none transition and syncs nothing', () => {
    sessionClipboardStore.setState({ entries: [entry('a', { pinned: true, sortOrder: 0 })] });
    sync.syncPinnedItem.mockClear();
    const debug = vi.spyOn(logger, 'debug');
    sessionClipboardStore.getState().reorderPinnedEntries(['a']);
    expect(sync.resolveClipboardTransition).toHaveBeenLastCalledWith(
      expect.objectContaining({ id: 'a' }),
      expect.objectContaining({ id: 'a' }),
    );
    expect(debug).toHaveBeenCalledWith('[APP_SUBSCRIPTIONS] no meaningful change (a)');
    expect(sync.syncPinnedItem).not.toHaveBeenCalled();
  });

  it('logs a failing sync call and goes on', async () => {
    sync.syncPinnedItem.mockRejectedValueOnce(new Error('offline'));
    const error = vi.spyOn(logger, 'error');
    sessionClipboardStore.setState({ entries: [entry('a', { pinned: true })] });
    await vi.waitFor(() =>
      expect(error).toHaveBeenCalledWith('[APP_SUBSCRIPTIONS] Clipboard sync write failed:', 'offline'),
    );
  });
});

describe('prompts subscription', () => {
  it('sends one delete per removed prompt, in their previous order, and prunes the selection', () => {
    prompts.setState({ prompts: [{ id: 'p1' }, { id: 'p2' }, { id: 'p3' }] });
    uiState.getState().setCurrentView('prompts');
    uiState.getState().replaceListSelection('prompts', ['prompt-p3', 'prompt-p1'], 'prompt-p3');
    render.mockClear();
    prompts.setState({ prompts: [{ id: 'p2' }] });
    expect(sync.deleteSyncedItem.mock.calls).toEqual([['p1'], ['p3']]);
    expect(uiState.getState().listSelection.selectedIds).toEqual([]);
    expect(render).toHaveBeenCalled();
  });
});

describe('interface state subscription', () => {
  it('a view switch that also closes the search re-renders once and scrolls #app to the top', () => {
    uiState.getState().setSearchVisible(true, 'abc');
    const app = document.getElementById('app')!;
    app.scrollTop = 120;
    render.mockClear();
    uiState.getState().setCurrentView('prompts');
    expect(render).toHaveBeenCalledTimes(1);
    expect(app.scrollTop).toBe(0);
  });

  it.each([
    { view: 'settings' as const, renders: 0 },
    { view: 'clipboard' as const, renders: 1 },
  ])('a selection change in the $view view re-renders $renders time(s)', ({ view, renders }) => {
    uiState.getState().setCurrentView(view);
    render.mockClear();
    uiState.getState().toggleListSelection('clipboard-pinned', 'entry-x');
    expect(render).toHaveBeenCalledTimes(renders);
  });

  it('removing the subscriptions stops the re-renders', () => {
    remove();
    render.mockClear();
    uiState.getState().setIsLoading(false);
    sessionClipboardStore.getState().setCurrentContent('x');
    prompts.setState({ prompts: [{ id: 'p' }] });
    expect(render).not.toHaveBeenCalled();
  });
});
