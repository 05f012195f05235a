import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The clipboard's actions are recorded; the page's own (clearing the history) are the real ones.
const handleAction = vi.fn(async (_action: string, _element: Element) => true);
const clearHistory = vi.fn();

const { renderClipboardView } = await import('../clipboard/clipboard-renderer');
const { createPageServices } = await import('./services');
const { createActionsDialog } = await import('../entries/dialog');
const sessionClipboardStore = createPageServices().clipboard.store;
const { uiStateStore } = await import('../ui/ui-state-store');
const { createEmptyListSelection } = await import('../lib/list-selection');
const { createEventManager, pageActions } = await import('./event-manager');
const { ActionRegistry } = await import('../lib/page-actions');
const { Actions } = await import('../constants');

const actions = new ActionRegistry();
const CLIPBOARD_ACTIONS = [
  Actions.WRITE_TO_CLIPBOARD,
  Actions.COPY_TO_CLIPBOARD_ONLY,
  Actions.TOGGLE_PIN,
  Actions.DELETE_ENTRY,
  Actions.SAVE_IMAGE_AS_FILE,
  Actions.TOGGLE_ENTRY_DIALOG,
] as const;
actions.register(
  Object.fromEntries(
    CLIPBOARD_ACTIONS.map((action) => [action, (element: HTMLElement) => handleAction(action, element)]),
  ),
);
actions.register(pageActions({ clearHistory }));
// The Smart Paste prompts the dispatcher is handed for deleting selected prompt rows.
let prompts: { id: string }[] = [];
const deletePrompt = vi.fn((id: string) => void (prompts = prompts.filter((prompt) => prompt.id !== id)));
const { createInlineSearch } = await import('../views/search-utils');
const search = createInlineSearch();
const initializeSearch = search.initialize;
const cleanupSearch = search.cleanup;
const eventManager = createEventManager({
  actions,
  clipboard: sessionClipboardStore,
  operations: { clearHistory },
  sheet: createActionsDialog(),
  search,
  prompts: { getPrompts: () => prompts, deletePrompt },
});
const { createKeyboardHandler } = await import('../lib/keyboard-handler');
const keyboardHandler = createKeyboardHandler();
const { initSortable } = await import('../lib/sortable');

/** Makes the list sortable and waits for the library to arrive. */
async function sortableOf(container: HTMLElement, settings: Parameters<typeof initSortable>[1]) {
  const instance = await initSortable(container, settings).ready;
  if (!instance) throw new Error('the list never took drags');
  return instance;
}
type ClipboardEntry = import('../clipboard/store').ClipboardEntry;

const entries: ClipboardEntry[] = [
  { id: 'p1', content: 'one', contentType: 'text', timestamp: 30, pinned: true, sortOrder: 0 },
  { id: 'p2', content: 'two', contentType: 'text', timestamp: 20, pinned: true, sortOrder: 1 },
  { id: 'p3', content: 'three', contentType: 'text', timestamp: 10, pinned: true, sortOrder: 2 },
  { id: 'h1', content: 'loose', contentType: 'text', timestamp: 5, pinned: false },
];

function render(): void {
  const selection = uiStateStore.getState().listSelection;
  renderClipboardView(
    document.getElementById('clipboard-content') as HTMLElement,
    entries,
    { currentContent: '', currentContentType: 'text', isLoading: false },
    uiStateStore.getState().searchQuery,
    selection.scope === 'clipboard-pinned' ? selection.selectedIds : [],
    sessionClipboardStore,
  );
}

function row(id: string): HTMLElement {
  return document.getElementById(`entry-${id}`) as HTMLElement;
}

function click(target: Element, init: MouseEventInit = {}): MouseEvent {
  const event = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...init });
  target.dispatchEvent(event);
  return event;
}

function pointer(type: string, target: Element, init: PointerEventInit = {}): PointerEvent {
  const event = new PointerEvent(type, {
    bubbles: true,
    cancelable: true,
    pointerId: 1,
    button: 0,
    clientX: 100,
    clientY: 100,
    ...init,
  });
  target.dispatchEvent(event);
  return event;
}

function key(target: EventTarget, keyName: string, init: KeyboardEventInit = {}): KeyboardEvent {
  const event = new KeyboardEvent('keydown', { key: keyName, bubbles: true, cancelable: true, ...init });
  target.dispatchEvent(event);
  return event;
}

