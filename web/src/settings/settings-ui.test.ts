import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { freshStorage, type FreshStorage } from '../../tests/fresh-storage';
import { installShellDouble, type ShellDouble } from '../../tests/shell-double';
import * as i18n from '../i18n/i18n';
import { createAppUpdater, type AppUpdater } from '../lib/app-updater';
import { createPlatformDetection } from '../lib/platform';
import { createSettingsManager, type SettingsManager, type SettingsPage } from './settings-manager';
import { createSettingsSideEffects, type SettingsSideEffects } from './settings-side-effects';
import * as ui from './settings-ui';
import type { SettingsAccount, SettingsAuthState, SettingsErrorReports } from './settings-ui';
import { createSettingsStore, type SettingsStoreApi } from './store';

const FILE = 'app-store.json';
const KEY = 'settings-store';

// The settings view exactly as the page ships it.
const html = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'index.html'), 'utf8');
const settingsView = /<section id="settings-view"[\s\S]*?<\/section>/.exec(html)?.[0] ?? '';

let shell: ShellDouble | undefined;

interface Page {
  ui: typeof ui;
  i18n: typeof i18n;
  settingsStore: SettingsStoreApi;
  /** The settings page, its manager and side effects, as the composition root builds them. */
  settingsPage: SettingsPage;
  manager: SettingsManager;
  sideEffects: SettingsSideEffects;
  updater: AppUpdater;
  storage: FreshStorage;
  /** The desktop's autostart entry as the shell double keeps it. */
  autostart: { enabled: boolean };
}

let current: Page | undefined;

interface LoadOptions {
  stored?: Record<string, unknown>;
  platform?: string;
  toggleByBinding?: boolean;
  autostartOn?: boolean;
  account?: SettingsAccount;
  errorReports?: SettingsErrorReports;
  start?: boolean;
}

// The page of an earlier start goes with its shell, as when the program is started again.
async function teardown(): Promise<void> {
  if (!shell) return;
  if (current) {
    current.settingsPage.cleanupSettingsUI();
    current.sideEffects.cleanup();
    await current.storage.flushAppStoreStorage();
    current = undefined;
  }
  shell.uninstall();
  shell = undefined;
  document.body.innerHTML = '';
}

async function load(options: LoadOptions = {}): Promise<Page> {
  const { stored = {}, platform: platformName = 'linux', autostartOn = false, start = true } = options;
  await teardown();
  document.body.innerHTML = settingsView;
  document.documentElement.lang = 'en';
  const double = installShellDouble({ platform: platformName, toggleByBinding: options.toggleByBinding });
  shell = double;
  double.seedStoreFile(FILE, { [KEY]: JSON.stringify({ state: stored, version: 4 }) });
  const autostart = { enabled: autostartOn };
  double.handle('plugin:autostart|enable', () => void (autostart.enabled = true));
  double.handle('plugin:autostart|disable', () => void (autostart.enabled = false));
  double.handle('plugin:autostart|is_enabled', () => autostart.enabled);
  const platform = createPlatformDetection();
  await platform.initialize();
  const storage = freshStorage();
  const settingsStore = createSettingsStore({ persisted: storage.persisted, platform });
  await vi.waitFor(() => expect(settingsStore.persist.hasHydrated()).toBe(true));
  i18n.initI18n(settingsStore.getState().getLanguage());
  const updater = createAppUpdater();
  const settingsPage = ui.createSettingsPage({
    settings: settingsStore,
    platform,
    updater,
    account: options.account,
    errorReports: options.errorReports,
  });
  const manager = createSettingsManager({ page: settingsPage, settings: settingsStore, platform });
  const sideEffects = createSettingsSideEffects({ settings: settingsStore, platform });
  current = { ui, i18n, settingsStore, settingsPage, manager, sideEffects, updater, storage, autostart };
  if (start) await manager.initializeSettings();
  return current;
}

