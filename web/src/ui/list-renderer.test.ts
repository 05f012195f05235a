import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  computeItemVersion,
  flushPendingRows,
  getSortableInstance,
  manageSortable,
  sortableReady,
  renderList,
  type ListRendererOptions,
} from './list-renderer';
import { provideListSearchState } from './list-search-state';
import { holdWindow, windowedOrder } from './list-window';

interface Row {
  id: string;
  content: string;
  timestamp: number;
  isSelected?: boolean;
  pinned?: boolean;
}

// The search state the lists draw, as the views' store would give it.
const search = { visible: false, query: '' };
provideListSearchState(() => ({ ...search }));
const setSearch = (next: Partial<typeof search>) => Object.assign(search, next);

let container: HTMLElement;
const renderItem = vi.fn((item: Row) => {
  const row = document.createElement('div');
  row.className = 'row';
  row.id = item.id;
  row.textContent = item.content;
  return row;
});

function options(extra: Partial<ListRendererOptions<Row>> = {}): ListRendererOptions<Row> {
  return { container, renderItem, getItemKey: (item) => item.id, title: 'Things', ...extra };
}

function rows(items: string[]): Row[] {
  return items.map((name, index) => ({ id: `entry-${name}`, content: name, timestamp: index + 1 }));
}

function listRows(): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>('.row'));
}

beforeEach(() => {
  document.body.innerHTML = '<div id="search-results-announcement"></div><div id="content"></div>';
  container = document.getElementById('content') as HTMLElement;
  renderItem.mockClear();
  setSearch({ visible: false, query: '' });
});

afterEach(() => {
  setSearch({ visible: false, query: '' });
});

describe('computeItemVersion', () => {
  it('joins the twelve fields in their fixed order', () => {
    expect(
      computeItemVersion({ id: 'entry-1', timestamp: 42, content: 'hello', contentType: 'text', pinned: true }),
    ).toBe('entry-1:42:hello:text::::false:false:false:false:true');
    expect(computeItemVersion('text')).toBe('');
  });

  it('stays bounded for very long texts and still tells different lengths apart', () => {
    const long = 'x'.repeat(5_000_000);
    const version = computeItemVersion({ id: 'a', content: long });
    expect(version.length).toBeLessThan(3000);
    expect(version).not.toBe(computeItemVersion({ id: 'a', content: `${long}x` }));
  });
});

describe('flat keyed list', () => {
  it('keeps every unchanged row element across renders and moves them when the order changes', () => {
    renderList(options({ items: rows(['a', 'b', 'c']) }));
    const [a, b, c] = listRows();
    renderItem.mockClear();

    renderList(options({ items: rows(['a', 'b', 'c']) }));
    expect(listRows()).toEqual([a, b, c]);

    // Same versions in a new order (timestamps travel with the items).
    const reordered = rows(['a', 'b', 'c']);
    renderList(options({ items: [reordered[2], reordered[0], reordered[1]] as Row[] }));
    expect(listRows()).toEqual([c, a, b]);
    expect(renderItem).not.toHaveBeenCalled();
  });

  it('rebuilds only the row whose state changed, in the same position', () => {
    const items = rows(['a', 'b', 'c']);
    renderList(options({ items }));
    const [a, b, c] = listRows();
    renderItem.mockClear();

    renderList(options({ items: [items[0], { ...(items[1] as Row), isSelected: true }, items[2]] as Row[] }));
    const after = listRows();
    expect(renderItem).toHaveBeenCalledTimes(1);
    expect(after[0]).toBe(a);
    expect(after[1]).not.toBe(b);
    expect(after[1]?.dataset.version).toContain(':true:false:false:false');
    expect(after[2]).toBe(c);
  });

  it('leaves exactly one row per item after removals and duplicate keys', () => {
    renderList(options({ items: rows(['a', 'b', 'c', 'd']) }));
    renderList(options({ items: rows(['a']) }));
    expect(listRows().map((row) => row.dataset.key)).toEqual(['entry-a']);

    const dup = { id: 'entry-a', content: 'a', timestamp: 1 };
    renderList(options({ items: [dup, dup] }));
    expect(listRows()).toHaveLength(2);
    expect(new Set(listRows()).size).toBe(2);
  });

  it('switches drag-sorting on and off per list container', async () => {
    const onReorder = vi.fn();
    renderList(options({ items: rows(['a', 'b']), sortable: true, onReorder }));
    const list = container.querySelector('[role="list"]') as HTMLElement;
    expect(list.classList.contains('sortable-list')).toBe(true);
    const instance = await sortableReady(list);
    expect(instance).toBeDefined();
    expect(getSortableInstance(list)).toBe(instance);

    renderList(options({ items: rows(['a', 'b']), sortable: true, onReorder }));
    expect(getSortableInstance(list)).toBe(instance);

    renderList(options({ items: rows(['a', 'b']), sortable: false, onReorder }));
    expect(list.classList.contains('sortable-list')).toBe(false);
    expect(getSortableInstance(list)).toBeUndefined();

    // Switched off again before the library is there: the list never takes drags.
    const other = document.createElement('div');
    manageSortable(other, { sortable: true, onReorder });
    const arrived = sortableReady(other);
    manageSortable(other, { sortable: false, onReorder });
    expect(await arrived).toBeUndefined();
    expect(getSortableInstance(other)).toBeUndefined();
  });
});