async function settle(): Promise<void> {
  await vi.advanceTimersByTimeAsync(0);
}

function actionsRun(): string[] {
  return handleAction.mock.calls.map(([action]) => action);
}

const confirmSpy = vi.fn(() => true);
const registryAction = vi.fn();
keyboardHandler.register('clipboard-entry', registryAction);

let clockOffset = 0;

beforeEach(() => {
  vi.useFakeTimers();
  // Each test's fake clock starts at 0 again: move it past the drops of earlier tests.
  clockOffset += 60_000;
  vi.advanceTimersByTime(clockOffset);
  document.body.innerHTML = '<div id="app"><div id="clipboard-content"></div></div><dialog id="sheet"></dialog>';
  window.confirm = confirmSpy;
  confirmSpy.mockReset().mockReturnValue(true);
  handleAction.mockClear();
  clearHistory.mockClear();
  registryAction.mockClear();
  uiStateStore.setState({
    currentView: 'clipboard',
    isSearchVisible: false,
    searchQuery: '',
    listSelection: createEmptyListSelection(),
  });
  sessionClipboardStore.setState({ entries: [...entries] });
  render();
  eventManager.initialize();
  keyboardHandler.initialize();
});

afterEach(async () => {
  eventManager.cleanup();
  keyboardHandler.cleanup();
  await vi.advanceTimersByTimeAsync(1000);
  vi.useRealTimers();
});

describe('click dispatch', () => {
  it('runs a row action, and closes a search with a query only after a click on the row itself', async () => {
    uiStateStore.setState({ isSearchVisible: true, searchQuery: 'o' });
    render();
    const button = document.createElement('button');
    button.dataset.action = 'toggle-pin';
    document.body.append(button);
    click(button);
    await settle();
    expect(uiStateStore.getState().isSearchVisible).toBe(true);

    click(row('p1'));
    await settle();
    expect(actionsRun()).toEqual(['toggle-pin', 'write-to-clipboard']);
    expect(uiStateStore.getState()).toMatchObject({ isSearchVisible: false, searchQuery: '' });
  });

  it('ignores clicks during a drag and for 250 ms after it', async () => {
    const list = document.createElement('div');
    const item = document.createElement('div');
    list.append(item);
    const instance = await sortableOf(list, { onReorder: vi.fn() });
    instance.option('onStart')?.({ item } as never);
    instance.option('onEnd')?.({ item, oldIndex: 0, newIndex: 0 } as never);
    click(row('p1'));
    await vi.advanceTimersByTimeAsync(200);
    click(row('p1'));
    await vi.advanceTimersByTimeAsync(100);
    expect(actionsRun()).toEqual([]);
    click(row('p1'));
    await settle();
    expect(actionsRun()).toEqual(['write-to-clipboard']);
  });

  it('selects with Ctrl and Shift clicks, and a plain click then only clears the selection', async () => {
    click(row('p1'), { ctrlKey: true });
    render();
    click(row('p3'), { shiftKey: true });
    expect(uiStateStore.getState().listSelection.selectedIds).toEqual(['entry-p1', 'entry-p2', 'entry-p3']);
    render();
    click(row('p2'));
    await settle();
    expect(uiStateStore.getState().listSelection.selectedIds).toEqual([]);
    expect(actionsRun()).toEqual([]);
  });

  it('asks before clearing the history; declining keeps it', async () => {
    const clear = document.querySelector('.clear-history-btn') as HTMLElement;
    confirmSpy.mockReturnValue(false);
    click(clear);
    await settle();
    expect(confirmSpy).toHaveBeenCalledWith("Clear your clipboard history? This can't be undone.");
    expect(clearHistory).not.toHaveBeenCalled();
    confirmSpy.mockReturnValue(true);
    click(clear);
    await settle();
    expect(clearHistory).toHaveBeenCalledTimes(1);
  });

  it('on the active tab empties the search and scrolls to the history section', async () => {
    const tab = document.createElement('button');
    tab.dataset.view = 'clipboard';
    document.body.append(tab);
    const app = document.getElementById('app') as HTMLElement;
    const scrollTo = vi.fn();
    app.scrollTo = scrollTo as never;
    uiStateStore.setState({ searchQuery: 'abc' });
    click(tab);
    expect(uiStateStore.getState().searchQuery).toBe('');
    expect(uiStateStore.getState().currentView).toBe('clipboard');
    expect(scrollTo).toHaveBeenCalledWith(expect.objectContaining({ behavior: 'smooth' }));
  });
});

