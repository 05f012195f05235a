// The page put together. Every feature is installed here, in one fixed order, and handed what it
// works with; what each gives back (its start-up steps and clean-ups, its actions, its store) goes
// into the one object start-up runs. No feature reaches another through a slot of its own.
//
// The stores and the storage under them are built here first (services.ts), before any feature is
// installed.
import { storeSubscriptionsStep } from '../app-subscriptions';
import { createAccountDialog } from '../auth/account-dialog';
import { createAccountManager } from '../auth/account-manager';
import { createAuthService } from '../auth/auth-service';
import { createDeepLinkHandler } from '../auth/deep-link-handler';
import { authStartup } from '../auth/startup';
import { installSyncStartup } from './sync-startup';
import { installPromptsFeature } from '../prompts/prompts-feature';
import { createSettingsManager } from '../settings/settings-manager';
import { createSettingsSideEffects } from '../settings/settings-side-effects';
import { createSettingsPage } from '../settings/settings-ui';
import { createAppUpdater } from '../lib/app-updater';
import { createClipboardFeature } from '../clipboard/clipboard-feature';
import { createActionsDialog } from '../entries/dialog';
import { createKeyboardHandler } from '../lib/keyboard-handler';
import { ActionRegistry } from '../lib/page-actions';
import { createSessionStorage } from '../lib/backend-bridge';
import { getSupabaseClient, loadSupabaseClient } from '../sync/supabase-client';
import { createInlineSearch } from '../views/search-utils';
import { createViewManager } from '../views/view-manager';
import type { PageParts } from './app-initializer';
import { createEventManager, pageActions } from './event-manager';
import { createPageServices, type PageServices } from './services';

/** The page as start-up runs it, with the services it was built over. */
export interface ComposedPage extends PageParts {
  readonly services: PageServices;
}

/** Builds the page's services, installs every feature and answers the page for start-up; main calls it once. */
export function composePage(): ComposedPage {
  // The stores are made before the sign-in service that tells them who is signed in.
  let signedInAccount = (): string | null => null;
  const services = createPageServices(() => signedInAccount());
  const { platform, settings, storeFile } = services;
  const sessionStorage = createSessionStorage({
    outsideApp: () => storeFile.sessionStorage,
    trackWrite: (write) => storeFile.trackStoreWrite(write),
  });
  const auth = createAuthService({
    backend: { load: () => loadSupabaseClient(sessionStorage), get: () => getSupabaseClient() },
    platform,
  });
  signedInAccount = () => auth.getCachedAuthState().userId;
  // One action sheet, opened by the rows of both lists.
  const sheet = createActionsDialog();
  const keyboard = createKeyboardHandler();
  const search = createInlineSearch();
  const clipboard = createClipboardFeature({ clipboard: services.clipboard.store, settings, sheet, keyboard });
  const actions = new ActionRegistry();
  const sync = installSyncStartup({
    auth,
    stores: { clipboard: services.clipboard.store, prompts: services.prompts },
    settings,
    storeFile,
  });
  const accountDialog = createAccountDialog({ auth, platform, sync: sync.control });
  // The prompts are offered an action first (the action sheet of a prompt row), then the clipboard,
  // then the page itself.
  const prompts = installPromptsFeature(
    actions,
    services.prompts,
    {
      getCachedAuthState: () => auth.getCachedAuthState(),
      getSession: () => auth.getSession(),
      openAccountDialog: () => accountDialog.open(),
    },
    {
      clipboard: services.clipboard.store,
      writes: clipboard.operations,
      fullSize: clipboard.fullSize,
      settings,
      sheet,
      keyboard,
    },
  );
  actions.register(clipboard.actionHandler.actions);
  actions.register(pageActions(clipboard.operations));

  const updater = createAppUpdater();
  const settingsPage = createSettingsPage({
    settings,
    platform,
    updater,
    account: {
      getCachedAuthState: () => auth.getCachedAuthState(),
      signOut: () => auth.signOut(),
      openAccountDialog: () => accountDialog.open(),
    },
  });
  const settingsManager = createSettingsManager({ page: settingsPage, settings, platform });
  const viewManager = createViewManager({
    clipboard: services.clipboard.store,
    renderPrompts: prompts.view,
    refreshSettingsView: () => settingsManager.refreshSettingsView(),
  });
  const settingsEffects = createSettingsSideEffects({ settings, platform, syncSwitch: sync.syncSwitch });
  const accountManager = createAccountManager({
    auth,
    dialog: accountDialog,
    settings,
    sync: sync.control,
    platform,
    view: viewManager,
    refreshAuthUI: () => settingsManager.refreshAuthUI(),
  });
  const deepLinkHandler = createDeepLinkHandler({ auth, dialog: accountDialog });
  const signIn = authStartup({ auth, accountManager, accountDialog, deepLinkHandler });

  return {
    services,
    stores: { settings, clipboard: services.clipboard.store },
    clipboard,
    eventManager: createEventManager({
      actions,
      onInitialize: prompts.initializeActions,
      clipboard: services.clipboard.store,
      operations: clipboard.operations,
      sheet,
      search,
      prompts: prompts.connection,
    }),
    settings: { manager: settingsManager, effects: settingsEffects },
    viewManager,
    sheet,
    keyboard,
    search,
    promptsStore: prompts.store,
    start: {
      ...signIn.start,
      ...sync.start,
      ...prompts.start,
      updater: (isAutomaticUpdatesEnabled) => updater.initialize({ isAutomaticUpdatesEnabled }),
      storeSubscriptions: storeSubscriptionsStep({
        clipboard: services.clipboard,
        prompts: prompts.store,
        view: viewManager,
        sync: sync.storeSync,
      }),
    },
    cleanup: { ...signIn.cleanup, ...prompts.cleanup },
  };
}
