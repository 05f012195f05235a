import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { freshStorage, type FreshStorage } from '../../tests/fresh-storage';
import { installShellDouble, type ShellDouble } from '../../tests/shell-double';
import type { Disposable } from '../lib/disposables';

// Every initialiser start-up calls is replaced by a recorder, so the test sees the order of the
// phases, what runs inside which span, and what a failure leaves undone.
const rec = vi.hoisted(() => {
  const order: string[] = [];
  const step =
    (name: string) =>
    (..._args: unknown[]): void => {
      order.push(name);
    };
  const asyncStep = (name: string) => async (): Promise<void> => {
    order.push(name);
    await Promise.resolve();
  };
  return {
    order,
    step,
    asyncStep,
    mobile: false,
    storesFailure: undefined as Error | undefined,
    onI18n: undefined as (() => void) | undefined,
  };
});

vi.mock('../lib/platform', () => ({
  initializePlatform: rec.asyncStep('platform'),
  isMobile: () => rec.mobile,
  isMacOS: () => false,
}));
vi.mock('../store-init', () => ({
  waitForAllStoresHydrated: async () => {
    rec.order.push('stores');
    if (rec.storesFailure) throw rec.storesFailure;
  },
}));
vi.mock('../i18n/i18n', () => ({
  initI18n: (language: string) => {
    rec.onI18n?.();
    rec.order.push(`i18n:${language}`);
  },
  t: (key: string) => key,
}));
vi.mock('../i18n/dom-translator', () => ({
  initDOMTranslations: rec.step('dom-translations'),
  cleanupDOMTranslations: rec.step('cleanup:dom-translations'),
}));
vi.mock('../lib/dev-utils', () => ({ populateDevelopmentData: rec.step('development-data') }));
// main puts the page together through the composition; here it is the recording page below.
vi.mock('./compose', () => ({ composePage: () => ({ ...recordingPage(), services: freshStorage() }) }));
vi.mock('../lib/observability', () => ({
  runRendererSpan: async (name: string, context: { operation: string; phase?: string }, callback: () => unknown) => {
    rec.order.push(`>${name}`);
    expect(context).toEqual({ operation: 'startup', phase: name.replace('app.startup.', '') });
    try {
      return await callback();
    } finally {
      rec.order.push(`<${name}`);
    }
  },
  startStartupWatchdog: rec.step('watchdog:start'),
  stopStartupWatchdog: rec.step('watchdog:stop'),
}));

const { initializeApp, setupAppCleanup } = await import('./app-initializer');
const { uiStateStore } = await import('../ui/ui-state-store');
type PageParts = import('./app-initializer').PageParts;

// Start-up reads the language and the updates setting, and publishes both stores.
const STORES = {
  settings: { getState: () => ({ getLanguage: () => 'es', getAutomaticUpdates: () => true }) },
  clipboard: { name: 'clipboard-store' },
} as unknown as PageParts['stores'];

let shell: ShellDouble;

const PAGE = `
  <div id="loading-overlay"></div>
  <button data-view="clipboard"></button>
  <div id="app" data-view="clipboard"></div>`;

