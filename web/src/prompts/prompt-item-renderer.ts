// One prompt row: its renderable item with every state it draws, the row element, and the search
// filter of the prompts view. Prompt texts reach the page only as text nodes and attribute values.
import { Actions } from '../constants';
import { t } from '../i18n/i18n';
import { SelectionScopes } from '../lib/list-selection';
import { setTooltip } from '../lib/tooltip-text';
import { createElement, createStatusGutter, createStatusMark } from '../ui/dom';
import { cloneIconElement, Icons } from '../ui/icons';
import type { PromptEntry } from './types';

export const PROMPT_ID_PREFIX = 'prompt-';

export interface PromptRenderableItem {
  /** "prompt-" + the prompt id: row key, element id and selection id. */
  readonly id: string;
  readonly content: string;
  readonly description: string;
  readonly timestamp: number;
  readonly isExecuting: boolean;
  readonly isOnClipboard: boolean;
  readonly isSelected: boolean;
  readonly metadata?: { readonly templateId?: string; readonly updatedAt?: string; readonly cloudUpdatedAt?: string };
}

export function promptEntryToRenderableItem(
  prompt: PromptEntry,
  lastPromptResultId: string | undefined,
  selectedIds: ReadonlySet<string> | readonly string[] = [],
): PromptRenderableItem {
  const id = `${PROMPT_ID_PREFIX}${prompt.id}`;
  const selected = selectedIds instanceof Set ? selectedIds.has(id) : (selectedIds as readonly string[]).includes(id);
  const metadata = prompt.metadata;
  return {
    id,
    content: prompt.content,
    description: prompt.description,
    timestamp: prompt.timestamp,
    isExecuting: prompt.isExecuting === true,
    isOnClipboard: lastPromptResultId === id,
    isSelected: selected,
    ...(metadata
      ? {
          metadata: {
            ...(metadata.templateId !== undefined ? { templateId: metadata.templateId } : {}),
            ...(metadata.updatedAt !== undefined ? { updatedAt: metadata.updatedAt } : {}),
            ...(metadata.cloudUpdatedAt !== undefined ? { cloudUpdatedAt: metadata.cloudUpdatedAt } : {}),
          },
        }
      : {}),
  };
}

function accessibleLabel(item: PromptRenderableItem, onClipboard: boolean): string {
  let label = t('prompts.promptLabel', { description: item.description });
  if (onClipboard) label += `, ${t('clipboard.onClipboardStatus')}`;
  if (item.isExecuting) label += `, ${t('prompts.currentlyExecuting')}`;
  if (item.isSelected) label += `, ${t('common.selected')}`;
  label += ' ';
  if (!item.isExecuting) label += `- ${t('prompts.navigationHint')}`;
  return label;
}

export function renderPromptItem(item: PromptRenderableItem): HTMLDivElement {
  const onClipboard = item.isOnClipboard && !item.isExecuting;
  const classes = ['entry-base', 'prompt-entry'];
  if (onClipboard) classes.push('selected', 'prompt-on-clipboard');
  if (item.isExecuting) classes.push('prompt-loading', 'loading-pulse');
  if (item.isSelected) classes.push('is-selected');

  const row = createElement('div', { className: classes.join(' '), id: item.id, tabIndex: 0, role: 'listitem' });
  const data = row.dataset;
  data.action = Actions.EXECUTE_PROMPT;
  data.id = item.id;
  data.timestamp = String(item.timestamp);
  data.promptId = item.id.slice(PROMPT_ID_PREFIX.length);
  if (item.isSelected) data.selected = 'true';
  data.selectionId = item.id;
  data.selectionScope = SelectionScopes.PROMPTS;
  row.setAttribute('aria-label', accessibleLabel(item, onClipboard));
  setTooltip(row, t('actions.executePromptTitle'));
  if (item.isSelected) row.setAttribute('aria-description', t('common.selected'));

  if (onClipboard) {
    const text = t('clipboard.onClipboardStatus');
    const mark = createStatusMark(text, text, cloneIconElement(Icons.Clipboard));
    mark.classList.add('entry-status-mark--smart-paste');
    row.append(createStatusGutter([mark], 'right'));
  }
  const body = createElement('div', { className: 'entry-body' });
  body.append(createElement('div', { className: 'prompt-description clamp-2-lines' }, item.description));
  row.append(body);
  return row;
}

/** Case-insensitive match on the description or the content; an empty query keeps every item. */
export function filterPromptItems<T extends Pick<PromptRenderableItem, 'description' | 'content'>>(
  items: readonly T[],
  query: string,
): T[] {
  if (query === '') return [...items];
  const needle = query.trim().toLowerCase();
  return items.filter(
    (item) => item.description.toLowerCase().includes(needle) || item.content.toLowerCase().includes(needle),
  );
}
