// One clipboard history row: the renderable item with every state the row draws, the row element,
// and the search filter of the clipboard view. Entry text reaches the page only as text nodes and
// attribute values, never as markup.
import { Actions } from '../constants';
import { t } from '../i18n/i18n';
import { SelectionScopes } from '../lib/list-selection';
import { isMobile } from '../lib/platform';
import { setTooltip } from '../lib/tooltip-text';
import { pauseForPage, timeSlicer } from '../lib/time-slices';
import { createElement, createStatusGutter, createStatusMark } from '../ui/dom';
import { cloneIconElement, Icons } from '../ui/icons';
import type { ClipboardContentType, ClipboardEntry, ClipboardMetadata } from './store';
import { showThumbnail } from './thumbnail-reach';

/** The characters of a text shown in its row (the style sheet clamps them to two lines). */
export const TEXT_PREVIEW_LENGTH = 200;
const LABEL_PREVIEW_LENGTH = 30;

/** Queries that list every image entry, whatever the interface language. */
export const IMAGE_SEARCH_KEYWORDS: readonly string[] = Object.freeze([
  'images',
  'image',
  'imagen',
  'imágenes',
  'imagenes',
  'imagem',
  'imagens',
]);

/** The entry's metadata as a row shows it: the full-size image only as whether there is one. */
export type ClipboardRenderableMetadata = Pick<
  ClipboardMetadata,
  'imageWidth' | 'imageHeight' | 'mimeType' | 'isThumbnail' | 'thumbnailSize' | 'originalSize' | 'cloudUpdatedAt'
> & { hasOriginalImageData?: boolean };

export interface ClipboardRenderableItem {
  /** "entry-" + the entry id: row key, element id and (pinned rows) selection id. */
  readonly id: string;
  readonly content: string;
  readonly contentType: ClipboardContentType;
  readonly timestamp: number;
  readonly pinned: boolean;
  readonly isCurrent: boolean;
  readonly isSelected: boolean;
  readonly metadata?: ClipboardRenderableMetadata;
}

export const ENTRY_ID_PREFIX = 'entry-';

function renderableMetadata(metadata: NonNullable<ClipboardEntry['metadata']>): ClipboardRenderableMetadata {
  // Members in a fixed order, absent ones left out: the row's version string serialises them.
  const result: ClipboardRenderableMetadata = {};
  if (metadata.imageWidth !== undefined) result.imageWidth = metadata.imageWidth;
  if (metadata.imageHeight !== undefined) result.imageHeight = metadata.imageHeight;
  if (metadata.mimeType !== undefined) result.mimeType = metadata.mimeType;
  if (metadata.isThumbnail !== undefined) result.isThumbnail = metadata.isThumbnail;
  if (metadata.thumbnailSize !== undefined) result.thumbnailSize = metadata.thumbnailSize;
  if (metadata.originalSize !== undefined) result.originalSize = metadata.originalSize;
  result.hasOriginalImageData = typeof metadata.originalImageData === 'string' && metadata.originalImageData.length > 0;
  if (metadata.cloudUpdatedAt !== undefined) result.cloudUpdatedAt = metadata.cloudUpdatedAt;
  return result;
}

export function clipboardEntryToRenderableItem(
  entry: ClipboardEntry,
  currentContent: string,
  currentContentType: ClipboardContentType,
  selectedIds: ReadonlySet<string> | readonly string[] = [],
): ClipboardRenderableItem {
  const id = `${ENTRY_ID_PREFIX}${entry.id}`;
  const selected =
    entry.pinned &&
    (selectedIds instanceof Set ? selectedIds.has(id) : (selectedIds as readonly string[]).includes(id));
  const item: ClipboardRenderableItem = {
    id,
    content: entry.content,
    contentType: entry.contentType,
    timestamp: entry.timestamp,
    pinned: entry.pinned,
    isCurrent: entry.contentType === currentContentType && entry.content === currentContent,
    isSelected: selected,
    ...(entry.metadata ? { metadata: renderableMetadata(entry.metadata) } : {}),
  };
  return item;
}

