import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { freshStorage, type FreshStorage } from '../../tests/fresh-storage';
import { installShellDouble, type ShellDouble } from '../../tests/shell-double';
import { createPlatformDetection, type PlatformQueries } from '../lib/platform';
import * as pageModule from './store';
import type { SettingsState } from './store';

type StoreModule = typeof import('./store') & { settingsStore: import('./store').SettingsStoreApi };

const FILE = 'app-store.json';
const KEY = 'settings-store';

const DEFAULTS: SettingsState = {
  pollingInterval: 2000,
  hideOnSelect: true,
  autoPasteOnSelect: true,
  stayOnTop: true,
  hideDockIcon: false,
  themePreference: 'system',
  language: 'en',
  syncEnabled: true,
  transparentBackground: false,
  autostartInitialized: false,
  startHiddenOnBoot: false,
  automaticUpdates: true,
};

let shell: ShellDouble;
// The storage of the store under test when it was built afresh; undefined when the modules were reloaded.
let storage: FreshStorage | undefined;

function record(state: unknown, version: number): string {
  return JSON.stringify({ state, version });
}

/**
 * A settings store over its own storage (and `platform`, when given), the file seeded with `stored`
 * under `key`. With `freshModules` the modules are loaded again instead, for the build's kind, which
 * is read once when they load.
 */
async function loadStore(
  stored?: string,
  key = KEY,
  { freshModules = false, platform }: { freshModules?: boolean; platform?: PlatformQueries } = {},
): Promise<StoreModule> {
  shell.seedStoreFile(FILE, stored === undefined ? {} : { [key]: stored });
  let module: StoreModule;
  if (freshModules) {
    storage = undefined;
    vi.resetModules();
    // The modules loaded afresh, and the page's store over their own store files.
    const fresh = await import('./store');
    const { freshStorage: freshModulesStorage } = await import('../../tests/fresh-storage');
    storage = freshModulesStorage();
    module = {
      ...fresh,
      settingsStore: fresh.createSettingsStore({ persisted: storage.persisted, platform }),
    };
  } else {
    storage = freshStorage();
    module = {
      ...pageModule,
      settingsStore: pageModule.createSettingsStore({ persisted: storage.persisted, platform }),
    };
  }
  await vi.waitFor(() => expect(module.settingsStore.persist.hasHydrated()).toBe(true));
  return module;
}

function fields(module: StoreModule): SettingsState {
  const state = module.settingsStore.getState();
  return Object.fromEntries(module.SETTINGS_FIELDS.map((field) => [field, state[field]])) as unknown as SettingsState;
}

function storedRecord(key = KEY): { state: Record<string, unknown>; version: number } | undefined {
  const value = shell.memory(FILE)?.[key];
  return typeof value === 'string' ? JSON.parse(value) : undefined;
}

beforeEach(() => {
  shell = installShellDouble();
});

afterEach(async () => {
  // Every write of the test on disk before its shell goes.
  await storage?.finishPendingStoreWrites();
  storage = undefined;
  shell.uninstall();
  vi.doUnmock('../config');
  window.history.replaceState({}, '', '/');
});

