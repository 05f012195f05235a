// Long lists draw only the rows near the viewport. Thousands of rows in the page make every change
// slow (an insertion at the top lays all of them out again, a keystroke in the search removes and
// restores thousands), while a person only ever sees a screenful. The rows outside the window are
// stood in for by the list's padding, sized from the rows' measured heights, so the scroll bar and
// every visible row stay where they would be with the whole list drawn.
//
// What the window keeps: the focused row while it is near the viewport, Tab and Shift+Tab from the
// window's last and first rows (the next rows are drawn before the browser moves the focus),
// `aria-setsize` and `aria-posinset` on the drawn rows for screen readers, and a way for code that
// needs every row (range selection) or the first one (the search's Enter) to have them drawn.
//
// While a row is dragged the window is held: the library moves rows inside the list, so the list
// no longer shows the items' order. A held window only adds rows at its edges (scrolling while
// dragging), keeps the drawn rows in the order the drag left them, and a new list of items waits
// for the drop. The drop reads the whole order back through `windowedOrder`.

/** Lists with more rows than this are windowed; shorter ones are drawn whole. */
export const WINDOW_MIN_ROWS = 150;
/** Drawn beyond the viewport on each side, so scrolling shows drawn rows at once. */
const OVERSCAN_PX = 800;
/** Height assumed for a row that has never been drawn, until some rows have been measured. */
const DEFAULT_ROW_PX = 72;
/** Rows drawn while the list has no viewport (not displayed yet). */
const NO_VIEWPORT_ROWS = 40;
/** A focused row this close to the window is kept drawn; one farther away lets the focus go. */
const FOCUS_REACH_ROWS = 100;
/** Rows added when Tab leaves the window's edge. */
const TAB_STEP_ROWS = 10;

interface ListWindow {
  items: readonly unknown[];
  /** Whether code reading every row (range selection, select all) needs this list's rows. */
  holdsSelectableRows: boolean;
  keys: readonly string[];
  draw: (slice: readonly unknown[]) => void;
  start: number;
  end: number;
  /** Measured heights by row key; a row keeps its height while the list's width stays. */
  readonly heights: Map<string, number>;
  measuredSum: number;
  gap: number;
  width: number;
  readonly scroller: HTMLElement;
  readonly dispose: () => void;
  frame: number | undefined;
  /** Set while a drag moves rows in the list. */
  held: boolean;
  /** A render that came while the window was held, drawn on release. */
  pending:
    | {
        items: readonly unknown[];
        keys: readonly string[];
        draw: (slice: readonly unknown[]) => void;
        selectable: boolean;
      }
    | undefined;
}

const windows = new Map<HTMLElement, ListWindow>();

function findScroller(list: HTMLElement): HTMLElement {
  for (let node = list.parentElement; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if (overflow === 'auto' || overflow === 'scroll' || overflow === 'overlay') return node;
  }
  return (document.scrollingElement as HTMLElement | null) ?? document.documentElement;
}

function estimate(state: ListWindow): number {
  return state.heights.size > 0 ? state.measuredSum / state.heights.size : DEFAULT_ROW_PX;
}

function heightAt(state: ListWindow, index: number, fallback: number): number {
  return state.heights.get(state.keys[index] as string) ?? fallback;
}

function setHeight(state: ListWindow, key: string, height: number): void {
  const previous = state.heights.get(key);
  if (previous === height) return;
  state.measuredSum += height - (previous ?? 0);
  state.heights.set(key, height);
}

/** The part of the list the scroller shows, plus overscan, in the list's own coordinates. */
function viewport(list: HTMLElement, state: ListWindow): { top: number; bottom: number } | undefined {
  if (!list.isConnected) return undefined;
  const height = state.scroller.clientHeight;
  const listBox = list.getBoundingClientRect();
  if (height === 0 || (listBox.width === 0 && listBox.height === 0)) return undefined;
  const isPage = state.scroller === document.scrollingElement || state.scroller === document.documentElement;
  const scrollerTop = isPage ? 0 : state.scroller.getBoundingClientRect().top + state.scroller.clientTop;
  const offset = listBox.top - scrollerTop;
  return { top: -offset - OVERSCAN_PX, bottom: -offset + height + OVERSCAN_PX };
}

