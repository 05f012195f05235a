import type { RealtimeChannel, SupabaseClient } from '@supabase/supabase-js';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { startBackend, type Backend } from '../kit.ts';
import { programClient, waitFor } from './support.ts';

interface Received {
  eventType: string;
  new: Record<string, unknown>;
  old: Record<string, unknown>;
  errors: string[] | null;
}

interface SystemMessage {
  extension: string;
  status: string;
  message: string;
}

let backend: Backend;
const opened: SupabaseClient[] = [];
const tokens: string[] = [];

beforeAll(async () => {
  // Failed change subscriptions are tried again sooner than the hosted 5-10 s.
  backend = await startBackend({ subscribeRetryMs: [100, 300] });
});
afterEach(async () => {
  for (const client of opened.splice(0)) await client.removeAllChannels();
  backend.control.reset();
});
afterAll(async () => {
  await backend?.stop();
});

async function signedIn(email: string) {
  const { client } = programClient(backend);
  const session = await backend.createSession(email);
  tokens.push(session.access_token, session.refresh_token);
  await client.auth.setSession({ access_token: session.access_token, refresh_token: session.refresh_token });
  opened.push(client);
  return { client, id: session.user.id as string };
}

/** The program's channel: every change of synced_items filtered to one user id. */
function listen(client: SupabaseClient, userId: string, name = 'synced_items_changes', table = 'synced_items') {
  const events: Received[] = [];
  const statuses: string[] = [];
  const system: SystemMessage[] = [];
  const channel: RealtimeChannel = client
    .channel(name)
    .on('postgres_changes', { event: '*', schema: 'public', table, filter: `user_id=eq.${userId}` }, (payload) => {
      events.push(payload as unknown as Received);
    })
    .on('system', {}, (payload: SystemMessage) => system.push(payload))
    .subscribe((status) => statuses.push(status));
  const subscribed = () => system.filter((m) => m.extension === 'postgres_changes' && m.status === 'ok').length;
  return { channel, events, statuses, system, subscribed };
}

/** Waits until the service says the change subscription exists (the join reply comes before it). */
async function live(feed: ReturnType<typeof listen>, times = 1) {
  await waitFor('the change subscription', () => (feed.subscribed() >= times ? true : undefined), 15000);
}

function row(userId: string, id: string, content: string) {
  return { id, user_id: userId, device_id: 'device-1', type: 'pinned-clip', content };
}

