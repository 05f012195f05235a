// The interface's start-up: a fixed order of phases, each awaited before the next, each measured as
// a tracing span when error reporting is on; then the loading overlay goes. The first error that
// escapes a phase ends start-up (src/main shows it and ends the process).
//
// The features that come with their own modules (sign-in, sync, prompts, the updater, the store
// subscriptions, the dispatcher) are put together by the page's composition (compose.ts) and handed
// over as one object; the phase order stays fixed here. A step a feature does not provide is skipped.
// Each step's clean-up is taken on as the step runs, and the unload releases them last first.
import { getMobileLaunchConfigValidation } from '../config';
import { initI18n, t } from '../i18n/i18n';
import { cleanupDOMTranslations, initDOMTranslations } from '../i18n/dom-translator';
import { logger } from '../logger';
import type { SettingsManager } from '../settings/settings-manager';
import type { SettingsSideEffects } from '../settings/settings-side-effects';
import type { SettingsStoreApi } from '../settings/store';
import type { ClipboardFeature } from '../clipboard/clipboard-feature';
import type { SessionClipboardStoreApi } from '../clipboard/store';
import type { ActionsDialog } from '../entries/dialog';
import type { PromptsStoreAccess } from '../lib/store-utils';
import { waitForAllStoresHydrated } from '../store-init';
import { initializeTooltips } from '../ui/tooltip';
import { uiStateStore } from '../ui/ui-state-store';
import type { ViewManager } from '../views/view-manager';
import { isAppShellAvailable, type StoreFile } from '../lib/backend-bridge';
import { populateDevelopmentData } from '../lib/dev-utils';
import { showStorageResetNotice, storageNoticeDeps, watchStoreSaves } from '../lib/storage-notices';
import type { EventManager } from './event-manager';
import type { KeyboardHandler } from '../lib/keyboard-handler';
import type { InlineSearch } from '../views/search-utils';
import { runRendererSpan, startStartupWatchdog, stopStartupWatchdog } from '../lib/observability';
import { initializePlatform, isMobile } from '../lib/platform';
import { Views } from '../constants';
import { DisposableStore, type Disposable } from '../lib/disposables';
import type { PageServices } from './services';

const noop = (): void => undefined;

/** Initialisers that features provide, by the step they belong to. */
export interface StartupSteps {
  quickPromptDock: () => void;
  auth: () => Promise<void>;
  sync: () => Promise<void>;
  account: () => Promise<void>;
  deepLink: () => Promise<void>;
  /** Seeds the default prompts when nobody is signed in (the check is the step's own). */
  signedOutPrompts: () => void;
  /** Started, not awaited; handed the automatic-updates setting. */
  updater: (isAutomaticUpdatesEnabled: () => boolean) => Promise<void>;
  /** Installs the store subscriptions; answers their removal. */
  storeSubscriptions: () => () => void;
}

/** Clean-ups that features provide, run on page unload after the start-up step they belong to. */
export interface CleanupSteps {
  quickPromptDock: () => void;
  promptDialog: () => void;
  accountDialog: () => void;
  deepLinkRouter: () => void;
}

/** The page as its composition hands it to start-up. */
export interface PageParts {
  /** The store files and persisted storage under the stores: their save outcomes, resets and read failures. */
  readonly services: Pick<PageServices, 'storeFile' | 'persisted'>;
  /** The page's settings and session clipboard stores. */
  readonly stores: { readonly settings: SettingsStoreApi; readonly clipboard: SessionClipboardStoreApi };
  /** The clipboard history's entry actions and capture. */
  readonly clipboard: {
    readonly actionHandler: Pick<ClipboardFeature['actionHandler'], 'initialize'>;
    readonly events: ClipboardFeature['events'];
  };
  readonly eventManager: EventManager;
  /** The settings page's manager and the settings' effects on the page and the host. */
  readonly settings: {
    readonly manager: Pick<
      SettingsManager,
      'initializeSettings' | 'cleanupSettingsUI' | 'refreshAuthUI' | 'cacheAccessibilityStatus'
    >;
    readonly effects: Pick<SettingsSideEffects, 'initialize' | 'cleanup'>;
  };
  readonly viewManager: Pick<ViewManager, 'initialize' | 'cleanup'>;
  /** The action sheet of a row, whose listeners start-up installs. */
  readonly sheet: Pick<ActionsDialog, 'initialize'>;
  /** The Enter-key registry, whose listener goes in after the dispatcher's. */
  readonly keyboard: Pick<KeyboardHandler, 'initialize' | 'cleanup'>;
  /** The inline search of the lists. */
  readonly search: Pick<InlineSearch, 'initialize' | 'cleanup'>;
  /** The prompts store, when Smart Paste is part of the page: waited for and published with the others. */
  readonly promptsStore?: PromptsStoreAccess;
  readonly start: Partial<StartupSteps>;
  /** Read as they stand at unload. */
  readonly cleanup: Partial<CleanupSteps>;
}

