// Puts Smart Paste into the page: the prompts view's renderer (handed to the view controller), the prompt actions for the
// dispatcher, the dock and the dialog in the start-up and clean-up order, and the seeding of the
// default prompts for a start without sign-in.
import { Actions } from '../constants';
import type { PromptsConnection } from '../lib/prompts-connection';
import type { ActionRegistry } from '../lib/page-actions';
import type { PromptsViewRenderer } from '../views/view-manager';
import { isSignedIn, type PromptsAuth } from './auth-access';
import { completionClient } from './prompt-api-service';
import { createPromptActionHandler } from './prompt-action-handler';
import { promptModalController } from './prompt-modal-controller';
import { renderPromptsView } from './prompt-renderer';
import { prepareImagePayloadForCompletion } from './image-payload-preparer';
import { createQuickPromptHandler } from './quick-prompt-handler';
import type { PromptsStoreApi } from './store';

/**
 * Puts Smart Paste into the page over its store and sign-in (`auth`) and registers its actions;
 * answers its store, start-up steps and clean-ups. The page's composition calls it once, before
 * start-up.
 */
export function installPromptsFeature(actions: ActionRegistry, promptsStore: PromptsStoreApi, auth: PromptsAuth) {
  const client = completionClient(auth);
  const promptActionHandler = createPromptActionHandler({ auth, client });
  const quickPromptHandler = createQuickPromptHandler({ auth, client });

  const view: PromptsViewRenderer = (container, input) =>
    renderPromptsView(
      container,
      promptsStore.getState().getPrompts(),
      input.searchQuery,
      input.lastPromptResultId,
      input.selectedIds,
    );

  const connection: PromptsConnection = {
    getPrompts: () => promptsStore.getState().prompts,
    deletePrompt: (id) => promptsStore.getState().deletePrompt(id),
  };

  actions.register(promptActionHandler.actions);
  actions.register({
    [Actions.IMPORT_DEFAULT_PROMPTS]: () => {
      promptsStore.getState().importDefaultPrompts();
      return true;
    },
  });

  // Automation runs (WebDriver) measure the image preparation in the real page engine.
  if ((window as { __E2E_TEST__?: unknown }).__E2E_TEST__ === true) {
    (window as { __E2E_SMART_PASTE__?: unknown }).__E2E_SMART_PASTE__ = { prepareImagePayloadForCompletion };
  }

  return {
    store: promptsStore,
    /** The prompts view's renderer, for the view controller. */
    view,
    /** The prompts the row gestures delete in bulk. */
    connection,
    /** The prompt dialogs and Enter on a prompt row come up with the dispatcher. */
    initializeActions: () => promptActionHandler.initialize(),
    start: {
      quickPromptDock: () => quickPromptHandler.initialize(),
      signedOutPrompts: () => {
        if (!isSignedIn(auth)) promptsStore.getState().initializeDefaultPromptsForUnauthenticatedUser();
      },
    },
    cleanup: {
      quickPromptDock: () => quickPromptHandler.cleanup(),
      promptDialog: () => promptModalController.cleanup(),
    },
  };
}