describe('states', () => {
  it('draws the loading state even while the search is visible', () => {
    setSearch({ visible: true });
    renderList(options({ isLoading: true, items: rows(['a']) }));
    const list = container.querySelector('[role="status"]') as HTMLElement;
    expect(list.getAttribute('aria-label')).toBe('Loading Things');
    expect(list.textContent).toBe('Loading...');
    expect(container.querySelector('.list-title-actions')).toBeNull();
  });

  it('lists every item under "Search results:" for an empty query and announces the count', () => {
    setSearch({ visible: true, query: '' });
    renderList(options({ items: rows(['a', 'b']), searchQuery: '' }));
    expect(container.querySelector('h2')?.textContent).toBe('Search results:');
    const list = container.querySelector('[data-search-active="true"]') as HTMLElement;
    expect(list.dataset.searchResults).toBe('2');
    expect(listRows().every((row) => row.dataset.key === undefined && row.dataset.version === undefined)).toBe(true);
    expect(document.getElementById('search-results-announcement')?.textContent).toBe('2 results found');
  });

  it('keeps the result rows that still match from one keystroke to the next', () => {
    setSearch({ visible: true, query: 'a' });
    const items = rows(['ab', 'ac', 'ad']);
    renderList(options({ items, searchQuery: 'a' }));
    const [, ac] = listRows();
    renderList(options({ items: [items[1], items[2]] as Row[], searchQuery: 'ac' }));
    expect(listRows()[0]).toBe(ac);
    expect(listRows()).toHaveLength(2);
    renderList(options({ items: [], searchQuery: 'acx' }));
    expect(listRows()).toHaveLength(0);
    expect(container.querySelector('.empty-state')).not.toBeNull();
    renderList(options({ items, searchQuery: '' }));
    expect(listRows()).toHaveLength(3);
    expect(container.querySelector('.empty-state')).toBeNull();
  });

  it('shows and announces a query with markup characters as typed', () => {
    const query = '<b>&amp;</b>';
    setSearch({ visible: true, query: query });
    renderList(options({ items: [], searchQuery: query, context: 'clipboard' }));
    const expected = `No clipboard found for "${query}"`;
    expect(container.querySelector('.empty-state')?.textContent).toBe(expected);
    expect(container.querySelector('b')).toBeNull();
    expect(document.getElementById('search-results-announcement')?.textContent).toBe(expected);
    expect(container.querySelector('[role="list"]')?.getAttribute('aria-label')).toBe(`Search results for ${query}`);
  });

  it('returns from search results and the empty state to a plain list container', () => {
    renderList(options({ items: [], emptyMessage: 'Nothing', emptyAction: { label: 'Add', onClick: 'add-prompt' } }));
    expect(container.querySelector('.empty-action-btn')?.getAttribute('data-action')).toBe('add-prompt');
    setSearch({ visible: true });
    renderList(options({ items: rows(['a']) }));
    setSearch({ visible: false });
    renderList(options({ items: rows(['a']) }));
    const lists = container.querySelectorAll('.entries-list');
    expect(lists).toHaveLength(1);
    const list = lists[0] as HTMLElement;
    expect(list.getAttribute('role')).toBe('list');
    for (const name of ['data-search-active', 'data-search-results', 'aria-live', 'aria-label'])
      expect(list.hasAttribute(name)).toBe(false);
  });

  it('keeps the search field the user types in, and its focus and caret, while the title row stays the same', () => {
    const search = { type: 'search' as const, label: 'Search', ariaLabel: 'Search items' };
    const clear = { label: 'Clear', onClick: 'clear-history' } as const;
    const items = rows(['ab', 'ac']);
    setSearch({ visible: true, query: 'a' });
    renderList(options({ items, titleActions: [search] }));
    const input = container.querySelector('input') as HTMLInputElement;
    input.focus();
    input.value = 'ab';
    input.setSelectionRange(1, 1);
    setSearch({ query: 'ab' });
    renderList(options({ items: [items[0]!], titleActions: [search] }));
    expect(container.querySelector('input')).toBe(input);
    expect([
      document.activeElement === input,
      input.selectionStart,
      container.querySelector('h2')?.textContent,
    ]).toEqual([true, 1, 'Search results:']);
    // A query changed elsewhere (Escape) reaches the kept field; a changed title row is drawn anew.
    setSearch({ query: '' });
    renderList(options({ items, titleActions: [search] }));
    expect(input.value).toBe('');
    renderList(options({ items, titleActions: [search, clear] }));
    expect(container.querySelector('input')).not.toBe(input);
    expect(container.querySelectorAll('.list-title-row')).toHaveLength(1);
    setSearch({ visible: false });
    renderList(options({ items, titleActions: [search, clear] }));
    const closed = container.querySelector('.list-title-actions') as HTMLElement;
    expect([
      closed.classList.contains('search-active'),
      (closed.querySelector('input') as HTMLInputElement).tabIndex,
    ]).toEqual([false, -1]);
    expect(closed.querySelector('[data-inline-search-toggle]')?.getAttribute('aria-expanded')).toBe('false');
  });

  it('leaves the result rows alone when a keystroke keeps the same results', async () => {
    setSearch({ visible: true, query: 'a' });
    const items = rows(['ab', 'ac']);
    renderList(options({ items, searchQuery: 'a' }));
    const before = listRows();
    const added = vi.fn();
    const observer = new MutationObserver(added);
    observer.observe(container.querySelector('[data-search-active]') as Node, {
      childList: true,
      attributes: true,
      subtree: true,
    });
    renderList(options({ items: [...items], searchQuery: 'a' }));
    await Promise.resolve();
    observer.disconnect();
    expect(added).not.toHaveBeenCalled();
    expect(listRows()).toEqual(before);
    expect(renderItem).toHaveBeenCalledTimes(2);
  });

  it('draws the title actions: buttons with their action and a search control reflecting the store', () => {
    setSearch({ visible: true, query: 'ab' });
    renderList(
      options({
        isLoading: false,
        items: [],
        titleActions: [
          { type: 'search', label: 'Search', ariaLabel: 'Search items' },
          { label: 'Clear', onClick: 'clear-history', className: 'clear-history-btn' },
        ],
      }),
    );
    const holder = container.querySelector('.list-title-actions') as HTMLElement;
    expect(holder.classList.contains('search-active')).toBe(true);
    const input = holder.querySelector('input') as HTMLInputElement;
    expect([input.value, input.placeholder, input.tabIndex, input.type]).toEqual(['ab', 'Search', 0, 'search']);
    expect(holder.querySelector('[data-inline-search-toggle]')?.getAttribute('aria-expanded')).toBe('true');
    const button = holder.querySelector('.clear-history-btn') as HTMLButtonElement;
    expect([button.dataset.action, button.getAttribute('aria-label'), button.textContent]).toEqual([
      'clear-history',
      'Clear',
      'Clear',
    ]);
  });
});

