import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { seededRandom } from '../../tests/seeded-random';
import { createPageServices } from '../app/services';
import { createEmptyListSelection } from '../lib/list-selection';
import { sortableReady } from '../ui/list-renderer';
import { uiStateStore } from '../ui/ui-state-store';
import {
  clipboardEntryToRenderableItem,
  filterClipboardItems,
  IMAGE_SEARCH_KEYWORDS,
  renderClipboardItem,
} from './clipboard-item-renderer';
import { renderClipboardView, type ClipboardViewState } from './clipboard-renderer';
import type { ClipboardEntry } from './store';

// The page's session clipboard, whose pinned entries a drag reorders.
const sessionClipboardStore = createPageServices().clipboard.store;

const PNG = 'data:image/png;base64,iVBORw0KGgo=';

function entry(id: string, content: string, extra: Partial<ClipboardEntry> = {}): ClipboardEntry {
  return {
    id,
    content,
    contentType: 'text',
    timestamp: Number(id.replace(/\D/g, '')) || 1,
    pinned: false,
    metadata: {},
    ...extra,
  };
}

let container: HTMLElement;
const idle: ClipboardViewState = { currentContent: '', currentContentType: 'text', isLoading: false };

function render(
  entries: ClipboardEntry[],
  state: Partial<ClipboardViewState> = {},
  query = '',
  selected: string[] = [],
) {
  renderClipboardView(container, entries, { ...idle, ...state }, query, selected, sessionClipboardStore);
}

function row(id: string): HTMLElement {
  return document.getElementById(`entry-${id}`) as HTMLElement;
}

beforeEach(() => {
  document.body.innerHTML = '<div id="search-results-announcement"></div><div id="clipboard-content"></div>';
  container = document.getElementById('clipboard-content') as HTMLElement;
  uiStateStore.setState({ isSearchVisible: false, searchQuery: '', listSelection: createEmptyListSelection() });
});

afterEach(() => {
  uiStateStore.setState({ isSearchVisible: false, searchQuery: '' });
});

