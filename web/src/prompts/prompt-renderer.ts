// The prompts view: the title row with search and "Add", the prompts in display order (drag-
// sortable), and the empty state offering the default prompts. Drawn by the keyed list renderer.
import { Actions } from '../constants';
import { t } from '../i18n/i18n';
import { idsOfKeys, SelectionScopes, selectedIdsIn } from '../lib/list-selection';
import { renderList, type TitleAction } from '../ui/list-renderer';
import { createIconElement, getIconSvg, Icons } from '../ui/icons';
import { uiStateStore } from '../ui/ui-state-store';
import {
  filterPromptItems,
  PROMPT_ID_PREFIX,
  promptEntryToRenderableItem,
  renderPromptItem,
  type PromptRenderableItem,
} from './prompt-item-renderer';
import type { PromptsStoreApi } from './store';
import type { PromptEntry } from './types';

const EMPTY_ICON = getIconSvg('Sparkles', { size: 36 });

function titleActions(): TitleAction[] {
  return [
    {
      type: 'search',
      label: t('search.placeholder'),
      ariaLabel: t('search.ariaLabel'),
      className: 'search-toggle-btn',
      icon: createIconElement(Icons.Search),
    },
    {
      label: t('prompts.addButtonShort'),
      icon: createIconElement(Icons.Add),
      onClick: Actions.ADD_PROMPT,
      className: 'add-prompt-btn',
    },
  ];
}

// The drag callbacks read the stores when they run: a list's drag-sort instance outlives renders.
function reorder(store: PromptOrder, orderedKeys: string[]): void {
  store.getState().reorderPrompts(idsOfKeys(orderedKeys, PROMPT_ID_PREFIX));
}

/** The prompts store whose order a drag changes. */
export type PromptOrder = Pick<PromptsStoreApi, 'getState'>;

function selectedForDrag(): readonly string[] {
  return selectedIdsIn(uiStateStore.getState().listSelection, SelectionScopes.PROMPTS);
}

function clearSelection(): void {
  uiStateStore.getState().clearListSelection();
}

export function renderPromptsView(
  container: HTMLElement,
  prompts: readonly PromptEntry[],
  searchQuery: string,
  lastPromptResultId: string | undefined,
  selectedIds: readonly string[],
  store: PromptOrder,
): void {
  const selected = new Set(selectedIds);
  const items = prompts.map((prompt) => promptEntryToRenderableItem(prompt, lastPromptResultId, selected));
  const common = {
    container,
    renderItem: renderPromptItem,
    getItemKey: (item: PromptRenderableItem) => item.id,
    listClassName: 'entries-list',
    titleClassName: 'clipboard-title',
    title: t('prompts.title'),
    titleActions: titleActions(),
    context: t('navigation.prompts').toLowerCase(),
    getSelectedIdsForDrag: selectedForDrag,
    onUnselectedDrag: clearSelection,
  };
  if (uiStateStore.getState().isSearchVisible) {
    renderList({ ...common, searchQuery, items: filterPromptItems(items, searchQuery) });
    return;
  }
  renderList({
    ...common,
    items,
    emptyMessage: t('prompts.empty'),
    emptyIcon: EMPTY_ICON,
    emptyAction: { label: t('prompts.importDefaults'), onClick: Actions.IMPORT_DEFAULT_PROMPTS },
    sortable: items.length > 0,
    onReorder: (orderedKeys) => reorder(store, orderedKeys),
  });
}