describe('read-back', () => {
  it('keeps the defaults and writes nothing when nothing is stored', async () => {
    const module = await loadStore();
    expect(fields(module)).toEqual(DEFAULTS);
    expect(module.settingsStore.getState().getStayVisibleAfterCopy()).toBe(false);
    expect(shell.callsTo('plugin:store|set')).toEqual([]);
  });

  it.each<[string, unknown, number, Partial<SettingsState>]>([
    [
      'version 3, stayVisibleAfterCopy false',
      { stayVisibleAfterCopy: false },
      3,
      { hideOnSelect: true, autoPasteOnSelect: true },
    ],
    [
      'version 3, stayVisibleAfterCopy true',
      { stayVisibleAfterCopy: true, autoPasteOnSelect: true },
      3,
      { hideOnSelect: false, autoPasteOnSelect: false },
    ],
    [
      'version 3, stayVisibleAfterCopy not a boolean',
      { stayVisibleAfterCopy: 'yes' },
      3,
      { hideOnSelect: false, autoPasteOnSelect: false },
    ],
    [
      'version 3 with both fields',
      { stayVisibleAfterCopy: true, hideOnSelect: true },
      3,
      { hideOnSelect: true, autoPasteOnSelect: true },
    ],
    ['version 2, interval too short', { pollingInterval: 100 }, 2, { pollingInterval: 500 }],
    ['version 2, interval too long', { pollingInterval: 99999 }, 2, { pollingInterval: 50000 }],
    [
      'version 2, interval not a number',
      { pollingInterval: 'fast', aiModel: 'gpt', maxHistoryLength: 50 },
      2,
      { pollingInterval: 2000 },
    ],
    ['version 1, state not a record', 5, 1, {}],
    ['version 7 from a newer build', { language: 'pt', futureField: 1 }, 7, { language: 'pt' }],
  ])('migrates %s and writes the record back at once', async (_name, state, version, expected) => {
    const module = await loadStore(record(state, version));
    expect(fields(module)).toEqual({ ...DEFAULTS, ...expected });
    const written = storedRecord();
    expect(written?.version).toBe(4);
    expect(Object.keys(written?.state ?? {})).toEqual([...module.SETTINGS_FIELDS]);
    expect(written?.state).toEqual({ ...DEFAULTS, ...expected });
    // The migration took the old record over: no copy of it is kept.
    expect(Object.keys(shell.memory(FILE) ?? {})).toEqual([KEY]);
  });

  it('logs how a stayVisibleAfterCopy record was migrated', async () => {
    await loadStore(record({ stayVisibleAfterCopy: false }, 3));
    expect(shell.callsTo('plugin:log|log').map((c) => c.args.message)).toContain(
      '[SETTINGS_STORE] Migrated stayVisibleAfterCopy=false to hideOnSelect=true, autoPasteOnSelect=true',
    );
  });

  it.each<[string, unknown, Partial<SettingsState>]>([
    ['an interval below the minimum stays as stored', { pollingInterval: 100 }, { pollingInterval: 100 }],
    [
      'a record without automaticUpdates keeps its default',
      { stayOnTop: false },
      { stayOnTop: false, automaticUpdates: true },
    ],
    ['an unknown language stays in the store', { language: 'de' }, { language: 'de' as SettingsState['language'] }],
  ])('version 4: %s, nothing is written', async (_name, state, expected) => {
    const module = await loadStore(record(state, 4));
    expect(fields(module)).toEqual({ ...DEFAULTS, ...expected });
    expect(shell.callsTo('plugin:store|set')).toEqual([]);
  });

  it('takes only the twelve fields from a stored record', async () => {
    const module = await loadStore(record({ getLanguage: 'not a function', stayOnTop: false }, 4));
    expect(module.settingsStore.getState().getLanguage()).toBe('en');
    expect(module.settingsStore.getState().getStayOnTop()).toBe(false);
  });
});

describe('a read-back that fails', () => {
  it('logs, keeps the defaults, never reports itself hydrated and tells start-up', async () => {
    shell.seedStoreFile(FILE, { [KEY]: JSON.stringify({ state: {}, version: 4 }) });
    shell.fail('plugin:store|get', 'store busy');
    const bridge = (storage = freshStorage());
    const module = { ...pageModule, settingsStore: pageModule.createSettingsStore({ persisted: bridge.persisted }) };
    await vi.waitFor(() => expect(bridge.getStoreReadFailure(KEY)).toBeDefined());
    await vi.waitFor(() =>
      expect(shell.callsTo('plugin:log|log').map((c) => c.args.message)).toContain(
        '[SETTINGS_STORE] Settings store hydration failed: store busy',
      ),
    );
    expect(module.settingsStore.persist.hasHydrated()).toBe(false);
    expect(fields(module)).toEqual(DEFAULTS);
  });

  it('starts from the defaults on an unreadable settings record and keeps the record aside', async () => {
    shell.seedStoreFile('app-store.json', { 'settings-store': '{"state": {"language": "es"' });
    const utils = await import('../lib/store-utils');
    storage = freshStorage();
    const settingsStore = pageModule.createSettingsStore({ persisted: storage.persisted });

    await utils.waitForStoreHydrated(settingsStore, 'settings');
    expect(settingsStore.getState().getLanguage()).toBe('en');

    // A setter after the failure must not lose what was stored.
    settingsStore.getState().setLanguage('pt');
    await new Promise((resolve) => setTimeout(resolve, 20));
    const memory = shell.memory('app-store.json') ?? {};
    const kept = Object.entries(memory).find(([key]) => key.startsWith('settings-store.unreadable-'));
    expect(kept?.[1]).toBe('{"state": {"language": "es"');
    expect(shell.disk('app-store.json')).toMatchObject({ [kept?.[0] ?? '']: '{"state": {"language": "es"' });
  });
});

