// The router of the program's own links. It is built from a record of collaborators, so every rule
// here runs without the application shell.
//
// A sign-in link carries someone's session or a grant for one. Any web page or mail can open such a
// link, so a link is taken without asking only while a sign-in started on this device waits for its
// callback; at any other time the person is asked before the backend is contacted.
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
  invoke<T>(command: string, args?: Record<string, unknown>): Promise<T>;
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
  showError(title: string, message: string): Promise<void>;
  translate(key: string): string;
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

class RouteFailure extends Error {
  constructor(
    readonly type: AuthTokenErrorType,
    readonly userMessage?: string,
  ) {
    super(type);
    this.name = 'RouteFailure';
  }
}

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

export interface DeepLinkRouter {
  initialize(): Promise<void>;
  cleanup(): void;
  handleDeepLink(link: string): Promise<void>;
  isInitialized(): boolean;
}

export function createDeepLinkRouter(deps: DeepLinkCollaborators): DeepLinkRouter {
  const handled = new Set<string>();
  let removeListeners: UnlistenFn | null = null;
  let initialized = false;
  const log = deps.logger;

  function requireClient(): SupabaseClient {
    const client = deps.getSupabaseClient();
    if (!client) throw new RouteFailure('CONFIG_ERROR');
    return client;
  }

  async function confirmBeforeBackend(): Promise<void> {
    if (deps.isSignInRequested()) return;
    log.warn('[DEEP_LINK] Sign-in link arrived without a sign-in started on this device; asking first');
    if (await deps.confirmUnrequestedSignIn()) return;
    log.info('[DEEP_LINK] Sign-in link declined');
    throw new RouteDeclined();
  }

  function refusal(message: string, error: unknown): RouteFailure {
    const name = errorName(error);
    log.error(message, name);
    // A backend that failed or could not be reached wrote no message for the person.
    return new RouteFailure('SESSION_ERROR', name === 'AuthRetryableFetchError' ? '' : errorText(error));
  }

  async function succeed(line: string): Promise<void> {
    deps.endSignInRequest();
    deps.clearAuthenticating();
    log.info(line);
    await deps.notifySuccess();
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
    const { error } = await client.auth.setSession({ access_token: pair.data.accessToken, refresh_token: pair.data.refreshToken });
    if (error) throw refusal('[DEEP_LINK] Failed to set session with tokens:', error);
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
    const code = url.searchParams.get('code');
    if (code) {
      await confirmBeforeBackend();
      const { error } = await client.auth.exchangeCodeForSession(code);
      if (error) throw refusal('[DEEP_LINK] Failed to exchange code for session:', error);
      await succeed('[DEEP_LINK] OAuth callback login successful (PKCE)');
      return;
    }
    const fragment = new URLSearchParams(url.hash.replace(/^#/, ''));
    const accessToken = fragment.get('access_token');
    const refreshToken = fragment.get('refresh_token');
    if (accessToken && refreshToken) {
      await confirmBeforeBackend();
      const { error } = await client.auth.setSession({ access_token: accessToken, refresh_token: refreshToken });
      if (error) throw refusal('[DEEP_LINK] Failed to set session from OAuth tokens:', error);
      await succeed('[DEEP_LINK] OAuth callback login successful (implicit)');
      return;
    }
    throw new RouteFailure('MALFORMED_PAYLOAD');
  }

  async function failRoute(failure: RouteFailure): Promise<void> {
    log.error('[DEEP_LINK] Token validation failed:', { errorType: failure.type });
    deps.endSignInRequest();
    deps.clearAuthenticating();
    let message = failure.userMessage;
    if (!message) {
      message =
        failure.type === 'SESSION_ERROR' || failure.type === 'CONFIG_ERROR'
          ? deps.translate('errors.authSessionFailed')
          : deps.translate(deps.getAuthErrorMessageKey(failure.type));
    }
    await deps.showError(deps.translate('errors.authFailed'), message);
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
          void handleDeepLink(event.payload).catch((error: unknown) => log.error('[DEEP_LINK] Failed to handle deep link:', errorName(error)));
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
      const queued = deps.invoke<string[] | null>('take_pending_deep_links');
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