function focusedIndex(list: HTMLElement, state: ListWindow): number {
  const focused = document.activeElement;
  if (!(focused instanceof HTMLElement) || !list.contains(focused)) return -1;
  let row: HTMLElement | null = focused;
  while (row && row.parentElement !== list) row = row.parentElement;
  if (!row) return -1;
  const position = Array.prototype.indexOf.call(list.children, row) as number;
  return position < 0 ? -1 : state.start + position;
}

/** The rows to draw: those the viewport shows, with overscan, and the focused row when it is near. */
function range(list: HTMLElement, state: ListWindow): [number, number] {
  const count = state.items.length;
  const view = viewport(list, state);
  let start: number;
  let end: number;
  if (!view) {
    start = Math.min(state.start, Math.max(0, count - NO_VIEWPORT_ROWS));
    end = Math.min(count, start + NO_VIEWPORT_ROWS);
  } else if (view.bottom < 0) {
    // The list begins below the viewport: its first row is drawn, so Tab from above reaches it.
    start = 0;
    end = Math.min(count, 1);
  } else {
    const fallback = estimate(state);
    start = -1;
    end = count;
    let y = 0;
    for (let index = 0; index < count; index++) {
      if (y > view.bottom) {
        end = index;
        break;
      }
      const height = heightAt(state, index, fallback);
      if (start < 0 && y + height >= view.top) start = index;
      y += height + state.gap;
    }
    // The list ended above the viewport: its last row is drawn, so Shift+Tab from below reaches it.
    if (start < 0) start = Math.max(0, count - 1);
    end = Math.max(end, Math.min(count, start + 1));
  }
  const focused = focusedIndex(list, state);
  if (focused >= 0 && focused < count) {
    if (focused < start && start - focused <= FOCUS_REACH_ROWS) start = focused;
    if (focused >= end && focused - end < FOCUS_REACH_ROWS) end = focused + 1;
  }
  return [start, end];
}

function padding(state: ListWindow, from: number, to: number): number {
  if (to <= from) return 0;
  const fallback = estimate(state);
  let total = 0;
  for (let index = from; index < to; index++) total += heightAt(state, index, fallback);
  return total + (to - from) * state.gap;
}

function setAttribute(element: Element, name: string, value: string): void {
  if (element.getAttribute(name) !== value) element.setAttribute(name, value);
}

/** The items of the drawn rows in the order the list shows them (a drag may have moved them). */
function drawnItems(list: HTMLElement, state: ListWindow): unknown[] {
  const positions = new Map<string, number>();
  for (let index = state.start; index < state.end; index++) positions.set(state.keys[index] as string, index);
  const items: unknown[] = [];
  for (const row of Array.from(list.children)) {
    const index = positions.get((row as HTMLElement).dataset?.key ?? '');
    if (index !== undefined) items.push(state.items[index]);
  }
  return items.length === state.end - state.start ? items : state.items.slice(state.start, state.end);
}

function drawRange(list: HTMLElement, state: ListWindow, start: number, end: number): void {
  if (state.held) {
    // Rows are only added at the edges; the ones the drag moved stay where they are.
    start = Math.min(start, state.start);
    end = Math.max(end, state.end);
    if (start === state.start && end === state.end) return;
    const slice = [
      ...state.items.slice(start, state.start),
      ...drawnItems(list, state),
      ...state.items.slice(state.end, end),
    ];
    state.start = start;
    state.end = end;
    state.draw(slice);
  } else {
    state.start = start;
    state.end = end;
    state.draw(state.items.slice(start, end));
  }
  const top = `${padding(state, 0, start)}px`;
  const bottom = `${padding(state, end, state.items.length)}px`;
  if (list.style.paddingTop !== top) list.style.paddingTop = top;
  if (list.style.paddingBottom !== bottom) list.style.paddingBottom = bottom;
  const size = String(state.items.length);
  let position = start;
  for (const row of Array.from(list.children)) {
    position += 1;
    setAttribute(row, 'aria-setsize', size);
    setAttribute(row, 'aria-posinset', String(position));
  }
}

/** Records the drawn rows' heights; answers how much the rows drawn above `anchor` grew. */
function measure(list: HTMLElement, state: ListWindow, newAbove: number = 0): number {
  // Mid-drag the rows are not in the items' order: what they measure would land on the wrong keys.
  if (state.held) return 0;
  const width = list.getBoundingClientRect().width;
  if (width === 0) return 0;
  if (width !== state.width) {
    // Rows wrap differently at another width: what was measured no longer holds.
    state.width = width;
    state.heights.clear();
    state.measuredSum = 0;
    state.gap = Number.parseFloat(getComputedStyle(list).rowGap) || 0;
  }
  const fallback = estimate(state);
  let grown = 0;
  let index = state.start;
  for (const row of Array.from(list.children)) {
    const key = state.keys[index] as string;
    const height = row.getBoundingClientRect().height;
    if (index - state.start < newAbove) grown += height - (state.heights.get(key) ?? fallback);
    if (height > 0) setHeight(state, key, height);
    index += 1;
  }
  return grown;
}

