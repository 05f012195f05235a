// The sign-in service with the program's client and store file against the backend stand-in:
// signing out needs the backend, and what the page believes always matches the stored session.
import { afterAll, beforeAll, beforeEach, afterEach, describe, expect, it, vi } from 'vitest';
import { startBackend, type Backend } from '../../../backend/kit.ts';
import { freshStorage, type FreshStorage } from '../../tests/fresh-storage';
import { installShellDouble, type ShellDouble } from '../../tests/shell-double';
import { createPlatformDetection } from '../lib/platform';
import { createBackendClient } from '../sync/backend-client';
import { BROWSER_SIGN_IN_WINDOW_MS, createAuthService } from './auth-service';

const stand = vi.hoisted(() => ({ url: '', anonKey: '' }));

vi.mock('../config', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../config')>();
  return {
    ...actual,
    loopbackTestBackend: () => stand,
    config: { ...actual.config, supabase: stand },
  };
});

let backend: Backend;
let shell: ShellDouble;
/** The page of the test: its store file and its client. */
let page: { storage: FreshStorage; client: ReturnType<typeof createBackendClient> } | undefined;

beforeAll(async () => {
  backend = await startBackend();
  stand.url = backend.url;
  stand.anonKey = backend.anonKey;
}, 60000);
afterAll(async () => {
  await backend?.stop();
});
beforeEach(() => {
  backend.control.reset();
  shell = installShellDouble();
});
afterEach(async () => {
  await page?.client.auth.stopAutoRefresh();
  await page?.storage.flushAppStoreStorage();
  page = undefined;
  shell.uninstall();
});

/** The sign-in service of a page started over what the store file holds now, with a client and store file of its own. */
async function startedAuth() {
  const storage = freshStorage();
  const client = createBackendClient(stand.url, stand.anonKey, storage.createSupabaseStorage());
  page = { storage, client };
  const platform = createPlatformDetection();
  await platform.initialize();
  const authService = createAuthService({ backend: { load: async () => client, get: () => client }, platform });
  await authService.initialize();
  return authService;
}

async function signedInPage(email: string) {
  const session = await backend.createSession(email);
  shell.seedStoreFile('app-store.json', { 'quillory-auth-token': JSON.stringify(session) });
  const authService = await startedAuth();
  const stored = () => shell.memory('app-store.json')?.['quillory-auth-token'];
  return { authService, stored, session };
}

describe('signing out', () => {
  it('while the backend cannot be reached fails and keeps the user signed in, here and on disk', async () => {
    const { authService, stored } = await signedInPage('ada@quillory.test');
    expect(authService.getCachedAuthState().email).toBe('ada@quillory.test');

    backend.control.setOffline(true);
    const offline = await authService.signOut();
    expect(offline.error).not.toBeNull();
    expect(authService.getCachedAuthState().isAuthenticated).toBe(true);
    expect(stored()).toBeDefined();

    backend.control.setOffline(false);
    expect(await authService.signOut()).toEqual({ error: null });
    expect(authService.getCachedAuthState()).toEqual({
      isAuthenticated: false,
      email: null,
      userId: null,
      memberSince: null,
    });
    expect(stored()).toBeUndefined();
    expect(shell.disk('app-store.json')?.['quillory-auth-token']).toBeUndefined();
  });

  it('of a session the backend already ended still signs out here', async () => {
    const { authService, stored } = await signedInPage('grace@quillory.test');
    await backend.revokeSessions('grace@quillory.test');
    expect(await authService.signOut()).toEqual({ error: null });
    expect(authService.getCachedAuthState().isAuthenticated).toBe(false);
    expect(stored()).toBeUndefined();
  });
});

describe('a stored session', () => {
  it('whose refresh token no longer works signs the user out cleanly at start-up', async () => {
    const session = await backend.createSession('lin@quillory.test');
    await backend.revokeSessions('lin@quillory.test');
    const expired = { ...session, expires_at: Math.floor(Date.now() / 1000) - 60 };
    shell.seedStoreFile('app-store.json', { 'quillory-auth-token': JSON.stringify(expired) });
    const authService = await startedAuth();
    expect(authService.getCachedAuthState().isAuthenticated).toBe(false);
    expect(shell.memory('app-store.json')?.['quillory-auth-token']).toBeUndefined();
  });

  it('refreshed for the same user keeps the user and stores the new pair', async () => {
    const { authService, stored, session } = await signedInPage('mei@quillory.test');
    const seen: Array<string | null> = [];
    authService.onAuthStateChange((user) => seen.push(user?.id ?? null));
    const { session: refreshed, error } = await authService.refreshToken();
    expect(error).toBeNull();
    expect(refreshed?.refresh_token).not.toBe(session.refresh_token);
    expect(seen).toEqual([session.user.id]);
    expect(JSON.parse(String(stored())).refresh_token).toBe(refreshed?.refresh_token);
  });
});

describe('a browser sign-in', () => {
  it('opens the authorize page in the browser and waits a limited time for its callback', async () => {
    const authService = await startedAuth();
    expect(authService.isBrowserSignInPending()).toBe(false);
    await authService.signInWithGoogle();
    const [opened] = shell.callsTo('plugin:opener|open_url');
    const address = new URL(String(opened?.args.url));
    expect(`${address.origin}${address.pathname}`).toBe(`${backend.url}/auth/v1/authorize`);
    expect(address.searchParams.get('provider')).toBe('google');
    expect(address.searchParams.get('redirect_to')).toBe('quillory://auth/callback');
    expect(address.searchParams.get('code_challenge_method')?.toLowerCase()).toBe('s256');
    expect(shell.memory('app-store.json')?.['quillory-auth-token-code-verifier']).toBeDefined();
    expect(authService.isBrowserSignInPending()).toBe(true);

    const now = Date.now();
    vi.spyOn(Date, 'now').mockReturnValue(now + BROWSER_SIGN_IN_WINDOW_MS + 1);
    expect(authService.isBrowserSignInPending()).toBe(false);
  });

  it('that the opener refuses is not waited for', async () => {
    const authService = await startedAuth();
    shell.fail('plugin:opener|open_url', 'no browser');
    await expect(authService.signInWithApple()).rejects.toThrow('no browser');
    expect(authService.isBrowserSignInPending()).toBe(false);
  });
});
