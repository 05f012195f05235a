// The six clipboard actions the document dispatcher hands over by their data-action name, and
// Enter on a focused clipboard row.
import { Actions } from '../constants';
import type { ActionsDialog } from '../entries/dialog';
import { t } from '../i18n/i18n';
import { logger } from '../logger';
import { HostError, saveImageAsFile } from '../lib/backend-bridge';
import { ErrorDialogService } from '../lib/error-dialog-service';
import { toErrorMessage } from '../lib/error-utils';
import type { KeyboardHandler } from '../lib/keyboard-handler';
import type { ActionHandler, ActionHandlers, ActionName } from '../lib/page-actions';
import type { SettingsStoreApi } from '../settings/store';
import { buildClipboardEntryDialogActions } from './clipboard-entry-dialog';
import type { ClipboardOperations } from './clipboard-operations';
import type { FullSizeImages } from './full-size-images';
import type { SessionClipboardStoreApi } from './store';

const CLIPBOARD_ACTIONS: readonly ActionName[] = [
  Actions.WRITE_TO_CLIPBOARD,
  Actions.COPY_TO_CLIPBOARD_ONLY,
  Actions.TOGGLE_PIN,
  Actions.DELETE_ENTRY,
  Actions.SAVE_IMAGE_AS_FILE,
  Actions.TOGGLE_ENTRY_DIALOG,
];

function isClipboardElement(element: Element): boolean {
  return element.closest('.clipboard-entry, [data-entry-id], [data-timestamp]') !== null;
}

/** What the clipboard actions work on. */
export interface ClipboardActionsDeps {
  readonly clipboard: SessionClipboardStoreApi;
  readonly settings: SettingsStoreApi;
  readonly operations: Pick<ClipboardOperations, 'writeEntryToClipboardAndHide' | 'writeEntryToClipboardOnly'>;
  readonly fullSize: Pick<FullSizeImages, 'withFullSizeImage'>;
  /** The page's action sheet, which the entry actions open and close. */
  readonly sheet: Pick<ActionsDialog, 'showDialog' | 'closeCurrentDialog'>;
  /** The page's Enter-key registry, which activates a focused row. */
  readonly keyboard: Pick<KeyboardHandler, 'register'>;
}