export const LOADING_OVERLAY_ID = 'loading-overlay';
const OVERLAY_FADE_MS = 200;

declare global {
  interface Window {
    __E2E_TEST__?: unknown;
    /** The settings store rides along so end-to-end tests can change settings as a writer would. */
    __E2E_STORES__?: { uiState: unknown; clipboard: unknown; prompts: unknown; settings: unknown };
  }
}

function phase<T>(name: string, step: () => Promise<T> | T): Promise<T> {
  return runRendererSpan(`app.startup.${name}`, { operation: 'startup', phase: name }, step);
}

type AsyncStep = {
  [K in keyof StartupSteps]: StartupSteps[K] extends () => Promise<void> ? K : never;
}[keyof StartupSteps];

// One start-up: the page it starts and what it has set up so far, released on unload in the
// reverse order.
interface Startup {
  readonly page: PageParts;
  readonly started: DisposableStore;
}

// A phase whose feature is not there runs nothing and opens no span.
async function stepPhase({ page }: Startup, name: string, step: AsyncStep): Promise<void> {
  const run = page.start[step];
  if (run) await phase(name, run);
}

// A feature's clean-up runs as it stands at unload.
function releaseStep({ page, started }: Startup, step: keyof CleanupSteps): void {
  started.addCleanup(() => page.cleanup[step]?.());
}

function mobileLaunchCheck(): void {
  if (window.__E2E_TEST__ === true) return;
  const validation = getMobileLaunchConfigValidation();
  if (validation.valid) return;
  const message = `Mobile launch configuration invalid: ${validation.errors.join('; ')}`;
  logger.error(`[APP_INIT] ${message}`);
  throw new Error(message);
}

async function platformAndTranslations({ page, started }: Startup): Promise<void> {
  const inApp = isAppShellAvailable();
  logger.info(`[APP_INIT] Running in: ${inApp ? 'DESKTOP APP' : 'WEB BROWSER'}`);
  await initializePlatform();
  if (isMobile()) mobileLaunchCheck();
  await waitForAllStoresHydrated({ ...page.stores, prompts: page.promptsStore }, page.services.persisted);
  if (isMobile()) uiStateStore.getState().setCurrentView(Views.PROMPTS);
  initI18n(page.stores.settings.getState().getLanguage());
  if (!inApp) {
    logger.error(`[APP_INIT] ${t('warnings.webEnvironment')}`);
    logger.error(`[APP_INIT] ${t('warnings.clipboardNotWorking')}`);
    logger.error(`[APP_INIT] ${t('warnings.useDesktopApp')}`);
  }
  initDOMTranslations();
  started.addCleanup(cleanupDOMTranslations);
}

async function storesAndManagers(startup: Startup): Promise<void> {
  const { page, started } = startup;
  const { effects } = page.settings;
  await effects.initialize();
  started.addCleanup(() => effects.cleanup());
  const { viewManager } = page;
  viewManager.initialize();
  started.addCleanup(() => viewManager.cleanup());
  // The prompt actions come up with the dispatcher's handler, and their dialog with them.
  page.clipboard.actionHandler.initialize();
  releaseStep(startup, 'promptDialog');
  page.start.quickPromptDock?.();
  releaseStep(startup, 'quickPromptDock');
  const { search } = page;
  search.initialize();
  started.addCleanup(() => search.cleanup());
  page.sheet.initialize();
  started.addCleanup(initializeTooltips());
}

function publishAutomationHook(page: PageParts): void {
  if (window.__E2E_TEST__ === undefined) return;
  window.__E2E_STORES__ = {
    uiState: uiStateStore,
    clipboard: page.stores.clipboard,
    prompts: page.promptsStore,
    settings: page.stores.settings,
  };
}