function accessibleLabel(item: ClipboardRenderableItem, withHint: boolean): string {
  let label: string;
  if (item.contentType === 'image') {
    label = t('clipboard.imageEntry');
  } else {
    const preview =
      item.content.length > LABEL_PREVIEW_LENGTH ? `${item.content.slice(0, LABEL_PREVIEW_LENGTH)}...` : item.content;
    label = t('clipboard.textEntry', { content: preview });
  }
  const states: string[] = [];
  if (item.pinned) states.push(t('clipboard.pinned'));
  if (item.isCurrent) states.push(t('clipboard.currentlySelected'));
  if (item.isSelected) states.push(t('common.selected'));
  if (states.length > 0) label += `, ${states.join(', ')}`;
  if (!item.isCurrent && withHint) label += ` - ${t('clipboard.navigationHint')}`;
  return label;
}

function statusGutter(item: ClipboardRenderableItem): HTMLElement | undefined {
  if (!item.pinned && !item.isCurrent) return undefined;
  const [text, icon, modifier] = item.pinned
    ? [t('clipboard.pinned'), Icons.Pin, 'entry-status-mark--pinned']
    : [t('clipboard.currentlySelected'), Icons.Clipboard, 'entry-status-mark--current'];
  const mark = createStatusMark(text, text, cloneIconElement(icon));
  mark.classList.add(modifier);
  return createStatusGutter([mark], 'right');
}

function entryBody(item: ClipboardRenderableItem): HTMLDivElement {
  const body = createElement('div', { className: 'entry-body' });
  if (item.contentType === 'image') {
    const image = createElement('img');
    image.alt = t('clipboard.imageAlt');
    image.decoding = 'async';
    image.addEventListener(
      'error',
      () => {
        body.replaceChildren(createElement('div', {}, t('clipboard.imageLoadFailed')));
      },
      { once: true },
    );
    showThumbnail(image, item.content);
    body.append(image);
  } else {
    body.append(createElement('p', { className: 'clamp-2-lines' }, item.content.slice(0, TEXT_PREVIEW_LENGTH)));
  }
  return body;
}

/** A new row element for the item. */
export function renderClipboardItem(item: ClipboardRenderableItem): HTMLDivElement {
  const mobileImage = item.contentType === 'image' && isMobile();
  const classes = ['entry-base', 'clipboard-entry'];
  if (item.pinned) classes.push('pinned');
  if (item.isCurrent) classes.push('selected');
  if (item.isSelected) classes.push('is-selected');
  if (item.contentType === 'image') classes.push('image-entry');

  const row = createElement('div', { className: classes.join(' '), id: item.id, tabIndex: 0, role: 'listitem' });
  const data = row.dataset;
  if (!mobileImage) data.action = Actions.WRITE_TO_CLIPBOARD;
  data.id = item.id;
  data.entryId = item.id.startsWith(ENTRY_ID_PREFIX) ? item.id.slice(ENTRY_ID_PREFIX.length) : item.id;
  data.timestamp = String(item.timestamp);
  data.entryTimestamp = String(item.timestamp);
  data.entryType = item.contentType;
  if (item.isSelected) data.selected = 'true';
  if (item.pinned) {
    data.selectionId = item.id;
    data.selectionScope = SelectionScopes.CLIPBOARD_PINNED;
  }
  row.setAttribute('aria-label', accessibleLabel(item, !mobileImage));
  if (!mobileImage) setTooltip(row, t('actions.copyAndPasteTitle'));
  if (item.isSelected) row.setAttribute('aria-description', t('common.selected'));

  const gutter = statusGutter(item);
  if (gutter) row.append(gutter);
  row.append(entryBody(item));
  return row;
}

// The lower-cased text of each item, kept while the item lives (the view hands over the same item
// for an unchanged entry), so a keystroke does not lower-case the whole history again.
const loweredTexts = new WeakMap<object, string>();

function lowered(item: Pick<ClipboardRenderableItem, 'content'>): string {
  let text = loweredTexts.get(item);
  if (text === undefined) {
    text = item.content.toLowerCase();
    loweredTexts.set(item, text);
  }
  return text;
}

type Searchable = Pick<ClipboardRenderableItem, 'content' | 'contentType'>;

// Between two texts in the joined text; a query that holds it is looked for text by text.
const SEPARATOR = '\u0000';
/** Texts longer than this together are looked through one by one, never joined into a copy. */
const JOINED_MAX_LENGTH = 64 * 1024 * 1024;