describe('the realtime feed', () => {
  it('brings a user their own inserts, updates and deletes, rows up to 1 MiB whole and with the REST timestamps', async () => {
    const a = await signedIn('a@example.test');
    const feed = listen(a.client, a.id);
    await live(feed);

    // Each write waits for its event: an insert is sent only while its row is still there when the feed reads it.
    const image = JSON.stringify({ id: 'img', content: `data:image/png;base64,${'Q'.repeat(900_000)}` });
    const written = await a.client
      .from('synced_items')
      .upsert(row(a.id, 'img', image), { onConflict: 'user_id,id' })
      .select()
      .single();
    await waitFor('the insert', () => (feed.events.length >= 1 ? true : undefined));
    await a.client.from('synced_items').upsert(row(a.id, 'img', '{"v":2}'), { onConflict: 'user_id,id' });
    await waitFor('the update', () => (feed.events.length >= 2 ? true : undefined));
    await a.client.from('synced_items').delete().eq('id', 'img');
    await waitFor('the delete', () => (feed.events.length >= 3 ? true : undefined));

    expect(feed.events.map((e) => [e.eventType, e.errors])).toEqual([
      ['INSERT', null],
      ['UPDATE', null],
      ['DELETE', null],
    ]);
    const [insert, update, remove] = feed.events as [Received, Received, Received];
    expect(insert.new.content).toBe(image);
    expect(insert.new.updated_at).toBe((written.data as { updated_at: string }).updated_at);
    expect(String(update.new.updated_at) > String(insert.new.updated_at)).toBe(true);
    expect(remove.old).toEqual({ user_id: a.id, id: 'img' });
  });

  it('brings a change over 1 MiB with only its values of 64 bytes or less, and says the payload was too large', async () => {
    const a = await signedIn('a@example.test');
    const feed = listen(a.client, a.id);
    await live(feed);
    const large = JSON.stringify({ id: 'big', content: 'x'.repeat(1_200_000) });
    await a.client.from('synced_items').upsert(row(a.id, 'big', large), { onConflict: 'user_id,id' });
    await waitFor('the insert', () => (feed.events.length >= 1 ? true : undefined));
    await a.client
      .from('synced_items')
      .update({ content: `${large} ` })
      .eq('user_id', a.id)
      .eq('id', 'big');
    await waitFor('the update', () => (feed.events.length >= 2 ? true : undefined));

    for (const event of feed.events) {
      expect(event.errors).toEqual(['Error 413: Payload Too Large']);
      expect(event.new).toMatchObject({ id: 'big', user_id: a.id, device_id: 'device-1', type: 'pinned-clip' });
      expect(event.new).not.toHaveProperty('content');
      expect(event.new.updated_at).toEqual(expect.any(String));
    }
    await a.client.from('synced_items').delete().eq('id', 'big');
  });

  it("never brings B A's rows, not even to a channel that names A's id; A's deletes reach it as bare keys", async () => {
    const a = await signedIn('a@example.test');
    const b = await signedIn('b@example.test');
    const own = listen(a.client, a.id);
    const snooping = listen(b.client, a.id);
    const bOwn = listen(b.client, b.id, 'b-own');
    for (const feed of [own, snooping, bOwn]) await live(feed);

    await a.client.from('synced_items').upsert(row(a.id, 'secret', 'a-only'), { onConflict: 'user_id,id' });
    await waitFor("A's insert", () => (own.events.length >= 1 ? true : undefined));
    await a.client.from('synced_items').delete().eq('id', 'secret');
    await b.client.from('synced_items').upsert(row(b.id, 'marker', 'b'), { onConflict: 'user_id,id' });
    // B's own change arriving shows the feed ran past A's changes.
    await waitFor("B's own change", () => (bOwn.events.length > 0 ? true : undefined));
    await waitFor("A's delete", () => (own.events.length >= 2 ? true : undefined));

    // The service cannot check policies on a deleted row: the key goes to whoever filters for it. Deletes of
    // A's rows from earlier tests may still be on their way and reach it the same way; nothing else may.
    const seen = snooping.events.filter(
      (e) => !(e.eventType === 'DELETE' && (e.old as { id?: string }).id !== 'secret'),
    );
    expect(seen.map((e) => [e.eventType, e.new, e.old])).toEqual([['DELETE', {}, { user_id: a.id, id: 'secret' }]]);
    expect(bOwn.events.map((e) => e.new.id)).toEqual(['marker']);
  });

  it('answers the join before the change subscription exists: changes before it are not sent', async () => {
    const a = await signedIn('a@example.test');
    const witness = listen(a.client, a.id, 'witness');
    await live(witness);
    backend.control.delay('realtime.subscribe', Infinity, { times: 1 });
    const late = listen(a.client, a.id, 'late');
    await waitFor('the join reply', () => (late.statuses.includes('SUBSCRIBED') ? true : undefined));

    await a.client.from('synced_items').upsert(row(a.id, 'before', 'x'), { onConflict: 'user_id,id' });
    await waitFor('the change to pass', () => (witness.events.some((e) => e.new.id === 'before') ? true : undefined));
    expect(late.subscribed()).toBe(0);
    backend.control.release('realtime.subscribe');
    await live(late);
    await a.client.from('synced_items').upsert(row(a.id, 'after', 'x'), { onConflict: 'user_id,id' });
    await waitFor('the later change', () => (late.events.length > 0 ? true : undefined));

    expect(late.events.map((e) => e.new.id)).toEqual(['after']);
    expect(late.system).toEqual([
      { extension: 'postgres_changes', status: 'ok', message: 'Subscribed to PostgreSQL', channel: 'late' },
    ]);
  });

  it.each([
    [
      'fails for a while: each failure is reported and it is tried again',
      'synced_items',
      'Realtime was unable to connect to the project database',
    ],
    [
      'names a table outside the publication: reported once, never made',
      'devices',
      'Unable to subscribe to changes with given parameters. Please check Realtime is enabled for the given connect parameters: [event: *, schema: public, table: devices, filters:',
    ],
  ])('a change subscription that %s', async (_name, table, text) => {
    const a = await signedIn('a@example.test');
    if (table === 'synced_items') backend.control.refuse('realtime.subscribe', { times: 2, message: text });
    const feed = listen(a.client, a.id, `failing-${table}`, table);
    await waitFor('the failure', () => (feed.system.some((m) => m.status === 'error') ? true : undefined), 15000);
    expect(feed.statuses).toEqual(['SUBSCRIBED']);
    expect(feed.system[0]).toMatchObject({ extension: 'postgres_changes', status: 'error' });
    expect(feed.system[0]!.message.startsWith(text)).toBe(true);
    if (table !== 'synced_items') return;
    await live(feed);
    expect(feed.system.map((m) => m.status)).toEqual(['error', 'error', 'ok']);
  });

  it('a refused join reports a channel error; after a dropped socket the client rejoins and changes flow again', async () => {
    const a = await signedIn('a@example.test');
    backend.control.refuse('realtime.join', { message: 'join refused' });
    const refused = listen(a.client, a.id, 'refused');
    await waitFor('channel error', () => (refused.statuses.includes('CHANNEL_ERROR') ? true : undefined));
    await a.client.removeChannel(refused.channel);

    const feed = listen(a.client, a.id);
    await live(feed);
    backend.control.dropRealtime();
    await waitFor('lost feed', () => (feed.statuses.some((s) => s !== 'SUBSCRIBED') ? true : undefined));
    await waitFor(
      'rejoined',
      () =>
        feed.statuses.lastIndexOf('SUBSCRIBED') > feed.statuses.findIndex((s) => s !== 'SUBSCRIBED') ? true : undefined,
      15000,
    );
    await live(feed, 2);

    await a.client.from('synced_items').upsert(row(a.id, 'after-drop', 'x'), { onConflict: 'user_id,id' });
    await waitFor('change after rejoin', () => (feed.events.some((e) => e.new.id === 'after-drop') ? true : undefined));
  });

  it('a socket cut while the join waits for its answer, and a spell offline, end in a rejoin by the client', async () => {
    const a = await signedIn('a@example.test');
    backend.control.delay('realtime.join', 400, { times: 1 });
    const feed = listen(a.client, a.id);
    await new Promise((resolve) => setTimeout(resolve, 150));
    backend.control.dropRealtime();
    await waitFor('joined after the cut', () => (feed.statuses.includes('SUBSCRIBED') ? true : undefined), 15000);

    backend.control.setOffline(true);
    await waitFor('lost while offline', () =>
      feed.statuses.slice(feed.statuses.indexOf('SUBSCRIBED')).some((s) => s !== 'SUBSCRIBED') ? true : undefined,
    );
    expect(backend.realtimeConnections()).toBe(0);
    backend.control.setOffline(false);
    const lost = feed.statuses.length;
    const confirmed = feed.subscribed();
    await waitFor('rejoined', () => (feed.statuses.slice(lost).includes('SUBSCRIBED') ? true : undefined), 20000);
    await live(feed, confirmed + 1);
    await a.client.from('synced_items').upsert(row(a.id, 'back-online', 'x'), { onConflict: 'user_id,id' });
    await waitFor('change after the spell offline', () =>
      feed.events.some((e) => e.new.id === 'back-online') ? true : undefined,
    );
  });

  it('a second gateway serves the same data with faults of its own', async () => {
    const other = await backend.addGateway();
    const a = await signedIn('a@example.test');
    const { client: viaOther } = programClient({ ...backend, url: other.url });
    opened.push(viaOther);
    const session = await backend.createSession('a@example.test');
    await viaOther.auth.setSession({ access_token: session.access_token, refresh_token: session.refresh_token });
    const feed = listen(viaOther, a.id);
    await live(feed);

    await a.client.from('synced_items').upsert(row(a.id, 'cross', 'x'), { onConflict: 'user_id,id' });
    await waitFor('change through the other gateway', () =>
      feed.events.some((e) => e.new.id === 'cross') ? true : undefined,
    );

    other.control.setOffline(true);
    expect((await a.client.from('synced_items').select('id').eq('id', 'cross')).data).toEqual([{ id: 'cross' }]);
    const cut = await viaOther.from('synced_items').upsert(row(a.id, 'cut', 'x'), { onConflict: 'user_id,id' });
    expect(cut.error).not.toBeNull();
    other.control.reset();
    await other.stop();
  });

  it('closes a channel whose token update is not valid', async () => {
    const a = await signedIn('a@example.test');
    const feed = listen(a.client, a.id);
    await live(feed);
    await a.client.realtime.setAuth('not-a-token');
    await waitFor('closed', () =>
      feed.statuses.includes('CLOSED') || feed.statuses.includes('CHANNEL_ERROR') ? true : undefined,
    );

    await a.client.from('synced_items').upsert(row(a.id, 'after-close', 'x'), { onConflict: 'user_id,id' });
    await new Promise((resolve) => setTimeout(resolve, 300));
    expect(feed.events.some((e) => e.new.id === 'after-close')).toBe(false);
  });

  it('its log lines name channels, never the tokens that joined them', () => {
    expect(backend.logs.some((line) => line.startsWith('[realtime] join realtime:synced_items_changes ok'))).toBe(true);
    const log = backend.logs.join('\n');
    for (const token of tokens) expect(log).not.toContain(token);
  });
});