/** Brings the window up to the viewport; rows drawn anew above it keep the visible rows still. */
function follow(list: HTMLElement, state: ListWindow): void {
  if (!list.isConnected) {
    state.dispose();
    return;
  }
  for (let pass = 0; pass < 3; pass++) {
    measure(list, state);
    const [start, end] = range(list, state);
    if (start === state.start && end === state.end) return;
    const added = Math.max(0, state.start - start);
    drawRange(list, state, start, end);
    // The padding above assumed estimated heights for the rows just drawn there; what they
    // really measure moves everything below them, so the scroll position takes the difference.
    const grown = added > 0 ? measure(list, state, added) : 0;
    if (grown !== 0 && state.scroller.scrollTop > 0) state.scroller.scrollBy({ top: grown, behavior: 'instant' });
    const top = `${padding(state, 0, state.start)}px`;
    if (list.style.paddingTop !== top) list.style.paddingTop = top;
  }
}

function schedule(list: HTMLElement, state: ListWindow): void {
  if (state.frame !== undefined) return;
  state.frame = requestAnimationFrame(() => {
    state.frame = undefined;
    follow(list, state);
  });
}

function create(list: HTMLElement): ListWindow {
  const scroller = findScroller(list);
  const target: EventTarget =
    scroller === document.scrollingElement || scroller === document.documentElement ? window : scroller;
  const onScroll = () => {
    const state = windows.get(list);
    if (state) follow(list, state);
  };
  const onKeyDown = (event: KeyboardEvent) => {
    const state = windows.get(list);
    // With Shift held WebKitGTK names the key "Unidentified"; its code still says Tab.
    const tab = event.key === 'Tab' || (event.key === 'Unidentified' && event.code === 'Tab');
    if (!state || !tab || event.ctrlKey || event.altKey || event.metaKey) return;
    let row = event.target instanceof Element ? event.target : null;
    while (row && row.parentElement !== list) row = row.parentElement;
    if (!row) return;
    // Drawn before the browser moves the focus, so Tab reaches the next row as in a whole list.
    if (!event.shiftKey && row === list.lastElementChild && state.end < state.items.length) {
      drawRange(list, state, state.start, Math.min(state.items.length, state.end + TAB_STEP_ROWS));
    } else if (event.shiftKey && row === list.firstElementChild && state.start > 0) {
      drawRange(list, state, Math.max(0, state.start - TAB_STEP_ROWS), state.end);
    }
  };
  const resizes =
    typeof ResizeObserver === 'function'
      ? new ResizeObserver(() => {
          const state = windows.get(list);
          if (state) schedule(list, state);
        })
      : undefined;
  target.addEventListener('scroll', onScroll, { passive: true });
  list.addEventListener('keydown', onKeyDown);
  resizes?.observe(list);
  const state: ListWindow = {
    items: [],
    holdsSelectableRows: false,
    keys: [],
    draw: () => undefined,
    start: 0,
    end: 0,
    heights: new Map(),
    measuredSum: 0,
    gap: Number.parseFloat(getComputedStyle(list).rowGap) || 0,
    width: 0,
    scroller,
    frame: undefined,
    held: false,
    pending: undefined,
    dispose: () => {
      target.removeEventListener('scroll', onScroll);
      list.removeEventListener('keydown', onKeyDown);
      resizes?.disconnect();
      if (state.frame !== undefined) cancelAnimationFrame(state.frame);
      state.frame = undefined;
      windows.delete(list);
    },
  };
  windows.set(list, state);
  return state;
}

/**
 * Draws the rows of `items` near the viewport through `draw`, which must make the list's children
 * exactly the rows of the slice it is given, in order. `keys` are the items' row keys.
 * `holdsSelectableRows` says whether the list can show rows of a multi-selection.
 */
