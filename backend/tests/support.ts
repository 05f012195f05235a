// Helpers of the stand-in checks: the program's client library pointed at the stand-in.
import { createClient, type SupabaseClient } from '@supabase/supabase-js';
import WebSocket from 'ws';
import { followSignIn, type Backend } from '../kit.ts';

export class MemoryStorage {
  readonly items = new Map<string, string>();
  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    this.items.set(key, value);
  }
  removeItem(key: string): void {
    this.items.delete(key);
  }
}

/** A client configured the way the program configures its own, with storage in memory. */
export function programClient(
  backend: Backend,
  storage = new MemoryStorage(),
): { client: SupabaseClient; storage: MemoryStorage } {
  const client = createClient(backend.url, backend.anonKey, {
    auth: {
      flowType: 'pkce',
      autoRefreshToken: false,
      persistSession: true,
      detectSessionInUrl: false,
      storageKey: 'quillory-auth-token',
      storage,
    },
    // Node 20 has no WebSocket of its own.
    realtime: { params: { eventsPerSecond: 10 }, transport: WebSocket as never },
  });
  return { client, storage };
}

/** Signs in through the browser flow; answers the client's session. */
export async function signInWithBrowser(backend: Backend, email: string, client: SupabaseClient) {
  backend.setConsent({ decision: 'allow', email });
  const { data, error } = await client.auth.signInWithOAuth({
    provider: 'google',
    options: { redirectTo: 'quillory://auth/callback', skipBrowserRedirect: true },
  });
  if (error) throw error;
  const callback = await followSignIn(data.url!);
  const code = callback.searchParams.get('code');
  if (!code) throw new Error(`no code in ${callback.search}`);
  const exchanged = await client.auth.exchangeCodeForSession(code);
  if (exchanged.error) throw exchanged.error;
  return { session: exchanged.data.session!, code };
}

export async function waitFor<T>(what: string, probe: () => T | undefined, timeoutMs = 5000): Promise<T> {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = probe();
    if (value !== undefined) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