/** The clipboard actions over one session clipboard. */
export function createClipboardActionHandler({
  clipboard,
  settings,
  operations,
  fullSize,
  sheet: actionsDialog,
  keyboard: keyboardHandler,
}: ClipboardActionsDeps) {
  /** The timestamp of the entry an action's element names, or null (with a warning). */
  function targetTimestamp(element: Element): number | null {
    const withTimestamp = element.closest('[data-timestamp]');
    if (withTimestamp) {
      const value = withTimestamp.getAttribute('data-timestamp') ?? '';
      const timestamp = /^\s*[+-]?\d+/.test(value) ? Number.parseInt(value, 10) : Number.NaN;
      if (Number.isNaN(timestamp)) {
        logger.warn(`📋 [ACTION] Invalid timestamp in element: ${value}`);
        return null;
      }
      return timestamp;
    }
    const withId = element.closest('[data-entry-id]');
    const id = withId?.getAttribute('data-entry-id');
    const entry = id ? clipboard.getState().getEntryById(id) : undefined;
    if (entry) return entry.timestamp;
    logger.warn('📋 [ACTION] No timestamp found in element or its ancestors');
    return null;
  }

  function showCopyError(error: unknown): void {
    logger.error(`📋 [ACTION] Error copying entry to clipboard: ${toErrorMessage(error)}`);
    void ErrorDialogService.showError(t('errors.copyingError'), toErrorMessage(error)).catch(() => undefined);
  }

  async function selectEntry(timestamp: number): Promise<void> {
    try {
      await operations.writeEntryToClipboardAndHide(timestamp);
    } catch (error) {
      showCopyError(error);
    }
  }

  async function copyOnly(timestamp: number): Promise<void> {
    try {
      await operations.writeEntryToClipboardOnly(timestamp);
    } catch (error) {
      logger.error(`📋 [ACTION] Error copying entry: ${toErrorMessage(error)}`);
      return;
    }
    actionsDialog.closeCurrentDialog();
  }

  async function saveImage(timestamp: number): Promise<void> {
    const entry = clipboard.getState().getEntryByTimestamp(timestamp);
    if (!entry) {
      logger.warn(`📋 [ACTION] No entry found for timestamp: ${timestamp}`);
      return;
    }
    if (entry.contentType !== 'image') {
      logger.warn(`📋 [ACTION] Entry is not an image: ${timestamp}`);
      return;
    }
    try {
      if (await fullSize.withFullSizeImage(entry, (imageData) => saveImageAsFile(imageData)))
        actionsDialog.closeCurrentDialog();
    } catch (error) {
      logger.error(`📋 [ACTION] Error saving image: ${toErrorMessage(error)}`);
      // The page's own failures say what was wrong with the image; the host's are logged above.
      const message =
        error instanceof Error && !(error instanceof HostError) ? error.message : t('errors.saveImageFailed');
      void ErrorDialogService.showError(t('errors.savingImageError'), message).catch(() => undefined);
    }
  }

  function openEntryDialog(timestamp: number): void {
    const entry = clipboard.getState().getEntryByTimestamp(timestamp);
    if (!entry) {
      logger.warn(`📋 [ACTION] No entry found for timestamp: ${timestamp}`);
      return;
    }
    const row = document.getElementById(`entry-${entry.id}`);
    if (!row) {
      logger.warn(`📋 [ACTION] No row found for entry: ${entry.id}`);
      return;
    }
    const actions = buildClipboardEntryDialogActions(entry, settings.getState().getStayVisibleAfterCopy());
    if (actions.length === 0) {
      logger.debug(`📋 [ACTION] No actions to offer for entry: ${entry.id}`);
      return;
    }
    actionsDialog.showDialog(entry.id, actions, t('dialogs.entryActions'), row);
  }

  async function runAction(action: ActionName, element: Element): Promise<void> {
    const timestamp = targetTimestamp(element);
    if (timestamp === null) return;
    const store = clipboard.getState();
    switch (action) {
      case Actions.WRITE_TO_CLIPBOARD:
        await selectEntry(timestamp);
        return;
      case Actions.COPY_TO_CLIPBOARD_ONLY:
        await copyOnly(timestamp);
        return;
      case Actions.TOGGLE_PIN:
        store.togglePin(timestamp);
        actionsDialog.closeCurrentDialog();
        return;
      case Actions.DELETE_ENTRY:
        store.deleteEntry(timestamp);
        actionsDialog.closeCurrentDialog();
        return;
      case Actions.SAVE_IMAGE_AS_FILE:
        await saveImage(timestamp);
        return;
      case Actions.TOGGLE_ENTRY_DIALOG:
        openEntryDialog(timestamp);
        return;
      default:
        return;
    }
  }

  async function activateFocusedRow(row: HTMLElement): Promise<void> {
    const id = row.dataset.entryId;
    const entry = id ? clipboard.getState().getEntryById(id) : undefined;
    if (!entry) {
      logger.warn(`📋 [ACTION] No entry found for focused row: ${id ?? '(no id)'}`);
      return;
    }
    await selectEntry(entry.timestamp);
  }

  function clipboardAction(action: ActionName): ActionHandler {
    return async (element) => {
      if (action === Actions.TOGGLE_ENTRY_DIALOG && !isClipboardElement(element)) return false;
      try {
        await runAction(action, element);
      } catch (error) {
        logger.error(`📋 ClipboardActionHandler: Error executing action ${action}: ${toErrorMessage(error)}`);
      }
      return true;
    };
  }

  const clipboardActions: ActionHandlers = Object.fromEntries(
    CLIPBOARD_ACTIONS.map((action) => [action, clipboardAction(action)]),
  );

  let initialized = false;

  return {
    initialize(): void {
      if (initialized) return;
      initialized = true;
      keyboardHandler.register('clipboard-entry', activateFocusedRow);
      logger.debug('📋 ClipboardActionHandler: Initialized');
    },

    /** The clipboard's handlers for the dispatcher's action registry. */
    actions: clipboardActions,

    /** Carries out a clipboard action; false when the action is not one of ours. */
    async handleAction(action: ActionName, element: HTMLElement): Promise<boolean> {
      const handler = clipboardActions[action];
      return handler ? handler(element) : false;
    },
  };
}

export type ClipboardActionHandler = ReturnType<typeof createClipboardActionHandler>;
