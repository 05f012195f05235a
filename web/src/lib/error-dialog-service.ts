// Native error and warning dialogs, with console lines in a plain browser.
import { invokeExitApp, invokeShowApp, isAppShellAvailable, ask, message } from './backend-bridge';
import { logger } from '../logger';

export type PermissionWarningChoice = 'open-settings' | 'disable-paste';

export const ErrorDialogService = {
  /** With a `group`, an error while another of the group is shown replaces its text (one box). */
  async showError(title: string, errorMessage: string, options: { group?: string } = {}): Promise<void> {
    if (!isAppShellAvailable()) {
      console.error(`${title}: ${errorMessage}`);
      return;
    }
    await message(errorMessage, { title, kind: 'error', group: options.group });
  },

  async showPermissionWarning(
    title: string,
    warningMessage: string,
    openSettingsLabel: string,
    disablePasteLabel: string,
  ): Promise<PermissionWarningChoice> {
    if (!isAppShellAvailable()) {
      console.warn(`${title}: ${warningMessage}`);
      return 'disable-paste';
    }
    await invokeShowApp();
    const confirmed = await ask(warningMessage, {
      title,
      kind: 'warning',
      okLabel: openSettingsLabel,
      cancelLabel: disablePasteLabel,
    });
    return confirmed ? 'open-settings' : 'disable-paste';
  },

  /** Shows the error and ends the process, even when the dialog itself fails. */
  async showFatalError(title: string, errorMessage: string): Promise<void> {
    if (!isAppShellAvailable()) {
      console.error(`[FATAL] ${title}: ${errorMessage}`);
      return;
    }
    try {
      await message(errorMessage, { title, kind: 'error' });
    } catch (error) {
      logger.error('[ERROR_DIALOG] Fatal error dialog failed', error);
    } finally {
      await invokeExitApp();
    }
  },
};