/** A page whose every feature step and clean-up is a recorder. */
function recordingPage(): PageParts {
  const cleanup: PageParts['cleanup'] = {};
  for (const step of ['quickPromptDock', 'promptDialog', 'accountDialog', 'deepLinkRouter'] as const) {
    cleanup[step] = rec.step(`cleanup:${step}`);
  }
  return {
    services: freshStorage(),
    stores: STORES,
    clipboard: {
      actionHandler: { initialize: rec.step('clipboard-action-handler') },
      events: {
        initializeClipboard: rec.asyncStep('clipboard-listeners'),
        cleanupClipboardListeners: rec.step('cleanup:clipboard-listeners'),
      },
    },
    eventManager: { initialize: rec.step('event-manager'), cleanup: rec.step('cleanup:event-manager') },
    settings: {
      manager: {
        initializeSettings: rec.asyncStep('settings'),
        cacheAccessibilityStatus: rec.asyncStep('accessibility'),
        refreshAuthUI: rec.step('refresh-auth-ui'),
        cleanupSettingsUI: rec.step('cleanup:settings-ui'),
      },
      effects: {
        initialize: rec.asyncStep('settings-side-effects'),
        cleanup: rec.step('cleanup:settings-side-effects'),
      },
    },
    viewManager: { initialize: rec.step('view-manager'), cleanup: rec.step('cleanup:view-manager') },
    sheet: { initialize: rec.step('entry-actions-dialog') },
    keyboard: { initialize: rec.step('keyboard-handler'), cleanup: rec.step('cleanup:keyboard-handler') },
    search: { initialize: rec.step('search'), cleanup: rec.step('cleanup:search') },
    start: {
      quickPromptDock: rec.step('quick-prompt-dock'),
      auth: rec.asyncStep('auth'),
      sync: rec.asyncStep('sync'),
      account: rec.asyncStep('account'),
      deepLink: rec.asyncStep('deep-link'),
      signedOutPrompts: rec.step('signed-out-prompts'),
      updater: async (isEnabled) => {
        rec.order.push(`updater:${isEnabled()}`);
        // Start-up must not wait for the check.
        await new Promise(() => undefined);
      },
      storeSubscriptions: () => {
        rec.order.push('store-subscriptions');
        return rec.step('cleanup:store-subscriptions');
      },
    },
    cleanup,
  };
}

let unloadListeners: EventListenerOrEventListenerObject[] = [];

beforeEach(() => {
  unloadListeners = [];
  const add = window.addEventListener.bind(window);
  vi.spyOn(window, 'addEventListener').mockImplementation(
    (type: string, listener: EventListenerOrEventListenerObject, options?: boolean | AddEventListenerOptions) => {
      if (type === 'beforeunload') unloadListeners.push(listener);
      add(type, listener, options);
    },
  );
  rec.onI18n = undefined;
  rec.order.length = 0;
  rec.mobile = false;
  rec.storesFailure = undefined;
  uiStateStore.setState({ isLoading: true });
  shell = installShellDouble();
  document.body.innerHTML = PAGE;
});

afterEach(() => {
  for (const listener of unloadListeners) window.removeEventListener('beforeunload', listener);
  shell.uninstall();
  vi.useRealTimers();
});

