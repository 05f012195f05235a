// @vitest-environment node
// The sign-in routes against the loopback stand-in of the hosted backend, with the program's own
// client: what the person sees when the backend refuses, fails or stays silent, what ends up in
// storage, and that a declined link never reaches the backend.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { followSignIn, startBackend, type Backend } from '../../../backend/kit.ts';
import { t } from '../i18n/i18n';
import type { Logger } from '../logger';
import type { TextStorage } from '../lib/backend-bridge/store-file';
import { AUTH_CODE_VERIFIER_STORAGE_KEY, AUTH_TOKEN_STORAGE_KEY } from '../lib/backend-bridge/persisted-storage';
import { createBackendClient, createDetachedBackendClient } from '../sync/backend-client';
import { extractAndValidateTokensFromUrl, getAuthErrorMessageKey } from './auth-token-validator';
import { createDeepLinkRouter } from './deep-link-handler-core';

// Each test loads the real client afresh, which takes seconds on a busy machine.
vi.setConfig({ testTimeout: 30_000 });

class MemoryStorage implements TextStorage {
  readonly items = new Map<string, string>();
  async getItem(name: string) {
    return this.items.get(name) ?? null;
  }
  async setItem(name: string, value: string) {
    this.items.set(name, value);
  }
  async removeItem(name: string) {
    this.items.delete(name);
  }
}

let backend: Backend;

// Node 20 has no WebSocket; the client wants one to exist, and these checks never open the feed.
(globalThis as { WebSocket?: unknown }).WebSocket ??= class {
  constructor() {
    throw new Error('the realtime feed is not used here');
  }
};

beforeAll(async () => {
  backend = await startBackend();
}, 60000);
afterAll(async () => {
  await backend?.stop();
});
beforeEach(() => {
  backend.control.reset();
  backend.control.clearRequests();
});

function setUp(options: { signInRequested?: boolean; answer?: boolean; timeoutMs?: number } = {}) {
  const storage = new MemoryStorage();
  const client = createBackendClient(backend.url, backend.anonKey, storage, options.timeoutMs);
  void client.auth.stopAutoRefresh();
  const lines: string[] = [];
  const dialogs: Array<[string, string]> = [];
  let questions = 0;
  const record = (message: string, context?: unknown) => lines.push(`${message} ${JSON.stringify(context) ?? ''}`);
  const logger: Logger = { trace: record, debug: record, info: record, warn: record, error: record };
  const notifySuccess = vi.fn();
  const router = createDeepLinkRouter({
    clearAuthenticating: () => undefined,
    extractAndValidateTokensFromUrl,
    getAuthErrorMessageKey,
    getCurrentDeepLinks: async () => null,
    getCurrentWebviewWindow: () => ({ listen: async () => () => undefined }),
    getSupabaseClient: () => client,
    createDetachedClient: () => createDetachedBackendClient(backend.url, backend.anonKey, options.timeoutMs),
    takePendingDeepLinks: async () => [],
    isDirectJwtAuthAllowed: () => false,
    isSignInRequested: () => options.signInRequested ?? true,
    endSignInRequest: () => undefined,
    confirmUnrequestedSignIn: async () => {
      questions++;
      return options.answer ?? false;
    },
    logger,
    notifySuccess,
    onDeepLinkOpen: async () => () => undefined,
    showError: async (title, message) => {
      dialogs.push([title, message]);
    },
    translate: (key, params) => t(key, params),
  });
  return { client, storage, router, lines, dialogs, notifySuccess, questions: () => questions };
}

type Harness = ReturnType<typeof setUp>;

/** Starts a browser sign-in with the client and follows it to the program's callback link. */
async function callbackLink(client: ReturnType<typeof createBackendClient>, email: string): Promise<string> {
  backend.setConsent({ decision: 'allow', email });
  const { data, error } = await client.auth.signInWithOAuth({
    provider: 'google',
    options: { redirectTo: 'quillory://auth/callback', skipBrowserRedirect: true },
  });
  if (error) throw error;
  return (await followSignIn(data.url!)).href;
}

function storedEmail(storage: MemoryStorage): string | undefined {
  const raw = storage.items.get(AUTH_TOKEN_STORAGE_KEY);
  return raw ? (JSON.parse(raw) as { user: { email: string } }).user.email : undefined;
}

