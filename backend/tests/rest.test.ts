import type { SupabaseClient } from '@supabase/supabase-js';
import { readFileSync } from 'node:fs';
import pg from 'pg';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { HOSTED_REFUSALS, migrationFiles, startBackend, type Backend, type RefusalOptions } from '../kit.ts';
import { programClient } from './support.ts';

let backend: Backend;
let a: SupabaseClient;
let b: SupabaseClient;
let aId: string;
let bId: string;

async function signedIn(email: string): Promise<{ client: SupabaseClient; id: string }> {
  const { client } = programClient(backend);
  const session = await backend.createSession(email);
  await client.auth.setSession({ access_token: session.access_token, refresh_token: session.refresh_token });
  return { client, id: session.user.id as string };
}

function row(userId: string, id: string, content = '{"id":"x"}') {
  return { id, user_id: userId, device_id: 'device-1', type: 'pinned-clip', content };
}

beforeAll(async () => {
  backend = await startBackend();
  ({ client: a, id: aId } = await signedIn('a@example.test'));
  ({ client: b, id: bId } = await signedIn('b@example.test'));
  const written = await a
    .from('synced_items')
    .upsert([row(aId, 'item-1'), row(aId, 'item-2')], { onConflict: 'user_id,id' })
    .select();
  expect(written.error).toBeNull();
});
afterAll(async () => {
  await backend?.stop();
});

async function aRows() {
  return backend.sql<{ id: string; content: string; device_id: string }>(
    'select id, content, device_id from public.synced_items where user_id = $1 order by id',
    [aId],
  );
}

describe("one user's rows are out of another's reach", () => {
  it('B reads none of them, with or without naming A', async () => {
    const all = await b.from('synced_items').select('*');
    const named = await b.from('synced_items').select('*').eq('user_id', aId);
    const byId = await b.from('synced_items').select('*').eq('id', 'item-1');
    for (const result of [all, named, byId]) {
      expect(result.error).toBeNull();
      expect(result.data).toEqual([]);
    }
  });

  it('B cannot write a row into A’s account', async () => {
    const result = await b.from('synced_items').upsert(row(aId, 'item-1', 'stolen'), { onConflict: 'user_id,id' });
    expect(result.status).toBe(403);
    expect(result.error?.message).toContain('row-level security');
    expect((await aRows()).map((r) => r.content)).toEqual(['{"id":"x"}', '{"id":"x"}']);
  });

  it('B pushing the same item id writes B’s own row and leaves A’s alone', async () => {
    const result = await b
      .from('synced_items')
      .upsert(row(bId, 'item-1', 'mine'), { onConflict: 'user_id,id' })
      .select();
    expect(result.error).toBeNull();
    expect(result.data).toMatchObject([{ user_id: bId, id: 'item-1', content: 'mine' }]);
    expect((await aRows())[0]?.content).toBe('{"id":"x"}');
  });

  it('B changes and deletes nothing of A’s, even filtering by id alone', async () => {
    const updated = await b.from('synced_items').update({ content: 'changed' }).eq('id', 'item-2').select();
    expect(updated.data).toEqual([]);
    const deleted = await b.from('synced_items').delete().eq('id', 'item-2').select();
    expect(deleted.data).toEqual([]);
    expect((await aRows()).map((r) => [r.id, r.content])).toEqual([
      ['item-1', '{"id":"x"}'],
      ['item-2', '{"id":"x"}'],
    ]);
  });

  it('the anonymous key reaches no row at all', async () => {
    const { client } = programClient(backend);
    const read = await client.from('synced_items').select('*');
    expect(read.status).toBe(401);
    const write = await client.from('synced_items').insert(row(aId, 'item-9'));
    expect(write.status).toBe(401);
  });

  it('a device row of another user cannot be taken over', async () => {
    const device = {
      device_id: 'dev-a',
      user_id: aId,
      name: 'desk (linux)',
      platform: 'linux',
      last_sync_at: new Date().toISOString(),
    };
    expect((await a.from('devices').upsert(device, { onConflict: 'device_id' })).error).toBeNull();
    const takeover = await b.from('devices').upsert({ ...device, user_id: bId }, { onConflict: 'device_id' });
    expect(takeover.error).not.toBeNull();
    expect(await backend.sql('select user_id from public.devices')).toEqual([{ user_id: aId }]);
  });
});