export function renderWindowed<T>(
  list: HTMLElement,
  items: readonly T[],
  keys: readonly string[],
  draw: (slice: readonly T[]) => void,
  holdsSelectableRows: boolean,
): void {
  const state = windows.get(list) ?? create(list);
  if (state.held) {
    state.pending = { items, keys, draw: draw as (slice: readonly unknown[]) => void, selectable: holdsSelectableRows };
    return;
  }
  state.items = items;
  state.holdsSelectableRows = holdsSelectableRows;
  state.keys = keys;
  state.draw = draw as (slice: readonly unknown[]) => void;
  // Heights of rows that left the list are dropped now and then, so the table stays bounded.
  if (state.heights.size > 2 * items.length + 100) {
    const wanted = new Set(keys);
    for (const [key, height] of Array.from(state.heights)) {
      if (!wanted.has(key)) {
        state.heights.delete(key);
        state.measuredSum -= height;
      }
    }
  }
  const [start, end] = range(list, state);
  drawRange(list, state, start, end);
  schedule(list, state);
}

/** Turns a list back into a whole one: no window, no stand-in padding, no position attributes. */
export function releaseWindow(list: HTMLElement): void {
  const state = windows.get(list);
  if (!state) return;
  state.dispose();
  list.style.paddingTop = '';
  list.style.paddingBottom = '';
  if (list.getAttribute('style') === '') list.removeAttribute('style');
  for (const row of Array.from(list.children)) {
    row.removeAttribute('aria-setsize');
    row.removeAttribute('aria-posinset');
  }
}

/** Draws every row of the windowed lists that can show selectable rows, for code that reads them all. */
export function drawAllWindowedRows(): void {
  for (const [list, state] of Array.from(windows)) {
    if (!list.isConnected) state.dispose();
    else if (state.holdsSelectableRows && (state.start > 0 || state.end < state.items.length))
      drawRange(list, state, 0, state.items.length);
  }
}

/** Makes sure the first rows of the windowed lists inside `root` are drawn. */
export function drawFirstWindowedRows(root: ParentNode): void {
  for (const [list, state] of Array.from(windows)) {
    if (!list.isConnected) state.dispose();
    else if (state.start > 0 && root.contains(list))
      drawRange(list, state, 0, Math.min(state.items.length, state.end - state.start));
  }
}

/**
 * Makes sure the row of that key is drawn, in whichever windowed list holds it (keyboard moves to
 * a row the window has not drawn: the next one at its edge, the last of the list). Answers whether
 * a windowed list holds the key; a list drawn whole has every row already.
 */
export function drawWindowedRow(key: string): boolean {
  for (const [list, state] of Array.from(windows)) {
    if (!list.isConnected) {
      state.dispose();
      continue;
    }
    const index = state.keys.indexOf(key);
    if (index < 0) continue;
    if (index < state.start || index >= state.end) {
      // A row far from the drawn ones starts a window of its own around it.
      const near = index >= state.start - TAB_STEP_ROWS && index < state.end + TAB_STEP_ROWS;
      const start = near ? Math.min(state.start, index) : Math.max(0, index - TAB_STEP_ROWS);
      const end = near ? Math.max(state.end, index + 1) : Math.min(state.items.length, index + TAB_STEP_ROWS);
      drawRange(list, state, start, end);
      schedule(list, state);
    }
    return true;
  }
  return false;
}

/** The keys of every row of the windowed list, drawn or not; undefined for a list drawn whole. */
export function windowedKeys(list: HTMLElement): readonly string[] | undefined {
  return windows.get(list)?.keys;
}

/**
 * Holds the list's window while a drag moves its rows, or releases it (drawing what came
 * meanwhile). Lists drawn whole ignore it.
 */
export function holdWindow(list: HTMLElement, held: boolean): void {
  const state = windows.get(list);
  if (!state || state.held === held) return;
  state.held = held;
  if (held) return;
  const pending = state.pending;
  state.pending = undefined;
  if (pending) {
    renderWindowed(list, pending.items, pending.keys, pending.draw, pending.selectable);
    return;
  }
  // The drawn rows go back to the items' order (the drop re-renders with the new one anyway).
  drawRange(list, state, state.start, state.end);
  schedule(list, state);
}

/**
 * The keys of every row of the list in the order it shows them: the drawn rows as they stand
 * (`drawnKeys`, read from the page), with the rows outside the window before and after them.
 */
export function windowedOrder(list: HTMLElement, drawnKeys: readonly string[]): string[] {
  const state = windows.get(list);
  if (!state) return [...drawnKeys];
  return [...state.keys.slice(0, state.start), ...drawnKeys, ...state.keys.slice(state.end)];
}
