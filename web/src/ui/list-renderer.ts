// The one routine through which the list views draw. It draws one of five states (loading, search
// results, sections, flat keyed list, empty) and, in the keyed states, reuses the element of every
// row whose version string is unchanged, so a re-render after one change touches one row.
import type Sortable from 'sortablejs';
import { t } from '../i18n/i18n';
import type { ActionName } from '../lib/page-actions';
import { destroySortable, initSortable, type SortableHandle } from '../lib/sortable';
import { cloneIconElement } from './icons';
import { listSearchState } from './list-search-state';
import { createElement } from './dom';
import {
  drawAllWindowedRows,
  holdWindow,
  releaseWindow,
  renderWindowed,
  windowedOrder,
  WINDOW_MIN_ROWS,
} from './list-window';

export interface TitleButtonAction {
  readonly type?: 'button';
  readonly label: string;
  readonly icon?: SVGElement;
  readonly className?: string;
  /** The `data-action` value the document-level dispatcher acts on. */
  readonly onClick: ActionName;
}

export interface TitleSearchAction {
  readonly type: 'search';
  /** Placeholder of the search input and label of its toggle. */
  readonly label: string;
  readonly icon?: SVGElement;
  readonly className?: string;
  readonly ariaLabel: string;
}

export type TitleAction = TitleButtonAction | TitleSearchAction;

export interface ListSortSettings {
  readonly sortable?: boolean;
  readonly onReorder?: (orderedIds: string[]) => void;
  readonly getSelectedIdsForDrag?: (draggedId: string) => readonly string[];
  readonly onUnselectedDrag?: (draggedId: string) => void;
}

export interface ListCategory<T> extends ListSortSettings {
  readonly title: string;
  readonly items: readonly T[];
  /** Written as `data-section` on the section's heading. */
  readonly sectionType?: string;
  readonly titleActions?: readonly TitleAction[];
}

export interface EmptyAction {
  readonly label: string;
  /** The `data-action` value of the button. */
  readonly onClick: ActionName;
}

export interface ListRendererOptions<T> extends ListSortSettings {
  readonly container: HTMLElement;
  readonly renderItem: (item: T) => HTMLElement;
  readonly getItemKey: (item: T) => string;
  /**
   * The version string of an item's row (`computeItemVersion` of what it draws); asked only for the
   * rows drawn. Without it, `computeItemVersion` of the item.
   */
  readonly getItemVersion?: (item: T) => string;
  readonly isLoading?: boolean;
  readonly searchQuery?: string;
  readonly items?: readonly T[];
  /** The keys of `items` in their order, when the caller has them at hand; else `getItemKey` of each. */
  readonly itemKeys?: readonly string[];
  readonly categories?: readonly ListCategory<T>[];
  readonly emptyMessage?: string;
  readonly emptyAction?: EmptyAction;
  /** SVG markup of the icon set (never user data). */
  readonly emptyIcon?: string;
  readonly title?: string;
  readonly listClassName?: string;
  readonly titleClassName?: string;
  /** Word naming the items in the no-results message. */
  readonly context?: string;
  readonly titleActions?: readonly TitleAction[];
  readonly sharedCategoryTitle?: boolean;
}

// Long texts enter the version by their first characters and their length: a row never draws
// more than a short preview, and a version several megabytes long would be built, stored on the
// element and compared on every render.
export const VERSION_CONTENT_LIMIT = 2048;

function versionText(value: unknown): string {
  if (value === undefined || value === null) return '';
  return String(value);
}

function versionContent(value: unknown): string {
  const text = versionText(value);
  return text.length > VERSION_CONTENT_LIMIT ? `${text.slice(0, VERSION_CONTENT_LIMIT)}\u2026${text.length}` : text;
}

function flag(value: unknown): string {
  return value === true ? 'true' : 'false';
}

// Items are treated as immutable: a view that hands over the same item object again (an unchanged
// row) gets its version from here instead of serialising it anew.
const versions = new WeakMap<object, string>();

/** The version string of an item: it changes exactly when the item's drawing would. */
export function computeItemVersion(item: unknown): string {
  if (typeof item !== 'object' || item === null) return '';
  const cached = versions.get(item);
  if (cached !== undefined) return cached;
  const version = buildItemVersion(item as Record<string, unknown>);
  versions.set(item, version);
  return version;
}

