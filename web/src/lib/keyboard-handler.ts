// The Enter-key registry: list rows are activated from the keyboard by the class of the focused
// element. Its keydown listener is installed after the inline search's and the dispatcher's, so a
// key those stop (Shift+Enter on a row, select all) never arrives here.
import { logger } from '../logger';
import { DisposableStore } from './disposables';
import { toErrorMessage } from './error-utils';
import { isMobile } from './platform';

export type KeyboardAction = (element: HTMLElement) => void | Promise<void>;

interface Registration {
  readonly className: string;
  readonly action: KeyboardAction;
}

/** The page's Enter-key registry; the page builds one and hands it to the features that register rows. */
export function createKeyboardHandler() {
  const registrations: Registration[] = [];
  // The keydown listener of one initialisation, released by cleanup.
  let running: DisposableStore | undefined;

  async function onKeyDown(event: KeyboardEvent): Promise<void> {
    if (event.key !== 'Enter') return;
    // An Enter that an earlier listener acted on already (the inline search activates the first
    // result by focusing and clicking it) is one activation, not two.
    if (event.defaultPrevented) return;
    // A held Enter pastes once: its repeats would arrive while the window hides and paste again.
    if (event.repeat) {
      event.preventDefault();
      return;
    }
    const target = event.target;
    // The inline search handles Enter in its own field.
    if (target instanceof HTMLInputElement && target.type === 'search') return;
    const focused = document.activeElement;
    if (!(focused instanceof HTMLElement)) return;
    const match = registrations.find((registration) => focused.classList.contains(registration.className));
    if (!match) {
      logger.debug(`[KEYBOARD_HANDLER] No handler for focused element ${focused.tagName.toLowerCase()}`);
      return;
    }
    event.preventDefault();
    try {
      await match.action(focused);
    } catch (error) {
      logger.error(`[KEYBOARD_HANDLER] Error executing action for class ${match.className}: ${toErrorMessage(error)}`);
    }
  }

  function listener(event: KeyboardEvent): void {
    void onKeyDown(event);
  }

  return {
    register(className: string, action: KeyboardAction): void {
      registrations.push({ className, action });
    },

    initialize(): void {
      if (running) {
        logger.warn('[KEYBOARD_HANDLER] Already initialized, skipping');
        return;
      }
      running = new DisposableStore();
      if (isMobile()) {
        logger.info('[KEYBOARD_HANDLER] Mobile platform detected, skipping keyboard navigation setup');
        return;
      }
      document.addEventListener('keydown', listener);
      running.addCleanup(() => document.removeEventListener('keydown', listener));
      logger.info(`[KEYBOARD_HANDLER] Initialized with ${registrations.length} registered handlers`);
    },

    cleanup(): void {
      const started = running;
      running = undefined;
      started?.dispose();
    },
  };
}

export type KeyboardHandler = ReturnType<typeof createKeyboardHandler>;