describe('the callback of a browser sign-in', () => {
  it('exchanges the code once for a stored session and logs no secret', async () => {
    const h = setUp();
    const link = await callbackLink(h.client, 'ada@quillory.test');
    expect(h.storage.items.has(AUTH_CODE_VERIFIER_STORAGE_KEY)).toBe(true);
    await h.router.handleDeepLink(link);
    await h.router.handleDeepLink(link);
    expect(h.dialogs).toEqual([]);
    expect(storedEmail(h.storage)).toBe('ada@quillory.test');
    expect(h.storage.items.has(AUTH_CODE_VERIFIER_STORAGE_KEY)).toBe(false);
    expect(h.notifySuccess).toHaveBeenCalledTimes(1);
    expect(backend.control.requestKinds().filter((kind) => kind === 'auth.token')).toHaveLength(1);
    const session = JSON.parse(h.storage.items.get(AUTH_TOKEN_STORAGE_KEY)!) as {
      access_token: string;
      refresh_token: string;
    };
    const code = new URL(link).searchParams.get('code')!;
    const everything = [...h.lines, ...backend.logs].join('\n');
    for (const secret of [code, session.access_token, session.refresh_token]) expect(everything).not.toContain(secret);
  });

  it.each([
    [
      'a code the backend does not know',
      (link: string) => link.replace(/code=[^&]+/, 'code=0123456789'),
      () => undefined,
    ],
    ['a code exchanged twice elsewhere', (link: string) => link, () => undefined],
    [
      'a token endpoint that fails',
      (link: string) => link,
      () => backend.control.refuse('auth.token', { status: 500, message: 'database unavailable' }),
    ],
  ])('%s ends with the backend message under "Authentication failed" and no session', async (name, alter, fault) => {
    const h = setUp();
    const link = alter(await callbackLink(h.client, 'ada@quillory.test'));
    if (name === 'a code exchanged twice elsewhere') {
      const elsewhere = setUp();
      elsewhere.storage.items.set(AUTH_CODE_VERIFIER_STORAGE_KEY, h.storage.items.get(AUTH_CODE_VERIFIER_STORAGE_KEY)!);
      await elsewhere.router.handleDeepLink(link);
      expect(storedEmail(elsewhere.storage)).toBe('ada@quillory.test');
    }
    fault();
    await h.router.handleDeepLink(link);
    expect(h.dialogs).toHaveLength(1);
    const [title, message] = h.dialogs[0]!;
    expect(title).toBe('Authentication failed');
    expect(message).not.toBe('');
    // A failing backend writes nothing meant for the person.
    if (name === 'a token endpoint that fails') expect(message).toBe("Couldn't start session");
    expect(h.storage.items.has(AUTH_TOKEN_STORAGE_KEY)).toBe(false);
  });

  it.each([
    [
      'a code without the verifier of its sign-in',
      'PKCE code verifier not found',
      async (h: Harness, link: string) => {
        h.storage.items.delete(AUTH_CODE_VERIFIER_STORAGE_KEY);
        await h.router.handleDeepLink(link);
      },
    ],
    [
      'a code used a second time',
      'invalid flow state',
      async (h: Harness, link: string) => {
        const verifier = h.storage.items.get(AUTH_CODE_VERIFIER_STORAGE_KEY)!;
        await h.router.handleDeepLink(link);
        h.storage.items.set(AUTH_CODE_VERIFIER_STORAGE_KEY, verifier);
        // The same code again, in a link the router has not seen yet.
        await h.router.handleDeepLink(link.replace('auth/callback?', 'auth/callback/?'));
      },
    ],
  ])("%s shows a text the person can act on and logs the library's", async (_name, logged, run) => {
    const h = setUp({ answer: true });
    const link = await callbackLink(h.client, 'ada@quillory.test');
    await run(h, link);
    expect(h.dialogs.at(-1)).toEqual(['Authentication failed', 'Login verification failed. Try signing in again.']);
    expect(h.lines.join('\n')).toContain(logged);
  });

  it.each([
    [true, 'The sign-in was not completed at the provider: The person declined the sign-in'],
    [false, 'The sign-in was not completed at the provider.'],
  ])('a sign-in declined at the provider (waiting here: %s) says so', async (pending, message) => {
    const h = setUp({ signInRequested: pending });
    backend.setConsent({ decision: 'deny' });
    const { data } = await h.client.auth.signInWithOAuth({
      provider: 'google',
      options: { redirectTo: 'quillory://auth/callback', skipBrowserRedirect: true },
    });
    const link = (await followSignIn(data.url!)).href;
    expect(new URL(link).searchParams.get('error')).toBe('access_denied');
    await h.router.handleDeepLink(link);
    expect(h.dialogs).toEqual([['Authentication failed', message]]);
    expect(h.questions()).toBe(0);
  });

  it('a backend that does not answer ends with the dialog once the request times out', async () => {
    const h = setUp({ timeoutMs: 300 });
    const link = await callbackLink(h.client, 'ada@quillory.test');
    backend.control.delay('auth.token', Infinity);
    await h.router.handleDeepLink(link);
    expect(h.dialogs).toEqual([['Authentication failed', "Couldn't start session"]]);
    expect(h.storage.items.has(AUTH_TOKEN_STORAGE_KEY)).toBe(false);
  });
});