describe('setters', () => {
  it.each<[string, (s: import('./store').SettingsStore) => void, Partial<SettingsState>]>([
    ['interval NaN', (s) => s.setPollingInterval(Number.NaN), { pollingInterval: 2000 }],
    ['interval too long', (s) => s.setPollingInterval(75000), { pollingInterval: 50000 }],
    ['interval too short', (s) => s.setPollingInterval(100), { pollingInterval: 500 }],
    ['interval with a fraction', (s) => s.setPollingInterval(1234.5), { pollingInterval: 1234.5 }],
    ['unknown theme', (s) => s.setThemePreference('blue'), { themePreference: 'system' }],
    ['dark theme', (s) => s.setThemePreference('dark'), { themePreference: 'dark' }],
    ['hide on select off', (s) => s.setHideOnSelect(false), { hideOnSelect: false, autoPasteOnSelect: false }],
    [
      'hide on select off, then on',
      (s) => (s.setHideOnSelect(false), s.setHideOnSelect(true)),
      { hideOnSelect: true, autoPasteOnSelect: false },
    ],
    ['auto-paste alone', (s) => s.setAutoPasteOnSelect(false), { autoPasteOnSelect: false }],
    ['dock icon off macOS', (s) => s.setHideDockIcon(true), {}],
    ['language', (s) => s.setLanguage('es'), { language: 'es' }],
    ['sync', (s) => s.setSyncEnabled(false), { syncEnabled: false }],
    ['stay on top', (s) => s.setStayOnTop(false), { stayOnTop: false }],
    ['transparency', (s) => s.setTransparentBackground(true), { transparentBackground: true }],
    ['start hidden', (s) => s.setStartHiddenOnBoot(true), { startHiddenOnBoot: true }],
    ['automatic updates', (s) => s.setAutomaticUpdates(false), { automaticUpdates: false }],
    ['autostart initialised', (s) => s.markAutostartInitialized(), { autostartInitialized: true }],
  ])('%s', async (_name, change, expected) => {
    const module = await loadStore();
    change(module.settingsStore.getState());
    expect(fields(module)).toEqual({ ...DEFAULTS, ...expected });
    expect(module.settingsStore.getState().getHideDockIcon()).toBe(false);
  });

  it('writes the whole record with version 4 on every change, equal values included', async () => {
    const module = await loadStore();
    const state = module.settingsStore.getState();
    state.setStayOnTop(true);
    state.setLanguage('pt');
    await vi.waitFor(() => expect(storedRecord()?.state.language).toBe('pt'));
    expect(shell.callsTo('plugin:store|set')).toHaveLength(2);
    expect(shell.memory(FILE)?.[KEY]).toBe(JSON.stringify({ state: { ...DEFAULTS, language: 'pt' }, version: 4 }));
  });

  it('changes nothing on a mobile platform, whose getters answer the mobile values', async () => {
    window.history.replaceState({}, '', '/?platform=ios');
    const platform = createPlatformDetection();
    await platform.initialize();
    const module = await loadStore(undefined, KEY, { platform });
    const state = module.settingsStore.getState();
    state.setHideOnSelect(false);
    state.setStayOnTop(false);
    state.setAutomaticUpdates(false);
    state.setSyncEnabled(false);
    expect(fields(module)).toEqual({ ...DEFAULTS, syncEnabled: false });
    const s = module.settingsStore.getState();
    expect([
      s.getHideOnSelect(),
      s.getAutoPasteOnSelect(),
      s.getStayOnTop(),
      s.getStayVisibleAfterCopy(),
      s.getAutomaticUpdates(),
    ]).toEqual([false, false, false, true, false]);
  });
});

describe('in a development build', () => {
  it('reads and writes dev-settings-store, leaving the release record alone', async () => {
    vi.doMock('../config', async (importOriginal) => ({
      ...(await importOriginal<object>()),
      isDevelopmentBuild: true,
    }));
    shell.seedStoreFile(FILE, { [KEY]: record({ language: 'es' }, 4) });
    const module = await loadStore(record({ language: 'pt' }, 4), 'dev-settings-store', { freshModules: true });
    expect(module.SETTINGS_STORE_KEY).toBe('dev-settings-store');
    expect(module.settingsStore.getState().getLanguage()).toBe('pt');
    module.settingsStore.getState().setStayOnTop(false);
    await vi.waitFor(() => expect(storedRecord('dev-settings-store')?.state.stayOnTop).toBe(false));
    expect(shell.memory(FILE)?.[KEY]).toBeUndefined();
  });
});
