import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPageServices } from '../app/services';
import { renderClipboardView } from '../clipboard/clipboard-renderer';
import type { ClipboardEntry } from '../clipboard/store';
import { createEmptyListSelection } from '../lib/list-selection';
import { uiStateStore } from '../ui/ui-state-store';
import { createInlineSearch, focusActiveSearchInput } from './search-utils';

// The page's inline search.
const { initialize: initializeSearch, cleanup: cleanupSearch, setShouldClearOnNextType } = createInlineSearch();

const clipboard = createPageServices().clipboard.store;

const entries: ClipboardEntry[] = [
  { id: 'e2', content: 'alpha', contentType: 'text', timestamp: 2, pinned: false },
  { id: 'e1', content: 'beta', contentType: 'text', timestamp: 1, pinned: false },
];

function container(): HTMLElement {
  return document.getElementById('clipboard-content') as HTMLElement;
}

// What the view controller does after every store change: draw, then keep the search focus.
function rerender(): void {
  const active = document.activeElement;
  const hadSearch = active instanceof HTMLInputElement && active.dataset.inlineSearchInput === 'true';
  const { searchQuery } = uiStateStore.getState();
  renderClipboardView(
    container(),
    entries,
    { currentContent: '', currentContentType: 'text', isLoading: false },
    searchQuery,
    [],
    clipboard,
  );
  if (hadSearch) (container().querySelector('input[data-inline-search-input]') as HTMLInputElement | null)?.focus();
}

function input(): HTMLInputElement {
  return container().querySelector('input[data-inline-search-input="true"]') as HTMLInputElement;
}

function key(target: EventTarget, keyName: string, init: KeyboardEventInit = {}): KeyboardEvent {
  const event = new KeyboardEvent('keydown', { key: keyName, bubbles: true, cancelable: true, ...init });
  target.dispatchEvent(event);
  return event;
}

function frame(): void {
  vi.advanceTimersByTime(20);
}

let unsubscribe: () => void;
const clicks: string[] = [];
const recordClick = (event: Event) => clicks.push((event.target as HTMLElement).id);

beforeEach(() => {
  vi.useFakeTimers();
  document.body.innerHTML =
    '<div id="search-results-announcement"></div><div id="app"><div id="clipboard-content"></div></div><dialog id="d"></dialog>';
  uiStateStore.setState({
    currentView: 'clipboard',
    isSearchVisible: false,
    searchQuery: '',
    listSelection: createEmptyListSelection(),
  });
  initializeSearch();
  rerender();
  unsubscribe = uiStateStore.subscribe(rerender);
  clicks.length = 0;
  document.addEventListener('click', recordClick);
});

afterEach(() => {
  document.removeEventListener('click', recordClick);
  unsubscribe();
  cleanupSearch();
  vi.useRealTimers();
});