describe('initializeApp', () => {
  it('runs the phases in order, each inside its span, and only then hides the overlay', async () => {
    let loadingWhenSubscribed: boolean | undefined;
    uiStateStore.subscribe((state) => {
      if (!state.isLoading) loadingWhenSubscribed = rec.order.includes('store-subscriptions');
    });

    await initializeApp(recordingPage());

    expect(rec.order).toEqual([
      'watchdog:start',
      '>app.startup.initialize',
      '>app.startup.platform_i18n',
      'platform',
      'stores',
      'i18n:es',
      'dom-translations',
      '<app.startup.platform_i18n',
      '>app.startup.stores_managers',
      'settings-side-effects',
      'view-manager',
      'clipboard-action-handler',
      'quick-prompt-dock',
      'search',
      'entry-actions-dialog',
      '<app.startup.stores_managers',
      '>app.startup.settings',
      'settings',
      '<app.startup.settings',
      '>app.startup.auth',
      'auth',
      '<app.startup.auth',
      '>app.startup.accessibility',
      'accessibility',
      '<app.startup.accessibility',
      '>app.startup.sync',
      'sync',
      '<app.startup.sync',
      '>app.startup.account',
      'account',
      '<app.startup.account',
      '>app.startup.deep_link',
      'deep-link',
      '<app.startup.deep_link',
      'signed-out-prompts',
      'refresh-auth-ui',
      '>app.startup.clipboard_listeners',
      'clipboard-listeners',
      '<app.startup.clipboard_listeners',
      'event-manager',
      'keyboard-handler',
      'development-data',
      '>app.startup.updater',
      'updater:true',
      'store-subscriptions',
      '<app.startup.initialize',
      'watchdog:stop',
    ]);
    expect(loadingWhenSubscribed).toBe(true);
    expect(uiStateStore.getState().isLoading).toBe(false);
    expect(window.__E2E_STORES__).toBeUndefined();
  });

  it('fades the overlay out and takes it off the page 200 ms later', async () => {
    vi.useFakeTimers();
    await initializeApp(recordingPage());
    const overlay = document.getElementById('loading-overlay');
    expect(overlay?.classList.contains('hidden')).toBe(true);
    await vi.advanceTimersByTimeAsync(199);
    expect(document.getElementById('loading-overlay')).not.toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(document.getElementById('loading-overlay')).toBeNull();
  });

  it('skips the phases whose feature is not part of the page, without a span for them', async () => {
    await initializeApp({ ...recordingPage(), start: {}, cleanup: {} });
    const spans = rec.order.filter((entry) => entry.startsWith('>'));
    expect(spans).toEqual([
      '>app.startup.initialize',
      '>app.startup.platform_i18n',
      '>app.startup.stores_managers',
      '>app.startup.settings',
      '>app.startup.accessibility',
      '>app.startup.clipboard_listeners',
    ]);
    expect(document.getElementById('loading-overlay')?.classList.contains('hidden')).toBe(true);
  });

  it('publishes the stores for automation and switches a mobile start to the prompts view', async () => {
    window.__E2E_TEST__ = true;
    rec.mobile = true;
    try {
      const viewWhenStoresRead: string[] = [];
      rec.onI18n = () => viewWhenStoresRead.push(uiStateStore.getState().currentView);
      await initializeApp(recordingPage());
      expect(viewWhenStoresRead).toEqual(['prompts']);
      expect(window.__E2E_STORES__).toEqual({
        uiState: uiStateStore,
        clipboard: STORES.clipboard,
        prompts: undefined,
        settings: STORES.settings,
      });
    } finally {
      delete window.__E2E_TEST__;
      delete window.__E2E_STORES__;
    }
  });

  it('stops at the first failure, leaves the overlay and still stops the watchdog', async () => {
    rec.storesFailure = new Error('The settings store could not be read back: broken');
    await expect(initializeApp(recordingPage())).rejects.toThrow('The settings store could not be read back: broken');
    expect(rec.order).toEqual([
      'watchdog:start',
      '>app.startup.initialize',
      '>app.startup.platform_i18n',
      'platform',
      'stores',
      '<app.startup.platform_i18n',
      '<app.startup.initialize',
      'watchdog:stop',
    ]);
    expect(document.getElementById('loading-overlay')?.classList.contains('hidden')).toBe(false);
  });
});