/** Starts the settings page of the page loaded last. */
function startSettings(): Promise<void> {
  if (!current) throw new Error('no page loaded');
  return current.manager.initializeSettings();
}

afterEach(teardown);

function shellDouble(): ShellDouble {
  if (!shell) throw new Error('no page loaded');
  return shell;
}
const input = (id: string) => document.getElementById(id) as HTMLInputElement;
const select = (id: string) => document.getElementById(id) as HTMLSelectElement;
const logLines = () =>
  shellDouble()
    .callsTo('plugin:log|log')
    .map((call) => String(call.args.message));
const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

async function change(element: HTMLInputElement | HTMLSelectElement, value: string | boolean): Promise<void> {
  if (typeof value === 'boolean') (element as HTMLInputElement).checked = value;
  else element.value = value;
  element.dispatchEvent(new Event('change'));
  await settled();
}

describe('setting controls', () => {
  it('show the stored values', async () => {
    await load({
      stored: {
        pollingInterval: 1500,
        hideOnSelect: true,
        autoPasteOnSelect: false,
        stayOnTop: false,
        themePreference: 'dark',
        language: 'pt',
        transparentBackground: true,
        automaticUpdates: false,
      },
    });
    expect(input('polling-interval').value).toBe('1500');
    expect(select('language').value).toBe('pt');
    expect(select('theme-preference').value).toBe('dark');
    expect([input('auto-paste-on-select').checked, input('stay-on-top').checked]).toEqual([false, false]);
    expect([input('transparent-background').checked, input('automatic-updates').checked]).toEqual([true, false]);
  });

  it.each([
    ['1500', 1500, 1500],
    ['600.7', 600, 600],
    ['500', 500, 500],
    ['50001', 50000, 50000],
    ['75000', 50000, 50000],
    ['499', 3000, 'rejected'],
    ['0', 3000, 'rejected'],
    ['-1', 3000, 'rejected'],
    ['abc', 3000, 'rejected'],
    ['', 3000, 'rejected'],
  ] as const)('polling interval %j: stores %i and the poller gets %s', async (text, stored, sent) => {
    const page = await load({ stored: { pollingInterval: 3000 } });
    await page.sideEffects.initialize();
    const sentBefore = shellDouble().callsTo('set_polling_interval').length;
    const field = input('polling-interval');
    await change(field, text);
    expect(page.settingsStore.getState().pollingInterval).toBe(stored);
    expect(field.value).toBe(String(stored));
    expect(field.disabled).toBe(false);
    const calls = shellDouble().callsTo('set_polling_interval').slice(sentBefore);
    if (sent === 'rejected') {
      expect(calls).toEqual([]);
      expect(logLines()).toContain(
        `[SETTINGS] Invalid value for polling-interval: ${field.type === 'number' && text === 'abc' ? '' : text}`,
      );
    } else {
      expect(calls.map((call) => call.args)).toEqual([{ intervalMs: sent }]);
    }
  });

  it('commits the polling interval on Enter and never submits the form', async () => {
    const page = await load();
    const field = input('polling-interval');
    field.value = '2500';
    const enter = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true });
    field.dispatchEvent(enter);
    await settled();
    expect(enter.defaultPrevented).toBe(true);
    expect(page.settingsStore.getState().pollingInterval).toBe(2500);
    const submit = new Event('submit', { bubbles: true, cancelable: true });
    document.getElementById('settingsForm')?.dispatchEvent(submit);
    expect(submit.defaultPrevented).toBe(true);
  });

  it.each([
    ['language', 'es', 'es'],
    ['language', 'de', 'en'],
    ['theme-preference', 'light', 'light'],
    ['theme-preference', 'sepia', 'system'],
  ])('select %s given %j keeps %j', async (id, value, kept) => {
    const page = await load();
    const control = select(id);
    control.append(Object.assign(document.createElement('option'), { value, textContent: value }));
    await change(control, value);
    const state = page.settingsStore.getState();
    expect(id === 'language' ? state.language : state.themePreference).toBe(kept);
    expect(control.value).toBe(kept);
  });

  it('checkboxes write their setting', async () => {
    const page = await load();
    await change(input('stay-on-top'), false);
    await change(input('transparent-background'), true);
    await change(input('automatic-updates'), false);
    const state = page.settingsStore.getState();
    expect([state.stayOnTop, state.transparentBackground, state.automaticUpdates]).toEqual([false, true, false]);
  });

  it('shows the stored value again and logs when a writer fails', async () => {
    const page = await load();
    vi.spyOn(page.settingsStore.getState(), 'setStayOnTop').mockImplementation(() => {
      throw new Error('store is read-only');
    });
    const box = input('stay-on-top');
    await change(box, false);
    expect(box.checked).toBe(true);
    expect(box.disabled).toBe(false);
    expect(logLines()).toContain('[SETTINGS] Error updating stay-on-top: store is read-only');
  });

  it('logs a missing control and binds the others', async () => {
    const page = await load({ start: false });
    document.getElementById('stay-on-top')?.remove();
    await startSettings();
    expect(logLines()).toContain('[SETTINGS] Element not found: stay-on-top');
    await change(input('transparent-background'), true);
    expect(page.settingsStore.getState().transparentBackground).toBe(true);
  });

  it('binds nothing after the clean-up', async () => {
    const page = await load();
    page.settingsPage.cleanupSettingsUI();
    await change(input('stay-on-top'), false);
    expect(page.settingsStore.getState().stayOnTop).toBe(true);
  });
});

