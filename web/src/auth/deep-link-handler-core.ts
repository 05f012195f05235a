// The router of the program's own links. It is built from a record of collaborators, so every rule
// here runs without the application shell.
//
// A sign-in link carries someone's session or a grant for one. Any web page or mail can open such a
// link, so the only link taken without asking is the code that answers a browser sign-in started on
// this device (the code is bound to this device's verifier, so no other code can work); every other
// link asks the person before the backend is contacted. A link's session is tried on a client of its
// own first: one that turns out dead must not end the session the person is working in.
//
// The router shows one box at a time. Failures share one box and are counted into it while it is
// open; the question about a link waits until no box is open, and failures that arrive while it is
// shown wait behind it, so a person clearing boxes with Enter never answers it by accident. There is
// one question at a time: a link that would ask while another question is open is refused.
import type { SupabaseClient } from '@supabase/supabase-js';
import type { Logger } from '../logger';
import type { Result } from '../lib/result';
import type { AuthTokenError, AuthTokenErrorType, ValidTokenPair } from './auth-token-validator';

export type UnlistenFn = () => void;

export interface DeepLinkEvent {
  readonly payload: string;
}

export interface DeepLinkWindow {
  listen<T>(event: string, handler: (event: { payload: T }) => void): Promise<UnlistenFn>;
}

export interface DeepLinkCollaborators {
  clearAuthenticating(): void;
  extractAndValidateTokensFromUrl(url: string): Result<ValidTokenPair, AuthTokenError>;
  getAuthErrorMessageKey(type: string): string;
  getCurrentDeepLinks(): Promise<string[] | null>;
  getCurrentWebviewWindow(): DeepLinkWindow;
  getSupabaseClient(): SupabaseClient | null;
  /** A client that keeps its session to itself (nothing stored, no events): for trying a link's session. */
  createDetachedClient(): SupabaseClient | null;
  /** Empties and answers the host's list of links that arrived before the page listened. */
  takePendingDeepLinks(): Promise<string[] | null>;
  isDirectJwtAuthAllowed(): boolean;
  /** True while a browser sign-in started on this device waits for its callback. */
  isSignInRequested(): boolean;
  /** The sign-in of the link has been taken or has failed: nothing waits for a callback any more. */
  endSignInRequest(): void;
  /** Asks the person whether to sign in with a link nobody here asked for; true to go on. */
  confirmUnrequestedSignIn(): Promise<boolean>;
  logger: Logger;
  notifySuccess(): Promise<void> | void;
  onDeepLinkOpen(handler: (urls: string[]) => void): Promise<UnlistenFn>;
  /** A native error box; while one is open, the next replaces its message (the one box of the router). */
  showError(title: string, message: string): Promise<void>;
  translate(key: string, params?: Readonly<Record<string, string | number>>): string;
}

export const DEEP_LINK_EVENT = 'deep-link';
const OWN_SCHEME_PREFIX = 'quillory://';

export interface DeepLinkSummary {
  readonly scheme: string;
  readonly host: string;
  readonly path: string;
  readonly hasToken: boolean;
  readonly hasRefreshToken: boolean;
}

/** The only form in which a link is logged: no value of any parameter. */
export function summarizeDeepLink(link: string): DeepLinkSummary {
  try {
    const url = new URL(link);
    return {
      scheme: url.protocol,
      host: url.host,
      path: url.pathname,
      hasToken: url.searchParams.has('token'),
      hasRefreshToken: url.searchParams.has('refreshToken'),
    };
  } catch {
    return { scheme: 'invalid', host: 'invalid', path: 'invalid', hasToken: false, hasRefreshToken: false };
  }
}

export type RouteName = 'auth/jwt' | 'auth/otp' | 'auth/callback';

const ROUTE_ORDER: readonly RouteName[] = ['auth/jwt', 'auth/otp', 'auth/callback'];

/** The route of a link's key (host and path); only an exact key counts, one trailing "/" allowed. */
export function matchRoute(routeKey: string): RouteName | null {
  const key = routeKey.endsWith('/') ? routeKey.slice(0, -1) : routeKey;
  return ROUTE_ORDER.find((route) => route === key) ?? null;
}