describe('keys', () => {
  it('switches between the two list views with Ctrl+Tab, not in settings or with a dialog open', () => {
    const later = vi.fn();
    document.addEventListener('keydown', later);
    key(document.body, 'Tab', { ctrlKey: true });
    expect(uiStateStore.getState().currentView).toBe('prompts');
    key(document.body, 'Tab', { ctrlKey: true, shiftKey: true });
    expect(uiStateStore.getState().currentView).toBe('clipboard');
    // The engine's own Ctrl+Shift+Tab.
    key(document.body, 'Unidentified', { code: 'Tab', ctrlKey: true, shiftKey: true });
    expect(uiStateStore.getState().currentView).toBe('prompts');
    key(document.body, 'Unidentified', { code: 'KeyQ', ctrlKey: true, shiftKey: true });
    expect(uiStateStore.getState().currentView).toBe('prompts');
    uiStateStore.setState({ currentView: 'clipboard' });
    expect(later).toHaveBeenCalledTimes(1);

    (document.getElementById('sheet') as HTMLDialogElement).setAttribute('open', '');
    key(document.body, 'Tab', { ctrlKey: true });
    expect(uiStateStore.getState().currentView).toBe('clipboard');
    document.getElementById('sheet')?.removeAttribute('open');
    uiStateStore.setState({ currentView: 'settings' });
    key(document.body, 'Tab', { ctrlKey: true });
    expect(uiStateStore.getState().currentView).toBe('settings');
    document.removeEventListener('keydown', later);
  });

  it('selects every pinned row with Ctrl+A, but not while a query is typed or in a field', () => {
    const input = document.createElement('input');
    document.body.append(input);
    key(input, 'a', { ctrlKey: true });
    expect(uiStateStore.getState().listSelection.selectedIds).toEqual([]);
    uiStateStore.setState({ searchQuery: 'abc' });
    key(document.body, 'a', { ctrlKey: true });
    expect(uiStateStore.getState().listSelection.selectedIds).toEqual([]);
    uiStateStore.setState({ searchQuery: '' });
    const event = key(document.body, 'a', { ctrlKey: true });
    expect(event.defaultPrevented).toBe(true);
    expect(uiStateStore.getState().listSelection).toEqual({
      scope: 'clipboard-pinned',
      selectedIds: ['entry-p1', 'entry-p2', 'entry-p3'],
      anchorId: 'entry-p1',
    });
  });

  it('deletes the selected pinned entries after one confirmation with their count', async () => {
    uiStateStore.getState().replaceListSelection('clipboard-pinned', ['entry-p1', 'entry-p3'], 'entry-p1');
    confirmSpy.mockReturnValue(false);
    key(document.body, 'Delete');
    await settle();
    expect(confirmSpy).toHaveBeenCalledTimes(1);
    expect(confirmSpy).toHaveBeenCalledWith("Delete 2 selected pinned clipboard items? This can't be undone.");
    expect(sessionClipboardStore.getState().entries).toHaveLength(4);
    expect(uiStateStore.getState().listSelection.selectedIds).toHaveLength(2);

    confirmSpy.mockReturnValue(true);
    key(document.body, 'Backspace');
    await settle();
    expect(sessionClipboardStore.getState().entries.map((entry) => entry.id)).toEqual(['p2', 'h1']);
    expect(uiStateStore.getState().listSelection.selectedIds).toEqual([]);
  });

  it('deletes the selected prompts it was handed after one confirmation with their count', async () => {
    prompts = [{ id: 'a' }, { id: 'b' }, { id: 'c' }];
    uiStateStore.getState().replaceListSelection('prompts', ['prompt-a', 'prompt-c', 'prompt-gone'], 'prompt-a');
    key(document.body, 'Delete');
    await settle();
    expect(confirmSpy).toHaveBeenCalledWith("Delete 2 selected Smart Pastes? This can't be undone.");
    expect(deletePrompt.mock.calls).toEqual([['a'], ['c']]);
    expect(prompts).toEqual([{ id: 'b' }]);
    expect(uiStateStore.getState().listSelection.selectedIds).toEqual([]);
  });

  it('clears the selection on a letter key and lets the key through', () => {
    uiStateStore.getState().toggleListSelection('clipboard-pinned', 'entry-p1');
    const event = key(document.body, 'x');
    expect(event.defaultPrevented).toBe(false);
    expect(uiStateStore.getState().listSelection.selectedIds).toEqual([]);
  });

  it('activates a focused row with Enter and opens its sheet with Shift+Enter', async () => {
    row('h1').focus();
    key(row('h1'), 'Enter');
    await settle();
    expect(registryAction).toHaveBeenCalledWith(row('h1'));

    registryAction.mockClear();
    key(row('h1'), 'Enter', { shiftKey: true });
    await settle();
    expect(registryAction).not.toHaveBeenCalled();
    expect(actionsRun()).toEqual(['toggle-entry-dialog']);
    // The click that may follow on the same row is swallowed.
    click(row('h1'));
    await settle();
    expect(actionsRun()).toEqual(['toggle-entry-dialog']);
  });

  it('activates the first row once for one Enter from the body or the search field', async () => {
    // The listeners in start-up order: search, dispatcher, Enter registry.
    eventManager.cleanup();
    keyboardHandler.cleanup();
    initializeSearch();
    eventManager.initialize();
    keyboardHandler.initialize();
    try {
      key(document.body, 'Enter');
      await settle();
      expect(document.activeElement).toBe(row('p1'));
      expect(actionsRun()).toEqual(['write-to-clipboard']);
      expect(registryAction).not.toHaveBeenCalled();

      handleAction.mockClear();
      uiStateStore.setState({ isSearchVisible: true, searchQuery: 'o' });
      render();
      const field = document.querySelector('#clipboard-content input[data-inline-search-input]') as HTMLInputElement;
      field.focus();
      key(field, 'Enter');
      await settle();
      expect(actionsRun()).toEqual(['write-to-clipboard']);
      expect(registryAction).not.toHaveBeenCalled();
    } finally {
      cleanupSearch();
    }
  });

  it('leaves Enter in the search field to the search', async () => {
    const input = document.createElement('input');
    input.type = 'search';
    document.body.append(input);
    input.focus();
    key(input, 'Enter');
    await settle();
    expect(registryAction).not.toHaveBeenCalled();
  });
});