describe('links with a session or a one-time token', () => {
  it('a token pair whose sessions were ended is refused with the backend message', async () => {
    const h = setUp({ answer: true });
    const session = await backend.createSession('grace@quillory.test');
    await backend.revokeSessions('grace@quillory.test');
    await h.router.handleDeepLink(
      `quillory://auth/callback#access_token=${session.access_token}&refresh_token=${session.refresh_token}`,
    );
    expect(h.dialogs.map(([title]) => title)).toEqual(['Authentication failed']);
    expect(h.storage.items.has(AUTH_TOKEN_STORAGE_KEY)).toBe(false);
  });

  it.each([
    [
      'whose sessions were ended',
      async () => {
        const dead = await backend.createSession('grace@quillory.test');
        await backend.revokeSessions('grace@quillory.test');
        return dead;
      },
    ],
    ['that is not a token at all', async () => ({ access_token: 'not-a-token', refresh_token: 'nor-this' })],
  ])('a token pair %s, accepted by the person, leaves the signed-in account as it was', async (_name, pair) => {
    const h = setUp({ answer: true });
    await h.router.handleDeepLink(await callbackLink(h.client, 'ada@quillory.test'));
    const before = h.storage.items.get(AUTH_TOKEN_STORAGE_KEY);
    expect(storedEmail(h.storage)).toBe('ada@quillory.test');
    const events: string[] = [];
    h.client.auth.onAuthStateChange((event) => events.push(event));
    const { access_token, refresh_token } = await pair();
    await h.router.handleDeepLink(
      `quillory://auth/callback#access_token=${access_token}&refresh_token=${refresh_token}`,
    );
    expect(h.dialogs).toEqual([['Authentication failed', 'Login verification failed. Try signing in again.']]);
    expect(h.storage.items.get(AUTH_TOKEN_STORAGE_KEY)).toBe(before);
    expect((await h.client.auth.getSession()).data.session?.user.email).toBe('ada@quillory.test');
    expect(events).not.toContain('SIGNED_OUT');
  });

  it('a live token pair accepted by the person replaces the signed-in account', async () => {
    const h = setUp({ answer: true });
    await h.router.handleDeepLink(await callbackLink(h.client, 'ada@quillory.test'));
    const other = await backend.createSession('grace@quillory.test');
    await h.router.handleDeepLink(
      `quillory://auth/callback#access_token=${other.access_token}&refresh_token=${other.refresh_token}`,
    );
    expect(h.dialogs).toEqual([]);
    expect(storedEmail(h.storage)).toBe('grace@quillory.test');
  });

  it('without a sign-in started here, "No" leaves the backend untouched and "Yes" signs in', async () => {
    const session = await backend.createSession('mallory@quillory.test');
    const link = `quillory://auth/callback#access_token=${session.access_token}&refresh_token=${session.refresh_token}`;
    const declined = setUp({ signInRequested: false, answer: false });
    backend.control.clearRequests();
    await declined.router.handleDeepLink(link);
    expect(declined.questions()).toBe(1);
    expect(backend.control.requests).toEqual([]);
    expect(declined.storage.items.size).toBe(0);

    const accepted = setUp({ signInRequested: false, answer: true });
    await accepted.router.handleDeepLink(link);
    expect(accepted.dialogs).toEqual([]);
    expect(storedEmail(accepted.storage)).toBe('mallory@quillory.test');
  });

  it('a one-time token signs in once; its second use is refused', async () => {
    const hash = await backend.createOneTimeToken('lin@quillory.test');
    const first = setUp({ answer: true });
    await first.router.handleDeepLink(`quillory://auth/otp?token_hash=${hash}&type=email`);
    expect(first.dialogs).toEqual([]);
    expect(storedEmail(first.storage)).toBe('lin@quillory.test');
    const second = setUp({ answer: true });
    await second.router.handleDeepLink(`quillory://auth/otp?type=email&token_hash=${hash}`);
    expect(second.dialogs.map(([title]) => title)).toEqual(['Authentication failed']);
    expect([...first.lines, ...second.lines, ...backend.logs].join('\n')).not.toContain(hash);
  });

  it('a 1 MB link is refused cleanly', async () => {
    const h = setUp();
    await h.router.handleDeepLink(`quillory://auth/callback?code=${'c'.repeat(1 << 20)}`);
    expect(h.dialogs.map(([title]) => title)).toEqual(['Authentication failed']);
    expect(h.storage.items.has(AUTH_TOKEN_STORAGE_KEY)).toBe(false);
    expect(h.lines.join('').length).toBeLessThan(10_000);
  });
});
