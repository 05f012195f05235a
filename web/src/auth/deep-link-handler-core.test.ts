// The router with its collaborators: which route a link takes, that each link is handled once,
// the order of the link sources at start-up, and what the person sees for each failure. Routes that
// reach the backend are exercised against the backend stand-in end to end.
import { createClient } from '@supabase/supabase-js';
import { describe, expect, it, vi } from 'vitest';
import { t } from '../i18n/i18n';
import type { Logger } from '../logger';
import { extractAndValidateTokensFromUrl, getAuthErrorMessageKey } from './auth-token-validator';
import { createDeepLinkRouter, matchRoute, type DeepLinkCollaborators } from './deep-link-handler-core';

describe('route keys', () => {
  it.each([
    ['auth/callback', 'auth/callback'],
    ['auth/callback/', 'auth/callback'],
    ['auth/otp', 'auth/otp'],
    ['auth/jwt/', 'auth/jwt'],
    ['auth/callbackX', null],
    ['auth/callback//', null],
    ['auth/callback/more', null],
    ['auth/', null],
    ['settings', null],
    ['', null],
  ])('%j routes to %j', (key, route) => {
    expect(matchRoute(key)).toBe(route);
  });
});

interface Harness {
  readonly deps: DeepLinkCollaborators;
  readonly lines: string[];
  readonly dialogs: Array<[string, string]>;
  readonly questions: number[];
  fireEvent(link: string): void;
  firePlugin(links: string[]): void;
}

function harness(overrides: Partial<DeepLinkCollaborators> = {}): Harness {
  const lines: string[] = [];
  const dialogs: Array<[string, string]> = [];
  const questions: number[] = [];
  const record = (level: string) => (message: string, context?: unknown) => {
    lines.push(`${level} ${message}${context === undefined ? '' : ` ${JSON.stringify(context)}`}`);
  };
  const logger: Logger = {
    trace: record('trace'),
    debug: record('debug'),
    info: record('info'),
    warn: record('warn'),
    error: record('error'),
  };
  let eventHandler: ((event: { payload: string }) => void) | undefined;
  let pluginHandler: ((links: string[]) => void) | undefined;
  const deps: DeepLinkCollaborators = {
    clearAuthenticating: vi.fn(),
    extractAndValidateTokensFromUrl,
    getAuthErrorMessageKey,
    getCurrentDeepLinks: async () => null,
    getCurrentWebviewWindow: () => ({
      listen: async <T>(_event: string, handler: (event: { payload: T }) => void) => {
        eventHandler = handler as (event: { payload: string }) => void;
        return () => {
          eventHandler = undefined;
        };
      },
    }),
    getSupabaseClient: () => null,
    createDetachedClient: () => null,
    takePendingDeepLinks: async () => [],
    isDirectJwtAuthAllowed: () => false,
    isSignInRequested: () => true,
    endSignInRequest: vi.fn(),
    confirmUnrequestedSignIn: async () => {
      questions.push(questions.length);
      return false;
    },
    logger,
    notifySuccess: vi.fn(),
    onDeepLinkOpen: async (handler) => {
      pluginHandler = handler;
      return () => {
        pluginHandler = undefined;
      };
    },
    showError: async (title, message) => {
      dialogs.push([title, message]);
    },
    translate: (key, params) => t(key, params),
    ...overrides,
  };
  return {
    deps,
    lines,
    dialogs,
    questions,
    fireEvent: (link) => eventHandler?.({ payload: link }),
    firePlugin: (links) => pluginHandler?.(links),
  };
}

// A real client of a backend that is never reached: any request would show up as a fetch.
function unreachableClient() {
  return createClient('https://backend.invalid', 'anon-key', {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false, flowType: 'pkce' },
  });
}

const INVALID_LINK = 'Invalid login link';
const INCOMPLETE = 'Login data is incomplete. Try signing in again.';
const NO_SESSION = "Couldn't start session";