describe('auto-paste rule', () => {
  it('unchecking hide-on-select disables and unchecks auto-paste; checking it again leaves auto-paste off', async () => {
    const page = await load();
    const autoPaste = input('auto-paste-on-select');
    expect([autoPaste.disabled, autoPaste.checked]).toEqual([false, true]);
    await change(input('hide-on-select'), false);
    expect([autoPaste.disabled, autoPaste.checked]).toEqual([true, false]);
    expect(page.settingsStore.getState().autoPasteOnSelect).toBe(false);
    await change(input('hide-on-select'), true);
    expect([autoPaste.disabled, autoPaste.checked]).toEqual([false, false]);
  });

  it('holds at the start with hide-on-select stored off', async () => {
    await load({ stored: { hideOnSelect: false, autoPasteOnSelect: false } });
    expect([input('auto-paste-on-select').disabled, input('auto-paste-on-select').checked]).toEqual([true, false]);
  });
});

describe('autostart switch and start-hidden rule', () => {
  it('switches autostart on at the first run only', async () => {
    const first = await load();
    expect(shellDouble().callsTo('plugin:autostart|enable')).toHaveLength(1);
    expect(first.settingsStore.getState().autostartInitialized).toBe(true);
    expect(input('autostart').checked).toBe(true);
    expect(input('start-hidden-on-boot').disabled).toBe(false);

    await load({ stored: { autostartInitialized: true }, autostartOn: false });
    expect(shellDouble().callsTo('plugin:autostart|enable')).toHaveLength(0);
    expect(input('autostart').checked).toBe(false);
    expect(input('start-hidden-on-boot').disabled).toBe(true);
  });

  it('goes on when the first-run switch fails and tries again at the next start', async () => {
    const page = await load({ start: false });
    shellDouble().fail('plugin:autostart|enable', 'cannot write the autostart entry');
    await expect(startSettings()).resolves.toBeUndefined();
    expect(page.settingsStore.getState().autostartInitialized).toBe(false);
    expect(input('autostart').checked).toBe(false);
    expect(logLines()).toContain(
      '[SETTINGS] Failed to enable autostart on first run: cannot write the autostart entry',
    );
    // The rest of the page is bound.
    await change(input('stay-on-top'), false);
    expect(page.settingsStore.getState().stayOnTop).toBe(false);
  });

  it('switching autostart off disables start-hidden but keeps its mark and setting', async () => {
    const page = await load({ stored: { autostartInitialized: true, startHiddenOnBoot: true }, autostartOn: true });
    const startHidden = input('start-hidden-on-boot');
    expect([startHidden.checked, startHidden.disabled]).toEqual([true, false]);
    await change(input('autostart'), false);
    await vi.waitFor(() => expect(input('autostart').disabled).toBe(false));
    expect(page.autostart.enabled).toBe(false);
    expect([startHidden.checked, startHidden.disabled]).toEqual([true, true]);
    expect(page.settingsStore.getState().startHiddenOnBoot).toBe(true);
    await change(input('autostart'), true);
    await vi.waitFor(() => expect(input('autostart').disabled).toBe(false));
    expect([startHidden.checked, startHidden.disabled]).toEqual([true, false]);
  });

  it('shows the real state when switching fails', async () => {
    await load({ stored: { autostartInitialized: true }, autostartOn: false });
    shellDouble().fail('plugin:autostart|enable', 'permission denied');
    await change(input('autostart'), true);
    await vi.waitFor(() => expect(input('autostart').disabled).toBe(false));
    expect(input('autostart').checked).toBe(false);
    expect(input('start-hidden-on-boot').disabled).toBe(true);
    expect(logLines()).toContain('[SETTINGS] Failed to set autostart: permission denied');
  });

  it('is disabled and off on a mobile platform, with start-hidden disabled and unchecked', async () => {
    await load({ platform: 'android', stored: { startHiddenOnBoot: true } });
    expect(shellDouble().callsTo('plugin:autostart|enable')).toHaveLength(0);
    expect([input('autostart').disabled, input('autostart').checked]).toEqual([true, false]);
    expect([input('start-hidden-on-boot').disabled, input('start-hidden-on-boot').checked]).toEqual([true, false]);
  });
});

