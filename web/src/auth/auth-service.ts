// The signed-in state of the page and every sign-in operation on the hosted backend's client.
// The state is answered from memory, so asking it never costs a request.
import type { AuthChangeEvent, AuthError, Session, Subscription, SupabaseClient, User } from '@supabase/supabase-js';
import { invokeShowApp, nativeSignInWithApple, openAuthSession, openExternalUrl } from '../lib/backend-bridge';
import type { PlatformQueries } from '../lib/platform';
import { logger } from '../logger';
import { validateTokenPair } from './auth-token-validator';

export type OAuthProvider = 'google' | 'apple';

export const AUTH_REDIRECT_URL = 'quillory://auth/callback';
export const AUTH_CALLBACK_SCHEME = 'quillory';
export const NOT_CONFIGURED_MESSAGE = 'Supabase not configured';

export interface CachedAuthState {
  readonly isAuthenticated: boolean;
  readonly email: string | null;
  readonly userId: string | null;
  readonly memberSince: string | null;
}

export type AuthStateCallback = (user: User | null) => void;

export interface SessionAnswer {
  readonly user: User | null;
  readonly session: Session | null;
  readonly error: AuthError | Error | null;
}

/** A sign-in link is taken without asking only this long after the browser was sent off. */
export const BROWSER_SIGN_IN_WINDOW_MS = 10 * 60 * 1000;

/** Where the sign-in service finds the hosted backend's client. */
export interface BackendClientSource {
  /** Loads the client when a backend is configured; null without one. */
  load(): Promise<SupabaseClient | null>;
  /** The client once loaded, else null. */
  get(): SupabaseClient | null;
}

export interface AuthServiceDeps {
  readonly backend: BackendClientSource;
  readonly platform: PlatformQueries;
}

