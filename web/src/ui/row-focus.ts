// The keyboard focus on list rows: Up and Down move it to the previous and next row of the view
// (across its sections, as Tab does), Home and End to the first and last, and a row that takes the
// focus from the keyboard is scrolled into view. Long lists draw only the rows near the viewport,
// so the row to move to is drawn first.
import { drawWindowedRow, windowedKeys } from './list-window';

export const ROW_SELECTOR = '.clipboard-entry, .prompt-entry';
const LIST_SELECTOR = '[role="list"]';

function isRow(element: unknown): element is HTMLElement {
  return element instanceof HTMLElement && element.matches(ROW_SELECTOR);
}

/** Focuses the row with its focus ring shown, and brings it into view. */
export function focusRow(row: HTMLElement): void {
  // The ring shows however the focus came (a script's focus after a click would otherwise hide it).
  row.focus({ preventScroll: true, focusVisible: true } as FocusOptions);
  scrollRowIntoView(row);
}

export function scrollRowIntoView(row: HTMLElement): void {
  row.scrollIntoView({ block: 'nearest', inline: 'nearest', behavior: 'instant' });
}

/** The row keys of the lists inside `root`, in the order the view shows them, drawn or not. */
function rowKeys(root: ParentNode): string[] {
  const keys: string[] = [];
  for (const list of Array.from(root.querySelectorAll<HTMLElement>(LIST_SELECTOR))) {
    const windowed = windowedKeys(list);
    if (windowed) {
      keys.push(...windowed);
      continue;
    }
    for (const child of Array.from(list.children)) {
      const key = (child as HTMLElement).dataset?.key;
      if (key && isRow(child)) keys.push(key);
    }
  }
  return keys;
}

function rowOfKey(root: ParentNode, key: string): HTMLElement | undefined {
  drawWindowedRow(key);
  for (const list of Array.from(root.querySelectorAll<HTMLElement>(LIST_SELECTOR))) {
    for (const child of Array.from(list.children)) {
      if (isRow(child) && child.dataset.key === key) return child;
    }
  }
  return undefined;
}

/** Where each key moves the focus from the row at `index` of `count` rows. */
function targetIndex(key: string, index: number, count: number): number | undefined {
  switch (key) {
    case 'ArrowDown':
      return Math.min(count - 1, index + 1);
    case 'ArrowUp':
      return Math.max(0, index - 1);
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return undefined;
  }
}

/**
 * Up, Down, Home and End on a focused row (without Ctrl, Alt, Meta or Shift): the focus moves
 * along the rows of the view. True when the key was taken; its default (scrolling the page) is
 * then cancelled, but it goes on to the other listeners.
 */
export function moveRowFocus(event: KeyboardEvent): boolean {
  if (event.ctrlKey || event.altKey || event.metaKey || event.shiftKey || event.isComposing) return false;
  if (!['ArrowDown', 'ArrowUp', 'Home', 'End'].includes(event.key)) return false;
  const row = event.target;
  if (!isRow(row) || row.closest('dialog')) return false;
  const root = row.closest<HTMLElement>('.view-container') ?? row.closest<HTMLElement>('#app') ?? document;
  const keys = rowKeys(root);
  const index = row.dataset.key ? keys.indexOf(row.dataset.key) : -1;
  if (index < 0) return false;
  const next = targetIndex(event.key, index, keys.length);
  event.preventDefault();
  if (next === undefined || next === index) return true;
  const target = rowOfKey(root, keys[next] as string);
  if (target) focusRow(target);
  return true;
}

/** A row that takes the focus from the keyboard (Tab, a restored focus) is brought into view. */
export function onRowFocusIn(event: FocusEvent): void {
  const row = event.target;
  // Not for a pointer's focus: the click that follows must land on the row that was pressed.
  if (!isRow(row) || !row.matches(':focus-visible')) return;
  scrollRowIntoView(row);
}