describe('sections', () => {
  function categories(pinned: string[], history: string[]) {
    return [
      { title: 'Pinned', items: rows(pinned), sectionType: 'pinned' },
      { title: 'History', items: rows(history), sectionType: 'history' },
    ].filter((category) => category.items.length > 0);
  }

  it('draws one shared title row and keeps the hidden per-section headings with their data-section', () => {
    renderList(
      options({ categories: categories(['p'], ['h']), sharedCategoryTitle: true, title: 'Clipboard history' }),
    );
    const titleRows = container.querySelectorAll(':scope > .list-title-row');
    expect(titleRows).toHaveLength(1);
    expect(titleRows[0]?.textContent).toBe('Clipboard history');
    expect(
      Array.from(container.querySelectorAll('.category-section h2')).map((h) => h.getAttribute('data-section')),
    ).toEqual(['pinned', 'history']);
  });

  it('reuses unchanged rows under a shared title and drops sections that went away', () => {
    renderList(options({ categories: categories(['p'], ['a', 'b']), sharedCategoryTitle: true }));
    const [p, a, b] = listRows();
    renderItem.mockClear();

    renderList(options({ categories: categories(['p'], ['a', 'b']), sharedCategoryTitle: true }));
    expect(listRows()).toEqual([p, a, b]);
    expect(renderItem).not.toHaveBeenCalled();

    renderList(options({ categories: categories([], ['a', 'b']), sharedCategoryTitle: true }));
    expect(container.querySelectorAll('.category-section')).toHaveLength(1);
    expect(listRows().map((row) => row.id)).toEqual(['entry-a', 'entry-b']);
  });
});

