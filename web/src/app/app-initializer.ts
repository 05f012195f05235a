// The interface's start-up: a fixed order of phases, each awaited before the next, each measured as
// a tracing span when error reporting is on; then the loading overlay goes. The first error that
// escapes a phase ends start-up (src/main shows it and ends the process).
//
// Features that come with their own modules (sign-in, sync, prompts, the updater, the clipboard
// history, the dispatcher and so on) put their initialiser and clean-up into the slots of
// lib/startup-slots before start-up runs; the phase order stays fixed here. An empty slot is skipped.
// Each step's clean-up is taken on as the step runs, and the unload releases them last first.
import { getMobileLaunchConfigValidation } from '../config';
import { initI18n, t } from '../i18n/i18n';
import { cleanupDOMTranslations, initDOMTranslations } from '../i18n/dom-translator';
import { logger } from '../logger';
import {
  cacheAccessibilityStatus,
  cleanupSettingsUI,
  initializeSettings,
  refreshAuthUI,
} from '../settings/settings-manager';
import { cleanupSettingsSideEffects, initializeSettingsSideEffects } from '../settings/settings-side-effects';
import { settingsStore } from '../settings/store';
import { clipboardActionHandler } from '../clipboard/clipboard-action-handler';
import { cleanupClipboardListeners, initializeClipboard } from '../clipboard/clipboard-events';
import { sessionClipboardStore } from '../clipboard/store';
import { initializeEntryActionsDialog } from '../entries/dialog';
import { getPromptsStore } from '../lib/prompts-store-slot';
import { waitForAllStoresHydrated } from '../store-init';
import { uiStateStore } from '../ui/ui-state-store';
import { viewManager } from '../views/view-manager';
import { flushAppStoreStorage, isAppShellAvailable } from '../lib/backend-bridge';
import { populateDevelopmentData } from '../lib/dev-utils';
import { showStorageResetNotice, watchStoreSaves } from '../lib/storage-notices';
import { eventManager } from './event-manager';
import { keyboardHandler } from '../lib/keyboard-handler';
import { cleanupSearch, initializeSearch } from '../views/search-utils';
import { runRendererSpan, startStartupWatchdog, stopStartupWatchdog } from '../lib/observability';
import { initializePlatform, isMobile } from '../lib/platform';
import { Views } from '../constants';
import { DisposableStore } from '../lib/disposables';
import { cleanupStep, startupStep, type CleanupSlots, type StartupSlots } from '../lib/startup-slots';

const noop = (): void => undefined;

// What start-up has set up, released on unload in the reverse order.
const started = new DisposableStore();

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

type AsyncSlot = { [K in keyof StartupSlots]: StartupSlots[K] extends () => Promise<void> ? K : never }[keyof StartupSlots];

// A phase whose feature has not registered runs nothing and opens no span.
async function slotPhase(name: string, slot: AsyncSlot): Promise<void> {
  const step = startupStep(slot);
  if (step) await phase(name, step);
}

// A feature's clean-up runs from its slot as it stands at unload.
function releaseSlot(slot: keyof CleanupSlots): void {
  started.addCleanup(() => cleanupStep(slot)?.());
}

function mobileLaunchCheck(): void {
  if (window.__E2E_TEST__ === true) return;
  const validation = getMobileLaunchConfigValidation();
  if (validation.valid) return;
  const message = `Mobile launch configuration invalid: ${validation.errors.join('; ')}`;
  logger.error(`[APP_INIT] ${message}`);
  throw new Error(message);
}

async function platformAndTranslations(): Promise<void> {
  const inApp = isAppShellAvailable();
  logger.info(`[APP_INIT] Running in: ${inApp ? 'DESKTOP APP' : 'WEB BROWSER'}`);
  await initializePlatform();
  if (isMobile()) mobileLaunchCheck();
  await waitForAllStoresHydrated();
  if (isMobile()) uiStateStore.getState().setCurrentView(Views.PROMPTS);
  initI18n(settingsStore.getState().getLanguage());
  if (!inApp) {
    logger.error(`[APP_INIT] ${t('warnings.webEnvironment')}`);
    logger.error(`[APP_INIT] ${t('warnings.clipboardNotWorking')}`);
    logger.error(`[APP_INIT] ${t('warnings.useDesktopApp')}`);
  }
  initDOMTranslations();
  started.addCleanup(cleanupDOMTranslations);
}

