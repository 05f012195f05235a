// Gestures on list rows, consulted by the document-level dispatcher: long press and right click
// open a row's action sheet, Shift and Ctrl (Cmd on macOS) clicks select pinned entries or
// prompts, Ctrl+A selects all, Delete deletes the selection after one confirmation. The click that
// follows a gesture is swallowed so it does not also run the row.
import type { SessionClipboardStoreApi } from './store';
import { Views } from '../constants';
import { t } from '../i18n/i18n';
import { logger } from '../logger';
import { flushPendingRows } from '../ui/list-renderer';
import { uiStateStore } from '../ui/ui-state-store';
import { confirmDialog } from '../lib/backend-bridge';
import { toErrorMessage } from '../lib/error-utils';
import { isSelectionScope, SelectionScopes, type SelectionScope } from '../lib/list-selection';
import { isMacOS, isMobile } from '../lib/platform';
import type { PromptsConnection } from '../lib/prompts-connection';
import { wasRecentDragInteraction } from '../lib/sortable';

export const LONG_PRESS_MS = 350;
export const LONG_PRESS_MOVE_TOLERANCE_PX = 12;
export const SUPPRESSED_CLICK_WINDOW_MS = 750;

const ROW_SELECTOR = '.clipboard-entry, .prompt-entry';
const MODIFIER_KEYS = new Set(['Alt', 'Control', 'Meta', 'Shift']);

export type OpenActionSheet = (host: HTMLElement) => Promise<void>;

interface PendingPress {
  readonly host: HTMLElement;
  readonly pointerId: number;
  readonly x: number;
  readonly y: number;
  readonly timer: ReturnType<typeof setTimeout>;
  triggered: boolean;
}

function now(): number {
  return performance.now();
}

/** The row an event target belongs to (the target itself included). */
export function entryActionHost(target: EventTarget | null): HTMLElement | null {
  return target instanceof Element ? target.closest<HTMLElement>(ROW_SELECTOR) : null;
}

/** Names a row across re-renders, which replace its element. */
export function hostKey(host: HTMLElement): string {
  if (host.dataset.entryId) return `entry:${host.dataset.entryId}`;
  if (host.dataset.promptId) return `prompt:${host.dataset.promptId}`;
  return `element:${host.id}`;
}

function viewScope(): SelectionScope | null {
  const view = uiStateStore.getState().currentView;
  if (view === Views.CLIPBOARD) return SelectionScopes.CLIPBOARD_PINNED;
  if (view === Views.PROMPTS) return SelectionScopes.PROMPTS;
  return null;
}

export function isSelectionEnabled(): boolean {
  const { currentView, searchQuery } = uiStateStore.getState();
  if (isMobile()) return false;
  if (currentView !== Views.CLIPBOARD && currentView !== Views.PROMPTS) return false;
  return !/\S/.test(searchQuery);
}

/** Targets where select all and bulk delete keep their usual meaning. */
export function isIgnoredTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.closest('dialog')) return true;
  if (
    target instanceof HTMLInputElement ||
    target instanceof HTMLTextAreaElement ||
    target instanceof HTMLSelectElement
  )
    return true;
  if (target.isContentEditable) return true;
  return target.tagName === 'BUTTON' || target.tagName === 'A';
}

function hasToggleModifier(event: MouseEvent | KeyboardEvent): boolean {
  return isMacOS() ? event.metaKey : event.ctrlKey;
}

function selectionOf(host: HTMLElement): { scope: SelectionScope; id: string } | undefined {
  const scope = host.dataset.selectionScope;
  const id = host.dataset.selectionId;
  return isSelectionScope(scope) && id ? { scope, id } : undefined;
}

function idsOfScope(root: ParentNode | null, scope: SelectionScope): string[] {
  if (!root) return [];
  // Every row must be in the page before the range or "all" is taken.
  flushPendingRows();
  const ids: string[] = [];
  for (const element of Array.from(
    root.querySelectorAll<HTMLElement>(`[data-selection-scope="${scope}"][data-selection-id]`),
  )) {
    const id = element.dataset.selectionId;
    if (id) ids.push(id);
  }
  return ids;
}

