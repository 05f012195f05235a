// The document-level dispatcher: every user action in the page is an attribute (`data-view`,
// `data-action`, `data-window-action`) that this module turns into an operation, together with
// the row gestures, the selection keys, Ctrl+Tab, the tray's clear-history request and the window
// focus tracking that makes the next typed character start a new search.
import type { ClipboardOperations } from '../clipboard/clipboard-operations';
import type { SessionClipboardStoreApi } from '../clipboard/store';
import { Actions, Views, type ViewName } from '../constants';
import { t } from '../i18n/i18n';
import { logger } from '../logger';
import { uiStateStore } from '../ui/ui-state-store';
import { confirmDialog, getCurrentWindow, isAppShellAvailable, listen, type UnlistenFn } from '../lib/backend-bridge';
import {
  applySelectionClick,
  createEntryGestures,
  entryActionHost,
  type EntryGestures,
} from '../clipboard/entry-gestures';
import { toErrorMessage } from '../lib/error-utils';
import type { PromptsConnection } from '../lib/prompts-connection';
import { DisposableStore } from '../lib/disposables';
import { toActionName, type ActionHandlers, type ActionRegistry } from '../lib/page-actions';
import { getActiveSearchInput, type InlineSearch } from '../views/search-utils';
import { returnToListTop } from '../views/window-return';
import { moveRowFocus, onRowFocusIn } from '../ui/row-focus';
import { hideTooltip } from '../ui/tooltip';
import type { ActionsDialog } from '../entries/dialog';
import { wasRecentDragInteraction } from '../lib/sortable';

/** Ctrl+Tab cycles through these views; the settings view is not among them. */
export const PRIMARY_VIEW_CYCLE: readonly ViewName[] = [Views.CLIPBOARD, Views.PROMPTS];
export const RESIZE_DEBOUNCE_MS = 150;
export const TRAY_CLEAR_HISTORY_EVENT = 'tray-clear-history';
export const WINDOW_RESIZED_EVENT = 'window-resized';

const DISPATCH_SELECTOR = 'button[data-view], [data-action], [data-window-action]';
const VIEW_NAMES = new Set<string>([Views.CLIPBOARD, Views.PROMPTS, Views.SETTINGS]);

function isDialogOpen(): boolean {
  return document.querySelector('dialog[open]') !== null;
}

type ClearHistory = Pick<ClipboardOperations, 'clearHistory'>;

/** Asks before the unpinned history goes (the clear button and the tray's request alike). */
export async function confirmClearHistory({ clearHistory }: ClearHistory): Promise<void> {
  const confirmed = await confirmDialog(t('dialogs.clearHistoryMessage'), t('dialogs.clearHistoryTitle'), {
    cancelByDefault: true,
  });
  if (!confirmed) return;
  try {
    await clearHistory();
  } catch (error) {
    logger.error(`[EVENTS] Error clearing history: ${toErrorMessage(error)}`);
  }
}

/** The actions the page carries out itself, after every feature has been offered them. */
export function pageActions(operations: ClearHistory): ActionHandlers {
  return {
    [Actions.CLEAR_HISTORY]: async () => {
      await confirmClearHistory(operations);
      return true;
    },
  };
}

function scrollToHistory(): void {
  const target =
    document.querySelector<HTMLElement>('[data-section="history"]') ??
    lastOf(document.querySelectorAll<HTMLElement>('.clipboard-title'));
  if (!target) return;
  const section = target.closest<HTMLElement>('.category-section') ?? target;
  const app = document.getElementById('app');
  if (app) {
    const top = app.scrollTop + section.getBoundingClientRect().top - app.getBoundingClientRect().top;
    app.scrollTo({ top, behavior: 'smooth' });
  } else {
    section.scrollIntoView({ behavior: 'smooth', block: 'start' });
  }
}

function lastOf<T extends Element>(list: NodeListOf<T>): T | null {
  return list.length > 0 ? (list[list.length - 1] as T) : null;
}

function viewButtonClick(view: ViewName): void {
  const store = uiStateStore.getState();
  if (view !== store.currentView) {
    store.setCurrentView(view);
    return;
  }
  // A click on the active tab: empty the search and go to the top of the list.
  if (store.searchQuery !== '') {
    const input = getActiveSearchInput();
    if (input) input.value = '';
    store.clearSearch();
  }
  if (view === Views.CLIPBOARD) {
    scrollToHistory();
  } else {
    document.getElementById('app')?.scrollTo({ top: 0, behavior: 'smooth' });
  }
}

async function runWindowAction(action: string): Promise<void> {
  if (!isAppShellAvailable()) return;
  const window = getCurrentWindow();
  if (action === 'minimize') await window.minimize();
  else if (action === 'maximize') await window.toggleMaximize();
  else if (action === 'close') await window.close();
}