describe('long lists', () => {
  const ROW_PX = 50;
  const VIEW_PX = 500;
  let scroller: HTMLElement;

  // A scroller showing 500 px, rows 50 px high: enough layout for the window to work from.
  beforeEach(() => {
    document.body.innerHTML =
      '<div id="search-results-announcement"></div><div id="scroller" style="overflow-y: auto"><div id="content"></div></div>';
    scroller = document.getElementById('scroller') as HTMLElement;
    container = document.getElementById('content') as HTMLElement;
    Object.defineProperty(scroller, 'clientHeight', { configurable: true, value: VIEW_PX });
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      if (this === scroller) return new DOMRect(0, 0, 300, VIEW_PX);
      if (this.classList.contains('row')) return new DOMRect(0, 0, 300, ROW_PX);
      if (this.getAttribute('role') === 'list') return new DOMRect(0, -scroller.scrollTop, 300, 1000 * ROW_PX);
      return new DOMRect(0, 0, 300, 0);
    });
  });
  afterEach(() => {
    vi.restoreAllMocks();
  });

  const many = (count: number, prefix = 'n') =>
    Array.from({ length: count }, (_, i) => ({ id: `entry-${prefix}${i}`, content: `${prefix}${i}`, timestamp: i }));
  const list = () => container.querySelector<HTMLElement>('[role="list"]') as HTMLElement;
  const scrollTo = (top: number) => {
    scroller.scrollTop = top;
    scroller.dispatchEvent(new Event('scroll'));
  };

  it('draws only the rows near the viewport, tells screen readers where they are, and pads for the rest', async () => {
    renderList(options({ items: many(1000) }));
    // The drawn rows are measured before the next frame; the padding then stands for their height.
    await new Promise((resolve) => requestAnimationFrame(resolve));
    const drawn = listRows();
    expect(drawn.length).toBeGreaterThanOrEqual(VIEW_PX / ROW_PX);
    expect(drawn.length).toBeLessThan(60);
    expect(drawn[0]?.id).toBe('entry-n0');
    expect(drawn.map((row) => row.getAttribute('aria-posinset'))).toEqual(drawn.map((_, i) => String(i + 1)));
    expect(drawn.every((row) => row.getAttribute('aria-setsize') === '1000')).toBe(true);
    expect(list().style.paddingTop).toBe('0px');
    expect(list().style.paddingBottom).toBe(`${(1000 - drawn.length) * ROW_PX}px`);
  });

  it('follows the scroll position, keeping the rows that stay drawn', () => {
    renderList(options({ items: many(1000) }));
    scrollTo(10_000);
    const first = listRows()[0] as HTMLElement;
    const index = Number(first.getAttribute('aria-posinset')) - 1;
    expect(first.id).toBe(`entry-n${index}`);
    expect(list().style.paddingTop).toBe(`${index * ROW_PX}px`);
    expect(listRows().some((row) => row.id === `entry-n${10_000 / ROW_PX}`)).toBe(true);
    const kept = listRows().at(-1) as HTMLElement;
    renderItem.mockClear();
    scrollTo(10_000 + ROW_PX);
    expect(listRows()).toContain(kept);
    expect(renderItem.mock.calls.length).toBeLessThanOrEqual(2);
  });

  it('draws the next rows before Tab leaves the last one, and keeps a focused row drawn nearby', () => {
    renderList(options({ items: many(1000) }));
    const last = listRows().at(-1) as HTMLElement;
    last.tabIndex = 0;
    last.focus();
    last.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', bubbles: true }));
    expect(last.nextElementSibling).not.toBeNull();
    scrollTo(20 * ROW_PX);
    expect(last.isConnected).toBe(true);
    expect(document.activeElement).toBe(last);
  });

  it('draws the rows above before Shift+Tab leaves the first one, as the engine names that key', () => {
    renderList(options({ items: many(1000) }));
    scrollTo(10_000);
    // WebKitGTK reports Shift+Tab as the key "Unidentified" with the code Tab.
    for (const key of ['Tab', 'Unidentified']) {
      const first = listRows()[0] as HTMLElement;
      expect(first.previousElementSibling).toBeNull();
      first.dispatchEvent(new KeyboardEvent('keydown', { key, code: 'Tab', shiftKey: true, bubbles: true }));
      expect(first.previousElementSibling?.classList.contains('row')).toBe(true);
    }
  });

  it('draws every selectable row when asked, and short or sortable lists whole, without window attributes', () => {
    // Search results can hold selectable rows: a range selection or select-all has them drawn.
    setSearch({ visible: true, query: '' });
    renderList(options({ items: many(200) }));
    expect(listRows().length).toBeLessThan(200);
    flushPendingRows();
    expect(listRows()).toHaveLength(200);
    setSearch({ visible: false, query: '' });
    // Rows of a list that cannot be dragged are never selected, so it stays windowed.
    renderList(options({ items: many(200, 'h') }));
    flushPendingRows();
    expect(listRows().length).toBeLessThan(200);
    renderList(options({ items: many(100) }));
    expect(listRows()).toHaveLength(100);
    expect(list().getAttribute('style')).toBeNull();
    expect(listRows().some((row) => row.hasAttribute('aria-setsize'))).toBe(false);
    // Drag-sortable rows are selectable: windowed, and drawn whole for a range or select-all.
    renderList(options({ items: many(400), sortable: true, onReorder: vi.fn() }));
    expect(listRows().length).toBeLessThan(60);
    flushPendingRows();
    expect(listRows()).toHaveLength(400);
  });

  it('holds a sortable window during a drag: rows moved stay, rows are added at the edges, the whole order reads back', () => {
    const items = many(1000);
    renderList(options({ items, sortable: true, onReorder: vi.fn() }));
    const drawn = listRows();
    const count = drawn.length;
    holdWindow(list(), true);
    // The drag moves the first row below the third, as the library does in the page.
    const [first, , third] = drawn as [HTMLElement, HTMLElement, HTMLElement];
    third.after(first);
    // Scrolling on while dragging adds rows below and leaves the moved row where it is.
    scrollTo(3000);
    expect(listRows().length).toBeGreaterThan(count);
    expect(
      listRows()
        .slice(0, 3)
        .map((row) => row.id),
    ).toEqual(['entry-n1', 'entry-n2', 'entry-n0']);
    // A render that comes mid-drag waits for the drop.
    renderList(options({ items: items.slice(1), sortable: true, onReorder: vi.fn() }));
    expect(listRows()[2]?.id).toBe('entry-n0');
    const order = windowedOrder(
      list(),
      listRows().map((row) => row.dataset.key as string),
    );
    expect(order).toHaveLength(1000);
    expect(order.slice(0, 4)).toEqual(['entry-n1', 'entry-n2', 'entry-n0', 'entry-n3']);
    expect(order.at(-1)).toBe('entry-n999');
    holdWindow(list(), false);
    expect(listRows().some((row) => row.id === 'entry-n0')).toBe(false);
    expect(listRows()[0]?.getAttribute('aria-setsize')).toBe('999');
  });

  it('windows long search results and announces all of them', () => {
    setSearch({ visible: true, query: '' });
    renderList(options({ items: many(400) }));
    expect(listRows().length).toBeLessThan(60);
    expect(document.getElementById('search-results-announcement')?.textContent).toBe('400 results found');
    expect(list().dataset.searchResults).toBe('400');
  });
});