describe('row gestures', () => {
  it('opens the sheet after a 350 ms press and swallows the release and the click', async () => {
    pointer('pointerdown', row('h1'));
    await vi.advanceTimersByTimeAsync(349);
    expect(actionsRun()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(actionsRun()).toEqual(['toggle-entry-dialog']);
    expect(pointer('pointerup', row('h1')).defaultPrevented).toBe(true);
    click(row('h1'));
    await settle();
    expect(actionsRun()).toEqual(['toggle-entry-dialog']);
  });

  it.each([
    [12, ['toggle-entry-dialog']],
    [13, []],
  ])('a press that moves %i px opens %j', async (distance, expected) => {
    pointer('pointerdown', row('h1'));
    pointer('pointermove', row('h1'), { clientX: 100 + distance });
    await vi.advanceTimersByTimeAsync(400);
    expect(actionsRun()).toEqual(expected);
  });

  it('opens the sheet on a right click, except right after a drag', async () => {
    const list = document.createElement('div');
    const item = document.createElement('div');
    list.append(item);
    const instance = await sortableOf(list, { onReorder: vi.fn() });
    instance.option('onStart')?.({ item } as never);
    instance.option('onEnd')?.({ item, oldIndex: 0, newIndex: 0 } as never);
    row('p2').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2 }));
    await settle();
    expect(actionsRun()).toEqual([]);
    await vi.advanceTimersByTimeAsync(300);
    const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2 });
    row('p2').dispatchEvent(event);
    await settle();
    expect(event.defaultPrevented).toBe(true);
    expect(actionsRun()).toEqual(['toggle-entry-dialog']);
    expect(handleAction.mock.calls[0]?.[1]).toBe(row('p2'));
  });

  it('selects at release with a modifier held and swallows the click that follows', async () => {
    pointer('pointerdown', row('p1'), { ctrlKey: true });
    pointer('pointerup', row('p1'), { ctrlKey: true });
    expect(uiStateStore.getState().listSelection.selectedIds).toEqual(['entry-p1']);
    render();
    click(row('p1'), { ctrlKey: true });
    await settle();
    expect(uiStateStore.getState().listSelection.selectedIds).toEqual(['entry-p1']);
  });
});