describe('type to search', () => {
  it('keeps the field while typing in it: focus and caret stay where the user has them', () => {
    uiStateStore.getState().setSearchVisible(true);
    const field = input();
    field.focus();
    field.value = 'alph';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    field.setSelectionRange(2, 2);
    focusActiveSearchInput();
    expect([input(), document.activeElement, field.selectionStart]).toEqual([field, field, 2]);
    // Coming back from a row, the caret goes after the text.
    (document.getElementById('entry-e2') as HTMLElement).focus();
    focusActiveSearchInput();
    expect([document.activeElement, field.selectionStart]).toEqual([field, 4]);
  });

  it('opens the search with a character typed on a row and puts the caret after it', () => {
    const row = document.getElementById('entry-e2') as HTMLElement;
    row.focus();
    const event = key(row, 'a');
    expect(event.defaultPrevented).toBe(true);
    expect(uiStateStore.getState()).toMatchObject({ isSearchVisible: true, searchQuery: 'a' });
    frame();
    expect(document.activeElement).toBe(input());
    expect([input().value, input().selectionStart]).toEqual(['a', 1]);
    expect(container().querySelector('h2')?.textContent).toBe('Search results:');
  });

  it('extends the query from a result row, but starts anew after the window lost the focus', () => {
    key(document.body, 'a');
    key(document.body, 'l');
    expect(uiStateStore.getState().searchQuery).toBe('al');
    const row = document.getElementById('entry-e2') as HTMLElement;
    row.focus();
    key(row, 'p');
    expect(uiStateStore.getState().searchQuery).toBe('alp');
    setShouldClearOnNextType(true);
    key(document.getElementById('entry-e2') as HTMLElement, 'c');
    expect(uiStateStore.getState().searchQuery).toBe('c');
  });

  it.each([
    ['Ctrl+A', 'a', { ctrlKey: true }],
    ['Alt+v', 'v', { altKey: true }],
    ['Enter', 'Enter', {}],
    ['Tab', 'Tab', {}],
    ['ArrowDown', 'ArrowDown', {}],
  ])('%s never opens the search', (_name, keyName, init) => {
    key(document.body, keyName, init);
    expect(uiStateStore.getState().isSearchVisible).toBe(false);
  });

  it('opens with a space typed on a title button', () => {
    const toggle = container().querySelector('[data-inline-search-toggle]') as HTMLElement;
    key(toggle, ' ');
    expect(uiStateStore.getState()).toMatchObject({ isSearchVisible: true, searchQuery: ' ' });
  });

  it('stays closed in the settings view and while a dialog is open', () => {
    uiStateStore.setState({ currentView: 'settings' });
    key(document.body, 'a');
    expect(uiStateStore.getState().isSearchVisible).toBe(false);
    uiStateStore.setState({ currentView: 'clipboard' });
    (document.getElementById('d') as HTMLDialogElement).setAttribute('open', '');
    key(document.body, 'a');
    expect(uiStateStore.getState().isSearchVisible).toBe(false);
  });
});

describe('keys in the field', () => {
  it('empties the query on the first Escape and closes on the second', () => {
    key(document.body, 'a');
    frame();
    key(input(), 'Escape');
    expect(uiStateStore.getState()).toMatchObject({ isSearchVisible: true, searchQuery: '' });
    expect(container().querySelectorAll('.clipboard-entry')).toHaveLength(2);
    key(input(), 'Escape');
    expect(uiStateStore.getState().isSearchVisible).toBe(false);
  });

  it('takes the focus out of the field it closes: the next letters search again and Enter picks their match', () => {
    for (const letter of 'bet') key(document.activeElement ?? document.body, letter);
    frame();
    expect(document.activeElement).toBe(input());
    key(input(), 'Escape');
    key(input(), 'Escape');
    expect(uiStateStore.getState().isSearchVisible).toBe(false);
    expect(document.activeElement).toBe(document.body);
    for (const letter of 'bet') key(document.activeElement ?? document.body, letter);
    frame();
    expect(uiStateStore.getState()).toMatchObject({ isSearchVisible: true, searchQuery: 'bet' });
    key(input(), 'Enter');
    expect(clicks).toEqual(['entry-e1']);
  });

  it('treats keys in the field of a closed search as typed outside it', () => {
    // However the focus got there, a hidden field holds no query and submits nothing.
    input().focus();
    expect(key(input(), 'Enter').defaultPrevented).toBe(true);
    expect([clicks, document.activeElement]).toEqual([[], document.body]);
    input().focus();
    key(input(), 'g');
    frame();
    expect(uiStateStore.getState()).toMatchObject({ isSearchVisible: true, searchQuery: 'g' });
    expect(document.activeElement).toBe(input());
  });

  it('activates the first result with Enter and does nothing without results', () => {
    key(document.body, 'b');
    frame();
    key(input(), 'Enter');
    expect(clicks).toEqual(['entry-e1']);
    key(input(), 'x');
    input().value = 'bx';
    input().dispatchEvent(new Event('input', { bubbles: true }));
    key(input(), 'Enter');
    expect(clicks).toEqual(['entry-e1']);
  });

  it('closes a blank search when the focus leaves it, keeps one with a query', () => {
    const toggle = container().querySelector('[data-inline-search-toggle]') as HTMLElement;
    toggle.click();
    frame();
    expect(uiStateStore.getState().isSearchVisible).toBe(true);
    input().blur();
    vi.advanceTimersByTime(1);
    expect(uiStateStore.getState().isSearchVisible).toBe(false);

    key(document.body, 'q');
    frame();
    input().blur();
    vi.advanceTimersByTime(1);
    expect(uiStateStore.getState()).toMatchObject({ isSearchVisible: true, searchQuery: 'q' });
  });
});
