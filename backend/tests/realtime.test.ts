import type { RealtimeChannel, SupabaseClient } from '@supabase/supabase-js';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { startBackend, type Backend } from '../kit.ts';
import { programClient, waitFor } from './support.ts';

interface Received {
  eventType: string;
  new: Record<string, unknown>;
  old: Record<string, unknown>;
}

let backend: Backend;
const opened: SupabaseClient[] = [];
const tokens: string[] = [];

beforeAll(async () => {
  backend = await startBackend();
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
function listen(client: SupabaseClient, userId: string, name = 'synced_items_changes') {
  const events: Received[] = [];
  const statuses: string[] = [];
  const channel: RealtimeChannel = client
    .channel(name)
    .on('postgres_changes', { event: '*', schema: 'public', table: 'synced_items', filter: `user_id=eq.${userId}` }, (payload) => {
      events.push(payload as unknown as Received);
    })
    .subscribe((status) => statuses.push(status));
  return { channel, events, statuses };
}

function row(userId: string, id: string, content: string) {
  return { id, user_id: userId, device_id: 'device-1', type: 'pinned-clip', content };
}

describe('the realtime feed', () => {
  it('brings a user their own inserts, updates and deletes, large rows whole and with the REST timestamps', async () => {
    const a = await signedIn('a@example.test');
    const feed = listen(a.client, a.id);
    await waitFor('subscription', () => (feed.statuses.includes('SUBSCRIBED') ? true : undefined));

    const image = JSON.stringify({ id: 'img', content: `data:image/png;base64,${'Q'.repeat(200_000)}` });
    const written = await a.client.from('synced_items').upsert(row(a.id, 'img', image), { onConflict: 'user_id,id' }).select().single();
    await a.client.from('synced_items').upsert(row(a.id, 'img', '{"v":2}'), { onConflict: 'user_id,id' });
    await a.client.from('synced_items').delete().eq('id', 'img');
    await waitFor('three events', () => (feed.events.length >= 3 ? true : undefined));

    expect(feed.events.map((e) => e.eventType)).toEqual(['INSERT', 'UPDATE', 'DELETE']);
    const [insert, update, remove] = feed.events as [Received, Received, Received];
    expect(insert.new.content).toBe(image);
    expect(insert.new.updated_at).toBe((written.data as { updated_at: string }).updated_at);
    expect(String(update.new.updated_at) > String(insert.new.updated_at)).toBe(true);
    expect(remove.old).toEqual({ user_id: a.id, id: 'img' });
  });

  it("never brings B A's changes, not even to a channel that names A's id", async () => {
    const a = await signedIn('a@example.test');
    const b = await signedIn('b@example.test');
    const own = listen(a.client, a.id);
    const snooping = listen(b.client, a.id);
    const bOwn = listen(b.client, b.id, 'b-own');
    await waitFor('subscriptions', () =>
      [own, snooping, bOwn].every((f) => f.statuses.includes('SUBSCRIBED')) ? true : undefined,
    );

    await a.client.from('synced_items').upsert(row(a.id, 'secret', 'a-only'), { onConflict: 'user_id,id' });
    await a.client.from('synced_items').delete().eq('id', 'secret');
    await b.client.from('synced_items').upsert(row(b.id, 'marker', 'b'), { onConflict: 'user_id,id' });
    // B's own change arriving shows the feed ran past A's changes.
    await waitFor("B's own change", () => (bOwn.events.length > 0 ? true : undefined));
    await waitFor("A's changes", () => (own.events.length >= 2 ? true : undefined));

    expect(snooping.events).toEqual([]);
    expect(bOwn.events.map((e) => e.new.id)).toEqual(['marker']);
  });

  it('a refused join reports a channel error; after a dropped socket the client rejoins and changes flow again', async () => {
    const a = await signedIn('a@example.test');
    backend.control.refuse('realtime.join', { message: 'join refused' });
    const refused = listen(a.client, a.id, 'refused');
    await waitFor('channel error', () => (refused.statuses.includes('CHANNEL_ERROR') ? true : undefined));
    await a.client.removeChannel(refused.channel);

    const feed = listen(a.client, a.id);
    await waitFor('subscription', () => (feed.statuses.includes('SUBSCRIBED') ? true : undefined));
    backend.control.dropRealtime();
    await waitFor('lost feed', () => (feed.statuses.some((s) => s !== 'SUBSCRIBED') ? true : undefined));
    await waitFor('rejoined', () => (feed.statuses.lastIndexOf('SUBSCRIBED') > feed.statuses.findIndex((s) => s !== 'SUBSCRIBED') ? true : undefined), 15000);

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
    await waitFor('lost while offline', () => (feed.statuses.slice(feed.statuses.indexOf('SUBSCRIBED')).some((s) => s !== 'SUBSCRIBED') ? true : undefined));
    expect(backend.realtimeConnections()).toBe(0);
    backend.control.setOffline(false);
    const lost = feed.statuses.length;
    await waitFor('rejoined', () => (feed.statuses.slice(lost).includes('SUBSCRIBED') ? true : undefined), 20000);
    await a.client.from('synced_items').upsert(row(a.id, 'back-online', 'x'), { onConflict: 'user_id,id' });
    await waitFor('change after the spell offline', () => (feed.events.some((e) => e.new.id === 'back-online') ? true : undefined));
  });

  it('a second gateway serves the same data with faults of its own', async () => {
    const other = await backend.addGateway();
    const a = await signedIn('a@example.test');
    const { client: viaOther } = programClient({ ...backend, url: other.url });
    opened.push(viaOther);
    const session = await backend.createSession('a@example.test');
    await viaOther.auth.setSession({ access_token: session.access_token, refresh_token: session.refresh_token });
    const feed = listen(viaOther, a.id);
    await waitFor('subscription', () => (feed.statuses.includes('SUBSCRIBED') ? true : undefined));

    await a.client.from('synced_items').upsert(row(a.id, 'cross', 'x'), { onConflict: 'user_id,id' });
    await waitFor('change through the other gateway', () => (feed.events.some((e) => e.new.id === 'cross') ? true : undefined));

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
    await waitFor('subscription', () => (feed.statuses.includes('SUBSCRIBED') ? true : undefined));
    await a.client.realtime.setAuth('not-a-token');
    await waitFor('closed', () => (feed.statuses.includes('CLOSED') || feed.statuses.includes('CHANNEL_ERROR') ? true : undefined));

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