describe('failures the person is told about', () => {
  it.each([
    ['a direct token link in a release build', 'quillory://auth/jwt?token=a&refreshToken=r', {}, INVALID_LINK],
    [
      'a direct token link without its refresh token',
      'quillory://auth/jwt?token=a',
      { isDirectJwtAuthAllowed: () => true },
      INCOMPLETE,
    ],
    [
      'a direct token link without a backend',
      'quillory://auth/jwt?token=a&refreshToken=r',
      { isDirectJwtAuthAllowed: () => true },
      NO_SESSION,
    ],
    ['a one-time link without its token hash', 'quillory://auth/otp?type=email', {}, INVALID_LINK],
    ['a one-time link of another type', 'quillory://auth/otp?token_hash=h&type=signup', {}, INVALID_LINK],
    ['a one-time link without a backend', 'quillory://auth/otp?token_hash=h&type=magiclink', {}, NO_SESSION],
    ['a callback without a backend', 'quillory://auth/callback?code=c', {}, NO_SESSION],
    [
      'a callback with an empty code',
      'quillory://auth/callback?code=',
      { getSupabaseClient: unreachableClient },
      INVALID_LINK,
    ],
    [
      'a callback with only an access token',
      'quillory://auth/callback#access_token=a',
      { getSupabaseClient: unreachableClient },
      INVALID_LINK,
    ],
    [
      'a callback with an empty refresh token',
      'quillory://auth/callback#access_token=a&refresh_token=',
      { getSupabaseClient: unreachableClient },
      INVALID_LINK,
    ],
  ])('%s', async (_name, link, overrides: Partial<DeepLinkCollaborators>, message) => {
    const fetchSpy = vi.spyOn(globalThis, 'fetch');
    const h = harness(overrides);
    await createDeepLinkRouter(h.deps).handleDeepLink(link);
    expect(h.dialogs).toEqual([['Authentication failed', message]]);
    expect(h.deps.clearAuthenticating).toHaveBeenCalled();
    // A link that cannot answer the browser sign-in waiting here leaves it waiting.
    expect(h.deps.endSignInRequest).not.toHaveBeenCalled();
    expect(h.lines.some((line) => line.startsWith('error [DEEP_LINK] Token validation failed:'))).toBe(true);
    expect(fetchSpy).not.toHaveBeenCalled();
    fetchSpy.mockRestore();
  });

  it.each([
    ['another scheme', 'https://auth/callback?code=c', 'warn [DEEP_LINK] Invalid deep link scheme:'],
    [
      'a key that only begins with a route',
      'quillory://auth/callbackX?code=c',
      'info [DEEP_LINK] Ignoring non-auth deep link path: auth/callbackX',
    ],
    ['a link of no route', 'quillory://settings', 'info [DEEP_LINK] Ignoring non-auth deep link path: settings'],
    ['a link that does not parse', 'quillory://[', 'warn [DEEP_LINK] Ignoring unparsable deep link:'],
  ])('%s is logged and left alone', async (_name, link, line) => {
    const h = harness({ getSupabaseClient: unreachableClient });
    await createDeepLinkRouter(h.deps).handleDeepLink(link);
    expect(h.lines.some((logged) => logged.startsWith(line))).toBe(true);
    expect(h.dialogs).toEqual([]);
  });
});

describe('a sign-in link nobody on this device asked for', () => {
  it.each([
    'quillory://auth/callback#access_token=eyJhbGciOi.attacker&refresh_token=attacker-refresh',
    'quillory://auth/callback?code=attacker-code',
    'quillory://auth/otp?token_hash=attacker-hash&type=magiclink',
  ])('asks first, and "No" contacts nobody and shows nothing: %s', async (link) => {
    const fetchSpy = vi.spyOn(globalThis, 'fetch');
    const h = harness({ getSupabaseClient: unreachableClient, isSignInRequested: () => false });
    await createDeepLinkRouter(h.deps).handleDeepLink(link);
    expect(h.questions).toHaveLength(1);
    expect(fetchSpy).not.toHaveBeenCalled();
    expect(h.dialogs).toEqual([]);
    expect(h.deps.notifySuccess).not.toHaveBeenCalled();
    fetchSpy.mockRestore();
  });

  it('is not asked about when the link is refused before the backend is needed', async () => {
    const h = harness({ getSupabaseClient: unreachableClient, isSignInRequested: () => false });
    await createDeepLinkRouter(h.deps).handleDeepLink('quillory://auth/otp?token_hash=h&type=signup');
    expect(h.questions).toEqual([]);
    expect(h.dialogs).toEqual([['Authentication failed', INVALID_LINK]]);
  });
});