function buildItemVersion(record: Record<string, unknown>): string {
  const time = record.updatedAt !== undefined ? record.updatedAt : record.timestamp;
  const metadata = record.metadata === undefined || record.metadata === null ? '' : JSON.stringify(record.metadata);
  return [
    versionText(record.id),
    versionText(time),
    versionContent(record.content),
    versionText(record.contentType),
    versionContent(record.description),
    versionText(record.sortOrder),
    metadata,
    flag(record.isCurrent),
    flag(record.isSelected),
    flag(record.isExecuting),
    flag(record.isOnClipboard),
    flag(record.pinned),
  ].join(':');
}

// Containers the keyed renders drew, so a later render can find them again. The containers of
// the loading, empty and search-results states are never put here.
const flatLists = new WeakSet<Element>();
const sectionWrappers = new WeakSet<Element>();
const sortables = new WeakMap<Element, SortableHandle>();

function appendIcon(parent: HTMLElement, icon: SVGElement | undefined): void {
  if (icon) parent.append(icon.cloneNode(true));
}

function renderButtonAction(action: TitleButtonAction): HTMLButtonElement {
  const button = createElement('button', {
    className: ['title-action-btn', action.className].filter(Boolean).join(' '),
    dataset: { action: action.onClick },
  });
  button.type = 'button';
  button.setAttribute('aria-label', action.label);
  appendIcon(button, action.icon);
  button.append(createElement('span', { className: 'title-action-label' }, action.label));
  return button;
}

function renderSearchAction(action: TitleSearchAction, visible: boolean, query: string): HTMLDivElement {
  const expanded = visible ? 'true' : 'false';
  const toggle = createElement('button', {
    className: ['title-action-btn', 'title-search-toggle', action.className].filter(Boolean).join(' '),
    dataset: { inlineSearchToggle: 'true' },
  });
  toggle.type = 'button';
  toggle.setAttribute('aria-label', action.ariaLabel);
  toggle.setAttribute('aria-expanded', expanded);
  appendIcon(toggle, action.icon);
  toggle.append(createElement('span', { className: 'title-action-label' }, action.label));

  const form = createElement('form', {
    className: 'title-action-btn title-search-form',
    role: 'search',
    dataset: { inlineSearch: 'true', inlineSearchForm: 'true' },
  });
  form.noValidate = true;
  form.setAttribute('aria-label', action.ariaLabel);
  form.setAttribute('aria-expanded', expanded);
  const icon = createElement('span', { className: 'title-search-icon' });
  appendIcon(icon, action.icon);

  const input = createElement('input', { className: 'title-search-input', dataset: { inlineSearchInput: 'true' } });
  input.type = 'search';
  input.name = 'q';
  input.value = query;
  input.placeholder = action.label;
  input.autocomplete = 'off';
  input.spellcheck = false;
  input.setAttribute('autocorrect', 'off');
  input.setAttribute('autocapitalize', 'off');
  input.setAttribute('aria-label', action.ariaLabel);
  input.tabIndex = visible ? 0 : -1;
  form.append(icon, input);

  return createElement('div', { className: 'title-search-control' }, toggle, form);
}

// An icon's markup, serialised once per icon element (views hand over the same elements again).
const iconMarkup = new WeakMap<SVGElement, string>();

function markupOf(icon: SVGElement | undefined): string {
  if (!icon) return '';
  let markup = iconMarkup.get(icon);
  if (markup === undefined) {
    markup = icon.outerHTML;
    iconMarkup.set(icon, markup);
  }
  return markup;
}

/** What a title row draws apart from the search state: equal shapes draw the same row. */
function titleRowShape(
  title: string,
  titleClassName: string,
  actions: readonly TitleAction[],
  sectionType: string | undefined,
): string {
  const parts = actions.map((action) =>
    JSON.stringify([
      action.type ?? 'button',
      action.label,
      action.className ?? '',
      action.type === 'search' ? action.ariaLabel : action.onClick,
      markupOf(action.icon),
    ]),
  );
  return JSON.stringify([title, titleClassName, sectionType ?? null, parts]);
}

const titleRowShapes = new WeakMap<Element, string>();

/** The title row: the heading, then the title actions in the given order. */
export function renderTitleWithAction(
  title: string,
  titleClassName: string,
  actions: readonly TitleAction[] = [],
  sectionType?: string,
): HTMLDivElement {
  const heading = createElement('h2', { className: titleClassName }, title);
  if (sectionType !== undefined) heading.dataset.section = sectionType;
  const row = createElement('div', { className: 'list-title-row' }, heading);
  if (actions.length > 0) {
    const { visible, query } = listSearchState();
    const holder = createElement('div', {
      className: visible ? 'list-title-actions search-active' : 'list-title-actions',
    });
    for (const action of actions) {
      holder.append(action.type === 'search' ? renderSearchAction(action, visible, query) : renderButtonAction(action));
    }
    row.append(holder);
  }
  titleRowShapes.set(row, titleRowShape(title, titleClassName, actions, sectionType));
  return row;
}

