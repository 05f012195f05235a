// The action sheet: a small modal list of actions for one clipboard row or prompt. Its buttons
// carry data-action and the row's ids, so the document dispatcher handles their clicks.
import { logger } from '../logger';
import { queryById } from '../lib/dom-query';
import { isMobile } from '../lib/platform';
import type { ActionName } from '../lib/page-actions';
import { onAnyDragStart } from '../lib/sortable';
import { setTooltip, TOOLTIP_ATTRIBUTE } from '../lib/tooltip-text';
import { addDialogButtonKeydownHandler, initializeDialogButtonFocus } from './dialog-navigation';

export interface DialogAction {
  readonly label: string;
  readonly action: ActionName;
  readonly title?: string;
  readonly ariaLabel?: string;
}

const DIALOG_ID = 'entry-actions-modal';
const LIST_ID = 'entry-actions-modal-content';
const TITLE_ID = 'entry-actions-modal-title';
const HOST_OPEN_CLASS = 'entry-dialog-open';
const TARGET_ATTRIBUTES = ['data-entry-id', 'data-prompt-id', 'data-timestamp'] as const;
const HOST_SELECTOR = TARGET_ATTRIBUTES.map((name) => `[${name}]`).join(', ');

interface SheetElements {
  readonly dialog: HTMLDialogElement;
  readonly list: HTMLElement;
  readonly title: HTMLElement;
}

function sheetElements(): SheetElements | null {
  const dialog = queryById(DIALOG_ID, 'dialog');
  const list = document.getElementById(LIST_ID);
  const title = document.getElementById(TITLE_ID);
  return dialog && list && title ? { dialog, list, title } : null;
}

/** Where the keyboard focus goes when the sheet closes: the row by its id, else a neighbour. */
interface FocusReturn {
  readonly ids: readonly string[];
}
function rowIdsAround(host: HTMLElement): string[] {
  const ids = host.id ? [host.id] : [];
  const rowClass = host.classList.contains('prompt-entry') ? 'prompt-entry' : 'clipboard-entry';
  const isRow = (element: Element | null): element is HTMLElement =>
    element instanceof HTMLElement && element.id !== '' && element.classList.contains(rowClass);
  let next = host.nextElementSibling;
  while (next && !isRow(next)) next = next.nextElementSibling;
  let previous = host.previousElementSibling;
  while (previous && !isRow(previous)) previous = previous.previousElementSibling;
  if (next) ids.push(next.id);
  if (previous) ids.push(previous.id);
  return ids;
}

/**
 * An action re-renders the list, so the row that had the focus before the sheet opened is
 * replaced and the engine would hand the focus to the page body (where the next Enter pastes the
 * first entry). Put it on the row again, or on a neighbour when the row is gone.
 */
function returnFocus(target: FocusReturn): void {
  if (document.querySelector('dialog[open]')) return;
  const active = document.activeElement;
  if (active instanceof HTMLElement && active !== document.body && active.isConnected) return;
  for (const id of target.ids) {
    const row = document.getElementById(id);
    if (row) {
      row.focus({ preventScroll: true });
      return;
    }
  }
}

function clearTargetIds(list: HTMLElement): void {
  for (const name of TARGET_ATTRIBUTES) list.removeAttribute(name);
}

function buildItem(entry: DialogAction, targetIds: ReadonlyMap<string, string>): HTMLLIElement {
  const destructive = entry.action.startsWith('delete-');
  const item = document.createElement('li');
  item.className = destructive ? 'entry-action-item entry-action-item-danger' : 'entry-action-item';
  const button = document.createElement('button');
  button.type = 'button';
  button.className = destructive ? 'entry-action-button entry-action-button-destructive' : 'entry-action-button';
  button.dataset.action = entry.action;
  button.setAttribute('aria-label', entry.ariaLabel ?? entry.title ?? entry.label);
  if (entry.title !== undefined) setTooltip(button, entry.title);
  for (const [name, value] of targetIds) button.setAttribute(name, value);
  const label = document.createElement('span');
  label.textContent = entry.label;
  button.append(label);
  item.append(button);
  return item;
}

