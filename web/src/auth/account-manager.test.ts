// Sign-in state from a stored session with the program's real backend client, and the account
// manager's reactions to changes of the signed-in user. No request leaves the page here.
import type { User } from '@supabase/supabase-js';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { freshStorage, type FreshStorage } from '../../tests/fresh-storage';
import { installShellDouble, type ShellDouble } from '../../tests/shell-double';
import { config } from '../config';
import { createPlatformDetection } from '../lib/platform';
import { createSettingsStore } from '../settings/store';
import { createBackendClient } from '../sync/backend-client';
import { createAccountDialog } from './account-dialog';
import { createAccountManager } from './account-manager';
import { BROWSER_SIGN_IN_WINDOW_MS, createAuthService } from './auth-service';

vi.mock('../config', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../config')>();
  return {
    ...actual,
    buildSettings: { ...actual.buildSettings, APP_SUPABASE_URL: 'https://backend.invalid' },
    config: { ...actual.config, supabase: { url: 'https://backend.invalid', anonKey: 'anon-key' } },
  };
});

const USER = {
  id: '5a0c6a52-0000-4000-8000-000000000001',
  email: 'ada@example.org',
  created_at: '2025-02-03T04:05:06Z',
  aud: 'authenticated',
  app_metadata: {},
  user_metadata: {},
};

function storedSession(user = USER) {
  return JSON.stringify({
    access_token: 'eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZGEifQ.c2ln',
    refresh_token: 'stored-refresh',
    token_type: 'bearer',
    expires_in: 3600,
    expires_at: Math.floor(Date.now() / 1000) + 3600,
    user,
  });
}

let shell: ShellDouble;
let requests: string[];
let storage: FreshStorage | undefined;
let stopClient: (() => void) | undefined;

beforeEach(() => {
  shell = installShellDouble();
  const viaShell = globalThis.fetch;
  requests = [];
  globalThis.fetch = (input, init) => {
    const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
    if (!url.startsWith('ipc:')) requests.push(url);
    return viaShell(input, init);
  };
});

afterEach(async () => {
  stopClient?.();
  stopClient = undefined;
  await storage?.flushAppStoreStorage();
  storage = undefined;
  shell.uninstall();
});

// Sign-in as the page builds it, over a store file and a backend client of this test's own.
async function start(options: { session?: string; syncEnabled: boolean }) {
  if (options.session) shell.seedStoreFile('app-store.json', { 'quillory-auth-token': options.session });
  document.body.innerHTML =
    '<dialog id="account-modal"><div class="modal-header"><h2 id="account-modal-title"></h2></div><div id="account-modal-content"></div></dialog>';
  const sync = {
    isEnabled: vi.fn(() => false),
    enable: vi.fn(async () => undefined),
    disable: vi.fn(async () => undefined),
  };
  const platform = createPlatformDetection();
  await platform.initialize();
  const own = freshStorage();
  storage = own;
  const settings = createSettingsStore({ persisted: own.persisted, platform });
  await vi.waitFor(() => expect(settings.persist.hasHydrated()).toBe(true));
  settings.setState({ syncEnabled: options.syncEnabled });
  const { url = '', anonKey = '' } = config.supabase;
  const client = createBackendClient(url, anonKey, own.createSupabaseStorage());
  const authService = createAuthService({ backend: { load: async () => client, get: () => client }, platform });
  let callback: ((user: User | null) => void) | undefined;
  const register = authService.onAuthStateChange.bind(authService);
  vi.spyOn(authService, 'onAuthStateChange').mockImplementation((cb) => {
    callback = cb;
    register(cb);
  });
  const view = { updateCurrentView: vi.fn(async () => undefined) };
  await authService.initialize();
  const dialog = createAccountDialog({ auth: authService, platform, sync });
  stopClient = () => {
    dialog.cleanup();
    void client.auth.stopAutoRefresh();
  };
  const manager = createAccountManager({
    auth: authService,
    dialog,
    settings,
    sync,
    platform,
    view,
    refreshAuthUI: () => undefined,
  });
  await manager.initialize();
  return { authService, sync, render: view.updateCurrentView, dialog, apply: (user: User | null) => callback?.(user) };
}