/** Brings a kept title row's search control up to the search state, touching only what differs. */
function updateSearchState(row: Element): void {
  const holder = row.querySelector(':scope > .list-title-actions');
  if (!holder) return;
  const { visible, query } = listSearchState();
  const expanded = visible ? 'true' : 'false';
  if (holder.classList.contains('search-active') !== visible) holder.classList.toggle('search-active', visible);
  for (const control of holder.querySelectorAll(
    '[data-inline-search-toggle="true"], [data-inline-search-form="true"]',
  )) {
    if (control.getAttribute('aria-expanded') !== expanded) control.setAttribute('aria-expanded', expanded);
  }
  const input = holder.querySelector<HTMLInputElement>('input[data-inline-search-input="true"]');
  if (!input) return;
  const tabIndex = visible ? 0 : -1;
  if (input.tabIndex !== tabIndex) input.tabIndex = tabIndex;
  // Only a value that differs is written: writing it moves the caret of the field being typed in.
  if (input.value !== query) input.value = query;
}

/**
 * Puts the title row first in `parent`. A title row already there that draws the same heading and
 * actions is kept, with its search state brought up to date: the search field the user types in
 * stays the same element (keeping its focus and caret) and nothing is rebuilt per keystroke.
 */
function renewTitleRow(
  parent: HTMLElement,
  title: string,
  titleClassName: string,
  actions: readonly TitleAction[] = [],
  sectionType?: string,
): void {
  const first = parent.firstElementChild;
  const isTitleRow = first !== null && first.classList.contains('list-title-row');
  if (isTitleRow && titleRowShapes.get(first) === titleRowShape(title, titleClassName, actions, sectionType)) {
    updateSearchState(first);
    return;
  }
  const titleRow = renderTitleWithAction(title, titleClassName, actions, sectionType);
  if (isTitleRow) first.replaceWith(titleRow);
  else parent.insertBefore(titleRow, parent.firstChild);
}

function releaseSortables(root: Element): void {
  const lists = root.querySelectorAll('.sortable-list');
  for (const list of Array.from(lists)) {
    const instance = sortables.get(list);
    if (instance) {
      sortables.delete(list);
      destroySortable(instance);
    }
  }
}

function clear(container: HTMLElement): void {
  releaseSortables(container);
  container.replaceChildren();
}

function statusList(className: string, label: string): HTMLDivElement {
  const list = createElement('div', { className, role: 'status' });
  list.setAttribute('aria-live', 'polite');
  list.setAttribute('aria-label', label);
  return list;
}

function renderLoading<T>(options: ListRendererOptions<T>, title: string, listClass: string, titleClass: string): void {
  clear(options.container);
  const list = statusList(listClass, t('common.loadingWithTarget', { target: title }));
  list.append(createElement('div', { className: 'empty-state loading-pulse' }, t('common.loading')));
  options.container.append(renderTitleWithAction(title, titleClass), list);
}

function renderEmpty<T>(options: ListRendererOptions<T>, title: string, listClass: string, titleClass: string): void {
  clear(options.container);
  const message = options.emptyMessage ?? t('common.noItems');
  const state = createElement('div', { className: 'empty-state' });
  const iconHolder = createElement('div', { className: 'empty-state-icon' });
  if (options.emptyIcon) iconHolder.append(cloneIconElement(options.emptyIcon));
  state.append(iconHolder, message);
  if (options.emptyAction) {
    const button = createElement(
      'button',
      { className: 'empty-action-btn', dataset: { action: options.emptyAction.onClick } },
      options.emptyAction.label,
    );
    button.type = 'button';
    state.append(button);
  }
  const list = statusList(listClass, message);
  list.append(state);
  options.container.append(renderTitleWithAction(title, titleClass, options.titleActions), list);
}

const resultLists = new WeakSet<Element>();

