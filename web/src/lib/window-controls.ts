// Focus classes on the body, so the style sheet can grey the title-bar buttons of an inactive window.
import { logger } from '../logger';
import { getCurrentWindow, isAppShellAvailable, type UnlistenFn } from './backend-bridge';
import { toErrorMessage } from './error-utils';

function applyFocus(focused: boolean): void {
  document.body.classList.toggle('window-blurred', !focused);
  document.body.classList.toggle('window-focused', focused);
  logger.debug(`[WINDOW_CONTROLS] Window focus changed: ${focused ? 'focused' : 'blurred'}`);
}

export interface WindowControls {
  /** Follows the window's focus with the body's classes; started again, it lets go of the old listener first. */
  initialize(): Promise<void>;
  cleanup(): void;
}

export function createWindowControls(): WindowControls {
  let unlistenFocus: UnlistenFn | undefined;
  let tracking = false;

  function removeFocusListener(): void {
    const unlisten = unlistenFocus;
    unlistenFocus = undefined;
    void unlisten?.().catch(() => undefined);
  }

  async function initialize(): Promise<void> {
    if (!isAppShellAvailable()) {
      logger.debug('[WINDOW_CONTROLS] Not running in the app, focus tracking skipped');
      return;
    }
    if (tracking || unlistenFocus) {
      logger.warn('[WINDOW_CONTROLS] Already initialized, cleaning up first');
      removeFocusListener();
      tracking = false;
    }
    try {
      const appWindow = getCurrentWindow();
      // The state and the listener are asked for side by side; a change heard before the state's
      // answer is the newer of the two.
      let changeHeard = false;
      const [focused, listening] = await Promise.allSettled([
        appWindow.isFocused(),
        appWindow.onFocusChanged((event) => {
          changeHeard = true;
          applyFocus(event.payload === true);
        }),
      ]);
      if (listening.status === 'fulfilled') unlistenFocus = listening.value;
      if (focused.status === 'rejected') throw focused.reason;
      if (!changeHeard) applyFocus(focused.value);
      if (listening.status === 'rejected') throw listening.reason;
      tracking = true;
      logger.info('[WINDOW_CONTROLS] Initialized focus tracking');
    } catch (error) {
      // Without the state the listener is of no use either.
      removeFocusListener();
      tracking = false;
      logger.error(`[WINDOW_CONTROLS] Failed to initialize: ${toErrorMessage(error)}`);
    }
  }

  function cleanup(): void {
    if (!tracking) {
      logger.debug('[WINDOW_CONTROLS] Not initialized, nothing to clean up');
      return;
    }
    removeFocusListener();
    logger.debug('[WINDOW_CONTROLS] Cleaned up focus listener');
    tracking = false;
    logger.info('[WINDOW_CONTROLS] Cleaned up');
  }

  return { initialize, cleanup };
}

/** The page's focus tracking. */
const pageWindowControls = createWindowControls();

export const initializeWindowControls = (): Promise<void> => pageWindowControls.initialize();
export const cleanupWindowControls = (): void => pageWindowControls.cleanup();
