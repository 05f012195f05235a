// The page entry: error reporting first, then, once the document is parsed, the window controls and
// the start-up phases. A start-up that fails shows a native error dialog and ends the process, so
// the user is never left behind a loading overlay.
import '../styles/main.css';
import { isDevelopmentBuild } from './config';
import { composePage } from './app/compose';
import { initializeApp, LOADING_OVERLAY_ID, setupAppCleanup } from './app/app-initializer';
import { answerQuitRequests } from './lib/backend-bridge';
import { ErrorDialogService } from './lib/error-dialog-service';
import { toErrorMessage } from './lib/error-utils';
import { captureUnhandledError, initSentry } from './lib/sentry';
import { cleanupWindowControls, initializeWindowControls } from './lib/window-controls';
import { holdLogLines, logger } from './logger';

/** The title of the fatal start-up dialog; the same in every language. */
export const FATAL_ERROR_TITLE = 'Application Error';

// The features are put together before anything else runs: sign-in, the account manager and
// deep-link routing; cloud sync, which the store subscriptions hand their changes to; Smart Paste's
// view, actions, dock and seeding; the settings page of the settings phase; the updater.
const page = composePage();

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
  // The start-up's log lines go to the native log a few at a time rather than one request each.
  const releaseLogLines = holdLogLines();
  try {
    logger.debug(`[MAIN] Starting application at timestamp: ${Date.now()}`);
    // First of all: a quit during start-up also waits for the writes made so far.
    answerQuitRequests(page.services.storeFile).catch((error: unknown) =>
      logger.error(`[MAIN] Could not listen for quit requests: ${toErrorMessage(error)}`),
    );
    if (!isDevelopmentBuild) {
      // Release builds never open the webview's own menu (reload, inspector).
      document.addEventListener('contextmenu', cancelContextMenu);
      logger.debug('[MAIN] Native webview context menu disabled for non-dev build');
    }
    const app = document.getElementById('app');
    if (!app) throw new Error('The page has no #app element');
    app.tabIndex = -1;
    await initializeWindowControls();
    const started = await initializeApp(page);
    setupAppCleanup(started, cleanupWindowControls, page.services.storeFile);
    logger.info('[MAIN] Application startup complete');
  } catch (error) {
    await handleStartupFailure(error);
  } finally {
    releaseLogLines();
  }
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', () => void main(), { once: true });
} else {
  void main();
}