describe("the project's message rate", () => {
  it('skips every change, for every subscriber, while the average is over the limit, then sends again', async () => {
    // 20 messages a second averaged over 12 buckets of half a second: 240 messages fill the window.
    const limited = await startBackend({ eventsPerSecond: 20, rateTickMs: 500 });
    try {
      const { client } = programClient(limited);
      const session = await limited.createSession('busy@example.test');
      await client.auth.setSession({ access_token: session.access_token, refresh_token: session.refresh_token });
      const id = session.user.id as string;
      const one = listen(client, id, 'one');
      const two = listen(client, id, 'two');
      await live(one);
      await live(two);

      const burst = Array.from({ length: 150 }, (_, i) => row(id, `bulk-${i}`, 'x'));
      await client.from('synced_items').upsert(burst, { onConflict: 'user_id,id' });
      await waitFor('the burst', () => (one.events.length === 150 && two.events.length === 150 ? true : undefined));
      await waitFor('the limit', () => (limited.realtimeRate().limited ? true : undefined));

      await client.from('synced_items').upsert(row(id, 'skipped', 'x'), { onConflict: 'user_id,id' });
      await waitFor('the skip', () => (limited.logs.some((l) => l.includes('changes skipped')) ? true : undefined));
      await waitFor('the average to fall', () => (limited.realtimeRate().limited ? undefined : true), 20000);
      await client.from('synced_items').upsert(row(id, 'after', 'x'), { onConflict: 'user_id,id' });
      await waitFor('the later change', () => (one.events.length > 150 && two.events.length > 150 ? true : undefined));

      for (const feed of [one, two]) expect(feed.events.slice(150).map((e) => e.new.id)).toEqual(['after']);
      expect(limited.logs).toContain(
        '[realtime] MessagePerSecondRateLimitReached: Too many postgres changes messages per second',
      );
      await client.removeAllChannels();
    } finally {
      await limited.stop();
    }
  });
});
