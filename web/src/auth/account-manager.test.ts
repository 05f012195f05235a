// Sign-in state from a stored session with the program's real backend client, and the account
// manager's reactions to changes of the signed-in user. No request leaves the page here.
import type { User } from '@supabase/supabase-js';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installShellDouble, type ShellDouble } from '../../tests/shell-double';

// Each test loads the real client afresh, which takes seconds on a busy machine.
vi.setConfig({ testTimeout: 30_000 });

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
  await (await import('../lib/backend-bridge')).flushAppStoreStorage();
  shell.uninstall();
});

async function start(options: { session?: string; syncEnabled: boolean }) {
  if (options.session) shell.seedStoreFile('app-store.json', { 'quillory-auth-token': options.session });
  vi.resetModules();
  document.body.innerHTML =
    '<dialog id="account-modal"><div class="modal-header"><h2 id="account-modal-title"></h2></div><div id="account-modal-content"></div></dialog>';
  const sync = {
    isEnabled: vi.fn(() => false),
    enable: vi.fn(async () => undefined),
    disable: vi.fn(async () => undefined),
  };
  (await import('../lib/sync-connection')).connectSync(sync);
  const { settingsStore } = await import('../settings/store');
  settingsStore.setState({ syncEnabled: options.syncEnabled });
  const { authService } = await import('./auth-service');
  const { getSupabaseClient } = await import('../sync/supabase-client');
  stopClient = () => void getSupabaseClient()?.auth.stopAutoRefresh();
  let callback: ((user: User | null) => void) | undefined;
  const register = authService.onAuthStateChange.bind(authService);
  vi.spyOn(authService, 'onAuthStateChange').mockImplementation((cb) => {
    callback = cb;
    register(cb);
  });
  const { viewManager } = await import('../views/view-manager');
  const render = vi.spyOn(viewManager, 'updateCurrentView').mockResolvedValue();
  await authService.initialize();
  const { accountManager } = await import('./account-manager');
  await accountManager.initialize();
  const dialog = await import('./account-dialog');
  return { authService, sync, render, dialog, apply: (user: User | null) => callback?.(user) };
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
    const { sync, apply, dialog } = await start({ syncEnabled: true });
    expect(sync.enable).not.toHaveBeenCalled();
    dialog.openAccountDialog();
    expect(document.querySelector('.modal-subtitle')?.textContent).not.toBe('ada@example.org');

    const other = { ...USER, id: '5a0c6a52-0000-4000-8000-000000000002', email: 'grace@example.org' } as User;
    // The service learns of the user first, then tells the manager.
    const { authService } = await import('./auth-service');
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
    dialog.openAccountDialog();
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
    const { BROWSER_SIGN_IN_WINDOW_MS } = await import('./auth-service');
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    try {
      dialog.openAccountDialog();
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
