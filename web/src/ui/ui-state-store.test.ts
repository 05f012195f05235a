import { describe, expect, it, vi } from 'vitest';
import { SelectionScopes } from '../lib/list-selection';
import { createUIStateStore, type UIState } from './ui-state-store';

const PINNED = SelectionScopes.CLIPBOARD_PINNED;

function storeWith(state: Partial<UIState>) {
  const store = createUIStateStore();
  store.setState(state);
  return store;
}

function withSelection(extra: Partial<UIState> = {}) {
  const store = createUIStateStore();
  store.getState().toggleListSelection(PINNED, 'entry-1');
  store.setState(extra);
  return store;
}

describe('view switching', () => {
  it('closes an open search and empties its text and the selection when the view changes', () => {
    const store = withSelection({ isSearchVisible: true, searchQuery: 'abc' });
    store.getState().setCurrentView('prompts');
    const { currentView, isSearchVisible, searchQuery, listSelection } = store.getState();
    expect({ currentView, isSearchVisible, searchQuery }).toEqual({
      currentView: 'prompts',
      isSearchVisible: false,
      searchQuery: '',
    });
    expect(listSelection.selectedIds).toEqual([]);
  });

  it('keeps the selection object when switching to the view that is already current', () => {
    const store = withSelection();
    const before = store.getState().listSelection;
    store.getState().setCurrentView('clipboard');
    expect(store.getState().listSelection).toBe(before);
  });
});

describe('search', () => {
  it.each([
    [
      'opening without a query',
      (s: ReturnType<typeof createUIStateStore>) => s.getState().setSearchVisible(true),
      { isSearchVisible: true, searchQuery: '' },
      true,
    ],
    [
      'opening with a query',
      (s: ReturnType<typeof createUIStateStore>) => s.getState().setSearchVisible(true, 'a'),
      { isSearchVisible: true, searchQuery: 'a' },
      true,
    ],
    [
      'a query of blanks',
      (s: ReturnType<typeof createUIStateStore>) => s.getState().setSearchQuery('   '),
      { isSearchVisible: false, searchQuery: '   ' },
      false,
    ],
    [
      'a real query',
      (s: ReturnType<typeof createUIStateStore>) => s.getState().setSearchQuery('x'),
      { isSearchVisible: false, searchQuery: 'x' },
      true,
    ],
  ])('%s', (_name, act, expected, selectionEmptied) => {
    const store = withSelection();
    act(store);
    const { isSearchVisible, searchQuery, listSelection } = store.getState();
    expect({ isSearchVisible, searchQuery }).toEqual(expected);
    expect(listSelection.selectedIds.length === 0).toBe(selectionEmptied);
  });

  it('empties the query when the search closes and keeps the field open on clearSearch', () => {
    const store = storeWith({ isSearchVisible: true, searchQuery: 'abc' });
    store.getState().clearSearch();
    expect(store.getState()).toMatchObject({ isSearchVisible: true, searchQuery: '' });
    store.getState().setSearchQuery('q');
    store.getState().setSearchVisible(false);
    expect(store.getState()).toMatchObject({ isSearchVisible: false, searchQuery: '' });
  });
});

describe('selection', () => {
  it('keeps the same empty selection so subscribers comparing by identity see no change', () => {
    const store = createUIStateStore();
    const empty = store.getState().listSelection;
    const listener = vi.fn();
    store.subscribe((state, previous) => {
      if (state.listSelection !== previous.listSelection) listener();
    });
    store.getState().clearListSelection();
    store.getState().setSearchVisible(true);
    store.getState().setCurrentView('prompts');
    expect(store.getState().listSelection).toBe(empty);
    expect(listener).not.toHaveBeenCalled();
  });

  it('applies the selection rules to the current selection', () => {
    const store = createUIStateStore();
    const { toggleListSelection, extendListSelection, pruneListSelection } = store.getState();
    toggleListSelection(PINNED, 'entry-b');
    extendListSelection(PINNED, ['entry-a', 'entry-b', 'entry-c', 'entry-d'], 'entry-d');
    expect(store.getState().listSelection).toMatchObject({
      scope: PINNED,
      selectedIds: ['entry-b', 'entry-c', 'entry-d'],
      anchorId: 'entry-b',
    });
    pruneListSelection(PINNED, ['entry-c']);
    expect(store.getState().listSelection).toMatchObject({ selectedIds: ['entry-c'], anchorId: 'entry-c' });
  });
});

it('starts in the clipboard view, loading, with an empty search', () => {
  const { currentView, isLoading, searchQuery, isSearchVisible, listSelection } = createUIStateStore().getState();
  expect({ currentView, isLoading, searchQuery, isSearchVisible, scope: listSelection.scope }).toEqual({
    currentView: 'clipboard',
    isLoading: true,
    searchQuery: '',
    isSearchVisible: false,
    scope: null,
  });
});