async function dispatchClick(event: MouseEvent, actions: ActionRegistry, gestures: EntryGestures): Promise<void> {
  const target = event.target;
  if (!(target instanceof Element)) return;
  if (gestures.isClickSuppressed(target)) {
    event.preventDefault();
    return;
  }
  // A drop must never also select, run or open a row.
  if (wasRecentDragInteraction()) return;
  const host = entryActionHost(target);
  if (host && applySelectionClick(event, host)) return;

  const element = target.closest<HTMLElement>(DISPATCH_SELECTOR);
  if (!element) return;
  const view = element.tagName === 'BUTTON' ? element.getAttribute('data-view') : null;
  const action = element.getAttribute('data-action');
  const actionName = toActionName(action);
  const windowAction = element.getAttribute('data-window-action');
  const query = uiStateStore.getState().searchQuery;
  const closeSearchAfter =
    /\S/.test(query) &&
    (actionName === Actions.WRITE_TO_CLIPBOARD || actionName === Actions.EXECUTE_PROMPT) &&
    element === host;
  if (!view && !action && !windowAction) return;
  event.preventDefault();

  if (view && VIEW_NAMES.has(view)) {
    viewButtonClick(view as ViewName);
    return;
  }
  if (action) {
    // A name the page does not know is still the element's own click: it does nothing else.
    if (actionName) await actions.run(actionName, element);
    if (closeSearchAfter) uiStateStore.getState().setSearchVisible(false);
    return;
  }
  if (windowAction) await runWindowAction(windowAction);
}

/** Ctrl+Tab and Ctrl+Shift+Tab: the other list view. True when the key was taken. */
function isTabKey(event: KeyboardEvent): boolean {
  // With Shift held this engine names the key "Unidentified"; its code still says Tab.
  return event.key === 'Tab' || (event.key === 'Unidentified' && event.code === 'Tab');
}

function primaryViewShortcut(event: KeyboardEvent): boolean {
  if (!isTabKey(event) || !event.ctrlKey || event.altKey || event.metaKey || event.isComposing) return false;
  if (isDialogOpen()) return false;
  const store = uiStateStore.getState();
  const index = PRIMARY_VIEW_CYCLE.indexOf(store.currentView);
  if (index < 0) return false;
  const direction = event.shiftKey ? -1 : 1;
  const next = PRIMARY_VIEW_CYCLE[
    (index + direction + PRIMARY_VIEW_CYCLE.length) % PRIMARY_VIEW_CYCLE.length
  ] as ViewName;
  event.preventDefault();
  event.stopImmediatePropagation();
  store.setCurrentView(next);
  return true;
}

function logFailure(context: string) {
  return (error: unknown) => logger.error(`[EVENTS] ${context}: ${toErrorMessage(error)}`);
}

/** What the dispatcher works with, handed over by the page's composition. */
export interface EventManagerDeps {
  /** The page's actions, with every feature's handlers registered. */
  readonly actions: ActionRegistry;
  /** Runs as the dispatcher comes up, before its first click (the prompt dialogs and row keys). */
  readonly onInitialize?: () => void;
  /** The session clipboard: its pinned rows are selected and deleted, its newest row focused. */
  readonly clipboard: Pick<SessionClipboardStoreApi, 'getState'>;
  /** Clears the history when the tray asks for it. */
  readonly operations: ClearHistory;
  /** The page's action sheet, closed when the window goes away. */
  readonly sheet: Pick<ActionsDialog, 'closeCurrentDialog'>;
  /** The inline search, which a window coming back makes start a new query. */
  readonly search: Pick<InlineSearch, 'setShouldClearOnNextType'>;
  /** The Smart Paste prompts, for deleting selected prompt rows. */
  readonly prompts?: PromptsConnection;
}

export interface EventManager {
  initialize(): void;
  cleanup(): void;
}

// pointerdown is taken in the capture phase, before any element's own listeners.
const CAPTURED = new Set(['pointerdown']);

