// The page entry: error reporting first, then, once the document is parsed, the window controls and
// the start-up phases. A start-up that fails shows a native error dialog and ends the process, so
// the user is never left behind a loading overlay.
import '../styles/main.css';
// The features, in the order their modules load; what each puts into the start-up's slots is done
// by the calls below.
import { isDevelopmentBuild } from './config';
import { installStoreSubscriptions } from './app-subscriptions';
import { openAccountDialog } from './auth/account-dialog';
import { authService } from './auth/auth-service';
import { installAuthStartup } from './auth/startup';
import { installSyncStartup } from './app/sync-startup';
import { installPromptsFeature } from './prompts/prompts-feature';
import { installSettingsPage } from './settings/settings-ui';
import { initializeApp, LOADING_OVERLAY_ID, setupAppCleanup } from './app/app-initializer';
import { initializeAppUpdater } from './lib/app-updater';
import { answerQuitRequests } from './lib/backend-bridge';
import { ErrorDialogService } from './lib/error-dialog-service';
import { toErrorMessage } from './lib/error-utils';
import { captureUnhandledError, initSentry } from './lib/sentry';
import { cleanupWindowControls, initializeWindowControls } from './lib/window-controls';
import { registerStartupStep } from './lib/startup-slots';
import { logger } from './logger';

/** The title of the fatal start-up dialog; the same in every language. */
export const FATAL_ERROR_TITLE = 'Application Error';

// Each feature puts its initialiser and clean-up into the start-up's slots, in this order, before
// anything else runs: the store subscriptions; sign-in, the account manager and deep-link routing;
// cloud sync, which the store subscriptions hand their changes to; Smart Paste's view, actions,
// dock and seeding; the settings page of the settings phase; the updater.
installStoreSubscriptions();
installAuthStartup();
installSyncStartup();
installPromptsFeature();
installSettingsPage({
  getCachedAuthState: () => authService.getCachedAuthState(),
  signOut: () => authService.signOut(),
  openAccountDialog,
});
registerStartupStep('updater', (isAutomaticUpdatesEnabled) => initializeAppUpdater({ isAutomaticUpdatesEnabled }));

initSentry();
logger.debug('[MAIN] Main module loading...');

function cancelContextMenu(event: Event): void {
  event.preventDefault();
}

async function handleStartupFailure(error: unknown): Promise<void> {
  captureUnhandledError(error);
  const errorMessage = toErrorMessage(error);
  logger.error(`[MAIN] Fatal error during application startup: ${errorMessage}`);
  document.getElementById(LOADING_OVERLAY_ID)?.remove();
  try {
    await ErrorDialogService.showFatalError(FATAL_ERROR_TITLE, errorMessage);
  } catch (exitError) {
    logger.error('[MAIN] Could not end the application after the start-up failure:', exitError);
  }
}

export async function main(): Promise<void> {
  try {
    logger.debug(`[MAIN] Starting application at timestamp: ${Date.now()}`);
    // First of all: a quit during start-up also waits for the writes made so far.
    answerQuitRequests().catch((error: unknown) => logger.error(`[MAIN] Could not listen for quit requests: ${toErrorMessage(error)}`));
    if (!isDevelopmentBuild) {
      // Release builds never open the webview's own menu (reload, inspector).
      document.addEventListener('contextmenu', cancelContextMenu);
      logger.debug('[MAIN] Native webview context menu disabled for non-dev build');
    }
    const app = document.getElementById('app');
    if (!app) throw new Error('The page has no #app element');
    app.tabIndex = -1;
    await initializeWindowControls();
    await initializeApp();
    setupAppCleanup(cleanupWindowControls);
    logger.info('[MAIN] Application startup complete');
  } catch (error) {
    await handleStartupFailure(error);
  }
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', () => void main(), { once: true });
} else {
  void main();
}