export function routeKeyOf(url: URL): string {
  return `${url.host}${url.pathname}`;
}

type FailureType = AuthTokenErrorType | 'PROVIDER_DECLINED';

class RouteFailure extends Error {
  constructor(
    readonly type: FailureType,
    readonly userMessage?: string,
  ) {
    super(type);
    this.name = 'RouteFailure';
  }
}

// Error codes of the backend and its client that mean: this link (or its session) can no longer
// sign anyone in here. Their own texts are written for developers ("PKCE code verifier not found in
// storage... For SSR frameworks...", "invalid flow state, no valid flow state found").
const VERIFICATION_FAILURES = new Set([
  'pkce_code_verifier_not_found',
  'flow_state_not_found',
  'flow_state_expired',
  'bad_code_verifier',
  'bad_oauth_state',
  'bad_oauth_callback',
  'session_not_found',
  'session_expired',
  'refresh_token_not_found',
  'refresh_token_already_used',
  'bad_jwt',
  'otp_expired',
]);
const VERIFICATION_FAILURE_NAMES = new Set([
  'AuthPKCECodeVerifierMissingError',
  'AuthSessionMissingError',
  'AuthInvalidTokenResponseError',
  'AuthInvalidJwtError',
]);

/** The longest provider reason shown; a link's text is anyone's to write. */
export const PROVIDER_REASON_MAX_CHARS = 200;

/** A decision not to go on; nothing is shown. */
class RouteDeclined extends Error {}

function errorName(error: unknown): string {
  if (error instanceof Error) return error.name;
  if (typeof error === 'object' && error !== null && typeof (error as { name?: unknown }).name === 'string') {
    return (error as { name: string }).name;
  }
  return typeof error;
}