describe('a stored session', () => {
  it('signs the user in when start-up reads it, without a request', async () => {
    const { authService } = await start({ session: storedSession(), syncEnabled: false });
    expect(authService.getCachedAuthState()).toEqual({
      isAuthenticated: true,
      email: 'ada@example.org',
      userId: USER.id,
      memberSince: '2025-02-03T04:05:06Z',
    });
    expect(requests).toEqual([]);
  });

  it.each([
    [true, 1],
    [false, 0],
  ])('with sync set to %s starts enabling sync %i time(s)', async (syncEnabled, times) => {
    const { sync } = await start({ session: storedSession(), syncEnabled });
    expect(sync.enable).toHaveBeenCalledTimes(times);
    expect(sync.disable).not.toHaveBeenCalled();
  });
});

describe('changes of the signed-in user', () => {
  it('a refresh for the same user changes nothing', async () => {
    const { sync, render, apply } = await start({ session: storedSession(), syncEnabled: true });
    const renders = render.mock.calls.length;
    apply(USER as User);
    expect(render.mock.calls.length).toBe(renders);
    expect(sync.enable).toHaveBeenCalledTimes(1);
  });

  it('signing in fills an open dialog with the e-mail; signing out closes it and turns sync off', async () => {
    const { authService, sync, apply, dialog } = await start({ syncEnabled: true });
    expect(sync.enable).not.toHaveBeenCalled();
    dialog.open();
    expect(document.querySelector('.modal-subtitle')?.textContent).not.toBe('ada@example.org');

    const other = { ...USER, id: '5a0c6a52-0000-4000-8000-000000000002', email: 'grace@example.org' } as User;
    // The service learns of the user first, then tells the manager.
    vi.spyOn(authService, 'getCachedAuthState').mockReturnValue({
      isAuthenticated: true,
      email: other.email ?? null,
      userId: other.id,
      memberSince: null,
    });
    apply(other);
    expect(document.querySelector('.modal-subtitle')?.textContent).toBe('grace@example.org');
    expect(document.querySelector('.account-sign-out-btn')?.textContent).toBe('Sign out');
    expect(sync.enable).toHaveBeenCalledTimes(1);

    vi.mocked(authService.getCachedAuthState).mockRestore();
    apply(null);
    expect((document.getElementById('account-modal') as HTMLDialogElement).open).toBe(false);
    expect(sync.disable).toHaveBeenCalled();
  });
});

describe('signing out from the account dialog', () => {
  it('without a connection says why and leaves the person signed in', async () => {
    const { authService, dialog } = await start({ session: storedSession(), syncEnabled: false });
    shell.handle('plugin:dialog|ask', () => true);
    // No network: every request beyond the host fails as a browser's fetch does.
    const viaShell = globalThis.fetch;
    globalThis.fetch = (input, init) => {
      const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
      return url.startsWith('ipc:') ? viaShell(input, init) : Promise.reject(new TypeError('Failed to fetch'));
    };
    dialog.open();
    (document.querySelector('.account-sign-out-btn') as HTMLButtonElement).click();
    await vi.waitFor(() => expect(shell.callsTo('plugin:dialog|message')).toHaveLength(1));
    expect(shell.callsTo('plugin:dialog|message')[0]!.args).toMatchObject({
      title: 'Sign out failed',
      message: "Couldn't reach the sign-in service, so you are still signed in. Check your connection and try again.",
      kind: 'error',
    });
    expect(authService.getCachedAuthState().isAuthenticated).toBe(true);
    expect((document.getElementById('account-modal') as HTMLDialogElement).open).toBe(true);
  });
});

describe('a browser sign-in whose callback never comes', () => {
  it('ends once its window has passed, and the dialog names the likely cause', async () => {
    const { authService, dialog } = await start({ syncEnabled: false });
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    try {
      dialog.open();
      await authService.signInWithGoogle();
      expect(shell.callsTo('plugin:opener|open_url')).toHaveLength(1);
      expect(authService.isBrowserSignInPending()).toBe(true);
      const note = () => document.querySelector('#account-modal-content [role=status]')?.textContent;
      await vi.advanceTimersByTimeAsync(BROWSER_SIGN_IN_WINDOW_MS - 1000);
      expect(note()).toBeUndefined();
      await vi.advanceTimersByTimeAsync(1000);
      expect(authService.isBrowserSignInPending()).toBe(false);
      expect(note()).toContain('quillory://auth/callback');
      expect(note()).toContain('allowed redirect addresses');
    } finally {
      vi.useRealTimers();
    }
  });
});
