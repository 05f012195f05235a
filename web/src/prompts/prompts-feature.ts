// Puts Smart Paste into the page: the prompts view's renderer (handed to the view controller), the prompt actions for the
// dispatcher, the dock and the dialog in the start-up and clean-up order, and the seeding of the
// default prompts for a start without sign-in.
import type { ClipboardOperations } from '../clipboard/clipboard-operations';
import type { FullSizeImages } from '../clipboard/full-size-images';
import type { SessionClipboardStoreApi } from '../clipboard/store';
import { Actions } from '../constants';
import type { ActionsDialog } from '../entries/dialog';
import type { KeyboardHandler } from '../lib/keyboard-handler';
import type { PromptsConnection } from '../lib/prompts-connection';
import type { ActionRegistry } from '../lib/page-actions';
import type { PromptsViewRenderer } from '../views/view-manager';
import { isSignedIn, type PromptsAuth } from './auth-access';
import { completionClient, createPromptApi } from './prompt-api-service';
import { createPromptActionHandler } from './prompt-action-handler';
import { createPromptExecutor } from './prompt-executor';
import { createPromptModalController } from './prompt-modal-controller';
import { createPromptRepository } from './prompt-repository';
import { renderPromptsView } from './prompt-renderer';
import { prepareImagePayloadForCompletion } from './image-payload-preparer';
import { createQuickPromptHandler } from './quick-prompt-handler';
import type { SettingsStoreApi } from '../settings/store';
import type { PromptsStoreApi } from './store';

/** What Smart Paste runs over besides its own store: the session clipboard, its writes and images, and the settings. */
export interface PromptsPageParts {
  readonly clipboard: SessionClipboardStoreApi;
  readonly writes: Pick<ClipboardOperations, 'writeTextDirect' | 'copyTextAndPaste'>;
  readonly fullSize: Pick<FullSizeImages, 'withFullSizeImage'>;
  readonly settings: SettingsStoreApi;
  /** The page's action sheet of a row. */
  readonly sheet: Pick<ActionsDialog, 'showDialog' | 'closeCurrentDialog'>;
  /** The page's Enter-key registry. */
  readonly keyboard: Pick<KeyboardHandler, 'register'>;
}

/**
 * Puts Smart Paste into the page over its store, sign-in (`auth`) and the page's `parts`, and
 * registers its actions; answers its store, start-up steps and clean-ups. The page's composition
 * calls it once, before start-up.
 */
export function installPromptsFeature(
  actions: ActionRegistry,
  promptsStore: PromptsStoreApi,
  auth: PromptsAuth,
  { clipboard, writes, fullSize, settings, sheet, keyboard }: PromptsPageParts,
) {
  const client = completionClient(auth);
  const api = createPromptApi({ clipboard, fullSize, settings });
  const executor = createPromptExecutor({ prompts: promptsStore, clipboard, writes, api });
  const repository = createPromptRepository(promptsStore, executor);
  const promptModalController = createPromptModalController(repository, sheet);
  const promptActionHandler = createPromptActionHandler({
    auth,
    client,
    prompts: promptsStore,
    settings,
    executor,
    repository,
    dialog: promptModalController,
    sheet,
    keyboard,
  });
  const quickPromptHandler = createQuickPromptHandler({ auth, client, clipboard, prompts: promptsStore, executor });

  const view: PromptsViewRenderer = (container, input) =>
    renderPromptsView(
      container,
      promptsStore.getState().getPrompts(),
      input.searchQuery,
      input.lastPromptResultId,
      input.selectedIds,
      promptsStore,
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
