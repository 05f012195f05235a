// The transient interface state: which view is shown, the inline search, the loading flag and the
// multi-selection of list rows. Nothing here is persisted; every start begins in the clipboard view.
import { createStore } from 'zustand/vanilla';
import { provideListSearchState } from './list-search-state';
import { Views, type ViewName } from '../constants';
import {
  createEmptyListSelection,
  extendListSelection,
  pruneListSelection,
  replaceListSelection,
  toggleListSelection,
  type ListSelection,
  type SelectionScope,
} from '../lib/list-selection';
import { logger } from '../logger';

export type ViewType = ViewName;

export interface UIState {
  searchQuery: string;
  isLoading: boolean;
  currentView: ViewType;
  isSearchVisible: boolean;
  listSelection: ListSelection;
}

export interface UIStateActions {
  setSearchQuery(query: string): void;
  setSearchVisible(visible: boolean, query?: string): void;
  clearSearch(): void;
  setCurrentView(view: ViewType): void;
  setIsLoading(loading: boolean): void;
  clearListSelection(): void;
  toggleListSelection(scope: SelectionScope, id: string): void;
  replaceListSelection(scope: SelectionScope, ids: readonly string[], anchorId?: string): void;
  extendListSelection(scope: SelectionScope, orderedIds: readonly string[], id: string): void;
  pruneListSelection(scope: SelectionScope, validIds: Iterable<string>): void;
}

export type UIStateStore = UIState & UIStateActions;

// Subscribers compare the selection by identity: an already empty selection is kept as it is.
function emptied(selection: ListSelection): ListSelection {
  const empty = selection.scope === null && selection.selectedIds.length === 0 && selection.anchorId === undefined;
  return empty ? selection : createEmptyListSelection();
}

export function createUIStateStore() {
  return createStore<UIStateStore>()((set, get) => ({
    searchQuery: '',
    isLoading: true,
    currentView: Views.CLIPBOARD,
    isSearchVisible: false,
    listSelection: createEmptyListSelection(),

    setSearchQuery: (query) => {
      const { listSelection } = get();
      set({ searchQuery: query, listSelection: query.trim() !== '' ? emptied(listSelection) : listSelection });
    },
    setSearchVisible: (visible, query) => {
      const { searchQuery, listSelection } = get();
      let nextQuery = searchQuery;
      if (visible && query !== undefined) nextQuery = query;
      if (!visible && searchQuery !== '') nextQuery = '';
      set({
        isSearchVisible: visible,
        searchQuery: nextQuery,
        listSelection: visible ? emptied(listSelection) : listSelection,
      });
    },
    clearSearch: () => set({ searchQuery: '' }),
    setCurrentView: (view) => {
      const { currentView, isSearchVisible, searchQuery, listSelection } = get();
      const closeSearch = isSearchVisible || searchQuery !== '';
      set({
        currentView: view,
        ...(closeSearch ? { isSearchVisible: false, searchQuery: '' } : {}),
        listSelection: view !== currentView ? emptied(listSelection) : listSelection,
      });
      logger.debug(`[UI_STATE] View switched to ${view}`);
    },
    setIsLoading: (loading) => set({ isLoading: loading }),
    clearListSelection: () => set({ listSelection: emptied(get().listSelection) }),
    toggleListSelection: (scope, id) => set({ listSelection: toggleListSelection(get().listSelection, scope, id) }),
    replaceListSelection: (scope, ids, anchorId) =>
      set({ listSelection: replaceListSelection(get().listSelection, scope, ids, anchorId) }),
    extendListSelection: (scope, orderedIds, id) =>
      set({ listSelection: extendListSelection(get().listSelection, scope, orderedIds, id) }),
    pruneListSelection: (scope, validIds) =>
      set({ listSelection: pruneListSelection(get().listSelection, scope, validIds) }),
  }));
}

export const uiStateStore = createUIStateStore();

// The lists draw their search state from here.
provideListSearchState(() => {
  const state = uiStateStore.getState();
  return { visible: state.isSearchVisible, query: state.searchQuery };
});