async function storesAndManagers(): Promise<void> {
  await initializeSettingsSideEffects();
  started.addCleanup(cleanupSettingsSideEffects);
  viewManager.initialize();
  started.addCleanup(() => viewManager.cleanup());
  // The prompt actions come up with the dispatcher's handler, and their dialog with them.
  clipboardActionHandler.initialize();
  releaseSlot('promptDialog');
  startupStep('quickPromptDock')?.();
  releaseSlot('quickPromptDock');
  initializeSearch();
  started.addCleanup(cleanupSearch);
  initializeEntryActionsDialog();
}

function publishAutomationHook(): void {
  if (window.__E2E_TEST__ === undefined) return;
  window.__E2E_STORES__ = {
    uiState: uiStateStore,
    clipboard: sessionClipboardStore,
    prompts: getPromptsStore(),
    settings: settingsStore,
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

let stopWatchingSaves: (() => void) | undefined;

async function runPhases(): Promise<void> {
  stopWatchingSaves ??= watchStoreSaves();
  await phase('platform_i18n', platformAndTranslations);
  await phase('stores_managers', storesAndManagers);
  await phase('settings', initializeSettings);
  started.addCleanup(cleanupSettingsUI);
  logger.info('[APP_INIT] Initializing standard features (auth + sync)');
  await slotPhase('auth', 'auth');
  await phase('accessibility', cacheAccessibilityStatus);
  await slotPhase('sync', 'sync');
  await slotPhase('account', 'account');
  releaseSlot('accountDialog');
  await slotPhase('deep_link', 'deepLink');
  releaseSlot('deepLinkRouter');

  startupStep('signedOutPrompts')?.();
  refreshAuthUI();

  await phase('clipboard_listeners', initializeClipboard);
  started.addCleanup(cleanupClipboardListeners);

  eventManager.initialize();
  started.addCleanup(() => eventManager.cleanup());
  keyboardHandler.initialize();
  started.addCleanup(() => keyboardHandler.cleanup());
  publishAutomationHook();
  populateDevelopmentData(sessionClipboardStore);

  const updater = startupStep('updater');
  if (updater) {
    // Not awaited: the check handles its own failures and must never hold up or fail start-up.
    void phase('updater', () => updater(() => settingsStore.getState().getAutomaticUpdates())).catch((error: unknown) => {
      logger.error('[APP_INIT] Updater check failed:', error);
    });
  }

  started.addCleanup(startupStep('storeSubscriptions')?.() ?? noop);
  // The subscriptions are in place, so clearing the flag re-renders the view without its loading state.
  uiStateStore.getState().setIsLoading(false);
  hideLoadingOverlay();
  // Stored data that could not be read was kept aside and start-up went on without it: say so, once.
  void showStorageResetNotice();
  logger.info('[APP_INIT] Application initialization complete');
}

/** Runs the start-up phases; rejects with the first error that escapes one of them. */
export async function initializeApp(): Promise<void> {
  startStartupWatchdog();
  logger.debug('[APP_INIT] Starting application initialization...');
  try {
    await phase('initialize', runPhases);
  } finally {
    stopStartupWatchdog();
  }
}

/**
 * Installs the clean-up that runs when the page unloads: what start-up set up, the last first, then
 * the window controls, which were set up before it. The store file is saved even when a clean-up
 * throws.
 */
export function setupAppCleanup(windowControlsCleanup: () => void): void {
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
    void flushAppStoreStorage().catch((error: unknown) => {
      logger.error('[APP_INIT] Saving the store file before unload failed:', error);
    });
    logger.info('[APP_INIT] Cleanup complete');
  });
}