function renderSearchResults<T>(
  options: ListRendererOptions<T>,
  query: string,
  listClass: string,
  titleClass: string,
): void {
  const { container } = options;
  const items = options.items ?? [];
  // The results list stays from keystroke to keystroke, so rows that still match keep their
  // elements; its rows carry no key or version attributes.
  let list = Array.from(container.children).find((child) => resultLists.has(child)) as HTMLElement | undefined;
  if (list) {
    renewTitleRow(container, t('search.results'), titleClass, options.titleActions);
  } else {
    clear(container);
    list = createElement('div', { className: listClass, role: 'list', dataset: { searchActive: 'true' } });
    list.setAttribute('aria-live', 'polite');
    resultLists.add(list);
    container.append(renderTitleWithAction(t('search.results'), titleClass, options.titleActions), list);
  }
  setIfChanged(list, 'data-search-results', String(items.length));
  setIfChanged(list, 'aria-label', t('search.resultsAria', { query }));
  const noResults = t('search.noResults', { context: options.context ?? 'items', query });
  const previous = shownResults.get(list);
  if (items.length === 0) {
    releaseWindow(list);
    const empty = list.firstElementChild;
    if (list.childElementCount !== 1 || !empty?.classList.contains('empty-state') || empty.textContent !== noResults) {
      list.replaceChildren(createElement('div', { className: 'empty-state' }, noResults));
    }
  } else if (!previous || !sameItems(previous, items) || options.getItemVersion) {
    // The same results as at the last keystroke (typing on within the same matches) leave the
    // rows as they are; items whose rows' versions are asked for may draw otherwise now.
    reconcileList(
      list,
      items,
      options.getItemKey,
      options.renderItem,
      'windowed-selectable',
      resultRowIdentity,
      options.getItemVersion,
      options.itemKeys,
    );
  }
  shownResults.set(list, items);
  const announcement = document.getElementById('search-results-announcement');
  const announced = items.length === 0 ? noResults : t('search.resultsCount', { count: items.length });
  if (announcement && announcement.textContent !== announced) announcement.textContent = announced;
}

// The items each results list last showed (items are immutable: the same object draws the same row).
const shownResults = new WeakMap<Element, readonly unknown[]>();