/** The sign-in service over a backend client: the signed-in user, its events and every sign-in operation. */
export function createAuthService({ backend, platform }: AuthServiceDeps) {
  let currentUser: User | null = null;
  let authStateCallback: AuthStateCallback | null = null;
  let subscription: Subscription | null = null;
  // When the browser sign-in that now waits for its callback link was started, if one does.
  let browserSignInStartedAt: number | null = null;
  let browserSignInDeadline: ReturnType<typeof setTimeout> | null = null;
  let noCallbackListener: (() => void) | null = null;

  function forgetBrowserSignIn(): void {
    browserSignInStartedAt = null;
    if (browserSignInDeadline !== null) clearTimeout(browserSignInDeadline);
    browserSignInDeadline = null;
  }

  // A backend whose allowed redirect addresses lack ours refuses nothing: it sends the browser to its
  // Site URL instead, and no callback ever comes. The sign-in ends once its window has passed.
  function endBrowserSignInWithoutCallback(): void {
    browserSignInDeadline = null;
    if (browserSignInStartedAt === null) return;
    browserSignInStartedAt = null;
    logger.warn(
      `[AUTH] No sign-in callback arrived within ${BROWSER_SIGN_IN_WINDOW_MS / 60000} minutes; ending the sign-in. ` +
        `If the browser showed the backend's Site URL, ${AUTH_REDIRECT_URL} is missing from its allowed redirect addresses.`,
    );
    noCallbackListener?.();
  }

  function requireClient() {
    const client = backend.get();
    if (!client) throw new Error(NOT_CONFIGURED_MESSAGE);
    return client;
  }

  function notify(user: User | null): void {
    authStateCallback?.(user);
  }

  // The same user keeps being current (with the record's latest fields); another user replaces them.
  function adoptSessionUser(session: Session): void {
    currentUser = session.user;
    notify(currentUser);
  }

  function handleAuthEvent(event: AuthChangeEvent, session: Session | null, initialSession: () => void): void {
    logger.info(`[AUTH] Auth state changed: ${event}`);
    if (event === 'INITIAL_SESSION') {
      if (session) adoptSessionUser(session);
      initialSession();
      return;
    }
    if (event === 'SIGNED_OUT') {
      currentUser = null;
      notify(null);
      return;
    }
    if (!session) return;
    adoptSessionUser(session);
  }

  function searchParam(url: URL, key: string): string | null {
    return url.searchParams.get(key);
  }

  async function completeMacSession(callbackUrl: string): Promise<void> {
    const client = requireClient();
    const url = new URL(callbackUrl);
    const code = searchParam(url, 'code');
    if (code) {
      const { error } = await client.auth.exchangeCodeForSession(code);
      if (error) throw error;
    } else {
      const fragment = new URLSearchParams(url.hash.replace(/^#/, ''));
      const accessToken = fragment.get('access_token');
      const refreshToken = fragment.get('refresh_token');
      if (!accessToken || !refreshToken) throw new Error('No auth code or tokens in OAuth callback URL');
      const { error } = await client.auth.setSession({ access_token: accessToken, refresh_token: refreshToken });
      if (error) throw error;
    }
    await invokeShowApp();
  }

  async function openWebSignIn(provider: OAuthProvider): Promise<void> {
    const client = requireClient();
    const { data, error } = await client.auth.signInWithOAuth({
      provider,
      options: { redirectTo: AUTH_REDIRECT_URL, skipBrowserRedirect: true },
    });
    if (error) throw error;
    if (!data.url) throw new Error('No OAuth URL returned');
    if (platform.isMacOS()) {
      await completeMacSession(await openAuthSession(data.url, AUTH_CALLBACK_SCHEME));
      return;
    }
    // Pending before the browser opens: its callback may come back before the opener answers.
    forgetBrowserSignIn();
    browserSignInStartedAt = Date.now();
    browserSignInDeadline = setTimeout(endBrowserSignInWithoutCallback, BROWSER_SIGN_IN_WINDOW_MS);
    try {
      await openExternalUrl(data.url);
    } catch (openError) {
      forgetBrowserSignIn();
      throw openError;
    }
  }

  async function signInWithNativeApple(): Promise<void> {
    const client = requireClient();
    const token = await nativeSignInWithApple();
    const { error } = await client.auth.signInWithIdToken({ provider: 'apple', token });
    if (error) throw error;
    await invokeShowApp();
  }

  const service = {
    /** Subscribes to the client's auth events; completes once the stored session has been read. */
    async initialize(): Promise<void> {
      const client = await backend.load();
      if (!client) return;
      subscription?.unsubscribe();
      return new Promise<void>((resolve) => {
        const { data } = client.auth.onAuthStateChange((event, session) => {
          handleAuthEvent(event, session, resolve);
        });
        subscription = data.subscription;
      });
    },

    onAuthStateChange(callback: AuthStateCallback): void {
      authStateCallback = callback;
    },

    openWebSignIn,

    signInWithGoogle(): Promise<void> {
      return openWebSignIn('google');
    },

    signInWithApple(): Promise<void> {
      return platform.isMacOS() ? signInWithNativeApple() : openWebSignIn('apple');
    },

    async setSessionFromTokens(accessToken: string, refreshToken: string): Promise<SessionAnswer> {
      const pair = validateTokenPair(accessToken, refreshToken);
      if (!pair.success) {
        // The client library's own error type, loaded only for this rare answer.
        const { AuthError: ClientAuthError } = await import('@supabase/supabase-js');
        return { user: null, session: null, error: new ClientAuthError(pair.error.message) };
      }
      const client = requireClient();
      const { data, error } = await client.auth.setSession({
        access_token: pair.data.accessToken,
        refresh_token: pair.data.refreshToken,
      });
      if (error) return { user: null, session: null, error };
      return { user: data.user, session: data.session, error: null };
    },

    /**
     * Ends the session at the backend and on this device. When the backend cannot be reached the
     * answer is the error and the user stays signed in, here and in the stored session alike, so the
     * refresh token is never left alive at the backend behind a user who believes they signed out.
     */
    async signOut(): Promise<{ error: AuthError | Error | null }> {
      const client = requireClient();
      const { error } = await client.auth.signOut();
      if (error) return { error };
      currentUser = null;
      forgetBrowserSignIn();
      return { error: null };
    },

    async getSession(): Promise<Session | null> {
      const client = backend.get();
      if (!client) return null;
      const { data } = await client.auth.getSession();
      return data.session;
    },

    getCachedAuthState(): CachedAuthState {
      return {
        isAuthenticated: currentUser !== null,
        email: currentUser?.email ?? null,
        userId: currentUser?.id ?? null,
        memberSince: currentUser?.created_at ?? null,
      };
    },

    async refreshToken(): Promise<{ session: Session | null; error: AuthError | Error | null }> {
      const client = requireClient();
      const { data, error } = await client.auth.refreshSession();
      return { session: data.session, error };
    },

    /** True while a browser sign-in started here lately waits for its callback link. */
    isBrowserSignInPending(): boolean {
      return browserSignInStartedAt !== null && Date.now() - browserSignInStartedAt < BROWSER_SIGN_IN_WINDOW_MS;
    },

    /** The callback of the pending sign-in has been handled (or failed). */
    endBrowserSignIn(): void {
      forgetBrowserSignIn();
    },

    /** `listener` hears when a browser sign-in ends because no callback came back in time. */
    onBrowserSignInWithoutCallback(listener: (() => void) | null): void {
      noCallbackListener = listener;
    },
  };

  return service;
}

export type AuthService = ReturnType<typeof createAuthService>;