describe('rows as the program writes and reads them', () => {
  it('timestamps are the database’s: set at insert, moved forward at every write, never taken from the client', async () => {
    const inserted = await a
      .from('synced_items')
      .upsert(
        { ...row(aId, 'item-t'), created_at: '2001-01-01T00:00:00Z', updated_at: '2001-01-01T00:00:00Z' },
        { onConflict: 'user_id,id' },
      )
      .select()
      .single();
    const first = inserted.data as { created_at: string; updated_at: string };
    expect(first.created_at.startsWith('2001')).toBe(false);
    expect(first.created_at).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00$/);

    const updated = await a
      .from('synced_items')
      .upsert(row(aId, 'item-t', 'v2'), { onConflict: 'user_id,id' })
      .select()
      .single();
    const second = updated.data as { created_at: string; updated_at: string };
    expect(second.created_at).toBe(first.created_at);
    expect(second.updated_at > first.updated_at).toBe(true);
  });

  it('a large row (a pinned image) is stored and read back whole', async () => {
    const content = JSON.stringify({ id: 'img', content: `data:image/png;base64,${'A'.repeat(300_000)}` });
    expect(
      (await a.from('synced_items').upsert(row(aId, 'item-img', content), { onConflict: 'user_id,id' })).error,
    ).toBeNull();
    const read = await a.from('synced_items').select('content').eq('id', 'item-img').single();
    expect((read.data as { content: string }).content).toBe(content);
  });

  it('pages of a large selection cover every row once, with the exact count', async () => {
    await backend.sql(
      `insert into public.synced_items (user_id, id, device_id, type, content)
       select $1, 'bulk-' || lpad(g::text, 4, '0'), 'd', 'ai-prompt', '{}' from generate_series(1, 2500) g`,
      [bId],
    );
    const seen: string[] = [];
    let total = 0;
    for (let from = 0; ; from += 1000) {
      const page = await b
        .from('synced_items')
        .select('id', { count: 'exact' })
        .like('id', 'bulk-*')
        .order('id')
        .range(from, from + 999);
      expect(page.error).toBeNull();
      total = page.count ?? -1;
      seen.push(...(page.data as { id: string }[]).map((r) => r.id));
      if ((page.data ?? []).length < 1000) break;
    }
    expect(total).toBe(2500);
    expect(new Set(seen).size).toBe(2500);
    // Like the hosted service, one read answers at most 1000 rows however many were asked for.
    const unbounded = await b.from('synced_items').select('id').like('id', 'bulk-*');
    expect(unbounded.data).toHaveLength(1000);
  });

  it('a bulk upsert answers the rows written, and a delete by filter removes only the named rows', async () => {
    const written = await a
      .from('synced_items')
      .upsert([row(aId, 'p-1'), row(aId, 'p-2'), row(aId, 'p-3')], { onConflict: 'user_id,id' })
      .select('id');
    expect(written.data).toEqual([{ id: 'p-1' }, { id: 'p-2' }, { id: 'p-3' }]);
    const deleted = await a.from('synced_items').delete().in('id', ['p-1', 'p-3']).select('id');
    expect(deleted.data).toEqual([{ id: 'p-1' }, { id: 'p-3' }]);
    const left = await a.from('synced_items').select('id').like('id', 'p-*');
    expect(left.data).toEqual([{ id: 'p-2' }]);
    const nothing = await a.from('synced_items').upsert([], { onConflict: 'user_id,id' }).select();
    expect([nothing.status, nothing.data]).toEqual([201, []]);
  });

  it('filter values are data, never SQL', async () => {
    const result = await a.from('synced_items').select('id').eq('id', "item-1' or '1'='1");
    expect(result.error).toBeNull();
    expect(result.data).toEqual([]);
    const unknownColumn = await a.from('synced_items').select('id').eq('id; drop table x', 'v');
    expect(unknownColumn.status).toBe(400);
  });
});

describe('requests from the page', () => {
  it('a cross-origin preflight is answered, and answers expose the headers the client reads', async () => {
    const preflight = await fetch(`${backend.url}/rest/v1/synced_items`, {
      method: 'OPTIONS',
      headers: {
        Origin: 'quillory://app',
        'Access-Control-Request-Method': 'POST',
        'Access-Control-Request-Headers': 'apikey, authorization, prefer, content-type',
      },
    });
    expect(preflight.status).toBe(204);
    expect(preflight.headers.get('access-control-allow-origin')).toBe('*');
    expect(preflight.headers.get('access-control-allow-headers')).toContain('prefer');
    const read = await fetch(`${backend.url}/auth/v1/settings`, {
      headers: { apikey: backend.anonKey, Origin: 'quillory://app' },
    });
    expect(read.headers.get('access-control-expose-headers')).toContain('Content-Range');
  });
});