describe('renderClipboardView', () => {
  it('lets go of the thumbnails of rows that leave the list, and only of those', async () => {
    const image = (id: string, pinned = false) => entry(id, `${PNG}${id}`, { contentType: 'image', pinned });
    render([image('e1'), image('e2'), image('e3')]);
    const thumbnail = (id: string) => row(id).querySelector('img') as HTMLImageElement;
    const second = thumbnail('e2');
    // e2 is deleted, e1 pinned: its row moves to the pinned section and keeps its image.
    render([image('e1', true), image('e3')]);
    await Promise.resolve();
    expect(second.hasAttribute('src')).toBe(false);
    expect(thumbnail('e1').getAttribute('src')).toBe(`${PNG}e1`);
    const third = thumbnail('e3');
    expect(third.getAttribute('src')).toBe(`${PNG}e3`);
    // Clear History: the rest go too.
    render([image('e1', true)]);
    await Promise.resolve();
    expect(third.hasAttribute('src')).toBe(false);
    expect(thumbnail('e1').getAttribute('src')).toBe(`${PNG}e1`);
  });
  it('keeps pictures only on the thumbnails near the view, in a list of its own scroller', async () => {
    // The engine says which images came near the list's scrolled box (widened by the reach) or left it.
    const observers: {
      root: Element | null;
      targets: Set<Element>;
      tell: (near: Element[], far: Element[]) => void;
    }[] = [];
    vi.stubGlobal(
      'IntersectionObserver',
      class {
        readonly targets = new Set<Element>();
        constructor(callback: IntersectionObserverCallback, options: IntersectionObserverInit) {
          const tell = (near: Element[], far: Element[]) =>
            callback(
              [
                ...near.map((target) => ({ target, isIntersecting: true })),
                ...far.map((target) => ({ target, isIntersecting: false })),
              ] as IntersectionObserverEntry[],
              this as unknown as IntersectionObserver,
            );
          observers.push({ root: (options.root as Element | null) ?? null, targets: this.targets, tell });
        }
        observe(target: Element) {
          this.targets.add(target);
        }
        unobserve(target: Element) {
          this.targets.delete(target);
        }
        disconnect() {
          this.targets.clear();
        }
      },
    );
    try {
      document.body.innerHTML =
        '<div id="search-results-announcement"></div><main style="overflow-y: auto"><div id="clipboard-content"></div></main>';
      container = document.getElementById('clipboard-content') as HTMLElement;
      const image = (id: string) => entry(id, `${PNG}${id}`, { contentType: 'image' });
      const thumbnail = (id: string) => row(id).querySelector('img') as HTMLImageElement;
      render([image('e3'), image('e2'), image('e1'), entry('e0', 'text')]);
      await Promise.resolve();
      const [observer] = observers;
      expect(observer?.root).toBe(document.querySelector('main'));
      expect([...observer!.targets]).toEqual(['e3', 'e2', 'e1'].map(thumbnail));
      // New rows start with their pictures; those scrolled far away let go of them and take them back.
      expect(['e3', 'e2', 'e1'].map((id) => thumbnail(id).getAttribute('src'))).toEqual(
        ['e3', 'e2', 'e1'].map((id) => `${PNG}${id}`),
      );
      observer!.tell([thumbnail('e3')], [thumbnail('e2'), thumbnail('e1')]);
      expect(['e3', 'e2', 'e1'].map((id) => thumbnail(id).hasAttribute('src'))).toEqual([true, false, false]);
      observer!.tell([thumbnail('e1')], [thumbnail('e3')]);
      expect(['e3', 'e2', 'e1'].map((id) => thumbnail(id).getAttribute('src'))).toEqual([null, null, `${PNG}e1`]);
      // Nothing shows the alt text's failure in place of a picture that went away.
      expect(row('e2').querySelector('.entry-body')?.textContent).toBe('');
      // A new capture is watched too; a row that goes is no longer watched.
      const gone = thumbnail('e1');
      render([image('e4'), image('e3'), image('e2'), entry('e0', 'text')]);
      await Promise.resolve();
      expect(thumbnail('e4').getAttribute('src')).toBe(`${PNG}e4`);
      expect(observer!.targets.has(thumbnail('e4'))).toBe(true);
      expect(observer!.targets.has(gone)).toBe(false);
      expect(gone.hasAttribute('src')).toBe(false);
      // A bump moves a row within the list: it stays watched and keeps what it had.
      render([image('e2'), image('e4'), image('e3'), entry('e0', 'text')]);
      await Promise.resolve();
      expect(observer!.targets.has(thumbnail('e2'))).toBe(true);
      expect(thumbnail('e4').getAttribute('src')).toBe(`${PNG}e4`);
      expect(observers).toHaveLength(1);
    } finally {
      vi.unstubAllGlobals();
    }
  });
  it('shows the empty state under "Clipboard history" with only the search control', () => {
    render([]);
    expect(container.querySelector('h2')?.textContent).toBe('Clipboard history');
    expect(container.querySelector('.empty-state')?.textContent).toBe(
      'Nothing here yet. Copy something to get started.',
    );
    expect(container.querySelector('.empty-state-icon svg')?.getAttribute('width')).toBe('36');
    expect(container.querySelector('.title-search-control')).not.toBeNull();
    expect(container.querySelector('.clear-history-btn')).toBeNull();
  });

  it('offers "Clear" only while there is unpinned history', () => {
    render([entry('e1', 'pinned', { pinned: true })]);
    expect(container.querySelectorAll('.category-section')).toHaveLength(1);
    expect(container.querySelector('.clear-history-btn')).toBeNull();
    render([entry('e1', 'pinned', { pinned: true }), entry('e2', 'loose')]);
    expect(container.querySelector('.clear-history-btn')?.getAttribute('data-action')).toBe('clear-history');
    expect(
      Array.from(container.querySelectorAll('.category-section h2')).map((h) => h.getAttribute('data-section')),
    ).toEqual(['pinned', 'history']);
  });

  it('draws a pinned current row with its pin mark, both states in its label and no hint', () => {
    render([entry('e1', 'hello', { pinned: true })], { currentContent: 'hello' });
    const element = row('e1');
    expect(Array.from(element.classList)).toEqual(['entry-base', 'clipboard-entry', 'pinned', 'selected']);
    expect(element.querySelectorAll('.entry-status-mark')).toHaveLength(1);
    expect(element.querySelector('.entry-status-mark')?.classList.contains('entry-status-mark--pinned')).toBe(true);
    expect(element.getAttribute('aria-label')).toBe('Text: hello, Pinned, Currently selected');
    expect(element.dataset).toMatchObject({
      action: 'write-to-clipboard',
      entryId: 'e1',
      timestamp: '1',
      selectionId: 'entry-e1',
      selectionScope: 'clipboard-pinned',
    });
  });

  it('marks as current only the entry whose content type matches too', () => {
    render([entry('e1', PNG, { contentType: 'image' }), entry('e2', PNG)], {
      currentContent: PNG,
      currentContentType: 'text',
    });
    expect(row('e1').classList.contains('selected')).toBe(false);
    expect(row('e2').classList.contains('selected')).toBe(true);
    expect(row('e2').querySelector('.entry-status-mark--current')).not.toBeNull();
  });

  it('shows a bounded preview of long text, as text, and quotes 30 characters in the label', () => {
    const text = `<img src=x onerror=alert(1)>${'y'.repeat(300)}`;
    render([entry('e1', text)]);
    const paragraph = row('e1').querySelector('p.clamp-2-lines') as HTMLElement;
    expect(paragraph.textContent).toBe(text.slice(0, 200));
    expect(row('e1').querySelector('img')).toBeNull();
    expect(row('e1').getAttribute('aria-label')).toBe(
      `Text: ${text.slice(0, 30)}... - Tab to navigate, Enter to copy and paste`,
    );
    // The tooltip is the page's to draw (no title), and what it says reaches a screen reader.
    const tooltip = 'Copy to clipboard, hide app and paste into previous window';
    expect([row('e1').dataset.tooltip, row('e1').getAttribute('aria-description')]).toEqual([tooltip, tooltip]);
    expect(row('e1').hasAttribute('title')).toBe(false);
  });

  it('never marks unpinned rows as selected', () => {
    render([entry('e1', 'a', { pinned: true }), entry('e2', 'b')], {}, '', ['entry-e1', 'entry-e2']);
    expect(row('e1').classList.contains('is-selected')).toBe(true);
    expect(row('e1').getAttribute('aria-description')).toBe('Selected');
    expect(row('e2').classList.contains('is-selected')).toBe(false);
    expect(row('e2').hasAttribute('data-selection-id')).toBe(false);
  });

  it('lists matching rows flat, without sections or drag-sorting, while the search is visible', () => {
    uiStateStore.setState({ isSearchVisible: true, searchQuery: 'a' });
    render([entry('e3', 'alpha', { pinned: true }), entry('e2', 'beta'), entry('e1', 'gamma')], {}, 'a');
    expect(container.querySelector('.category-section')).toBeNull();
    expect(container.querySelector('.sortable-list')).toBeNull();
    expect(Array.from(container.querySelectorAll('.clipboard-entry')).map((el) => el.id)).toEqual([
      'entry-e3',
      'entry-e2',
      'entry-e1',
    ]);
    expect(document.getElementById('search-results-announcement')?.textContent).toBe('3 results found');
  });

  it('redraws the rows whose current mark changed while the same search results stay, and only those', () => {
    uiStateStore.setState({ isSearchVisible: true, searchQuery: 'a' });
    const entries = [entry('e3', 'alpha'), entry('e2', 'beta'), entry('e1', 'gamma')];
    render(entries, { currentContent: 'alpha' }, 'a');
    const gamma = row('e1');
    render(entries, { currentContent: 'beta' }, 'a');
    expect(['e3', 'e2', 'e1'].map((id) => row(id).classList.contains('selected'))).toEqual([false, true, false]);
    expect(row('e1')).toBe(gamma);
  });

  it('keeps unchanged rows when one new entry arrives', () => {
    const old = [entry('e2', 'two'), entry('e1', 'one')];
    render(old, { currentContent: 'two' });
    const one = row('e1');
    render([entry('e3', 'three'), ...old], { currentContent: 'three' });
    expect(row('e1')).toBe(one);
    expect(container.querySelectorAll('.clipboard-entry')).toHaveLength(3);
  });

  it('draws a changed list exactly as a render from scratch would, whatever part of it changed', () => {
    const list = (from: number, to: number, pinned = false) =>
      Array.from({ length: to - from }, (_, i) => entry(`e${from + i}`, `text ${from + i}`, { pinned }));
    const before = [...list(100, 110, true), ...list(0, 30)];
    const cases: [string, ClipboardEntry[]][] = [
      ['entries on top', [...list(200, 205, true), ...before]],
      ['one replaced in the middle', before.map((e) => (e.id === 'e15' ? { ...e, content: 'changed' } : e))],
      ['some gone from the middle', before.filter((e) => !['e104', 'e12', 'e13'].includes(e.id))],
      ['entries at the end', [...before, entry('e300', 'oldest')]],
      ['the first and last swapped', [before.at(-1)!, ...before.slice(1, -1), before[0]!]],
      ['one unpinned', before.map((e) => (e.id === 'e101' ? { ...e, pinned: false } : e))],
      ['the same list', before],
    ];
    const reference = document.createElement('div');
    document.body.append(reference);
    for (const [why, after] of cases) {
      render(before, { currentContent: 'text 3' });
      render(after, { currentContent: 'text 3' });
      // Another selection (of nothing here) draws the list with every row looked at afresh.
      renderClipboardView(
        reference,
        after,
        { ...idle, currentContent: 'text 3' },
        '',
        ['entry-none'],
        sessionClipboardStore,
      );
      expect(container.innerHTML, why).toBe(reference.innerHTML);
    }
  });

  it('sends a pinned reorder to the store with plain entry ids', async () => {
    const reorder = vi
      .spyOn(sessionClipboardStore.getState(), 'reorderPinnedEntries')
      .mockImplementation(() => undefined);
    render([entry('e1', 'a', { pinned: true }), entry('e2', 'b', { pinned: true })]);
    const list = container.querySelector('.category-section [role="list"]') as HTMLElement;
    const instance = await sortableReady(list);
    expect(instance).toBeDefined();
    // Simulate the library's single-row move and its drop events.
    const first = list.firstElementChild as HTMLElement;
    instance?.option('onStart')?.({ item: first } as never);
    list.append(first);
    instance?.option('onEnd')?.({ item: first, oldIndex: 0, newIndex: 1 } as never);
    expect(reorder).toHaveBeenCalledWith(['e2', 'e1']);
  });

  it('replaces an image that cannot be decoded by "Failed to load image"', () => {
    const element = renderClipboardItem(
      clipboardEntryToRenderableItem(entry('e1', 'data:image/png;base64,bad', { contentType: 'image' }), '', 'text'),
    );
    element.querySelector('img')?.dispatchEvent(new Event('error'));
    expect(element.querySelector('.entry-body')?.textContent).toBe('Failed to load image');
    expect(element.getAttribute('aria-label')).toBe('Image entry - Tab to navigate, Enter to copy and paste');
  });
});

