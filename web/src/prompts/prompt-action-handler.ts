// The page's prompt actions: running a prompt (click or Enter), the add and edit dialogs, deleting,
// and the action sheet of a prompt row.
import { Actions } from '../constants';
import { actionsDialog, type DialogAction } from '../entries/dialog';
import { t } from '../i18n/i18n';
import { ErrorDialogService } from '../lib/error-dialog-service';
import { toErrorMessage } from '../lib/error-utils';
import { keyboardHandler } from '../lib/keyboard-handler';
import { logger } from '../logger';
import { settingsStore } from '../settings/store';
import { isSignedIn, openAccountDialog } from './auth-access';
import { executePrompt } from './prompt-executor';
import { promptModalController } from './prompt-modal-controller';
import { setError } from './prompt-repository';
import { promptsStore } from './store';

const PROMPT_ACTIONS = new Set<string>([
  Actions.EXECUTE_PROMPT,
  Actions.ADD_PROMPT,
  Actions.EDIT_PROMPT,
  Actions.DELETE_PROMPT,
  Actions.TOGGLE_ENTRY_DIALOG,
]);
const SHEET_ID = 'entry-actions-modal';

let initialized = false;

function concernsPrompt(element: HTMLElement): boolean {
  return element.closest('.prompt-entry, [data-prompt-id]') !== null;
}

function promptIdOf(element: HTMLElement): string | undefined {
  const host = element.closest<HTMLElement>('[data-prompt-id]');
  const id = host?.dataset.promptId;
  return id === undefined || id === '' ? undefined : id;
}

function sheetActions(): DialogAction[] {
  const actions: DialogAction[] = [];
  if (!settingsStore.getState().getStayVisibleAfterCopy()) {
    actions.push({
      label: t('actions.generateCopyOnly'),
      action: Actions.EXECUTE_PROMPT,
      title: t('actions.generateCopyOnlyTitle'),
      ariaLabel: t('actions.generateCopyOnlyTitle'),
    });
  }
  actions.push(
    { label: t('actions.edit'), action: Actions.EDIT_PROMPT, title: t('actions.editTitle'), ariaLabel: t('actions.editTitle') },
    { label: t('actions.delete'), action: Actions.DELETE_PROMPT, title: t('actions.deleteTitle'), ariaLabel: t('actions.deleteAria') },
  );
  return actions;
}

function toggleSheet(promptId: string): void {
  const prompt = promptsStore.getState().getPromptById(promptId);
  if (!prompt || prompt.isExecuting) return;
  const anchor = [...document.querySelectorAll<HTMLElement>('[data-prompt-id]')].find((element) => element.dataset.promptId === promptId);
  if (!anchor) return;
  actionsDialog.showDialog(promptId, sheetActions(), t('dialogs.promptActions'), anchor);
}

/** Runs a saved prompt as a click or Enter on its row (or its sheet's copy-only button) asks. */
export async function runPrompt(promptId: string | undefined, copyOnly: boolean): Promise<void> {
  if (!isSignedIn()) {
    openAccountDialog();
    return;
  }
  if (promptId === undefined) return;
  const prompt = promptsStore.getState().getPromptById(promptId);
  if (!prompt) return;
  // A prompt that is already running (Enter on its focused row) is not started a second time.
  if (prompt.isExecuting) return;
  try {
    const result = await executePrompt(promptId, copyOnly ? { copyAndPaste: false } : {});
    if (result.success) {
      setError(promptId);
      actionsDialog.closeCurrentDialog();
    } else if (result.cancelled) {
      setError(promptId);
    } else {
      setError(promptId, result.error ?? 'Prompt execution failed');
    }
  } catch (error) {
    setError(promptId, toErrorMessage(error));
  }
}

async function carryOut(action: string, element: HTMLElement, promptId: string): Promise<void> {
  if (action === Actions.EXECUTE_PROMPT) await runPrompt(promptId, element.closest(`#${SHEET_ID}`) !== null);
  else if (action === Actions.EDIT_PROMPT) promptModalController.openEditPrompt(promptId);
  else if (action === Actions.DELETE_PROMPT) await promptModalController.deletePrompt(promptId);
}

export const promptActionHandler = {
  initialize(): void {
    if (initialized) return;
    initialized = true;
    promptModalController.initialize();
    keyboardHandler.register('prompt-entry', (element) => runPrompt(promptIdOf(element), false));
  },

  openAddPrompt(): void {
    promptModalController.openAddPrompt();
  },

  async handleAction(action: string, element: HTMLElement): Promise<boolean> {
    if (!PROMPT_ACTIONS.has(action)) return false;
    if (action === Actions.TOGGLE_ENTRY_DIALOG) {
      if (!concernsPrompt(element)) return false;
      const promptId = promptIdOf(element);
      if (promptId !== undefined) toggleSheet(promptId);
      return true;
    }
    if (action === Actions.ADD_PROMPT) {
      this.openAddPrompt();
      return true;
    }
    if (!concernsPrompt(element)) return false;
    const promptId = promptIdOf(element);
    if (promptId === undefined) {
      logger.warn('PromptActionHandler: No prompt ID found for action');
      return true;
    }
    try {
      await carryOut(action, element, promptId);
    } catch (error) {
      const message = toErrorMessage(error, '');
      logger.error(`[PROMPT_ACTIONS] ${action} failed: ${message}`);
      void ErrorDialogService.showError(t('errors.actionFailed'), message === '' ? t('errors.genericError') : message).catch(() => undefined);
    }
    return true;
  },
};
