// The page's one client of the hosted backend, created from the build settings when sign-in starts
// up (`loadSupabaseClient`). Without a backend address and key the program runs without account
// and sync features, and the client library is never loaded.
import type { SupabaseClient } from '@supabase/supabase-js';
import { config, loopbackTestBackend } from '../config';
import type { TextStorage } from '../lib/backend-bridge';
import { logger } from '../logger';
import { signedInUserId } from './sync-errors';

let client: SupabaseClient | null = null;

export interface BackendSettings {
  readonly url: string | undefined;
  readonly anonKey: string | undefined;
}

function isAllowedBackendUrl(url: string): boolean {
  return url.startsWith('https://') || url === loopbackTestBackend()?.url;
}

function usableSettings(settings: BackendSettings): { url: string; anonKey: string } | null {
  const { url, anonKey } = settings;
  if (url === undefined || url === '' || anonKey === undefined || anonKey === '') {
    logger.debug(`[SUPABASE] Sync not configured: missing ${url ? 'anonymous key' : 'backend URL'}`);
    return null;
  }
  if (!isAllowedBackendUrl(url)) {
    logger.error('[SUPABASE] The backend URL must start with "https://"');
    return null;
  }
  return { url, anonKey };
}

/** The client library once loaded, with the session storage its client keeps the sign-in in. */
let loaded: { readonly library: typeof import('./backend-client'); readonly sessionStorage: TextStorage } | null = null;

/**
 * Loads the client library when a backend is configured and creates the client; answers it, or
 * null when no backend is configured or the client cannot be made. Sign-in's start-up step awaits
 * it, so every later `getSupabaseClient` finds the client ready.
 */
export async function loadSupabaseClient(
  sessionStorage: TextStorage,
  settings: BackendSettings = config.supabase,
): Promise<SupabaseClient | null> {
  if (client) return client;
  if (!usableSettings(settings)) return null;
  try {
    loaded ??= { library: await import('./backend-client'), sessionStorage };
  } catch (error) {
    logger.error('[SUPABASE] Failed to initialize client:', error);
    return null;
  }
  return getSupabaseClient(settings);
}

/** The hosted-backend client, or null when it is not configured (or not loaded yet). */
export function getSupabaseClient(settings: BackendSettings = config.supabase): SupabaseClient | null {
  if (client) return client;
  const usable = usableSettings(settings);
  if (!usable || !loaded) return null;
  try {
    client = loaded.library.createBackendClient(usable.url, usable.anonKey, loaded.sessionStorage);
    logger.info('[SUPABASE] Client initialized successfully');
    return client;
  } catch (error) {
    logger.error('[SUPABASE] Failed to initialize client:', error);
    return null;
  }
}

/** A fresh client that keeps its session to itself (see `createDetachedBackendClient`), or null without a backend. */
export function createDetachedSupabaseClient(settings: BackendSettings = config.supabase): SupabaseClient | null {
  const usable = usableSettings(settings);
  if (!usable || !loaded) return null;
  try {
    return loaded.library.createDetachedBackendClient(usable.url, usable.anonKey);
  } catch (error) {
    logger.error('[SUPABASE] Failed to create a detached client:', error);
    return null;
  }
}

/** The signed-in user's id, asked of the backend (one request), or null; throws while it cannot answer. */
export async function getUserId(): Promise<string | null> {
  const supabase = getSupabaseClient();
  return supabase ? signedInUserId(supabase) : null;
}

/** Forgets the client; tests build a fresh one from other settings. */
export function resetSupabaseClientForTests(): void {
  client = null;
}