describe('setupAppCleanup', () => {
  // What start-up set up goes in the reverse order, the window controls (set up before it) last.
  const REVERSE_OF_STARTUP = [
    'cleanup:store-subscriptions',
    'cleanup:keyboard-handler',
    'cleanup:event-manager',
    'cleanup:clipboard-listeners',
    'cleanup:deepLinkRouter',
    'cleanup:accountDialog',
    'cleanup:settings-ui',
    'cleanup:search',
    'cleanup:quickPromptDock',
    'cleanup:promptDialog',
    'cleanup:view-manager',
    'cleanup:settings-side-effects',
    'cleanup:dom-translations',
    'cleanup:window-controls',
  ];

  // Each test's unload saves a store file of its own, opened in its own shell.
  let storage: FreshStorage;
  async function startAndStore(page: PageParts = recordingPage()): Promise<Disposable> {
    storage = freshStorage();
    const started = await initializeApp(page);
    await storage.appStoreAdapter.setItem('some-key', 'value');
    rec.order.length = 0;
    return started;
  }

  it('cleans up in the reverse order of start-up on unload and flushes the store file', async () => {
    const started = await startAndStore();
    setupAppCleanup(started, rec.step('cleanup:window-controls'), storage);
    window.dispatchEvent(new Event('beforeunload'));
    // The debounced save is written at once instead of a second later.
    await vi.waitFor(() => expect(shell.disk('app-store.json')).toEqual({ 'some-key': 'value' }), { timeout: 300 });
    expect(rec.order).toEqual(REVERSE_OF_STARTUP);
  });

  it('still runs the other clean-ups and saves the store file when clean-ups throw', async () => {
    const page = recordingPage();
    const started = await startAndStore(page);
    // A clean-up is read as it stands at unload.
    page.cleanup.accountDialog = () => {
      rec.order.push('cleanup:accountDialog');
      throw new Error('dialog already gone');
    };
    setupAppCleanup(
      started,
      () => {
        rec.order.push('cleanup:window-controls');
        throw new Error('no window');
      },
      storage,
    );
    window.dispatchEvent(new Event('beforeunload'));
    await vi.waitFor(() => expect(shell.disk('app-store.json')).toEqual({ 'some-key': 'value' }), { timeout: 300 });
    expect(rec.order).toEqual(REVERSE_OF_STARTUP);
    const logged = (): string[] => shell.callsTo('plugin:log|log').map((call) => String(call.args.message));
    await vi.waitFor(() =>
      expect(logged().some((line) => line.includes('[APP_INIT] A clean-up before unload failed'))).toBe(true),
    );
  });
});

describe('main', () => {
  // The module starts itself when it is imported, as it does in the page.
  async function startMain(): Promise<void> {
    vi.resetModules();
    await import('../main');
  }

  function logged(): string[] {
    return shell.callsTo('plugin:log|log').map((call) => String(call.args.message));
  }

  it('on a start-up failure removes the overlay, shows "Application Error" and ends the process', async () => {
    rec.storesFailure = new Error('The settings store could not be read back: broken record');
    const order: string[] = [];
    shell.handle('plugin:dialog|message', (args) => {
      order.push(`dialog:${String(args.title)}:${String(args.message)}:${String(args.kind)}`);
      order.push(`overlay:${document.getElementById('loading-overlay') === null ? 'gone' : 'shown'}`);
      return null;
    });
    shell.handle('exit_app', () => {
      order.push('exit_app');
      return null;
    });

    await startMain();

    await vi.waitFor(() => expect(order).toContain('exit_app'));
    expect(order).toEqual([
      'dialog:Application Error:The settings store could not be read back: broken record:error',
      'overlay:gone',
      'exit_app',
    ]);
    expect(rec.order).not.toContain('settings-side-effects');
    await vi.waitFor(() =>
      expect(logged()).toContain(
        '[MAIN] Fatal error during application startup: The settings store could not be read back: broken record',
      ),
    );
  });

  it('ends the process even when the dialog cannot be shown', async () => {
    rec.storesFailure = new Error('broken');
    shell.fail('plugin:dialog|message', 'no display');
    await startMain();
    await vi.waitFor(() => expect(shell.callsTo('exit_app')).toHaveLength(1));
  });

  it('starts up, installs the unload clean-up and keeps the page open', async () => {
    await startMain();
    await vi.waitFor(() => expect(logged()).toContain('[MAIN] Application startup complete'));
    expect(shell.callsTo('exit_app')).toHaveLength(0);
    expect(document.getElementById('app')?.tabIndex).toBe(-1);
    const menu = new Event('contextmenu', { cancelable: true });
    document.dispatchEvent(menu);
    expect(menu.defaultPrevented).toBe(true);
    rec.order.length = 0;
    window.dispatchEvent(new Event('beforeunload'));
    expect(rec.order[0]).toBe('cleanup:store-subscriptions');
  });
});
