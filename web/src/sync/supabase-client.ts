// The page's one client of the hosted backend, created on first use from the build settings.
// Without a backend address and key the program runs without account and sync features.
import { createClient, type SupabaseClient } from '@supabase/supabase-js';
import { config, loopbackTestBackend } from '../config';
import { AUTH_TOKEN_STORAGE_KEY, createSupabaseStorage, type TextStorage } from '../lib/backend-bridge';
import { logger } from '../logger';

export const REALTIME_EVENTS_PER_SECOND = 10;
/** A backend that does not answer must not keep a sign-in or a sync call waiting forever. */
export const BACKEND_REQUEST_TIMEOUT_MS = 60_000;

function fetchWithTimeout(timeoutMs: number): typeof fetch {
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

let client: SupabaseClient | null = null;

export interface BackendSettings {
  readonly url: string | undefined;
  readonly anonKey: string | undefined;
}

function isAllowedBackendUrl(url: string): boolean {
  return url.startsWith('https://') || url === loopbackTestBackend()?.url;
}

/** The hosted-backend client, or null when it is not configured. */
export function getSupabaseClient(settings: BackendSettings = config.supabase): SupabaseClient | null {
  if (client) return client;
  const { url, anonKey } = settings;
  if (url === undefined || url === '' || anonKey === undefined || anonKey === '') {
    logger.debug(`[SUPABASE] Sync not configured: missing ${url ? 'anonymous key' : 'backend URL'}`);
    return null;
  }
  if (!isAllowedBackendUrl(url)) {
    logger.error('[SUPABASE] The backend URL must start with "https://"');
    return null;
  }
  try {
    client = createBackendClient(url, anonKey, createSupabaseStorage());
    logger.info('[SUPABASE] Client initialized successfully');
    return client;
  } catch (error) {
    logger.error('[SUPABASE] Failed to initialize client:', error);
    return null;
  }
}

/** The signed-in user's id, asked of the backend (one request), or null. */
export async function getUserId(): Promise<string | null> {
  const supabase = getSupabaseClient();
  if (!supabase) return null;
  try {
    const { data, error } = await supabase.auth.getUser();
    if (error) return null;
    return data.user?.id ?? null;
  } catch (error) {
    logger.error('[SUPABASE] Failed to get user ID:', error);
    return null;
  }
}

/** Forgets the client; tests build a fresh one from other settings. */
export function resetSupabaseClientForTests(): void {
  client = null;
}