function sameItems(a: readonly unknown[], b: readonly unknown[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

function setIfChanged(element: Element, name: string, value: string): void {
  if (element.getAttribute(name) !== value) element.setAttribute(name, value);
}

/** Draws every row that code reading all selectable rows at once needs (see `reconcileList`). */
export function flushPendingRows(): void {
  drawAllWindowedRows();
}

/** Where a row keeps its key and version. */
interface RowIdentity {
  key(row: HTMLElement): string | undefined;
  version(row: HTMLElement): string | undefined;
  mark(row: HTMLElement, key: string, version: string): void;
}

// What was written is also kept beside the element: reading thousands of data attributes back on
// every render costs more than the rest of the comparison.
const writtenIdentities = new WeakMap<Element, { key: string; version: string }>();

/** Keyed lists: `data-key` and `data-version` (drag-sorting reads the keys). */
const attributeIdentity: RowIdentity = {
  key: (row) => writtenIdentities.get(row)?.key ?? row.dataset?.key,
  version: (row) => writtenIdentities.get(row)?.version ?? row.dataset?.version,
  mark(row, key, version) {
    row.dataset.key = key;
    row.dataset.version = version;
    writtenIdentities.set(row, { key, version });
  },
};

const resultIdentities = new WeakMap<Element, { key: string; version: string }>();

/** Search results: kept beside the element, so result rows carry no key or version attributes. */
const resultRowIdentity: RowIdentity = {
  key: (row) => resultIdentities.get(row)?.key,
  version: (row) => resultIdentities.get(row)?.version,
  mark(row, key, version) {
    resultIdentities.set(row, { key, version });
  },
};

/** Removes the element and every element after it, in one step. */
function removeFrom(list: HTMLElement, first: Element): void {
  const range = document.createRange();
  range.setStartBefore(first);
  range.setEndAfter(list.lastChild as Node);
  range.deleteContents();
}

/** Makes the list's rows exactly the items' rows, reusing every row whose version is unchanged. */
export function reconcileChildren<T>(
  list: HTMLElement,
  items: readonly T[],
  getItemKey: (item: T) => string,
  renderItem: (item: T) => HTMLElement,
  identity: RowIdentity = attributeIdentity,
  versionOf: (item: T) => string = computeItemVersion,
): void {
  const byKey = new Map<string, HTMLElement>();
  for (const child of Array.from(list.children)) {
    const key = identity.key(child as HTMLElement);
    if (key !== undefined) byKey.set(key, child as HTMLElement);
  }
  const build = (item: T, key: string, version: string): HTMLElement => {
    const row = renderItem(item);
    identity.mark(row, key, version);
    return row;
  };

  const keys = items.map(getItemKey);
  const wanted = new Set(keys);
  let cursor = list.firstElementChild;
  for (let index = 0; index < items.length; index++) {
    // Rows that no longer belong here go at once, so the rows after them can stay in place.
    while (cursor && !wanted.has(identity.key(cursor as HTMLElement) ?? '')) {
      const next = cursor.nextElementSibling;
      cursor.remove();
      cursor = next;
    }
    const item = items[index] as T;
    const key = keys[index] as string;
    const version = versionOf(item);
    const existing = byKey.get(key);
    const reusable = existing !== undefined && identity.version(existing) === version;
    if (reusable && existing === cursor) {
      byKey.delete(key);
      cursor = cursor.nextElementSibling;
      continue;
    }
    if (reusable) {
      // One element serves one row, even when two items share a key.
      byKey.delete(key);
      list.insertBefore(existing, cursor);
      continue;
    }
    const row = build(item, key, version);
    if (cursor && identity.key(cursor as HTMLElement) === key) {
      // The changed row takes its old element's place.
      const next = cursor.nextElementSibling;
      list.replaceChild(row, cursor);
      cursor = next;
    } else {
      // A new row goes in before rows that stay, which are never taken out and put back (that
      // would cost them the focus).
      list.insertBefore(row, cursor);
    }
  }
  if (cursor) removeFrom(list, cursor);
}

/** Whether a long list's rows can be selected (they are all drawn for a range or select-all). */
type ListDrawing = 'windowed' | 'windowed-selectable';

/**
 * Reconciles a list's rows. Long lists are windowed. The rows of drag-sortable lists and of search
 * results can be multi-selected, so range selection and select-all have all of them drawn first;
 * a drag holds the window (see list-window) and reads the whole order back from it.
 */
function reconcileList<T>(
  list: HTMLElement,
  items: readonly T[],
  getItemKey: (item: T) => string,
  renderItem: (item: T) => HTMLElement,
  drawing: ListDrawing,
  identity: RowIdentity = attributeIdentity,
  versionOf: (item: T) => string = computeItemVersion,
  itemKeys?: readonly string[],
): void {
  if (items.length > WINDOW_MIN_ROWS) {
    const draw = (slice: readonly T[]) => reconcileChildren(list, slice, getItemKey, renderItem, identity, versionOf);
    const keys = itemKeys?.length === items.length ? itemKeys : items.map(getItemKey);
    renderWindowed(list, items, keys, draw, drawing === 'windowed-selectable');
    return;
  }
  releaseWindow(list);
  reconcileChildren(list, items, getItemKey, renderItem, identity, versionOf);
}

function isSortable(settings: ListSortSettings): boolean {
  return settings.sortable === true && settings.onReorder !== undefined;
}

/** Switches drag-sorting of one list container on or off. */
export function manageSortable(list: HTMLElement, settings: ListSortSettings): void {
  const on = isSortable(settings);
  const existing = sortables.get(list);
  if (on && settings.onReorder) {
    list.classList.add('sortable-list');
    // An existing instance keeps the callbacks it was made with; callers pass callbacks that read
    // the stores when they run.
    if (!existing) {
      sortables.set(
        list,
        initSortable(list, {
          onReorder: settings.onReorder,
          fullOrder: (drawnKeys) => windowedOrder(list, drawnKeys),
          onDragChange: (dragging) => holdWindow(list, dragging),
          ...(settings.getSelectedIdsForDrag ? { getSelectedIdsForDrag: settings.getSelectedIdsForDrag } : {}),
          ...(settings.onUnselectedDrag ? { onUnselectedDrag: settings.onUnselectedDrag } : {}),
        }),
      );
    }
    return;
  }
  list.classList.remove('sortable-list');
  if (existing) {
    sortables.delete(list);
    destroySortable(existing);
  }
}

/** The drag-sort instance of a list container, once the library has arrived; undefined without drag-sorting. */
export function getSortableInstance(list: Element): Sortable | undefined {
  return sortables.get(list)?.instance;
}

/** Resolves with the list's drag-sort instance once it takes drags; undefined without drag-sorting. */
export function sortableReady(list: Element): Promise<Sortable | undefined> {
  return sortables.get(list)?.ready ?? Promise.resolve(undefined);
}

function renderKeyedList<T>(
  options: ListRendererOptions<T>,
  title: string,
  listClass: string,
  titleClass: string,
): void {
  const { container } = options;
  let list = Array.from(container.children).find((child) => flatLists.has(child)) as HTMLElement | undefined;
  if (list) {
    renewTitleRow(container, title, titleClass, options.titleActions);
  } else {
    clear(container);
    list = createElement('div', { className: listClass, role: 'list' });
    flatLists.add(list);
    container.append(renderTitleWithAction(title, titleClass, options.titleActions), list);
  }
  reconcileList(
    list,
    options.items ?? [],
    options.getItemKey,
    options.renderItem,
    isSortable(options) ? 'windowed-selectable' : 'windowed',
    attributeIdentity,
    options.getItemVersion,
  );
  manageSortable(list, options);
}

function buildSection<T>(category: ListCategory<T>, listClass: string, titleClass: string): HTMLDivElement {
  const list = createElement('div', { className: listClass, role: 'list' });
  return createElement(
    'div',
    { className: 'category-section' },
    renderTitleWithAction(category.title, titleClass, category.titleActions, category.sectionType),
    list,
  );
}

function sectionList(section: Element, listClass: string): HTMLElement | undefined {
  for (const child of Array.from(section.children)) {
    if (child.classList.contains(listClass) && child.getAttribute('role') === 'list') return child as HTMLElement;
  }
  return undefined;
}

function renderKeyedCategories<T>(
  options: ListRendererOptions<T>,
  categories: readonly ListCategory<T>[],
  title: string,
  listClass: string,
  titleClass: string,
): void {
  const { container } = options;
  const shared = options.sharedCategoryTitle === true && title.length > 0 && !options.searchQuery;
  let wrapper = Array.from(container.children).find((child) => sectionWrappers.has(child)) as HTMLElement | undefined;
  if (!wrapper) {
    clear(container);
    wrapper = createElement('div', { className: listClass });
    sectionWrappers.add(wrapper);
    if (shared) container.append(renderTitleWithAction(title, titleClass, options.titleActions));
    container.append(wrapper);
  } else {
    // The shared title row is renewed in place and the sections below it are kept, so their
    // unchanged rows (and an ongoing drag) survive the render.
    for (const child of Array.from(container.children)) {
      if (
        child !== wrapper &&
        !(shared && child === container.firstElementChild && child.classList.contains('list-title-row'))
      ) {
        releaseSortables(child);
        child.remove();
      }
    }
    if (shared) renewTitleRow(container, title, titleClass, options.titleActions);
  }

  categories.forEach((category, index) => {
    let section = wrapper.children[index] as HTMLElement | undefined;
    const heading = section?.querySelector(':scope > .list-title-row > h2');
    let list = section ? sectionList(section, listClass) : undefined;
    if (!section || !heading || heading.textContent !== category.title || !list) {
      const built = buildSection(category, listClass, titleClass);
      if (section) {
        releaseSortables(section);
        section.replaceWith(built);
      } else {
        wrapper.append(built);
      }
      section = built;
      list = sectionList(built, listClass) as HTMLElement;
    } else {
      renewTitleRow(section, category.title, titleClass, category.titleActions, category.sectionType);
    }
    reconcileList(
      list,
      category.items,
      options.getItemKey,
      options.renderItem,
      isSortable(category) ? 'windowed-selectable' : 'windowed',
      attributeIdentity,
      options.getItemVersion,
    );
    manageSortable(list, category);
  });

  while (wrapper.children.length > categories.length) {
    const last = wrapper.lastElementChild as Element;
    releaseSortables(last);
    last.remove();
  }
}

/** Draws the options' state into their container, synchronously. */
export function renderList<T>(options: ListRendererOptions<T>): void {
  const title = options.title ?? 'List';
  const listClass = options.listClassName ?? 'entries-list';
  const titleClass = options.titleClassName ?? 'category-title';
  const search = listSearchState();

  if (options.isLoading) {
    renderLoading(options, title, listClass, titleClass);
  } else if (search.visible) {
    renderSearchResults(options, options.searchQuery ?? search.query, listClass, titleClass);
  } else if (options.categories && options.categories.length > 0) {
    renderKeyedCategories(options, options.categories, title, listClass, titleClass);
  } else if (options.items && options.items.length > 0) {
    renderKeyedList(options, title, listClass, titleClass);
  } else {
    renderEmpty(options, title, listClass, titleClass);
  }
}