describe('footer', () => {
  it.each([
    ['en', 'https://quillory.example/support/', 'https://quillory.example/releases/v0.2.5'],
    ['es', 'https://quillory.example/es/support/', 'https://quillory.example/es/releases/v0.2.5'],
    ['pt', 'https://quillory.example/pt/support/', 'https://quillory.example/pt/releases/v0.2.5'],
    ['', 'https://quillory.example/support/', 'https://quillory.example/releases/v0.2.5'],
  ])('with the page language %j the links open %s and %s', async (language, support, release) => {
    const page = await load();
    expect(page.ui.supportLinkUrl('https://quillory.example', language || 'en')).toBe(support);
    document.documentElement.lang = language;
    const clicks = ['footer-support-link', 'footer-version-link'].map((id) => {
      const click = new MouseEvent('click', { bubbles: true, cancelable: true });
      document.getElementById(id)?.dispatchEvent(click);
      return click.defaultPrevented;
    });
    expect(clicks).toEqual([true, true]);
    await vi.waitFor(() => expect(shellDouble().callsTo('plugin:opener|open_url')).toHaveLength(2));
    expect(
      shellDouble()
        .callsTo('plugin:opener|open_url')
        .map((call) => call.args.url),
    ).toEqual([support, release]);
  });

  it('shows the version and opens nothing for the version link when it is unknown', async () => {
    await load();
    expect(document.getElementById('app-version-settings')?.textContent).toBe('v0.2.5');
    await load({ start: false });
    shellDouble().handle('plugin:app|version', () => null);
    await startSettings();
    document.getElementById('footer-version-link')?.dispatchEvent(new MouseEvent('click', { cancelable: true }));
    await settled();
    expect(shellDouble().callsTo('plugin:opener|open_url')).toEqual([]);
  });

  it('opens absolute web links through the opener instead of navigating', async () => {
    document.body.innerHTML = '';
    await load({ start: false });
    const link = Object.assign(document.createElement('a'), { href: 'https://quillory.example/privacy' });
    document.body.append(link);
    await startSettings();
    const click = new MouseEvent('click', { cancelable: true });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    await vi.waitFor(() =>
      expect(
        shellDouble()
          .callsTo('plugin:opener|open_url')
          .map((c) => c.args.url),
      ).toEqual(['https://quillory.example/privacy']),
    );
  });

  it('shows the updater status only while installing or ready, in the current language', async () => {
    const page = await load();
    const group = document.getElementById('footer-updater-group') as HTMLElement;
    const status = document.getElementById('footer-updater-status') as HTMLElement;
    expect(group.hidden).toBe(true);
    let finishInstall: () => void = () => undefined;
    const done = page.updater.initialize({
      isDevelopmentBuild: () => false,
      getAppVersion: async () => '0.2.5',
      reportUpdaterEvent: async () => undefined,
      checkForUpdate: async () => ({
        version: '0.3.0',
        downloadAndInstall: () => new Promise<void>((resolve) => (finishInstall = resolve)),
      }),
    });
    await vi.waitFor(() => expect(page.updater.snapshot().status).toBe('installing'));
    expect([group.hidden, status.textContent]).toEqual([false, 'Updating to v0.3.0...']);
    finishInstall();
    await done;
    expect(status.textContent).toBe('Update v0.3.0 ready. Restart Quillory to update.');
    page.i18n.setLanguage('es');
    window.dispatchEvent(new CustomEvent(page.i18n.LANGUAGE_CHANGED_EVENT, { detail: { language: 'es' } }));
    expect(status.textContent).toBe('Actualización v0.3.0 lista. Reinicia Quillory para actualizar.');
  });

  it.each([
    ['checking', '0.3.0'],
    ['up-to-date', null],
    ['failed', null],
    ['installing', null],
  ] as const)('has no updater text while %s with update version %s', async (status, updateVersion) => {
    const page = await load({ start: false });
    expect(page.ui.updaterStatusMessage({ status, appVersion: '0.2.5', updateVersion })).toBe('');
  });
});