describe('link sources', () => {
  it('hands each distinct link on once, whichever source brings it, and logs no value', async () => {
    const link = 'quillory://auth/callback?code=secret-code-123';
    const h = harness({
      getCurrentDeepLinks: async () => [link],
      takePendingDeepLinks: async () => [link, 'quillory://auth/otp?type=email&token_hash=secret-hash-456'],
    });
    const router = createDeepLinkRouter(h.deps);
    await router.initialize();
    h.fireEvent(link);
    h.firePlugin([link]);
    await vi.waitFor(() => expect(h.lines.filter((line) => line.includes('Skipping already handled')).length).toBe(3));
    expect(h.dialogs).toEqual([
      ['Authentication failed', NO_SESSION],
      ['Authentication failed', NO_SESSION],
    ]);
    expect(h.lines.join('\n')).not.toMatch(/secret-code-123|secret-hash-456/);
  });

  it('listens before it takes the links the program started with, then the queued ones', async () => {
    const order: string[] = [];
    const h = harness();
    const router = createDeepLinkRouter({
      ...h.deps,
      getCurrentWebviewWindow: () => ({
        listen: async () => {
          order.push('event listener');
          return () => order.push('event listener removed');
        },
      }),
      onDeepLinkOpen: async () => {
        order.push('plugin listener');
        return () => order.push('plugin listener removed');
      },
      getCurrentDeepLinks: async () => {
        order.push('started-with links');
        return ['quillory://one'];
      },
      takePendingDeepLinks: async () => {
        order.push('take_pending_deep_links');
        return ['quillory://two'];
      },
    });
    await router.initialize();
    await router.initialize();
    router.cleanup();
    expect(order).toEqual([
      'event listener',
      'plugin listener',
      'started-with links',
      'take_pending_deep_links',
      'event listener removed',
      'plugin listener removed',
    ]);
    expect(h.lines.filter((line) => line.startsWith('info [DEEP_LINK] Ignoring non-auth deep link path:'))).toEqual([
      'info [DEEP_LINK] Ignoring non-auth deep link path: one',
      'info [DEEP_LINK] Ignoring non-auth deep link path: two',
    ]);
    expect(h.lines).toContain('warn [DEEP_LINK] Already initialized');
    expect(router.isInitialized()).toBe(false);
  });

  it('asks for the queue only once both listeners are in place, and handles the started-with links first', async () => {
    const asked: string[] = [];
    const pending = new Map<string, () => void>();
    const later = <T>(name: string, value: T) =>
      new Promise<T>((resolve) => {
        asked.push(name);
        pending.set(name, () => resolve(value));
      });
    const h = harness({
      getCurrentWebviewWindow: () => ({ listen: () => later('event listener', () => undefined) }),
      onDeepLinkOpen: () => later('plugin listener', () => undefined),
      getCurrentDeepLinks: () => later('started-with links', ['quillory://one']),
      takePendingDeepLinks: () => later('take_pending_deep_links', ['quillory://two']),
    });
    const router = createDeepLinkRouter(h.deps);
    const started = router.initialize();
    await vi.waitFor(() => expect(asked).toEqual(['event listener', 'plugin listener', 'started-with links']));
    pending.get('event listener')!();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(asked).not.toContain('take_pending_deep_links');
    pending.get('plugin listener')!();
    await vi.waitFor(() => expect(asked).toContain('take_pending_deep_links'));
    // The queue answers before the started-with links: the order of handling stays.
    pending.get('take_pending_deep_links')!();
    pending.get('started-with links')!();
    await started;
    expect(h.lines.filter((line) => line.startsWith('info [DEEP_LINK] Ignoring non-auth deep link path:'))).toEqual([
      'info [DEEP_LINK] Ignoring non-auth deep link path: one',
      'info [DEEP_LINK] Ignoring non-auth deep link path: two',
    ]);
    expect(router.isInitialized()).toBe(true);
  });

  it('a listener that fails ends start-up; the one already in place is kept and removed on clean-up', async () => {
    const removed: string[] = [];
    const h = harness({
      getCurrentWebviewWindow: () => ({
        listen: async () => {
          throw new Error('listen refused');
        },
      }),
      onDeepLinkOpen: async () => () => removed.push('plugin listener'),
      takePendingDeepLinks: async () => {
        throw new Error('the queue must not be emptied');
      },
    });
    const router = createDeepLinkRouter(h.deps);
    await router.initialize();
    expect(router.isInitialized()).toBe(false);
    expect(h.lines.some((line) => line.startsWith('error [DEEP_LINK] Failed to initialize:'))).toBe(true);
    expect(h.lines.join('\n')).not.toContain('the queue must not be emptied');
    router.cleanup();
    expect(removed).toEqual(['plugin listener']);
  });

  it('a failing source ends start-up with the listeners kept', async () => {
    const h = harness({
      takePendingDeepLinks: async () => {
        throw new Error('Command take_pending_deep_links not found');
      },
    });
    const router = createDeepLinkRouter(h.deps);
    await router.initialize();
    expect(router.isInitialized()).toBe(false);
    expect(h.lines.some((line) => line.startsWith('error [DEEP_LINK] Failed to initialize:'))).toBe(true);
    h.fireEvent('quillory://auth/otp?type=email');
    await vi.waitFor(() => expect(h.dialogs).toEqual([['Authentication failed', INVALID_LINK]]));
  });
});

