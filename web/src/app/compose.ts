// The page put together. Every feature is installed here, in one fixed order, and handed what it
// works with; what each gives back (its start-up steps and clean-ups, its actions, its store) goes
// into the one object start-up runs. No feature reaches another through a slot of its own.
//
// The stores and the storage under them are built here first (services.ts), before any feature is
// installed.
import { storeSubscriptionsStep } from '../app-subscriptions';
import { openAccountDialog } from '../auth/account-dialog';
import { authService } from '../auth/auth-service';
import { authStartup } from '../auth/startup';
import { installSyncStartup } from './sync-startup';
import { installPromptsFeature } from '../prompts/prompts-feature';
import { installSettingsPage } from '../settings/settings-ui';
import { initializeAppUpdater } from '../lib/app-updater';
import { createClipboardFeature } from '../clipboard/clipboard-feature';
import { pageClipboardOperations } from '../clipboard/clipboard-operations';
import { pageFullSizeImages } from '../clipboard/full-size-images';
import { ActionRegistry } from '../lib/page-actions';
import type { PageParts } from './app-initializer';
import { createEventManager, pageActions } from './event-manager';
import { createPageServices, type PageServices } from './services';

/** The page as start-up runs it, with the services it was built over. */
export interface ComposedPage extends PageParts {
  readonly services: PageServices;
}

/** Builds the page's services, installs every feature and answers the page for start-up; main calls it once. */
export function composePage(): ComposedPage {
  const services = createPageServices();
  const clipboard = createClipboardFeature({ clipboard: services.clipboard.store, settings: services.settings });
  pageFullSizeImages.install(clipboard.fullSize);
  pageClipboardOperations.install(clipboard.operations);
  const actions = new ActionRegistry();
  const auth = authStartup();
  const sync = installSyncStartup();
  // The prompts are offered an action first (the action sheet of a prompt row), then the clipboard,
  // then the page itself.
  const prompts = installPromptsFeature(actions, services.prompts);
  actions.register(clipboard.actionHandler.actions);
  actions.register(pageActions);
  installSettingsPage({
    getCachedAuthState: () => authService.getCachedAuthState(),
    signOut: () => authService.signOut(),
    openAccountDialog,
  });

  return {
    services,
    stores: { settings: services.settings, clipboard: services.clipboard.store },
    clipboard,
    eventManager: createEventManager({ actions, onInitialize: prompts.initializeActions }),
    promptsStore: prompts.store,
    start: {
      ...auth.start,
      ...sync.start,
      ...prompts.start,
      updater: (isAutomaticUpdatesEnabled) => initializeAppUpdater({ isAutomaticUpdatesEnabled }),
      storeSubscriptions: storeSubscriptionsStep(prompts.store),
    },
    cleanup: { ...auth.cleanup, ...prompts.cleanup },
  };
}