describe('faults the tests inject', () => {
  it('refuses the next requests of a kind, then answers again', async () => {
    // 500, not 503: the client retries reads that answer 503 by itself.
    backend.control.refuse('rest.select:synced_items', { times: 2, status: 500, message: 'down for a moment' });
    const first = await a.from('synced_items').select('id').limit(1);
    const second = await a.from('synced_items').select('id').limit(1);
    const third = await a.from('synced_items').select('id').limit(1);
    expect([first.status, second.status, third.status]).toEqual([500, 500, 200]);
    expect(first.error?.message).toBe('down for a moment');
  });

  it('refuses writes as the hosted service does, writing nothing: its 503 at once, a statement timeout after the wait', async () => {
    const cases: { refusal: RefusalOptions & { status: number; code: string; message: string }; id: string }[] = [
      { refusal: HOSTED_REFUSALS.unavailable, id: 'refused-503' },
      { refusal: { ...HOSTED_REFUSALS.statementTimeout, afterMs: 300 }, id: 'refused-timeout' },
    ];
    for (const { refusal, id } of cases) {
      backend.control.refuse('rest.insert:synced_items', refusal);
      const started = Date.now();
      const answer = await a.from('synced_items').upsert(row(aId, id), { onConflict: 'user_id,id' });
      expect([answer.status, answer.error?.code, answer.error?.message]).toEqual([
        refusal.status,
        refusal.code,
        refusal.message,
      ]);
      expect(Date.now() - started).toBeGreaterThanOrEqual(refusal.afterMs ?? 0);
      expect(await backend.sql('select id from public.synced_items where id = $1', [id])).toEqual([]);
    }
  });

  it('delays answers and records the kinds of requests', async () => {
    backend.control.clearRequests();
    backend.control.delay('rest.insert', 300, { times: 1 });
    const started = Date.now();
    await a.from('synced_items').upsert(row(aId, 'slow'), { onConflict: 'user_id,id' });
    expect(Date.now() - started).toBeGreaterThanOrEqual(290);
    expect(backend.control.requestKinds()).toEqual(['rest.insert']);
  });

  it('offline cuts connections until it is lifted', async () => {
    backend.control.setOffline(true);
    // A write, which the client does not retry on a network error.
    const cut = await a.from('synced_items').upsert(row(aId, 'offline'), { onConflict: 'user_id,id' });
    expect(cut.error?.message).toMatch(/fetch failed|other side closed|socket/i);
    backend.control.reset();
    expect((await a.from('synced_items').select('id').limit(1)).status).toBe(200);
  });
});

describe('limits of a request, as the hosted database sets them', () => {
  it('a signed-in user runs each statement under a timeout of 8 s', async () => {
    await backend.sql(`create or replace function public.probe_timeout() returns trigger language plpgsql as $$
      begin raise exception 'statement_timeout=%', current_setting('statement_timeout'); end $$`);
    await backend.sql(
      'create trigger probe_timeout before insert on public.synced_items for each row execute function public.probe_timeout()',
    );
    try {
      const probe = await a.from('synced_items').insert(row(aId, 'probe'));
      expect(probe.error?.message).toBe('statement_timeout=8s');
    } finally {
      await backend.sql('drop trigger probe_timeout on public.synced_items; drop function public.probe_timeout()');
    }
  });

  it('a write of a signed-in user that takes longer than 8 s is cancelled', async () => {
    await backend.sql(`create or replace function public.slow_write() returns trigger language plpgsql as $$
      begin perform pg_sleep(9); return new; end $$`);
    await backend.sql(
      'create trigger slow_write before insert on public.synced_items for each row execute function public.slow_write()',
    );
    try {
      const slow = await a.from('synced_items').insert(row(aId, 'slow-write'));
      expect([slow.status, slow.error?.code]).toEqual([500, '57014']);
      expect(await backend.sql("select id from public.synced_items where id = 'slow-write'")).toEqual([]);
    } finally {
      await backend.sql('drop trigger slow_write on public.synced_items; drop function public.slow_write()');
    }
  }, 30000);
});

describe('privileges left by the migration', () => {
  it.each([
    ['authenticated', 'synced_items', 'SELECT, INSERT, UPDATE, DELETE'],
    ['authenticated', 'devices', 'SELECT, INSERT, UPDATE'],
    ['anon', 'synced_items', ''],
    ['anon', 'devices', ''],
  ])('%s holds on %s exactly: %s', async (role, table, expected) => {
    const all = ['SELECT', 'INSERT', 'UPDATE', 'DELETE', 'TRUNCATE', 'REFERENCES', 'TRIGGER'];
    const rows = await backend.sql<{ privilege: string }>(
      'select p as privilege from unnest($3::text[]) p where has_table_privilege($1, $2::regclass, p)',
      [role, `public.${table}`, all],
    );
    expect(rows.map((r) => r.privilege).join(', ')).toBe(expected);
  });

  it('a signed-in user cannot empty the table, which row-level security alone would not stop', async () => {
    const session = new pg.Client({ connectionString: backend.databaseUrl });
    await session.connect();
    try {
      await session.query('begin');
      await session.query('set local role authenticated');
      await expect(session.query('truncate public.synced_items')).rejects.toThrow(
        'permission denied for table synced_items',
      );
    } finally {
      await session.query('rollback').catch(() => {});
      await session.end();
    }
    expect((await aRows()).length).toBeGreaterThan(0);
  });
});

describe('the migration', () => {
  it('can be applied again to a project that has it', async () => {
    for (const file of migrationFiles()) await backend.sql(readFileSync(file, 'utf8'));
    expect((await aRows()).length).toBeGreaterThan(0);
    const published = await backend.sql(
      "select tablename from pg_publication_tables where pubname = 'supabase_realtime'",
    );
    expect(published).toEqual([{ tablename: 'synced_items' }]);
  });
});