describe('Alt+V binding hint', () => {
  it.each([false, true])(
    'shows only where the shortcut is a binding of the person (by binding: %s)',
    async (byBinding) => {
      await load({ toggleByBinding: byBinding });
      expect(document.getElementById('toggle-binding-hint-group')?.hidden).toBe(!byBinding);
    },
  );

  it.each(['en', 'es', 'pt'])('names the command to bind in %s', async (language) => {
    const page = await load();
    page.i18n.setLanguage(language);
    const hint = document.querySelector('#toggle-binding-hint-group [data-i18n]') as HTMLElement;
    const text = page.i18n.t(hint.dataset.i18n ?? '');
    expect(text).toContain('quillory --toggle');
    expect(text).toContain('bindsym Mod1+v exec quillory --toggle');
  });
});

describe('error-reporting test button', () => {
  it('is hidden with its section title while error reporting is not configured', async () => {
    await load();
    expect(document.getElementById('settings-advanced-title')?.hidden).toBe(true);
    expect(document.getElementById('sentry-test-error-group')?.hidden).toBe(true);
  });

  it.each([
    ['captured', async () => 'event-42', '[SETTINGS] Sentry test error captured: event-42'],
    [
      'failing',
      async () => Promise.reject(new Error('Timed out flushing Sentry test error.')),
      '[SETTINGS] Failed to capture Sentry test error: Timed out flushing Sentry test error.',
    ],
  ])('when configured sends the test report (%s)', async (_name, capture, line) => {
    await load({ errorReports: { isSentryConfigured: () => true, captureSettingsTestError: capture } });
    expect(document.getElementById('sentry-test-error-group')?.hidden).toBe(false);
    const button = document.getElementById('sentry-test-error-btn') as HTMLButtonElement;
    button.click();
    expect(button.disabled).toBe(true);
    await vi.waitFor(() => expect(button.disabled).toBe(false));
    await vi.waitFor(() => expect(logLines()).toContain(line));
  });
});