describe('filterClipboardItems', () => {
  const items = [
    { content: 'An image caption', contentType: 'text' as const },
    { content: PNG, contentType: 'image' as const },
    { content: `${'z'.repeat(250)}needle`, contentType: 'text' as const },
    { content: 'ÁRBOL', contentType: 'text' as const },
  ];
  it.each([
    ['IMAGE ', [0, 1]],
    ['imágenes', [1]],
    ['   ', [0, 2, 3]],
    ['needle', [2]],
    ['árbol', [3]],
    ['', [0, 1, 2, 3]],
  ])('query %j', (query, expected) => {
    expect(filterClipboardItems(items, query)).toEqual(expected.map((index) => items[index]));
  });

  it('answers what a plain filter of the whole list answers while queries are typed, deleted and replaced and the list changes (seeded random sequences)', () => {
    // The filter looks for the query in the list's texts joined into one: a find attributed to the
    // wrong text, one reaching over two texts, a list changed under a kept index, a blank or an
    // image keyword handled wrongly all differ here.
    type Item = { readonly content: string; readonly contentType: 'text' | 'image' };
    const plain = (list: readonly Item[], query: string) => {
      if (query === '') return [...list];
      const needle = query.trim().toLowerCase();
      const images = IMAGE_SEARCH_KEYWORDS.includes(needle);
      return list.filter((item) =>
        item.contentType === 'image' ? images : item.content.toLowerCase().includes(needle),
      );
    };
    const first = Number(process.env.SEARCH_SEED ?? 1);
    for (let seed = first; seed < first + (process.env.SEARCH_SEED ? 1 : 300); seed++) {
      const random = seededRandom(seed);
      const pick = <T>(values: readonly T[]): T => values[Math.floor(random() * values.length)] as T;
      const letters = ['a', 'b', 'A', 'é', ' ', 'i', 'm', 'g', 'e', '\u0000'];
      const text = () => Array.from({ length: Math.floor(random() * 8) }, () => pick(letters)).join('');
      const makeList = (): Item[] =>
        Array.from({ length: Math.floor(random() * 12) }, () =>
          random() < 0.2
            ? { content: PNG, contentType: 'image' as const }
            : { content: text(), contentType: 'text' as const },
        );
      let list = makeList();
      let query = '';
      const context = () => `seed ${seed} (SEARCH_SEED=${seed} replays it), query ${JSON.stringify(query)}`;
      for (let step = 0; step < 30; step++) {
        const move = random();
        if (move < 0.5) query += pick(letters);
        else if (move < 0.65) query = query.slice(0, -1);
        else if (move < 0.75) query = pick(['image', 'IMAGES ', 'imagen', ' ', '']);
        else if (move < 0.85) query = text();
        else if (move < 0.92) list = makeList();
        else list = [...list, { content: text(), contentType: 'text' as const }];
        expect(filterClipboardItems(list, query), context()).toEqual(plain(list, query));
      }
    }
  });
});
