import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { freshStorage, type FreshStorage } from '../../tests/fresh-storage';
import { installShellDouble, type ShellCall, type ShellDouble } from '../../tests/shell-double';
import { createPlatformDetection } from '../lib/platform';
import { createSettingsSideEffects, type SettingsSideEffects, type SyncSwitch } from './settings-side-effects';
import { createSettingsStore, type SettingsStoreApi } from './store';

const FILE = 'app-store.json';
const KEY = 'settings-store';
const NATIVE = ['set_polling_interval', 'set_stay_on_top', 'set_dock_icon_visibility', 'update_tray_language'];

let shell: ShellDouble;
let storage: FreshStorage | undefined;
let loaded: SettingsSideEffects | undefined;

type Modules = {
  store: { settingsStore: SettingsStoreApi };
  effects: SettingsSideEffects;
};

async function load(
  stored: Record<string, unknown> | undefined,
  platformName = 'linux',
  syncSwitch?: SyncSwitch,
): Promise<Modules> {
  shell = installShellDouble({ platform: platformName });
  shell.seedStoreFile(FILE, stored === undefined ? {} : { [KEY]: JSON.stringify({ state: stored, version: 4 }) });
  const platform = createPlatformDetection();
  await platform.initialize();
  storage = freshStorage();
  const settingsStore = createSettingsStore({ persisted: storage.persisted, platform });
  await vi.waitFor(() => expect(settingsStore.persist.hasHydrated()).toBe(true));
  loaded = createSettingsSideEffects({ settings: settingsStore, platform, syncSwitch });
  return { store: { settingsStore }, effects: loaded };
}

function nativeCalls(): [string, Record<string, unknown>][] {
  return shell.calls.filter((call: ShellCall) => NATIVE.includes(call.cmd)).map((call) => [call.cmd, call.args]);
}

function logLines(): string[] {
  return shell.callsTo('plugin:log|log').map((call) => String(call.args.message));
}

const root = document.documentElement;

beforeEach(() => {
  root.removeAttribute('data-theme');
  root.removeAttribute('data-transparent');
  root.removeAttribute('lang');
});

afterEach(async () => {
  loaded?.cleanup();
  loaded = undefined;
  // Let a debounced save finish while the shell double is still there.
  await storage?.flushAppStoreStorage();
  storage = undefined;
  shell.uninstall();
});

describe('start-up effects', () => {
  it('applies the stored look and language and sends the native settings in order, one after the other', async () => {
    let answered = 0;
    const inFlight: number[] = [];
    const { effects } = await load({
      pollingInterval: 3000,
      stayOnTop: false,
      language: 'es',
      themePreference: 'dark',
      transparentBackground: true,
    });
    for (const cmd of NATIVE) {
      shell.handle(cmd, async () => {
        inFlight.push(shell.calls.filter((call) => NATIVE.includes(call.cmd)).length - answered);
        await new Promise((resolve) => setTimeout(resolve, 5));
        answered += 1;
        return null;
      });
    }
    const languageEvents = vi.fn();
    window.addEventListener('language-changed', languageEvents);

    await effects.initialize();

    expect(nativeCalls()).toEqual([
      ['set_polling_interval', { intervalMs: 3000 }],
      ['set_stay_on_top', { enabled: false }],
      ['update_tray_language', { language: 'es' }],
    ]);
    // Each command was sent only after the previous one answered.
    expect(inFlight).toEqual([1, 1, 1]);
    expect(root.getAttribute('data-theme')).toBe('dark');
    expect(root.getAttribute('data-transparent')).toBe('');
    expect(root.getAttribute('lang')).toBe('es');
    expect(languageEvents).not.toHaveBeenCalled();
    window.removeEventListener('language-changed', languageEvents);
  });

  it('sends the dock icon setting on macOS only', async () => {
    const mac = await load({ hideDockIcon: true }, 'macos');
    await mac.effects.initialize();
    expect(nativeCalls().map(([cmd]) => cmd)).toEqual([
      'set_polling_interval',
      'set_stay_on_top',
      'set_dock_icon_visibility',
      'update_tray_language',
    ]);
    expect(shell.callsTo('set_dock_icon_visibility')[0]?.args).toEqual({ hidden: true });
  });

  it('logs a failing command and goes on with the next', async () => {
    const { effects } = await load(undefined);
    shell.fail('set_stay_on_top', 'window is gone');
    await effects.initialize();
    expect(nativeCalls().map(([cmd]) => cmd)).toEqual([
      'set_polling_interval',
      'set_stay_on_top',
      'update_tray_language',
    ]);
    await vi.waitFor(() => expect(logLines()).toContain('[SETTINGS] Failed to sync stay-on-top: window is gone'));
  });
});