function hideLoadingOverlay(): void {
  const overlay = document.getElementById(LOADING_OVERLAY_ID);
  if (!overlay) return;
  overlay.classList.add('hidden');
  // The style sheet fades it out; it leaves the page once the fade is over.
  setTimeout(() => overlay.remove(), OVERLAY_FADE_MS);
  logger.info('[APP_INIT] Loading overlay hidden');
}

/** A performance mark at the first phase, for timing the start-up from outside (the log lines come in batches). */
export const PHASES_MARK = 'quillory:startup-phases';

async function runPhases(startup: Startup): Promise<void> {
  const { page, started } = startup;
  performance.mark(PHASES_MARK);
  // Watched for the whole life of the page; never released.
  watchStoreSaves(storageNoticeDeps(page.services));
  await phase('platform_i18n', () => platformAndTranslations(startup));
  await phase('stores_managers', () => storesAndManagers(startup));
  const settings = page.settings.manager;
  await phase('settings', () => settings.initializeSettings());
  started.addCleanup(() => settings.cleanupSettingsUI());
  logger.info('[APP_INIT] Initializing standard features (auth + sync)');
  await stepPhase(startup, 'auth', 'auth');
  await phase('accessibility', () => settings.cacheAccessibilityStatus());
  await stepPhase(startup, 'sync', 'sync');
  await stepPhase(startup, 'account', 'account');
  releaseStep(startup, 'accountDialog');
  await stepPhase(startup, 'deep_link', 'deepLink');
  releaseStep(startup, 'deepLinkRouter');

  page.start.signedOutPrompts?.();
  settings.refreshAuthUI();

  const capture = page.clipboard.events;
  await phase('clipboard_listeners', () => capture.initializeClipboard());
  started.addCleanup(() => capture.cleanupClipboardListeners());

  page.eventManager.initialize();
  started.addCleanup(() => page.eventManager.cleanup());
  const { keyboard } = page;
  keyboard.initialize();
  started.addCleanup(() => keyboard.cleanup());
  publishAutomationHook(page);
  populateDevelopmentData(page.stores.clipboard);

  const updater = page.start.updater;
  if (updater) {
    // Not awaited: the check handles its own failures and must never hold up or fail start-up.
    void phase('updater', () => updater(() => page.stores.settings.getState().getAutomaticUpdates())).catch(
      (error: unknown) => {
        logger.error('[APP_INIT] Updater check failed:', error);
      },
    );
  }

  started.addCleanup(page.start.storeSubscriptions?.() ?? noop);
  // The subscriptions are in place, so clearing the flag re-renders the view without its loading state.
  uiStateStore.getState().setIsLoading(false);
  hideLoadingOverlay();
  // Stored data that could not be read was kept aside and start-up went on without it: say so, once.
  void showStorageResetNotice(storageNoticeDeps(page.services));
  logger.info('[APP_INIT] Application initialization complete');
}

/**
 * Runs the start-up phases of the page; rejects with the first error that escapes one of them.
 * Answers what start-up has set up, for the unload to release.
 */
export async function initializeApp(page: PageParts): Promise<Disposable> {
  const startup: Startup = { page, started: new DisposableStore() };
  startStartupWatchdog();
  logger.debug('[APP_INIT] Starting application initialization...');
  try {
    await phase('initialize', () => runPhases(startup));
  } finally {
    stopStartupWatchdog();
  }
  return startup.started;
}

/**
 * Installs the clean-up that runs when the page unloads: what start-up set up, the last first, then
 * the window controls, which were set up before it. The store file is saved even when a clean-up
 * throws.
 */
export function setupAppCleanup(
  started: Disposable,
  windowControlsCleanup: () => void,
  storeFile: Pick<StoreFile, 'flushAppStoreStorage'>,
): void {
  const unload = new DisposableStore();
  unload.addCleanup(windowControlsCleanup);
  unload.add(started);
  window.addEventListener('beforeunload', () => {
    logger.info('[APP_INIT] Cleaning up resources before unload...');
    try {
      unload.dispose();
    } catch (error) {
      logger.error('[APP_INIT] A clean-up before unload failed:', error);
    }
    void storeFile.flushAppStoreStorage().catch((error: unknown) => {
      logger.error('[APP_INIT] Saving the store file before unload failed:', error);
    });
    logger.info('[APP_INIT] Cleanup complete');
  });
}
