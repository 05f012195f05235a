// Puts Smart Paste into the page: the prompts view's renderer, the prompt actions for the
// dispatcher, the dock and the dialog in the start-up and clean-up order, and the seeding of the
// default prompts for a start without sign-in.
import { registerCleanupStep, registerStartupStep } from '../lib/startup-slots';
import { connectPrompts } from '../lib/prompts-connection';
import { registerPromptsViewRenderer } from '../views/view-manager';
import { isSignedIn } from './auth-access';
import { promptActionHandler } from './prompt-action-handler';
import { promptModalController } from './prompt-modal-controller';
import { renderPromptsView } from './prompt-renderer';
import { prepareImagePayloadForCompletion } from './image-payload-preparer';
import { quickPromptHandler } from './quick-prompt-handler';
import { promptsStore } from './store';

/** Puts Smart Paste into the page; main calls it once, before start-up. */
export function installPromptsFeature(): void {
  registerPromptsViewRenderer((container, input) =>
    renderPromptsView(container, promptsStore.getState().getPrompts(), input.searchQuery, input.lastPromptResultId, input.selectedIds),
  );

  connectPrompts({
    actionHandler: promptActionHandler,
    importDefaultPrompts: () => promptsStore.getState().importDefaultPrompts(),
    getPrompts: () => promptsStore.getState().prompts,
    deletePrompt: (id) => promptsStore.getState().deletePrompt(id),
  });

  registerStartupStep('quickPromptDock', () => quickPromptHandler.initialize());
  registerStartupStep('signedOutPrompts', () => {
    if (!isSignedIn()) promptsStore.getState().initializeDefaultPromptsForUnauthenticatedUser();
  });
  registerCleanupStep('quickPromptDock', () => quickPromptHandler.cleanup());
  registerCleanupStep('promptDialog', () => promptModalController.cleanup());

  // Automation runs (WebDriver) measure the image preparation in the real page engine.
  if ((window as { __E2E_TEST__?: unknown }).__E2E_TEST__ === true) {
    (window as { __E2E_SMART_PASTE__?: unknown }).__E2E_SMART_PASTE__ = { prepareImagePayloadForCompletion };
  }
}
