// Capture: the native side says that the clipboard changed (no content travels with the event);
// the page reads it itself and hands what is new to the history. Also the paste and permission
// failures the native side reports.
import { t } from '../i18n/i18n';
import { logger } from '../logger';
import {
  invokeCheckAccessibilityPermissions,
  invokeRequestAccessibilityPermissions,
  isAppShellAvailable,
  listen,
  type UnlistenFn,
} from '../lib/backend-bridge';
import { ErrorDialogService } from '../lib/error-dialog-service';
import { toErrorMessage } from '../lib/error-utils';
import { isMobile } from '../lib/platform';
import type { SettingsStoreApi } from '../settings/store';
import type { ClipboardOperations } from './clipboard-operations';
import type { FullSizeImages } from './full-size-images';
import type { SessionClipboardStoreApi } from './store';

const EVENTS = ['clipboard-changed', 'permission-error', 'accessibility-warning', 'paste-error'] as const;
type ClipboardEventName = (typeof EVENTS)[number];

/** What capture works on. */
export interface ClipboardEventsDeps {
  readonly clipboard: SessionClipboardStoreApi;
  readonly settings: SettingsStoreApi;
  readonly operations: Pick<ClipboardOperations, 'pollClipboardContent'>;
  readonly fullSize: Pick<FullSizeImages, 'followFullSizeImage' | 'forgetEarlierPagesImages'>;
}

/** Capture into one session clipboard: its four listeners and the first read. */
export function createClipboardEvents({ clipboard, settings, operations, fullSize }: ClipboardEventsDeps) {
  const listenerSlots = new Map<ClipboardEventName, UnlistenFn>();

  async function addPolledContent(origin: 'initial' | 'clipboard-changed', level: 'info' | 'debug'): Promise<boolean> {
    const result = await operations.pollClipboardContent();
    if (!result) return false;
    const entry = clipboard.getState().addEntry(result.content, result.contentType, result.metadata ?? {});
    fullSize.followFullSizeImage(result.metadata, entry);
    logger[level](`[CLIPBOARD_EVENTS] Added ${origin} entry: ${entry?.id ?? 'undefined'} (${result.contentType})`);
    return true;
  }

  async function handleClipboardChanged(): Promise<void> {
    try {
      await addPolledContent('clipboard-changed', 'debug');
    } catch (error) {
      logger.error(`[CLIPBOARD_EVENTS] Error handling clipboard change: ${toErrorMessage(error)}`);
    }
  }

  async function handlePermissionError(): Promise<void> {
    logger.error('[CLIPBOARD_EVENTS] Permission error detected - cannot access clipboard');
    await ErrorDialogService.showFatalError(t('errors.permissionDenied'), t('errors.permissionDeniedMessage'));
  }

  async function handleAccessibilityWarning(): Promise<void> {
    logger.warn('[CLIPBOARD_EVENTS] Accessibility permission warning detected');
    if (await invokeCheckAccessibilityPermissions()) {
      logger.info('[CLIPBOARD_EVENTS] Accessibility permission confirmed granted — skipping dialog');
      return;
    }
    const choice = await ErrorDialogService.showPermissionWarning(
      t('errors.accessibilityPermissionRequired'),
      t('errors.accessibilityPermissionMessage'),
      t('errors.accessibilityOpenSettings'),
      t('errors.accessibilityDisablePaste'),
    );
    if (choice === 'open-settings') {
      logger.info('[CLIPBOARD_EVENTS] User chose to open Accessibility settings — showing native prompt');
      await invokeRequestAccessibilityPermissions();
    } else {
      logger.info('[CLIPBOARD_EVENTS] User chose to disable Paste on trigger setting');
      settings.getState().setAutoPasteOnSelect(false);
    }
  }

  async function handlePasteError(payload: unknown): Promise<void> {
    const text = typeof payload === 'string' ? payload : '';
    logger.error(`[CLIPBOARD_EVENTS] Paste failed after hide: ${text}`);
    await ErrorDialogService.showError(t('errors.copyingError'), text === '' ? t('errors.hideAndPasteFailed') : text);
  }

  function guarded(name: string, handler: (payload: unknown) => Promise<void>): (event: { payload: unknown }) => void {
    return (event) => {
      handler(event.payload).catch((error: unknown) => {
        logger.error(`[CLIPBOARD_EVENTS] Error handling ${name}: ${toErrorMessage(error)}`);
      });
    };
  }

  const HANDLERS: Readonly<Record<ClipboardEventName, (payload: unknown) => Promise<void>>> = {
    'clipboard-changed': handleClipboardChanged,
    'permission-error': handlePermissionError,
    'accessibility-warning': handleAccessibilityWarning,
    'paste-error': handlePasteError,
  };

  /** Removes the four clipboard listeners. */
  function cleanupClipboardListeners(): void {
    for (const event of EVENTS) {
      const unlisten = listenerSlots.get(event);
      if (!unlisten) continue;
      listenerSlots.delete(event);
      unlisten().catch((error: unknown) => {
        logger.warn(`[CLIPBOARD_EVENTS] Failed to remove ${event} listener: ${toErrorMessage(error)}`);
      });
      logger.debug(`[CLIPBOARD_EVENTS] Cleaned up ${event} listener`);
    }
  }

  async function registerListeners(): Promise<void> {
    cleanupClipboardListeners();
    const removers = await Promise.all(EVENTS.map((event) => listen(event, guarded(event, HANDLERS[event]))));
    EVENTS.forEach((event, index) => listenerSlots.set(event, removers[index]!));
    logger.debug('[CLIPBOARD_EVENTS] All clipboard listeners registered');
  }

  /** Starts capture: listeners first, then one read whose content becomes the session's first entry. */
  async function initializeClipboard(): Promise<void> {
    if (!isAppShellAvailable()) {
      logger.info('[CLIPBOARD_EVENTS] Not running in the app, skipping clipboard monitoring');
      return;
    }
    if (isMobile()) {
      logger.info('[CLIPBOARD_EVENTS] Mobile platform detected, skipping desktop clipboard initialization');
      return;
    }
    logger.debug('[CLIPBOARD_EVENTS] Initializing clipboard monitoring...');
    await fullSize.forgetEarlierPagesImages();
    await registerListeners();
    // Sent before the initial read; its answer is not used, so the read does not wait for it.
    void invokeCheckAccessibilityPermissions();
    logger.debug('[CLIPBOARD_EVENTS] Reading initial clipboard content...');
    if (!(await addPolledContent('initial', 'info'))) {
      logger.debug('[CLIPBOARD_EVENTS] No initial clipboard content found');
    }
  }

  return { initializeClipboard, cleanupClipboardListeners };
}

export type ClipboardEvents = ReturnType<typeof createClipboardEvents>;