describe('change effects', () => {
  async function started(stored?: Record<string, unknown>, platform?: string, sync?: SyncSwitch): Promise<Modules> {
    const modules = await load(stored, platform, sync);
    await modules.effects.initialize();
    shell.calls.length = 0;
    return modules;
  }

  it('follows one change of several fields in the fixed order', async () => {
    const { store } = await started();
    const events: string[] = [];
    const onLanguage = (event: CustomEvent<{ language: string }>) =>
      events.push(`event:${event.detail.language}:${root.lang}`);
    window.addEventListener('language-changed', onLanguage);

    store.settingsStore.setState({ stayOnTop: false, pollingInterval: 900, language: 'pt', themePreference: 'light' });

    expect(events).toEqual(['event:pt:pt']);
    expect(root.getAttribute('data-theme')).toBe('light');
    await vi.waitFor(() => expect(nativeCalls()).toHaveLength(3));
    expect(nativeCalls()).toEqual([
      ['update_tray_language', { language: 'pt' }],
      ['set_polling_interval', { intervalMs: 900 }],
      ['set_stay_on_top', { enabled: false }],
    ]);
    window.removeEventListener('language-changed', onLanguage);
  });

  it.each([
    [
      'a polling interval below the minimum',
      (s: Modules['store']['settingsStore']) => s.getState().setPollingInterval(100),
      [['set_polling_interval', { intervalMs: 500 }]],
    ],
    [
      'a language switch',
      (s: Modules['store']['settingsStore']) => s.getState().setLanguage('es'),
      [['update_tray_language', { language: 'es' }]],
    ],
    [
      'stay-on-top off',
      (s: Modules['store']['settingsStore']) => s.getState().setStayOnTop(false),
      [['set_stay_on_top', { enabled: false }]],
    ],
    ['a setter that changes nothing', (s: Modules['store']['settingsStore']) => s.getState().setStayOnTop(true), []],
    ['the dock icon on Linux', (s: Modules['store']['settingsStore']) => s.setState({ hideDockIcon: true }), []],
    [
      'the theme and translucency',
      (s: Modules['store']['settingsStore']) => s.setState({ themePreference: 'dark', transparentBackground: true }),
      [],
    ],
  ])('sends exactly what %s needs', async (_name, change, expected) => {
    const { store } = await started();
    change(store.settingsStore);
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(nativeCalls()).toEqual(expected);
  });

  it('applies theme and translucency to the root element and takes them off again', async () => {
    const { store } = await started({ themePreference: 'dark', transparentBackground: true });
    expect(root.getAttribute('data-theme')).toBe('dark');
    store.settingsStore.getState().setThemePreference('system');
    store.settingsStore.getState().setTransparentBackground(false);
    expect(root.hasAttribute('data-theme')).toBe(false);
    expect(root.hasAttribute('data-transparent')).toBe(false);
  });

  it('switches sync on only for a signed-in user and always off', async () => {
    const sync = {
      isSignedIn: vi.fn(() => false),
      enableSync: vi.fn(async () => undefined),
      disableSync: vi.fn(async () => undefined),
    };
    const { store } = await started({ syncEnabled: false }, undefined, sync);

    store.settingsStore.getState().setSyncEnabled(true);
    store.settingsStore.getState().setSyncEnabled(false);
    sync.isSignedIn.mockReturnValue(true);
    store.settingsStore.getState().setSyncEnabled(true);
    await new Promise((resolve) => setTimeout(resolve, 0));

    expect(sync.enableSync).toHaveBeenCalledTimes(1);
    expect(sync.disableSync).toHaveBeenCalledTimes(1);
  });

  it('stops following the store after clean-up', async () => {
    const { store, effects } = await started();
    effects.cleanup();
    store.settingsStore.getState().setLanguage('es');
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(nativeCalls()).toEqual([]);
  });
});