/** Shift, Ctrl/Cmd and plain clicks on rows while a selection exists; true when handled. */
export function applySelectionClick(event: MouseEvent, host: HTMLElement): boolean {
  if (!isSelectionEnabled()) return false;
  const store = uiStateStore.getState();
  const own = selectionOf(host);
  if (event.shiftKey && own) {
    event.preventDefault();
    const list = host.closest('.entries-list[role="list"]');
    store.extendListSelection(own.scope, idsOfScope(list, own.scope), own.id);
    return true;
  }
  if (hasToggleModifier(event) && own) {
    event.preventDefault();
    store.toggleListSelection(own.scope, own.id);
    return true;
  }
  if (store.listSelection.selectedIds.length > 0) {
    // A plain click while rows are selected only ends the selection.
    event.preventDefault();
    store.clearListSelection();
    return true;
  }
  return false;
}

/** The long press, right click and gesture-click state of one dispatcher. */
export function createEntryGestures() {
  // The press that may become a long press, and the click a gesture swallows.
  let pending: PendingPress | undefined;
  let suppressed: { key: string; deadline: number } | undefined;

  function suppressNextClick(host: HTMLElement): void {
    suppressed = { key: hostKey(host), deadline: now() + SUPPRESSED_CLICK_WINDOW_MS };
  }

  /** Whether this click is the one that follows a gesture on the same row (and uses it up). */
  function isClickSuppressed(target: EventTarget | null): boolean {
    if (!suppressed) return false;
    if (now() > suppressed.deadline) {
      suppressed = undefined;
      return false;
    }
    const host = entryActionHost(target);
    if (!host) return false;
    if (hostKey(host) !== suppressed.key) return false;
    suppressed = undefined;
    return true;
  }

  function cancelLongPress(): void {
    if (pending) clearTimeout(pending.timer);
    pending = undefined;
  }

  function resetGestures(): void {
    cancelLongPress();
    suppressed = undefined;
  }

  function openSheet(open: OpenActionSheet, host: HTMLElement): void {
    open(host).catch((error: unknown) =>
      logger.error(`[EVENTS] Error opening entry actions: ${toErrorMessage(error)}`),
    );
  }

  function onPointerDown(event: Event, open: OpenActionSheet): void {
    if (!(event instanceof PointerEvent)) return;
    const host = event.button === 0 ? entryActionHost(event.target) : null;
    cancelLongPress();
    if (!host) return;
    const pointerId = event.pointerId;
    const timer = setTimeout(() => {
      if (!pending || pending.pointerId !== pointerId || pending.timer !== timer) return;
      if (wasRecentDragInteraction()) {
        cancelLongPress();
        return;
      }
      pending.triggered = true;
      suppressNextClick(pending.host);
      openSheet(open, pending.host);
    }, LONG_PRESS_MS);
    pending = { host, pointerId, x: event.clientX, y: event.clientY, timer, triggered: false };
  }

  function onPointerMove(event: Event): void {
    if (!(event instanceof PointerEvent) || !pending || event.pointerId !== pending.pointerId) return;
    const dx = Math.abs(event.clientX - pending.x);
    const dy = Math.abs(event.clientY - pending.y);
    if (dx > LONG_PRESS_MOVE_TOLERANCE_PX || dy > LONG_PRESS_MOVE_TOLERANCE_PX) cancelLongPress();
  }

  function onPointerUp(event: Event): void {
    if (!(event instanceof PointerEvent) || !pending || event.pointerId !== pending.pointerId) return;
    const { host, triggered } = pending;
    cancelLongPress();
    if (triggered) {
      event.preventDefault();
      return;
    }
    if (wasRecentDragInteraction()) return;
    if ((event.shiftKey || hasToggleModifier(event)) && applySelectionClick(event, host)) {
      // The selection is made at release; the click that follows is swallowed.
      suppressNextClick(host);
      event.preventDefault();
    }
  }

  function onPointerCancel(): void {
    cancelLongPress();
  }

  function onContextMenu(event: Event, open: OpenActionSheet): void {
    if (!(event instanceof MouseEvent) || event.button !== 2) return;
    const host = entryActionHost(event.target);
    if (!host) return;
    event.preventDefault();
    if (wasRecentDragInteraction()) return;
    suppressNextClick(host);
    openSheet(open, host);
  }

  /** The dispatcher's selection and sheet keys; true when the key was handled here. */
  async function handleSelectionKeys(
    event: KeyboardEvent,
    open: OpenActionSheet,
    rows: SelectableRows,
  ): Promise<boolean> {
    const store = uiStateStore.getState();
    const scope = viewScope();

    if (isSelectAllChord(event) && isSelectionEnabled() && !isIgnoredTarget(event.target) && scope) {
      event.preventDefault();
      event.stopImmediatePropagation();
      const ids = idsOfScope(document.getElementById('app'), scope);
      if (ids.length === 0) store.clearListSelection();
      else store.replaceListSelection(scope, ids, ids[0]);
      return true;
    }

    const selection = store.listSelection;
    if (
      (event.key === 'Delete' || event.key === 'Backspace') &&
      isSelectionEnabled() &&
      !isIgnoredTarget(event.target) &&
      selection.scope &&
      selection.selectedIds.length > 0
    ) {
      event.preventDefault();
      event.stopImmediatePropagation();
      await bulkDeleteSelection(rows);
      return true;
    }

    if (selection.selectedIds.length > 0 && !MODIFIER_KEYS.has(event.key)) {
      // The key still does what it would (a typed letter reaches its field).
      store.clearListSelection();
      return true;
    }

    if (event.key === 'Enter' && event.shiftKey) {
      // The row that had the focus when the key was pressed: an earlier listener may have moved it.
      const host = entryActionHost(event.target);
      if (host && host.contains(document.activeElement)) {
        event.preventDefault();
        event.stopImmediatePropagation();
        // A held Shift+Enter opens the sheet once; its repeats would close it again.
        if (event.repeat) return true;
        suppressNextClick(host);
        openSheet(open, host);
        return true;
      }
    }
    return false;
  }

  return {
    isClickSuppressed,
    handleSelectionKeys,
    resetGestures,
    onPointerDown,
    onPointerMove,
    onPointerUp,
    onPointerCancel,
    onContextMenu,
  };
}

