// The clipboard view: one title row with the search control and "Clear", then the pinned entries
// (drag-sortable) and the rest of the history, newest first. Drawn through the keyed list renderer.
import { Actions } from '../constants';
import { t } from '../i18n/i18n';
import { idsOfKeys, SelectionScopes, selectedIdsIn } from '../lib/list-selection';
import { computeItemVersion, renderList, type ListCategory, type TitleAction } from '../ui/list-renderer';
import { createIconElement, getIconSvg, Icons } from '../ui/icons';
import { uiStateStore } from '../ui/ui-state-store';
import {
  clipboardEntryToRenderableItem,
  ENTRY_ID_PREFIX,
  prepareSearchTexts,
  releaseSearchTexts,
  searchClipboardItems,
  renderClipboardItem,
  type ClipboardRenderableItem,
} from './clipboard-item-renderer';
import type { ClipboardContentType, ClipboardEntry, SessionClipboardStoreApi } from './store';
import { forgetThumbnail, watchThumbnails } from './thumbnail-reach';

export interface ClipboardViewState {
  readonly currentContent: string;
  readonly currentContentType: ClipboardContentType;
  readonly isLoading: boolean;
}

const EMPTY_ICON = getIconSvg('Clipboard', { size: 36 });

// Parsed once: the list renderer draws a clone of an action's icon.
const actionIcons = new Map<string, SVGElement>();

function actionIcon(svg: string): SVGElement {
  let icon = actionIcons.get(svg);
  if (!icon) {
    icon = createIconElement(svg);
    actionIcons.set(svg, icon);
  }
  return icon;
}

function titleActions(entries: readonly ClipboardEntry[]): TitleAction[] {
  const actions: TitleAction[] = [
    {
      type: 'search',
      label: t('search.placeholder'),
      ariaLabel: t('search.ariaLabel'),
      className: 'search-toggle-btn',
      icon: actionIcon(Icons.Search),
    },
  ];
  if (entries.some((entry) => !entry.pinned)) {
    actions.push({
      label: t('settings.clear'),
      icon: actionIcon(Icons.Trash),
      onClick: Actions.CLEAR_HISTORY,
      className: 'clear-history-btn',
    });
  }
  return actions;
}

/** The session clipboard whose pinned entries a drag reorders. */
export type PinnedOrder = Pick<SessionClipboardStoreApi, 'getState'>;

// The drag callbacks read the stores when they run: a list's drag-sort instance outlives renders.
function reorderPinned(clipboard: PinnedOrder, orderedIds: string[]): void {
  clipboard.getState().reorderPinnedEntries(idsOfKeys(orderedIds, ENTRY_ID_PREFIX));
}

function selectedPinnedIds(): readonly string[] {
  return selectedIdsIn(uiStateStore.getState().listSelection, SelectionScopes.CLIPBOARD_PINNED);
}

function clearSelection(): void {
  uiStateStore.getState().clearListSelection();
}

function sections(entries: readonly ClipboardEntry[], clipboard: PinnedOrder): ListCategory<ClipboardEntry>[] {
  const pinned = entries.filter((entry) => entry.pinned);
  const history = entries.filter((entry) => !entry.pinned);
  const result: ListCategory<ClipboardEntry>[] = [];
  if (pinned.length > 0) {
    result.push({
      title: t('clipboard.pinnedTitle'),
      items: pinned,
      sectionType: 'pinned',
      sortable: true,
      onReorder: (orderedIds) => reorderPinned(clipboard, orderedIds),
      getSelectedIdsForDrag: selectedPinnedIds,
      onUnselectedDrag: clearSelection,
    });
  }
  if (history.length > 0) {
    result.push({ title: t('clipboard.historyTitle'), items: history, sectionType: 'history' });
  }
  return result;
}

// The renderable item of an unchanged entry in an unchanged state is the same object from render
// to render, so the list renderer finds its version without serialising it again. Items are made
// for the rows the list draws only: a long list's render does not look at every entry.
const known = new WeakMap<ClipboardEntry, ClipboardRenderableItem>();