describe('which links are taken without asking', () => {
  it.each([
    ['the code answering the browser sign-in waiting here', 'quillory://auth/callback?code=c', true, 0],
    ['a token pair while that sign-in waits', 'quillory://auth/callback#access_token=a&refresh_token=r', true, 1],
    ['a one-time token while that sign-in waits', 'quillory://auth/otp?token_hash=h&type=email', true, 1],
    ['a code with no sign-in waiting', 'quillory://auth/callback?code=c', false, 1],
  ])('%s: %s questions', async (_name, link, pending, questions) => {
    const fetchSpy = vi.spyOn(globalThis, 'fetch').mockRejectedValue(new TypeError('offline'));
    const h = harness({
      getSupabaseClient: unreachableClient,
      createDetachedClient: unreachableClient,
      isSignInRequested: () => pending,
    });
    await createDeepLinkRouter(h.deps).handleDeepLink(link);
    expect(h.questions).toHaveLength(questions);
    fetchSpy.mockRestore();
  });
});

describe('a flood of links', () => {
  // The host's boxes as the dialog plugin keeps them: one box per group, later requests of the
  // group replace its text, and every request is answered when the person closes it.
  function boxesOnScreen() {
    const open: Array<{ title: string; text: string; close: (answer?: boolean) => void }> = [];
    const shown: string[][] = [];
    let failureBox: { title: string; text: string; waiting: Array<() => void> } | null = null;
    const snapshot = () => shown.push(open.map((box) => box.title));
    const showError = (title: string, text: string) =>
      new Promise<void>((resolve) => {
        if (failureBox) {
          failureBox.text = text;
          failureBox.waiting.push(resolve);
          open.find((box) => box.title === title)!.text = text;
          return;
        }
        const box = { title, text, waiting: [resolve] };
        failureBox = box;
        open.push({
          title,
          text,
          close: () => {
            open.splice(
              open.findIndex((b) => b.title === title),
              1,
            );
            failureBox = null;
            box.waiting.forEach((answer) => answer());
          },
        });
        snapshot();
      });
    const confirmUnrequestedSignIn = () =>
      new Promise<boolean>((resolve) => {
        open.push({
          title: 'Sign in with this link?',
          text: '',
          close: (answer = false) => (
            open.splice(
              open.findIndex((b) => b.title === 'Sign in with this link?'),
              1,
            ),
            resolve(answer)
          ),
        });
        snapshot();
      });
    return { open, shown, showError, confirmUnrequestedSignIn };
  }

  it('shows one box at a time, counts failures into it, and asks alone', async () => {
    const screen = boxesOnScreen();
    const h = harness({
      getSupabaseClient: unreachableClient,
      isSignInRequested: () => false,
      showError: screen.showError,
      confirmUnrequestedSignIn: screen.confirmUnrequestedSignIn,
    });
    const router = createDeepLinkRouter(h.deps);
    const junk = (from: number) => [0, 1, 2, 3].map((i) => `quillory://auth/callback?bad=${from + i}`);
    const links = [...junk(1), 'quillory://auth/callback#access_token=eyJ.other&refresh_token=other', ...junk(5)];
    const handled = links.map((link) => router.handleDeepLink(link));
    await vi.waitFor(() => expect(screen.open.map((box) => box.text)).toEqual(['Invalid login link\n\n(and 7 more)']));
    // The person clears what is on screen with Enter: the failure box, then the question ("No").
    screen.open[0]!.close();
    await vi.waitFor(() => expect(screen.open.map((box) => box.title)).toEqual(['Sign in with this link?']));
    screen.open[0]!.close();
    await Promise.all(handled);
    expect(screen.open).toEqual([]);
    expect(screen.shown.every((titles) => titles.length === 1)).toBe(true);
    expect(h.lines.filter((line) => line.startsWith('error [DEEP_LINK] Token validation failed:'))).toHaveLength(8);
  });

  it('asks one question at a time: sign-in links that come while it is open are refused, not queued', async () => {
    const fetchSpy = vi.spyOn(globalThis, 'fetch');
    const screen = boxesOnScreen();
    const h = harness({
      getSupabaseClient: unreachableClient,
      createDetachedClient: unreachableClient,
      isSignInRequested: () => false,
      showError: screen.showError,
      confirmUnrequestedSignIn: screen.confirmUnrequestedSignIn,
    });
    const router = createDeepLinkRouter(h.deps);
    const tokenLink = (i: number) =>
      i % 3 === 0
        ? `quillory://auth/otp?token_hash=hash-${i}&type=magiclink`
        : i % 3 === 1
          ? `quillory://auth/callback#access_token=eyJ.${i}&refresh_token=r-${i}`
          : `quillory://auth/callback?code=code-${i}`;
    const first = router.handleDeepLink(tokenLink(0));
    await vi.waitFor(() => expect(screen.open.map((box) => box.title)).toEqual(['Sign in with this link?']));
    // A page that opens link after link while the person looks at the question.
    await Promise.all(Array.from({ length: 30 }, (_, i) => router.handleDeepLink(tokenLink(i + 1))));
    const refused = '[DEEP_LINK] Sign-in link refused: the question about another sign-in link is still open';
    expect(h.lines.filter((line) => line === `warn ${refused}`)).toHaveLength(30);
    expect(screen.open.map((box) => box.title)).toEqual(['Sign in with this link?']);
    screen.open[0]!.close(); // "No", the default
    await first;
    expect(screen.open).toEqual([]);
    expect(screen.shown.filter((titles) => titles.includes('Sign in with this link?'))).toHaveLength(1);
    // Once it is answered the next link asks again.
    const next = router.handleDeepLink(tokenLink(100));
    await vi.waitFor(() => expect(screen.open.map((box) => box.title)).toEqual(['Sign in with this link?']));
    screen.open[0]!.close();
    await next;
    expect(fetchSpy).not.toHaveBeenCalled();
    expect(h.dialogs).toEqual([]);
    fetchSpy.mockRestore();
  });

  it('failures that arrive while the question is shown wait behind it, counted into one box', async () => {
    const screen = boxesOnScreen();
    const h = harness({
      getSupabaseClient: unreachableClient,
      isSignInRequested: () => false,
      showError: screen.showError,
      confirmUnrequestedSignIn: screen.confirmUnrequestedSignIn,
    });
    const router = createDeepLinkRouter(h.deps);
    const asked = router.handleDeepLink('quillory://auth/otp?token_hash=h&type=email');
    await vi.waitFor(() => expect(screen.open.map((box) => box.title)).toEqual(['Sign in with this link?']));
    const failed = [
      'quillory://auth/otp?type=email',
      'quillory://auth/jwt?token=a&refreshToken=r',
      'quillory://auth/callback',
    ].map((link) => router.handleDeepLink(link));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(screen.open.map((box) => box.title)).toEqual(['Sign in with this link?']);
    screen.open[0]!.close(false);
    await asked;
    await vi.waitFor(() => expect(screen.open.map((box) => box.text)).toEqual(['Invalid login link\n\n(and 2 more)']));
    screen.open[0]!.close();
    await Promise.all(failed);
    expect(screen.shown.every((titles) => titles.length === 1)).toBe(true);
  });
});