export function createEventManager(deps: EventManagerDeps): EventManager {
  const { actions } = deps;
  // The row gestures of this dispatcher: a press that may become a long press, a click to swallow.
  const gestures = createEntryGestures();
  // The document listeners and the resize timer of one initialisation, released by cleanup.
  let running: DisposableStore | undefined;
  let trayUnlisten: UnlistenFn | undefined;
  let windowUnlisteners: UnlistenFn[] = [];
  let resizeTimer: ReturnType<typeof setTimeout> | undefined;

  const openActionSheet = async (host: HTMLElement): Promise<void> => {
    await actions.run(Actions.TOGGLE_ENTRY_DIALOG, host);
  };

  const listeners = {
    click: (event: Event) => {
      void dispatchClick(event as MouseEvent, actions, gestures).catch(logFailure('Error handling click'));
    },
    contextmenu: (event: Event) => gestures.onContextMenu(event, openActionSheet),
    pointerdown: (event: Event) => gestures.onPointerDown(event, openActionSheet),
    pointermove: (event: Event) => gestures.onPointerMove(event),
    pointerup: (event: Event) => gestures.onPointerUp(event),
    pointercancel: () => gestures.onPointerCancel(),
    keydown: (event: Event) => {
      const key = event as KeyboardEvent;
      if (primaryViewShortcut(key)) return;
      // The arrows move the focus along the rows; the selection keys still see them (a selection
      // ends on any key).
      moveRowFocus(key);
      void gestures.handleSelectionKeys(key, openActionSheet, deps).catch(logFailure('Error handling key'));
    },
    focusin: (event: Event) => onRowFocusIn(event as FocusEvent),
  } as const;

  function addDocumentListeners(): () => void {
    for (const [name, listener] of Object.entries(listeners))
      document.addEventListener(name, listener, CAPTURED.has(name));
    return () => {
      for (const [name, listener] of Object.entries(listeners))
        document.removeEventListener(name, listener, CAPTURED.has(name));
    };
  }

  async function startTrayListener(): Promise<void> {
    if (!isAppShellAvailable()) return;
    if (trayUnlisten) {
      logger.warn('[EVENTS] Tray listeners already registered, cleaning up first');
      await stopTrayListener();
    }
    trayUnlisten = await listen(TRAY_CLEAR_HISTORY_EVENT, () => {
      void confirmClearHistory(deps.operations);
    });
  }

  async function stopTrayListener(): Promise<void> {
    const unlisten = trayUnlisten;
    trayUnlisten = undefined;
    if (unlisten) await unlisten();
  }

  function cancelResizeTimer(): void {
    if (resizeTimer !== undefined) clearTimeout(resizeTimer);
    resizeTimer = undefined;
  }

  async function startWindowTracking(): Promise<void> {
    if (!isAppShellAvailable()) return;
    if (windowUnlisteners.length > 0) {
      logger.warn('[EVENTS] Window listeners already registered, cleaning up first');
      await stopWindowTracking();
    }
    const window = getCurrentWindow();
    const focus = await window.onFocusChanged((event) => {
      // Back from another application, the next typed character starts a new search.
      if (event.payload === false) deps.search.setShouldClearOnNextType(true);
    });
    const resize = await window.listen(WINDOW_RESIZED_EVENT, () => {
      cancelResizeTimer();
      resizeTimer = setTimeout(() => {
        resizeTimer = undefined;
        window
          .isVisible()
          .then((visible) => {
            if (!visible) deps.search.setShouldClearOnNextType(true);
          })
          .catch((error: unknown) => logger.error(`[EVENTS] Error checking visibility: ${toErrorMessage(error)}`));
      }, RESIZE_DEBOUNCE_MS);
    });
    // The host keeps the page drawn while the window is away, so the page hears of it from the host.
    const visibility = await window.onVisibilityChanged((event) => {
      // Nor is a tooltip left to greet it; the page hears no pointer leave when the window goes.
      hideTooltip();
      if (event.payload === true) returnToListTop(deps.clipboard);
      // A sheet left open would greet the next show, and the keys typed then would go elsewhere.
      else deps.sheet.closeCurrentDialog();
    });
    windowUnlisteners = [focus, resize, visibility];
  }

  async function stopWindowTracking(): Promise<void> {
    cancelResizeTimer();
    const unlisteners = windowUnlisteners;
    windowUnlisteners = [];
    await Promise.all(unlisteners.map((unlisten) => unlisten()));
  }

  return {
    initialize(): void {
      if (running) {
        logger.warn('[EVENTS] Already initialized, skipping');
        return;
      }
      const started = new DisposableStore();
      running = started;
      const removeDocumentListeners = addDocumentListeners();
      deps.onInitialize?.();
      startTrayListener().catch(logFailure('Error starting tray listener'));
      startWindowTracking().catch(logFailure('Error starting window tracking'));
      // Released the last added first: the document listeners, the gestures, the window, the tray.
      started.addCleanup(() => {
        stopTrayListener().catch(logFailure('Error removing tray listener'));
      });
      started.addCleanup(() => {
        stopWindowTracking().catch(logFailure('Error removing window listeners'));
      });
      started.addCleanup(gestures.resetGestures);
      started.addCleanup(removeDocumentListeners);
      logger.info('[EVENTS] Initialized');
    },

    cleanup(): void {
      if (!running) return;
      const store = running;
      running = undefined;
      store.dispose();
      logger.info('[EVENTS] Cleaned up');
    },
  };
}