function renderable(
  entry: ClipboardEntry,
  state: ClipboardViewState,
  selected: ReadonlySet<string>,
): ClipboardRenderableItem {
  const previous = known.get(entry);
  if (
    previous &&
    previous.isCurrent === (entry.contentType === state.currentContentType && entry.content === state.currentContent) &&
    previous.isSelected === (entry.pinned && selected.has(previous.id))
  ) {
    return previous;
  }
  const item = clipboardEntryToRenderableItem(entry, state.currentContent, state.currentContentType, selected);
  known.set(entry, item);
  return item;
}

// A row taken out of the list keeps its thumbnail's encoded and decoded image in the engine until
// the garbage collector finds the element, which an idle page may not run for a long time: the
// rows that left the list let go of their images at once. The rows that came in have their
// thumbnails watched, so that only those near the view hold their pictures.
const watchedLists = new WeakSet<HTMLElement>();

function imagesIn(node: Node): HTMLImageElement[] {
  if (node instanceof HTMLImageElement) return [node];
  return node instanceof Element ? Array.from(node.querySelectorAll('img')) : [];
}

function watchRowImages(container: HTMLElement): void {
  if (watchedLists.has(container)) return;
  watchedLists.add(container);
  new MutationObserver((records) => {
    for (const record of records) {
      for (const node of Array.from(record.removedNodes)) {
        // A row moved within the list (a reorder, a bump) is back by now.
        if (container.contains(node)) continue;
        for (const image of imagesIn(node)) forgetThumbnail(image);
      }
      for (const node of Array.from(record.addedNodes)) {
        if (container.contains(node)) watchThumbnails(container, imagesIn(node));
      }
    }
  }).observe(container, { childList: true, subtree: true });
}

// The row keys of the whole history, by position, made once per history: a keystroke's results
// take theirs from here, the same strings each time.
let historyKeys: { readonly entries: readonly ClipboardEntry[]; readonly keys: readonly string[] } | undefined;

function entryKeys(entries: readonly ClipboardEntry[]): readonly string[] {
  if (historyKeys?.entries !== entries) {
    historyKeys = { entries, keys: entries.map((entry) => `${ENTRY_ID_PREFIX}${entry.id}`) };
  }
  return historyKeys.keys;
}

export function renderClipboardView(
  container: HTMLElement,
  entries: readonly ClipboardEntry[],
  state: ClipboardViewState,
  searchQuery: string,
  selectedIds: readonly string[],
  clipboard: PinnedOrder,
): void {
  watchRowImages(container);
  const selected = new Set(selectedIds);
  const common = {
    container,
    renderItem: (entry: ClipboardEntry) => renderClipboardItem(renderable(entry, state, selected)),
    getItemKey: (entry: ClipboardEntry) => `${ENTRY_ID_PREFIX}${entry.id}`,
    getItemVersion: (entry: ClipboardEntry) => computeItemVersion(renderable(entry, state, selected)),
    listClassName: 'entries-list',
    titleClassName: 'clipboard-title',
  };

  if (state.isLoading) {
    renderList({ ...common, isLoading: true, title: t('clipboard.title') });
    return;
  }
  if (uiStateStore.getState().isSearchVisible) {
    if (searchQuery === '') prepareSearchTexts(entries);
    // The matches by position, so their keys come from the keys of the whole history.
    const matches = searchClipboardItems(entries, searchQuery);
    const keys = entryKeys(entries);
    const filtered = matches.map((position) => entries[position] as ClipboardEntry);
    const filteredKeys = matches.map((position) => keys[position] as string);
    renderList({
      ...common,
      title: t('clipboard.title'),
      searchQuery,
      items: filtered,
      itemKeys: filteredKeys,
      context: t('navigation.clipboard').toLowerCase(),
      titleActions: titleActions(entries),
    });
    return;
  }
  releaseSearchTexts();
  renderList({
    ...common,
    title: t('clipboard.historyTitle'),
    sharedCategoryTitle: true,
    categories: sections(entries, clipboard),
    titleActions: titleActions(entries),
    emptyMessage: t('clipboard.empty'),
    emptyIcon: EMPTY_ICON,
  });
}