describe('account group', () => {
  function fakeAccount(initial: SettingsAuthState) {
    let state = initial;
    let answer: { error: unknown } = { error: null };
    const account = {
      getCachedAuthState: () => state,
      signOut: vi.fn(async () => {
        if (!answer.error) state = { isAuthenticated: false, email: null, memberSince: null };
        return answer;
      }),
      openAccountDialog: vi.fn(),
      signIn(next: SettingsAuthState) {
        state = next;
      },
      answerSignOut(next: { error: unknown }) {
        answer = next;
      },
    };
    return account;
  }
  const alice: SettingsAuthState = {
    isAuthenticated: true,
    email: 'alice@example.org',
    memberSince: '2025-03-07T10:00:00Z',
  };
  const visible = (id: string) => !(document.getElementById(id) as HTMLElement).hidden;

  it('signed out: sign-in shows, cloud sync is disabled but keeps the wish; a sign-in enables it', async () => {
    const account = fakeAccount({ isAuthenticated: false, email: null, memberSince: null });
    const page = await load({ account });
    expect([visible('sign-in-group'), visible('sign-out-group')]).toEqual([true, false]);
    expect([input('cloud-sync').disabled, input('cloud-sync').checked]).toEqual([true, true]);
    document.getElementById('cloud-sync-login-btn')?.click();
    expect(account.openAccountDialog).toHaveBeenCalledTimes(1);

    account.signIn(alice);
    page.settingsPage.refreshAuthUI();
    expect([visible('sign-in-group'), visible('sign-out-group')]).toEqual([false, true]);
    expect(input('cloud-sync').disabled).toBe(false);
    expect(document.getElementById('settings-account-email')?.textContent).toBe('alice@example.org');
    expect(document.getElementById('settings-account-member-since')?.textContent).toBe('Mar 7, 2025');
  });

  it('follows the sync setting however it changes', async () => {
    const page = await load({ account: fakeAccount(alice) });
    page.settingsStore.getState().setSyncEnabled(false);
    expect(input('cloud-sync').checked).toBe(false);
    await change(input('cloud-sync'), true);
    expect(page.settingsStore.getState().syncEnabled).toBe(true);
    expect(input('cloud-sync').disabled).toBe(false);
  });

  it.each([
    ['missing', null, 'Unknown'],
    ['invalid', 'not a date', 'Unknown'],
  ])('shows the unknown text for a %s creation date', async (_name, memberSince, shown) => {
    await load({ account: fakeAccount({ ...alice, memberSince }) });
    expect(document.getElementById('settings-account-member-since')?.textContent).toBe(shown);
  });

  it('signs out from the page', async () => {
    const account = fakeAccount(alice);
    await load({ account });
    const button = document.getElementById('settings-logout-btn') as HTMLButtonElement;
    button.click();
    expect([button.disabled, button.textContent]).toEqual([true, 'Signing out...']);
    await vi.waitFor(() => expect(visible('sign-in-group')).toBe(true));
    expect([button.disabled, button.textContent]).toEqual([false, 'Sign out']);
    expect(input('cloud-sync').disabled).toBe(true);
  });

  it('keeps the user signed in and says so when signing out fails', async () => {
    const account = fakeAccount(alice);
    account.answerSignOut({ error: new Error('network down') });
    await load({ account });
    const button = document.getElementById('settings-logout-btn') as HTMLButtonElement;
    button.click();
    await vi.waitFor(() => expect(button.disabled).toBe(false));
    expect(visible('sign-out-group')).toBe(true);
    expect(document.getElementById('settings-account-action-status')?.textContent).toBe('Sign out failed');
    expect(logLines()).toContain('[SETTINGS] Sign out failed: network down');
  });
});
