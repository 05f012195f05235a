// Each time the window comes back on the screen the person starts at the top: the list scrolled to
// its top and the keyboard focus on the newest entry's row, so Alt+V and Enter paste what was
// copied last (the focus a re-render keeps by its id would otherwise stay on the row pasted the
// time before, possibly out of sight). An open dialog keeps its focus, an open search its field
// and query. Re-renders while the window stays shown keep the focus where it is.
import type { SessionClipboardStoreApi } from '../clipboard/store';
import { Views } from '../constants';
import { drawFirstWindowedRows, drawWindowedRow } from '../ui/list-window';
import { focusRow } from '../ui/row-focus';
import { uiStateStore } from '../ui/ui-state-store';
import { isActiveSearchInput } from './search-utils';

type Clipboard = Pick<SessionClipboardStoreApi, 'getState'>;

/** The key of the newest entry's row (the entry copied last), or undefined with no history. */
function newestEntryKey(clipboard: Clipboard): string | undefined {
  let newest: { id: string; timestamp: number } | undefined;
  for (const entry of clipboard.getState().getEntries()) {
    if (!newest || entry.timestamp > newest.timestamp) newest = entry;
  }
  return newest ? `entry-${newest.id}` : undefined;
}

function firstRow(container: HTMLElement, rowClass: string): HTMLElement | null {
  drawFirstWindowedRows(container);
  return container.querySelector<HTMLElement>(`.${rowClass}`);
}

/** The row the focus starts on in the current view, if the view has one. */
function startRow(clipboard: Clipboard): HTMLElement | null {
  const { currentView, isSearchVisible } = uiStateStore.getState();
  if (currentView === Views.CLIPBOARD) {
    const container = document.getElementById('clipboard-content');
    if (!container) return null;
    // Search results: the first of them, as the search's own Enter takes it.
    if (isSearchVisible) return firstRow(container, 'clipboard-entry');
    const key = newestEntryKey(clipboard);
    if (key === undefined) return null;
    drawWindowedRow(key);
    const row = document.getElementById(key);
    return row && container.contains(row) ? row : firstRow(container, 'clipboard-entry');
  }
  if (currentView === Views.PROMPTS) {
    const container = document.getElementById('prompts-content');
    return container ? firstRow(container, 'prompt-entry') : null;
  }
  return null;
}

/** Called when the window has been shown again after it was hidden; `clipboard` is the history shown. */
export function returnToListTop(clipboard: Clipboard): void {
  if (document.querySelector('dialog[open]')) return;
  document.getElementById('app')?.scrollTo({ top: 0, behavior: 'instant' });
  const active = document.activeElement;
  if (isActiveSearchInput(active) && uiStateStore.getState().isSearchVisible) return;
  const row = startRow(clipboard);
  if (row) focusRow(row);
}