function errorText(error: unknown): string {
  if (typeof error === 'object' && error !== null && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  return '';
}

function errorCode(error: unknown): string {
  if (typeof error === 'object' && error !== null && typeof (error as { code?: unknown }).code === 'string') {
    return (error as { code: string }).code;
  }
  return '';
}

/** One line, no control characters, at most `PROVIDER_REASON_MAX_CHARS`. */
function plainReason(text: string): string {
  // eslint-disable-next-line no-control-regex
  const line = text
    .replace(/[\u0000-\u001f\u007f-\u009f\u2028\u2029]+/g, ' ')
    .replace(/\s+/g, ' ')
    .trim();
  return line.length > PROVIDER_REASON_MAX_CHARS ? `${line.slice(0, PROVIDER_REASON_MAX_CHARS - 1)}…` : line;
}

/** The provider's answer when it did not sign the person in: `error` (and its description) in the query or fragment. */
function providerDenial(url: URL): { reason: string } | null {
  for (const params of [url.searchParams, new URLSearchParams(url.hash.replace(/^#/, ''))]) {
    if (!params.has('error')) continue;
    return { reason: plainReason(params.get('error_description') ?? '') };
  }
  return null;
}

export interface DeepLinkRouter {
  initialize(): Promise<void>;
  cleanup(): void;
  handleDeepLink(link: string): Promise<void>;
  isInitialized(): boolean;
}

interface RouterBoxes {
  failure(title: string, message: string): Promise<void>;
  /** The question about a link; null while another one is open or waiting to be shown. */
  question(): Promise<boolean> | null;
}

// One box at a time: see the top of this file.
function createRouterBoxes(deps: DeepLinkCollaborators): RouterBoxes {
  const log = deps.logger;
  let failureBox: Promise<void> | null = null;
  let failures = 0;
  let firstFailure = '';
  let questionShown = false;
  // From the ask until its answer: one question at a time, never a queue of them.
  let asking = false;
  const heldBack: Array<{ title: string; message: string; shown: () => void }> = [];

  function failure(title: string, message: string): Promise<void> {
    if (questionShown) return new Promise((shown) => heldBack.push({ title, message, shown }));
    failures += 1;
    if (failures === 1) firstFailure = message;
    const text =
      failures === 1
        ? message
        : `${firstFailure}\n\n${deps.translate('errors.authMoreFailures', { count: failures - 1 })}`;
    const answered = Promise.resolve(deps.showError(title, text)).catch((error: unknown) =>
      log.error('[DEEP_LINK] Error dialog failed:', errorName(error)),
    );
    // The host answers every request of one box when that box closes.
    failureBox ??= answered.then(() => {
      failureBox = null;
      failures = 0;
    });
    return failureBox;
  }

  function question(): Promise<boolean> | null {
    if (asking) return null;
    asking = true;
    return (async () => {
      try {
        // Failures of links that came in the same turn go first, as a box of their own.
        await Promise.resolve();
        while (failureBox) await failureBox;
        questionShown = true;
        return await deps.confirmUnrequestedSignIn();
      } finally {
        asking = false;
        questionShown = false;
        for (const held of heldBack.splice(0)) void failure(held.title, held.message).then(held.shown);
      }
    })();
  }

  return { failure, question };
}

export function createDeepLinkRouter(deps: DeepLinkCollaborators): DeepLinkRouter {
  const handled = new Set<string>();
  let removeListeners: UnlistenFn | null = null;
  let initialized = false;
  const log = deps.logger;
  const boxes = createRouterBoxes(deps);

  function requireClient(): SupabaseClient {
    const client = deps.getSupabaseClient();
    if (!client) throw new RouteFailure('CONFIG_ERROR');
    return client;
  }

  /** Goes on without asking only for the code that answers this device's pending browser sign-in. */
  async function confirmBeforeBackend(answersPendingSignIn = false): Promise<void> {
    const pending = deps.isSignInRequested();
    if (answersPendingSignIn && pending) return;
    if (pending)
      log.warn('[DEEP_LINK] Sign-in link that cannot answer the pending sign-in on this device; asking first');
    else log.warn('[DEEP_LINK] Sign-in link arrived without a sign-in started on this device; asking first');
    const answer = boxes.question();
    if (!answer) {
      // Links that any page can open, one after another: each would be one more question.
      log.warn('[DEEP_LINK] Sign-in link refused: the question about another sign-in link is still open');
      throw new RouteDeclined();
    }
    if (await answer) return;
    log.info('[DEEP_LINK] Sign-in link declined');
    throw new RouteDeclined();
  }

  function refusal(message: string, error: unknown): RouteFailure {
    const name = errorName(error);
    const code = errorCode(error);
    // The library's and the backend's own text stays in the log; the person gets one they can act on.
    log.error(message, { name, code, message: errorText(error).slice(0, 300) });
    if (name === 'AuthRetryableFetchError') return new RouteFailure('SESSION_ERROR', '');
    if (VERIFICATION_FAILURES.has(code) || VERIFICATION_FAILURE_NAMES.has(name)) {
      return new RouteFailure('SESSION_ERROR', deps.translate('errors.authInvalidStateError'));
    }
    return new RouteFailure('SESSION_ERROR', errorText(error));
  }

  async function succeed(line: string): Promise<void> {
    deps.endSignInRequest();
    deps.clearAuthenticating();
    log.info(line);
    await deps.notifySuccess();
  }

  /**
   * Signs in with a link's token pair. The pair is tried on a detached client first: the client
   * library ends its current session when a pair it is given turns out dead ("Auth session missing!"),
   * which would sign the person out of the account they work in. Only a live session, refreshed there
   * when its access token had expired, reaches the page's client.
   */
  async function adoptTokenPair(
    client: SupabaseClient,
    accessToken: string,
    refreshToken: string,
    failLine: string,
  ): Promise<void> {
    const detached = deps.createDetachedClient();
    if (!detached) throw new RouteFailure('CONFIG_ERROR');
    const tried = await detached.auth.setSession({ access_token: accessToken, refresh_token: refreshToken });
    const live = tried.data.session;
    if (tried.error || !live) throw refusal(failLine, tried.error ?? { name: 'AuthSessionMissingError' });
    const { error } = await client.auth.setSession({
      access_token: live.access_token,
      refresh_token: live.refresh_token,
    });
    if (error) throw refusal(failLine, error);
  }

  async function routeJwt(link: string): Promise<void> {
    log.info('[DEEP_LINK] Handling JWT login');
    if (!deps.isDirectJwtAuthAllowed()) {
      log.warn('[DEEP_LINK] Direct JWT login blocked outside development');
      throw new RouteFailure('MALFORMED_PAYLOAD');
    }
    const pair = deps.extractAndValidateTokensFromUrl(link);
    if (!pair.success) throw new RouteFailure(pair.error.type);
    const client = requireClient();
    await confirmBeforeBackend();
    await adoptTokenPair(
      client,
      pair.data.accessToken,
      pair.data.refreshToken,
      '[DEEP_LINK] Failed to set session with tokens:',
    );
    await succeed('[DEEP_LINK] JWT login successful');
  }

  async function routeOtp(url: URL): Promise<void> {
    log.info('[DEEP_LINK] Handling OTP login');
    const tokenHash = url.searchParams.get('token_hash');
    const type = url.searchParams.get('type');
    if (!tokenHash || (type !== 'email' && type !== 'magiclink')) throw new RouteFailure('MALFORMED_PAYLOAD');
    const client = requireClient();
    await confirmBeforeBackend();
    const { error } = await client.auth.verifyOtp({ token_hash: tokenHash, type });
    if (error) throw refusal('[DEEP_LINK] Failed to verify OTP auth grant:', error);
    await succeed('[DEEP_LINK] OTP login successful');
  }

  async function routeCallback(url: URL): Promise<void> {
    log.info('[DEEP_LINK] Handling OAuth callback');
    const client = requireClient();
    const denial = providerDenial(url);
    if (denial) {
      // The browser's answer to a sign-in started here; anyone else's text is not repeated to the person.
      const ours = deps.isSignInRequested();
      log.warn('[DEEP_LINK] The provider did not sign the person in:', { reason: denial.reason, pendingHere: ours });
      if (ours) deps.endSignInRequest();
      const message =
        ours && denial.reason !== ''
          ? deps.translate('errors.authDeclinedReason', { error: denial.reason })
          : deps.translate('errors.authDeclined');
      throw new RouteFailure('PROVIDER_DECLINED', message);
    }
    const code = url.searchParams.get('code');
    if (code) {
      await confirmBeforeBackend(true);
      // The exchange uses up the verifier, right or wrong: the pending sign-in is over either way.
      const { error } = await client.auth.exchangeCodeForSession(code);
      deps.endSignInRequest();
      if (error) throw refusal('[DEEP_LINK] Failed to exchange code for session:', error);
      await succeed('[DEEP_LINK] OAuth callback login successful (PKCE)');
      return;
    }
    const fragment = new URLSearchParams(url.hash.replace(/^#/, ''));
    const accessToken = fragment.get('access_token');
    const refreshToken = fragment.get('refresh_token');
    if (accessToken && refreshToken) {
      await confirmBeforeBackend();
      await adoptTokenPair(client, accessToken, refreshToken, '[DEEP_LINK] Failed to set session from OAuth tokens:');
      await succeed('[DEEP_LINK] OAuth callback login successful (implicit)');
      return;
    }
    throw new RouteFailure('MALFORMED_PAYLOAD');
  }

  async function failRoute(failure: RouteFailure): Promise<void> {
    log.error('[DEEP_LINK] Token validation failed:', { errorType: failure.type });
    // A link that could not answer the pending browser sign-in leaves it pending: junk never cancels it.
    deps.clearAuthenticating();
    let message = failure.userMessage;
    if (!message) {
      message =
        failure.type === 'SESSION_ERROR' || failure.type === 'CONFIG_ERROR'
          ? deps.translate('errors.authSessionFailed')
          : deps.translate(deps.getAuthErrorMessageKey(failure.type));
    }
    await boxes.failure(deps.translate('errors.authFailed'), message);
  }

  async function runRoute(route: RouteName, url: URL, link: string): Promise<void> {
    try {
      if (route === 'auth/jwt') await routeJwt(link);
      else if (route === 'auth/otp') await routeOtp(url);
      else await routeCallback(url);
    } catch (error) {
      if (error instanceof RouteDeclined) return;
      if (error instanceof RouteFailure) {
        await failRoute(error);
        return;
      }
      // A client that throws instead of answering an error (a dropped connection, say).
      await failRoute(refusal('[DEEP_LINK] Sign-in request failed:', error));
    }
  }

  async function handleDeepLink(link: string): Promise<void> {
    if (handled.has(link)) {
      log.info('[DEEP_LINK] Skipping already handled deep link');
      return;
    }
    handled.add(link);
    const summary = summarizeDeepLink(link);
    log.info('[DEEP_LINK] Handling deep link:', summary);
    if (!link.startsWith(OWN_SCHEME_PREFIX)) {
      log.warn('[DEEP_LINK] Invalid deep link scheme:', summary);
      return;
    }
    let url: URL;
    try {
      url = new URL(link);
    } catch {
      // One unreadable link must not end the handling of the links queued after it.
      log.warn('[DEEP_LINK] Ignoring unparsable deep link:', summary);
      return;
    }
    const key = routeKeyOf(url);
    log.info(`[DEEP_LINK] Deep link path: ${key}`);
    const route = matchRoute(key);
    if (!route) {
      log.info(`[DEEP_LINK] Ignoring non-auth deep link path: ${key}`);
      return;
    }
    await runRoute(route, url, link);
  }

  async function handleEach(links: readonly string[], line: string): Promise<void> {
    for (const link of links) {
      log.info(line, summarizeDeepLink(link));
      await handleDeepLink(link);
    }
  }

  function stopListening(): void {
    const remove = removeListeners;
    removeListeners = null;
    remove?.();
  }

  async function initialize(): Promise<void> {
    if (initialized) {
      log.warn('[DEEP_LINK] Already initialized');
      return;
    }
    try {
      log.info('[DEEP_LINK] Initializing deep link handler');
      stopListening();
      log.info('[DEEP_LINK] Setting up deep-link event listener');
      // Each request is a round trip to the host, so the independent ones go out together. Only the
      // queue must wait for both listeners: a link that arrives between its emptying and a listener
      // would be lost. The links the program started with never change; they are handled first.
      const listening = Promise.allSettled([
        deps.getCurrentWebviewWindow().listen<string>(DEEP_LINK_EVENT, (event) => {
          log.info('[DEEP_LINK] Received deep link event:', summarizeDeepLink(event.payload));
          void handleDeepLink(event.payload).catch((error: unknown) =>
            log.error('[DEEP_LINK] Failed to handle deep link:', errorName(error)),
          );
        }),
        deps.onDeepLinkOpen((urls) => {
          void handleEach(urls, '[DEEP_LINK] Received plugin deep link event:').catch((error: unknown) =>
            log.error('[DEEP_LINK] Failed to handle deep link:', errorName(error)),
          );
        }),
      ]);
      const startedWith = deps.getCurrentDeepLinks();
      // Both answers are awaited below; these keep a failure that start-up no longer waits for
      // (after an earlier one) from being reported as unhandled.
      startedWith.catch(() => undefined);
      const listeners = await listening;
      const removals = listeners.flatMap((result) => (result.status === 'fulfilled' ? [result.value] : []));
      if (removals.length > 0) removeListeners = () => removals.forEach((remove) => remove());
      for (const result of listeners) if (result.status === 'rejected') throw result.reason;
      const queued = deps.takePendingDeepLinks();
      queued.catch(() => undefined);
      await handleEach((await startedWith) ?? [], '[DEEP_LINK] Processing plugin current deep link:');
      await handleEach((await queued) ?? [], '[DEEP_LINK] Processing queued deep link:');
      initialized = true;
      log.info('[DEEP_LINK] Deep link handler initialized');
    } catch (error) {
      log.error('[DEEP_LINK] Failed to initialize:', error);
    }
  }

  function cleanup(): void {
    if (!removeListeners) return;
    stopListening();
    initialized = false;
    log.info('[DEEP_LINK] Deep link handler cleaned up');
  }

  return { initialize, cleanup, handleDeepLink, isInitialized: () => initialized };
}
