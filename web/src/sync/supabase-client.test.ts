import { afterEach, describe, expect, it, vi } from 'vitest';

const created = vi.hoisted(() => ({ count: 0, loaded: 0 }));

vi.mock('./backend-client', () => {
  created.loaded += 1;
  return {
    createBackendClient: (url: string) => {
      created.count += 1;
      return { url };
    },
  };
});

// The client above keeps no session; the storage it is handed is never used.
const sessionStorage = { getItem: async () => null, setItem: async () => undefined, removeItem: async () => undefined };

describe('the hosted-backend client', () => {
  afterEach(async () => {
    (await import('./supabase-client')).resetSupabaseClientForTests();
  });

  it('never loads the client library without a configured backend', async () => {
    const { getSupabaseClient, loadSupabaseClient } = await import('./supabase-client');
    expect(await loadSupabaseClient(sessionStorage, { url: undefined, anonKey: undefined })).toBeNull();
    expect(await loadSupabaseClient(sessionStorage, { url: 'http://backend.example', anonKey: 'key' })).toBeNull();
    expect(getSupabaseClient({ url: 'https://backend.example', anonKey: 'key' })).toBeNull();
    expect(created.loaded).toBe(0);
  });

  it('loads it once for a configured backend, and then answers the same client at once', async () => {
    const { getSupabaseClient, loadSupabaseClient } = await import('./supabase-client');
    const settings = { url: 'https://backend.example', anonKey: 'key' };
    const client = await loadSupabaseClient(sessionStorage, settings);
    expect(client).toEqual({ url: 'https://backend.example' });
    expect(getSupabaseClient(settings)).toBe(client);
    expect(await loadSupabaseClient(sessionStorage, settings)).toBe(client);
    expect(created.count).toBe(1);
  });
});