/** The page's action sheet; the page builds one and hands it to the features that open or close it. */
export function createActionsDialog() {
  // The sheet's row and what it changed on the row while open.
  let currentId: string | null = null;
  let currentHost: HTMLElement | null = null;
  // The row's tooltip ("Copy to clipboard, hide app and paste…") has no place over the sheet's
  // buttons: the row goes without it while its sheet is open.
  let currentHostTooltip: string | null = null;
  let removeKeyHandler: (() => void) | null = null;
  let focusReturn: FocusReturn | null = null;
  // The sheet element its listeners are on: installed once per element.
  let installedOn: HTMLDialogElement | null = null;

  function scheduleFocusReturn(): void {
    const target = focusReturn;
    focusReturn = null;
    if (!target || isMobile()) return;
    returnFocus(target);
    // Some views draw after a pause; look again once they have.
    requestAnimationFrame(() => returnFocus(target));
  }

  function cleanUp(elements: SheetElements): void {
    elements.list.replaceChildren();
    clearTargetIds(elements.list);
    elements.title.textContent = '';
    currentHost?.classList.remove(HOST_OPEN_CLASS);
    if (currentHost && currentHostTooltip !== null && !currentHost.hasAttribute(TOOLTIP_ATTRIBUTE))
      currentHost.setAttribute(TOOLTIP_ATTRIBUTE, currentHostTooltip);
    currentHost = null;
    currentHostTooltip = null;
    currentId = null;
    removeKeyHandler?.();
    removeKeyHandler = null;
  }

  function closeSheet(elements: SheetElements, restoreFocus = true): void {
    if (elements.dialog.open) elements.dialog.close();
    // The engine announces the close later; the sheet is cleaned now so it can be filled again.
    cleanUp(elements);
    if (restoreFocus) scheduleFocusReturn();
    else focusReturn = null;
  }

  const sheet = {
    /** Opens the sheet for the id; the same id again closes it, another id replaces it. */
    showDialog(id: string, actions: readonly DialogAction[], title: string, anchor: HTMLElement): void {
      const elements = sheetElements();
      if (!elements) return;
      if (elements.dialog.open && currentId === id) {
        closeSheet(elements);
        return;
      }
      if (elements.dialog.open || currentId !== null) closeSheet(elements, false);

      const host = anchor.closest<HTMLElement>(HOST_SELECTOR) ?? anchor;
      const targetIds = new Map<string, string>();
      for (const name of TARGET_ATTRIBUTES) {
        const value = host.getAttribute(name);
        if (value !== null) targetIds.set(name, value);
      }

      elements.title.textContent = title;
      elements.dialog.removeAttribute('aria-label');
      elements.list.replaceChildren();
      clearTargetIds(elements.list);
      for (const [name, value] of targetIds) elements.list.setAttribute(name, value);
      elements.list.append(...actions.map((entry) => buildItem(entry, targetIds)));

      currentId = id;
      currentHost = host;
      focusReturn = { ids: rowIdsAround(host) };
      host.classList.add(HOST_OPEN_CLASS);
      currentHostTooltip = host.getAttribute(TOOLTIP_ATTRIBUTE);
      host.removeAttribute(TOOLTIP_ATTRIBUTE);

      elements.dialog.showModal();
      removeKeyHandler = addDialogButtonKeydownHandler(elements.dialog);
      initializeDialogButtonFocus(elements.dialog, !isMobile());
    },

    closeCurrentDialog(): void {
      const elements = sheetElements();
      if (!elements || (!elements.dialog.open && currentId === null)) return;
      closeSheet(elements);
    },

    /** The id of the entry or prompt whose sheet is open, or null. */
    getCurrentId(): string | null {
      return currentId;
    },
  };

  /** Installs the sheet's backdrop and close listeners when the sheet is in the page. */
  function initialize(): void {
    const elements = sheetElements();
    if (!elements) {
      logger.debug('[ENTRY_DIALOG] No entry actions dialog in the page');
      return;
    }
    if (installedOn === elements.dialog) return;
    installedOn = elements.dialog;
    // Dragging a row takes it out from under its sheet.
    onAnyDragStart(() => sheet.closeCurrentDialog());
    elements.dialog.addEventListener('click', (event) => {
      if (event.target === elements.dialog) sheet.closeCurrentDialog();
    });
    // Escape closes the dialog by itself; the clean-up follows here. A close event that arrives
    // after the sheet was already cleaned (or opened again) has nothing left to do.
    elements.dialog.addEventListener('close', () => {
      if (elements.dialog.open || currentId === null) return;
      cleanUp(elements);
      scheduleFocusReturn();
    });
  }

  return { ...sheet, initialize };
}

export type ActionsDialog = ReturnType<typeof createActionsDialog>;
