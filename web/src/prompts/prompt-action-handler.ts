// The page's prompt actions: running a prompt (click or Enter), the add and edit dialogs, deleting,
// and the action sheet of a prompt row.
import { Actions } from '../constants';
import type { ActionsDialog, DialogAction } from '../entries/dialog';
import { t } from '../i18n/i18n';
import { ErrorDialogService } from '../lib/error-dialog-service';
import { toErrorMessage } from '../lib/error-utils';
import type { KeyboardHandler } from '../lib/keyboard-handler';
import { logger } from '../logger';
import type { ActionHandler, ActionHandlers, ActionName } from '../lib/page-actions';
import type { SettingsStoreApi } from '../settings/store';
import { isSignedIn, openAccountDialog, type PromptsAuth } from './auth-access';
import type { CompletionClient } from './prompt-api-service';
import type { PromptExecutor } from './prompt-executor';
import type { PromptModalController } from './prompt-modal-controller';
import type { PromptRepository } from './prompt-repository';
import type { PromptsStoreApi } from './store';

const SHEET_ID = 'entry-actions-modal';

function concernsPrompt(element: HTMLElement): boolean {
  return element.closest('.prompt-entry, [data-prompt-id]') !== null;
}

function promptIdOf(element: HTMLElement): string | undefined {
  const host = element.closest<HTMLElement>('[data-prompt-id]');
  const id = host?.dataset.promptId;
  return id === undefined || id === '' ? undefined : id;
}

function sheetActions(settings: Pick<SettingsStoreApi, 'getState'>): DialogAction[] {
  const actions: DialogAction[] = [];
  if (!settings.getState().getStayVisibleAfterCopy()) {
    actions.push({
      label: t('actions.generateCopyOnly'),
      action: Actions.EXECUTE_PROMPT,
      title: t('actions.generateCopyOnlyTitle'),
      ariaLabel: t('actions.generateCopyOnlyTitle'),
    });
  }
  actions.push(
    {
      label: t('actions.edit'),
      action: Actions.EDIT_PROMPT,
      title: t('actions.editTitle'),
      ariaLabel: t('actions.editTitle'),
    },
    {
      label: t('actions.delete'),
      action: Actions.DELETE_PROMPT,
      title: t('actions.deleteTitle'),
      ariaLabel: t('actions.deleteAria'),
    },
  );
  return actions;
}

function toggleSheet({ prompts, settings, sheet }: PromptActionDeps, promptId: string): void {
  const prompt = prompts.getState().getPromptById(promptId);
  if (!prompt || prompt.isExecuting) return;
  const anchor = [...document.querySelectorAll<HTMLElement>('[data-prompt-id]')].find(
    (element) => element.dataset.promptId === promptId,
  );
  if (!anchor) return;
  sheet.showDialog(promptId, sheetActions(settings), t('dialogs.promptActions'), anchor);
}

/** What the prompt actions work with: sign-in, where a run prompt goes, the prompts and the settings. */
export interface PromptActionDeps {
  readonly auth: PromptsAuth;
  readonly client: CompletionClient;
  readonly prompts: Pick<PromptsStoreApi, 'getState'>;
  readonly settings: Pick<SettingsStoreApi, 'getState'>;
  readonly executor: Pick<PromptExecutor, 'executePrompt'>;
  readonly repository: Pick<PromptRepository, 'setError'>;
  readonly dialog: PromptModalController;
  /** The page's action sheet of a row. */
  readonly sheet: Pick<ActionsDialog, 'showDialog' | 'closeCurrentDialog'>;
  /** The page's Enter-key registry, which runs a focused prompt row. */
  readonly keyboard: Pick<KeyboardHandler, 'register'>;
}

export type PromptActionHandler = ReturnType<typeof createPromptActionHandler>;

/** The prompts' actions for the dispatcher; the page builds one. */
export function createPromptActionHandler(deps: PromptActionDeps) {
  const { auth, client, prompts, executor, dialog: promptModalController, sheet: actionsDialog, keyboard } = deps;
  const setError = (promptId: string, error?: string): void => deps.repository.setError(promptId, error);
  let initialized = false;

  /** Runs a saved prompt as a click or Enter on its row (or its sheet's copy-only button) asks. */
  async function runPrompt(promptId: string | undefined, copyOnly: boolean): Promise<void> {
    if (!isSignedIn(auth)) {
      openAccountDialog(auth);
      return;
    }
    if (promptId === undefined) return;
    const prompt = prompts.getState().getPromptById(promptId);
    if (!prompt) return;
    // A prompt that is already running (Enter on its focused row) is not started a second time.
    if (prompt.isExecuting) return;
    try {
      const result = await executor.executePrompt(promptId, copyOnly ? { client, copyAndPaste: false } : { client });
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

  type PromptRowAction = typeof Actions.EXECUTE_PROMPT | typeof Actions.EDIT_PROMPT | typeof Actions.DELETE_PROMPT;

  async function carryOut(action: PromptRowAction, element: HTMLElement, promptId: string): Promise<void> {
    if (action === Actions.EXECUTE_PROMPT) await runPrompt(promptId, element.closest(`#${SHEET_ID}`) !== null);
    else if (action === Actions.EDIT_PROMPT) promptModalController.openEditPrompt(promptId);
    else if (action === Actions.DELETE_PROMPT) await promptModalController.deletePrompt(promptId);
  }

  // Running, editing and deleting act on the prompt row (or sheet) the element belongs to.
  function promptRowAction(action: PromptRowAction): ActionHandler {
    return async (element) => {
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
        void ErrorDialogService.showError(
          t('errors.actionFailed'),
          message === '' ? t('errors.genericError') : message,
        ).catch(() => undefined);
      }
      return true;
    };
  }

  const promptActions: ActionHandlers = {
    [Actions.TOGGLE_ENTRY_DIALOG]: (element) => {
      if (!concernsPrompt(element)) return false;
      const promptId = promptIdOf(element);
      if (promptId !== undefined) toggleSheet(deps, promptId);
      return true;
    },
    [Actions.ADD_PROMPT]: () => {
      promptModalController.openAddPrompt();
      return true;
    },
    [Actions.EXECUTE_PROMPT]: promptRowAction(Actions.EXECUTE_PROMPT),
    [Actions.EDIT_PROMPT]: promptRowAction(Actions.EDIT_PROMPT),
    [Actions.DELETE_PROMPT]: promptRowAction(Actions.DELETE_PROMPT),
  };

  return {
    initialize(): void {
      if (initialized) return;
      initialized = true;
      promptModalController.initialize();
      keyboard.register('prompt-entry', (element) => runPrompt(promptIdOf(element), false));
    },

    openAddPrompt(): void {
      promptModalController.openAddPrompt();
    },

    /** The prompts' handlers for the dispatcher's action registry. */
    actions: promptActions,

    /** Carries out a prompt action; false when the action is not one of ours. */
    async handleAction(action: ActionName, element: HTMLElement): Promise<boolean> {
      const handler = promptActions[action];
      return handler ? handler(element) : false;
    },
  };
}