export type EntryGestures = ReturnType<typeof createEntryGestures>;

function isSelectAllChord(event: KeyboardEvent): boolean {
  if (event.key !== 'a' && event.key !== 'A') return false;
  if (event.shiftKey || event.altKey) return false;
  return isMacOS() ? event.metaKey && !event.ctrlKey : event.ctrlKey && !event.metaKey;
}

/** The rows a selection deletes: the session clipboard's pinned entries and, with Smart Paste, the prompts. */
export interface SelectableRows {
  readonly clipboard: Pick<SessionClipboardStoreApi, 'getState'>;
  readonly prompts?: PromptsConnection;
}

function deletionTargets(
  scope: SelectionScope,
  selectedIds: readonly string[],
  { clipboard, prompts }: SelectableRows,
) {
  if (scope === SelectionScopes.CLIPBOARD_PINNED) {
    const ids = new Set(selectedIds.map((id) => (id.startsWith('entry-') ? id.slice('entry-'.length) : id)));
    const store = clipboard.getState();
    const entries = store.getPinnedEntries().filter((entry) => ids.has(entry.id));
    return {
      count: entries.length,
      title: 'dialogs.bulkDeleteClipboardTitle',
      message: 'dialogs.bulkDeleteClipboardMessage',
      remove: async () => {
        for (const entry of entries) clipboard.getState().deleteEntry(entry.timestamp);
      },
    };
  }
  const ids = new Set(selectedIds.map((id) => (id.startsWith('prompt-') ? id.slice('prompt-'.length) : id)));
  const items = prompts ? prompts.getPrompts().filter((prompt) => ids.has(prompt.id)) : [];
  return {
    count: items.length,
    title: 'dialogs.bulkDeletePromptsTitle',
    message: 'dialogs.bulkDeletePromptsMessage',
    remove: async () => {
      for (const prompt of items) await prompts?.deletePrompt(prompt.id);
    },
  };
}

/**
 * Deletes the selected rows after one confirmation; declining keeps rows and selection. Without
 * `rows.prompts` (a page without Smart Paste) there are no prompts to delete.
 */
export async function bulkDeleteSelection(rows: SelectableRows): Promise<void> {
  const { scope, selectedIds } = uiStateStore.getState().listSelection;
  if (!scope || selectedIds.length === 0) return;
  const targets = deletionTargets(scope, selectedIds, rows);
  if (targets.count === 0) return;
  const params = { count: targets.count };
  const confirmed = await confirmDialog(t(targets.message, params), t(targets.title, params), {
    cancelByDefault: true,
  });
  if (!confirmed) return;
  await targets.remove();
  uiStateStore.getState().clearListSelection();
}