/**
 * The lower-cased texts of one list of items, by position ('' for an image), and, once they are
 * all there, joined into one text with where each begins. A query is looked for in the joined
 * text, each find skipping to the next item's text: the engine's search runs over a long text
 * many times faster than call by call over thousands of short ones.
 */
interface SearchIndex {
  readonly items: readonly Searchable[];
  readonly texts: string[];
  /** Undefined until every text is there; null when they are too long to join. */
  joined: string | null | undefined;
  /** Where each item's text begins in `joined`; one more at the end, past the last text. */
  starts: Int32Array | undefined;
}

let searchIndex: SearchIndex | undefined;

function indexFor(items: readonly Searchable[]): SearchIndex {
  if (searchIndex?.items !== items) searchIndex = { items, texts: [], joined: undefined, starts: undefined };
  return searchIndex;
}

function addText(index: SearchIndex): void {
  const item = index.items[index.texts.length] as Searchable;
  index.texts.push(item.contentType === 'image' ? '' : lowered(item));
}

function complete(index: SearchIndex): { joined: string | null; starts: Int32Array | undefined } {
  while (index.texts.length < index.items.length) addText(index);
  if (index.joined === undefined) {
    const starts = new Int32Array(index.texts.length + 1);
    let at = 0;
    index.texts.forEach((text, position) => {
      starts[position] = at;
      at += text.length + SEPARATOR.length;
    });
    starts[index.texts.length] = at;
    index.joined = at > JOINED_MAX_LENGTH ? null : index.texts.join(SEPARATOR);
    index.starts = starts;
  }
  return { joined: index.joined, starts: index.starts };
}

/**
 * Lower-cases the texts of the items in slices while the page is idle, so the first letter typed
 * into a search that has just opened does not lower-case the whole history at once.
 */
export function prepareSearchTexts(items: readonly Searchable[]): void {
  const index = indexFor(items);
  if (index.joined !== undefined) return;
  const maybePause = timeSlicer(pauseForPage);
  void (async () => {
    await pauseForPage();
    while (searchIndex === index && index.texts.length < items.length) {
      addText(index);
      await maybePause();
    }
    if (searchIndex === index) complete(index);
  })();
}

/** Lets go of the search's texts (the search has closed). */
export function releaseSearchTexts(): void {
  searchIndex = undefined;
}

/** The clipboard search: images by keyword, texts by their whole text, case-insensitively. */
export function filterClipboardItems<T extends Searchable>(items: readonly T[], query: string): T[] {
  if (query === '') return [...items];
  return searchClipboardItems(items, query).map((position) => items[position] as T);
}

/** The positions of the text items whose texts hold `needle` (not empty), in order. */
function textMatches(index: SearchIndex, needle: string): number[] {
  const { joined, starts } = complete(index);
  const matches: number[] = [];
  const count = index.texts.length;
  if (joined === null || starts === undefined || needle.includes(SEPARATOR)) {
    index.texts.forEach((text, position) => {
      if (text.includes(needle)) matches.push(position);
    });
    return matches;
  }
  let position = 0;
  let from = 0;
  while (position < count) {
    const at = joined.indexOf(needle, from);
    if (at === -1) break;
    // The find lies within one text: a query without the separator cannot reach over one.
    while ((starts[position + 1] as number) <= at) position += 1;
    matches.push(position);
    position += 1;
    from = starts[position] as number;
  }
  return matches;
}

/** `filterClipboardItems` as the positions of the matching items, in order. */
export function searchClipboardItems(items: readonly Searchable[], query: string): number[] {
  if (query === '') return Array.from(items.keys());
  const needle = query.trim().toLowerCase();
  const imageQuery = IMAGE_SEARCH_KEYWORDS.includes(needle);
  if (needle === '') {
    // A blank query: every text.
    const texts: number[] = [];
    items.forEach((item, position) => {
      if (item.contentType !== 'image') texts.push(position);
    });
    return texts;
  }
  if (!imageQuery) return textMatches(indexFor(items), needle);
  // Every image, among the matching texts.
  const matches = textMatches(indexFor(items), needle);
  const result: number[] = [];
  let next = 0;
  items.forEach((item, position) => {
    if (matches[next] === position) {
      result.push(position);
      next += 1;
    } else if (item.contentType === 'image') {
      result.push(position);
    }
  });
  return result;
}
