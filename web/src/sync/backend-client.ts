// The hosted backend's client with the program's options. Loaded only when a backend is
// configured (see supabase-client), so a page without one never loads the client library.
import { createClient, type SupabaseClient } from '@supabase/supabase-js';
import type { TextStorage } from '../lib/backend-bridge';
import { AUTH_TOKEN_STORAGE_KEY } from '../lib/backend-bridge';

export const REALTIME_EVENTS_PER_SECOND = 10;
/** A backend that does not answer must not keep a sign-in or a sync call waiting forever. */
export const BACKEND_REQUEST_TIMEOUT_MS = 60_000;

/** `fetch` that gives up on a request after `timeoutMs`. */
export function fetchWithTimeout(timeoutMs: number): typeof fetch {
  return (input, init) => {
    const timeout = AbortSignal.timeout(timeoutMs);
    const signal = init?.signal ? AbortSignal.any([init.signal, timeout]) : timeout;
    return fetch(input, { ...init, signal });
  };
}

/** A client with the program's options: PKCE, refresh and persistence on, no session from the address. */
export function createBackendClient(
  url: string,
  anonKey: string,
  storage: TextStorage,
  timeoutMs: number = BACKEND_REQUEST_TIMEOUT_MS,
): SupabaseClient {
  return createClient(url, anonKey, {
    auth: {
      flowType: 'pkce',
      autoRefreshToken: true,
      persistSession: true,
      detectSessionInUrl: false,
      storageKey: AUTH_TOKEN_STORAGE_KEY,
      storage,
    },
    global: { fetch: fetchWithTimeout(timeoutMs) },
    realtime: { params: { eventsPerSecond: REALTIME_EVENTS_PER_SECOND } },
  });
}

/**
 * A client that keeps its session to itself: nothing stored, nothing refreshed on its own, no
 * events reach the page. Sign-in tries a link's session here before the page's client takes it.
 */
export function createDetachedBackendClient(
  url: string,
  anonKey: string,
  timeoutMs: number = BACKEND_REQUEST_TIMEOUT_MS,
): SupabaseClient {
  return createClient(url, anonKey, {
    auth: {
      flowType: 'pkce',
      autoRefreshToken: false,
      persistSession: false,
      detectSessionInUrl: false,
      storageKey: `${AUTH_TOKEN_STORAGE_KEY}-detached`,
    },
    global: { fetch: fetchWithTimeout(timeoutMs) },
  });
}
