// The sync manager with the program's own backend client against the stand-in of the hosted
// backend (real PostgreSQL, real websocket feed).
import { createClient, type SupabaseClient } from '@supabase/supabase-js';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { startBackend, type Backend, type GatewayHandle } from '../../../backend/kit';
import { createPageServices } from '../app/services';
import { logger } from '../logger';
import { buildPinnedClipSyncContent } from './sync-payload';
import { DEFAULT_SYNC_TIMING, SyncManager, type SyncTiming } from './sync-manager';
import { signedInUserId } from './sync-errors';
import type { KeyValueFile } from './sync-status-file';
import { createStoreTargets, type CloudPrompt, type PromptsTarget, type SyncablePrompt } from './sync-targets';
import type { SyncedItem } from './types';

// The page's services: the session clipboard, whose pinned entries are synced, and its store files.
const services = createPageServices();
const sessionClipboardStore = services.clipboard.store;

class MemoryFile implements KeyValueFile {
  readonly values = new Map<string, unknown>();
  /** The keys set, in order. */
  readonly sets: string[] = [];
  async get(key: string) {
    return this.values.get(key);
  }
  async set(key: string, value: unknown) {
    this.sets.push(key);
    this.values.set(key, value);
  }
  async delete(key: string) {
    return this.values.delete(key);
  }
  async save() {}
}

class MemoryStorage {
  readonly items = new Map<string, string>();
  getItem = (key: string) => this.items.get(key) ?? null;
  setItem = (key: string, value: string) => void this.items.set(key, value);
  removeItem = (key: string) => void this.items.delete(key);
}

/** A prompts list with the operations sync uses. */
class PromptList implements PromptsTarget {
  prompts: SyncablePrompt[] = [];
  applyCloudPrompt(cloud: CloudPrompt): void {
    const metadata = {
      templateId: cloud.templateId,
      createdAt: cloud.createdAt,
      updatedAt: cloud.updatedAt,
      cloudUpdatedAt: cloud.cloudUpdatedAt,
      isSynced: true,
    };
    const next: SyncablePrompt = { id: cloud.id, description: cloud.description, content: cloud.content, metadata };
    if (cloud.sortOrder !== undefined) next.sortOrder = cloud.sortOrder;
    const at = this.prompts.findIndex((p) => p.id === cloud.id);
    this.prompts = at >= 0 ? this.prompts.map((p, i) => (i === at ? next : p)) : [next, ...this.prompts];
  }
  deletePrompt(id: string): void {
    this.prompts = this.prompts.filter((p) => p.id !== id);
  }
  getPrompts(): readonly SyncablePrompt[] {
    return this.prompts;
  }
}

async function waitFor<T>(
  what: string,
  probe: () => T | undefined | false | Promise<T | undefined | false>,
  timeoutMs = 30000,
): Promise<T> {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value !== undefined && value !== false) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

let backend: Backend;

beforeAll(async () => {
  backend = await startBackend();
}, 60000);
afterAll(async () => {
  await backend?.stop();
});

interface Device {
  client: SupabaseClient;
  manager: SyncManager;
  prompts: PromptList;
  file: MemoryFile;
  settings: { on: boolean };
}

let devicesMade = 0;

function device(
  url = backend.url,
  clockError = 0,
  timing?: SyncTiming,
  disk = new MemoryFile(),
  socketRetryMs?: number,
  entriesOnDisk?: () => Promise<void>,
): Device {
  // A storage key of its own: clients of one page that share a key tell each other their sign-ins.
  const client = createClient(url, backend.anonKey, {
    auth: {
      autoRefreshToken: false,
      persistSession: true,
      detectSessionInUrl: false,
      storage: new MemoryStorage(),
      storageKey: `device-${++devicesMade}`,
    },
    realtime: {
      params: { eventsPerSecond: 10 },
      ...(socketRetryMs === undefined ? {} : { reconnectAfterMs: () => socketRetryMs }),
    },
  });
  const prompts = new PromptList();
  const file = disk;
  const settings = { on: true };
  const manager = new SyncManager({
    backend: {
      getClient: () => client,
      getUserId: () => signedInUserId(client),
    },
    targets: { clipboard: createStoreTargets({ clipboard: sessionClipboardStore }).clipboard, prompts },
    settings: { getSyncEnabled: () => settings.on, setSyncEnabled: (on) => void (settings.on = on) },
    openStatusFile: async () => file,
    storeWrites: services.storeFile,
    entriesOnDisk,
    deviceFacts: { platform: () => 'linux', hostname: async () => 'test-host' },
    isAppShell: () => true,
    now: () => Date.now() + clockError,
    timing,
  });
  return { client, manager, prompts, file, settings };
}

async function signIn(d: Device, email: string): Promise<string> {
  const session = await backend.createSession(email);
  const { error } = await d.client.auth.setSession({
    access_token: session.access_token,
    refresh_token: session.refresh_token,
  });
  if (error) throw error;
  return (session.user as { id: string }).id;
}

const clipRow = (userId: string, id: string, text: string) => ({
  id,
  user_id: userId,
  device_id: 'elsewhere',
  type: 'pinned-clip',
  content: JSON.stringify({ id, content: text, contentType: 'text', pinned: true }),
});

async function rowsOf(userId: string): Promise<SyncedItem[]> {
  return backend.sql<SyncedItem>('select * from public.synced_items where user_id = $1 order by id', [userId]);
}

const clipboard = () => sessionClipboardStore.getState();

let devices: Device[] = [];
beforeEach(() => {
  sessionClipboardStore.setState({ entries: [] });
  backend.control.reset();
});
afterEach(async () => {
  for (const d of devices) {
    await d.manager.disableSync();
    await d.client.removeAllChannels();
  }
  devices = [];
  await backend.sql('delete from public.synced_items');
  await backend.changesRead();
});

/**
 * Two devices on one account with prompt `p1` synced: `here`, behind a gateway of its own, made it
 * and `there` has taken it.
 */
async function twoDevicesWithP1(email: string): Promise<{
  here: Device;
  there: Device;
  userId: string;
  gateway: GatewayHandle;
}> {
  const gateway = await backend.addGateway();
  const here = device(gateway.url);
  const there = device();
  devices.push(here, there);
  const userId = await signIn(here, email);
  await signIn(there, email);
  here.prompts.prompts = [
    { id: 'p1', description: 'Tidy', content: 'first text', metadata: { updatedAt: new Date().toISOString() } },
  ];
  await here.manager.enableSync();
  await here.manager.whenWritesSettled();
  await there.manager.enableSync();
  expect(there.prompts.prompts.map((p) => p.content)).toEqual(['first text']);
  return { here, there, userId, gateway };
}

describe('sync manager against the backend stand-in', () => {
  it('enabling reads every page of a large account and skips unreadable rows with a warning', async () => {
    const d = device();
    devices.push(d);
    const userId = await signIn(d, 'pages@quillory.test');
    const rows = Array.from({ length: 3000 }, (_, i) =>
      clipRow(userId, `row-${String(i).padStart(5, '0')}`, `text ${i}`),
    );
    await backend.sql(
      `insert into public.synced_items (id, user_id, device_id, type, content)
       select r->>'id', r->>'user_id', r->>'device_id', r->>'type', r->>'content' from jsonb_array_elements($1::jsonb) r`,
      [
        JSON.stringify([
          ...rows,
          { ...clipRow(userId, 'broken', ''), content: '{not json' },
          { ...clipRow(userId, 'shape', ''), content: '{"id":"shape"}' },
        ]),
      ],
    );
    // Sent to a subscriber, 3000 changes would pass the project's realtime message rate.
    await backend.changesRead();
    await d.manager.enableSync();
    expect(d.manager.getStatus()).toMatchObject({ enabled: true, error: null });
    expect(clipboard().getPinnedEntries()).toHaveLength(3000);
    expect(clipboard().getEntryById('row-02999')).toMatchObject({
      content: 'text 2999',
      pinned: true,
      metadata: { isSynced: true },
    });
    expect(d.file.values.get('error')).toBeNull();
    const devicesRows = await backend.sql('select name, platform from public.devices where user_id = $1', [userId]);
    expect(devicesRows).toEqual([{ name: 'test-host (linux)', platform: 'linux' }]);
  }, 60000);

  it('a change made while the connection is cut is written once it is back, and a remote delete unpins the entry', async () => {
    const d = device();
    const other = device();
    devices.push(d, other);
    const userId = await signIn(d, 'outage@quillory.test');
    await signIn(other, 'outage@quillory.test');
    await d.manager.enableSync();

    backend.control.setOffline(true);
    await waitFor('the feed to be lost', () => !d.manager.getStatus().enabled);
    const entry = clipboard().addEntry('written after the outage', 'text', undefined, { pinned: true })!;
    await d.manager.syncPinnedItem(entry);
    expect(await rowsOf(userId)).toEqual([]);
    backend.control.setOffline(false);

    const [row] = await waitFor(
      'the kept change to reach the backend',
      async () => {
        const found = await rowsOf(userId);
        return found.length === 1 ? found : undefined;
      },
      20000,
    );
    // The change carries when it was made, so a later change made elsewhere while this one waited wins.
    expect(JSON.parse(row!.content)).toEqual({
      ...buildPinnedClipSyncContent(entry, { includeTimestamp: true }),
      changedAt: expect.any(Number),
    });
    expect(JSON.parse(row!.content).changedAt).toBeLessThan(new Date(row!.updated_at!).getTime());
    await waitFor('sync to run again', () => d.manager.getStatus().enabled);
    expect(d.settings.on).toBe(true);

    await other.manager.enableSync();
    expect(clipboard().getEntryById(entry.id)).toBeDefined();
    await other.manager.deleteSyncedItem(entry.id);
    await waitFor('the remote delete to arrive', () => clipboard().getEntryById(entry.id)?.pinned === false);
    // Unpinned elsewhere or deleted there: here it leaves the pinned list and stays in the history.
    expect(clipboard().getEntryById(entry.id)).toMatchObject({ content: 'written after the outage', pinned: false });
  }, 60000);

  it('one device pushes the same entry to two accounts, each under its own key and device id', async () => {
    const d = device();
    devices.push(d);
    const entry = clipboard().addEntry('shared text', 'text', undefined, { pinned: true })!;
    const first = await signIn(d, 'first@quillory.test');
    await d.manager.enableSync();
    await d.manager.whenWritesSettled();
    const firstDevice = d.manager.getDeviceId();
    await d.manager.disableSync();

    const second = await signIn(d, 'second@quillory.test');
    // The entry came back synced from the first account; unpinning and pinning makes it local again.
    clipboard().togglePin(entry.timestamp);
    clipboard().togglePin(entry.timestamp);
    await d.manager.enableSync();
    await d.manager.whenWritesSettled();
    expect(d.manager.getDeviceId()).not.toBe(firstDevice);
    expect((await rowsOf(first)).map((r) => r.id)).toEqual([entry.id]);
    expect((await rowsOf(second)).map((r) => [r.id, r.device_id])).toEqual([[entry.id, d.manager.getDeviceId()]]);
  }, 60000);

  it('a transient refusal while enabling keeps the setting and enables on a later try; access refused turns it off', async () => {
    const d = device();
    devices.push(d);
    await signIn(d, 'retry@quillory.test');
    backend.control.refuse('rest.insert:devices', { status: 500 });
    await expect(d.manager.enableSync()).rejects.toThrow();
    expect(d.settings.on).toBe(true);
    expect(d.file.values.get('error')).toEqual(expect.any(String));
    await waitFor('the retry to enable sync', () => d.manager.getStatus().enabled, 15000);

    await d.manager.disableSync();
    backend.control.refuse('rest.insert:devices', { status: 403, message: 'refused' });
    await expect(d.manager.enableSync()).rejects.toThrow('refused');
    expect(d.settings.on).toBe(false);
  }, 60000);

  it('a backend that cannot say who is signed in is a failure to retry, not a sign-out; no session at all is', async () => {
    const d = device();
    devices.push(d);
    await signIn(d, 'who@quillory.test');
    // The feed asks the backend for the session's user before it subscribes.
    backend.control.refuse('auth.user', { status: 503, message: 'upstream unavailable', times: 2 });
    const failure = await d.manager.enableSync().then(
      () => undefined,
      (error: unknown) => error,
    );
    expect(String(failure)).not.toContain('Not authenticated');
    expect(d.settings.on).toBe(true);
    await waitFor('the retry to enable sync', () => d.manager.getStatus().enabled, 15000);

    const nobody = device();
    devices.push(nobody);
    await expect(nobody.manager.enableSync()).rejects.toThrow('Not authenticated');
    expect(nobody.settings.on).toBe(false);
  }, 60000);

  it('a sign-in right after a sign-out enables sync for the new account, though the enabling the sign-out overtook then fails', async () => {
    const d = device();
    devices.push(d);
    await signIn(d, 'before@quillory.test');
    // The first account's enabling is held in its registration, which then fails.
    backend.control.refuse('rest.insert:devices', { status: 503, afterMs: 500 });
    const overtaken = d.manager.enableSync();
    await waitFor('the registration to be asked', () =>
      backend.control.requests.some((r) => r.kind === 'rest.insert' && r.path.endsWith('/devices')),
    );
    await d.manager.disableSync();
    const next = await signIn(d, 'after@quillory.test');
    const enabling = d.manager.enableSync();
    await expect(overtaken).rejects.toThrow();
    await enabling;
    expect(d.manager.getStatus()).toMatchObject({ enabled: true, error: null });
    const [registered] = await backend.sql<{ user_id: string }>(
      'select user_id from public.devices where device_id = $1',
      [d.manager.getDeviceId()],
    );
    expect(registered?.user_id).toBe(next);
  }, 60000);

  it('a device whose clock is an hour behind keeps its later edit of a prompt edited elsewhere meanwhile', async () => {
    const HOUR = 3600000;
    const behind = device(backend.url, -HOUR);
    const other = device();
    devices.push(behind, other);
    const userId = await signIn(behind, 'clock@quillory.test');
    await signIn(other, 'clock@quillory.test');
    const prompt: SyncablePrompt = {
      id: 'p1',
      description: 'Tidy',
      content: 'first text',
      metadata: { updatedAt: new Date().toISOString() },
    };
    other.prompts.prompts = [prompt];
    await other.manager.enableSync();
    await other.manager.whenWritesSettled();
    await behind.manager.enableSync();
    expect(behind.prompts.prompts.map((p) => p.content)).toEqual(['first text']);
    await behind.manager.disableSync();

    await other.manager.syncPrompt({
      ...prompt,
      content: 'edited elsewhere',
      metadata: { updatedAt: new Date().toISOString() },
    });
    // Later by more than what one registration can measure of a clock (its requests' time on a busy
    // machine): the time the merge itself compares.
    await new Promise((resolve) => setTimeout(resolve, 2000));
    // Edited here afterwards, while sync was off; this clock writes the time an hour early.
    const [taken] = behind.prompts.prompts;
    behind.prompts.prompts = [
      {
        ...taken!,
        content: 'edited here later',
        metadata: { ...taken!.metadata, updatedAt: new Date(Date.now() - HOUR).toISOString() },
      },
    ];
    await behind.manager.enableSync();
    await behind.manager.whenWritesSettled();

    expect(behind.prompts.prompts.map((p) => p.content)).toEqual(['edited here later']);
    expect((await rowsOf(userId)).map((r) => JSON.parse(r.content).content)).toEqual(['edited here later']);
    await waitFor(
      'the other device to take the later edit',
      () => other.prompts.prompts[0]?.content === 'edited here later',
    );
  }, 60000);
});

describe('changes kept on disk while sync cannot write', () => {
  it('reach the status file only after the entries they name are on disk; one whose entry was lost is logged', async () => {
    const file = new MemoryFile();
    // Saving the page's store file takes a while; the queue's write must wait for it.
    const entriesOnDisk = async () => {
      await new Promise((resolve) => setTimeout(resolve, 10));
      file.sets.push('(entries on disk)');
    };
    const d = device(backend.url, 0, undefined, file, undefined, entriesOnDisk);
    devices.push(d);
    const userId = await signIn(d, 'kept-order@quillory.test');
    await d.manager.enableSync();
    backend.control.setOffline(true);
    await waitFor('the feed to be lost', () => !d.manager.getStatus().enabled);

    const entry = clipboard().addEntry('pinned while offline', 'text', undefined, { pinned: true })!;
    file.sets.length = 0;
    const syncing = d.manager.syncPinnedItem(entry);
    await d.manager.whenKeptOnDisk();
    await syncing;
    expect(file.sets).toEqual(['(entries on disk)', 'pendingChanges']);

    // A crash took the entry before it was saved (the queue is there, the entry is not): the next
    // run has nothing to write for it, and says so.
    sessionClipboardStore.setState({ entries: [] });
    const warnings: string[] = [];
    vi.spyOn(logger, 'warn').mockImplementation((message: string) => void warnings.push(message));
    await d.manager.disableSync();
    backend.control.setOffline(false);
    const again = device(backend.url, 0, undefined, file);
    devices.push(again);
    await signIn(again, 'kept-order@quillory.test');
    await again.manager.enableSync();
    await again.manager.whenWritesSettled();
    expect(await rowsOf(userId)).toEqual([]);
    expect(warnings).toContain(
      `[SYNC] Dropped a waiting change of pinned-clip ${entry.id}: the item is no longer on this device`,
    );
    vi.restoreAllMocks();
  }, 60000);
});

describe('an unpin made as enabling starts, before the waiting changes are read', () => {
  // Right after a start (a kill's restart) or a sign-in to another account: the unpin is kept in
  // memory while enabling asks for the session; the merge would pin the entry again from its row.
  it.each([
    { when: 'the first enabling of a run', switchAccount: false },
    { when: 'the enabling after a sign-out and a sign-in to another account', switchAccount: true },
  ])(
    'is written at $when, not dropped',
    async ({ switchAccount }) => {
      const d = device();
      devices.push(d);
      const tag = switchAccount ? 'switch' : 'start';
      let userId = await signIn(d, `unpin-early-${tag}@quillory.test`);
      if (switchAccount) {
        await d.manager.enableSync();
        await d.manager.disableSync();
        userId = await signIn(d, `unpin-early-${tag}-next@quillory.test`);
      }
      // The entry synced by an earlier run of the program on this account.
      const before = device(backend.url, 0, undefined, new MemoryFile());
      devices.push(before);
      await signIn(before, `unpin-early-${tag}${switchAccount ? '-next' : ''}@quillory.test`);
      const entry = clipboard().addEntry(`unpinned early ${tag}`, 'text', undefined, { pinned: true })!;
      await before.manager.enableSync();
      await before.manager.whenWritesSettled();
      await before.manager.disableSync();
      expect((await rowsOf(userId)).map((r) => r.id)).toEqual([entry.id]);

      const enabling = d.manager.enableSync();
      clipboard().togglePin(entry.timestamp);
      const unpinned = d.manager.deleteSyncedItem(entry.id);
      await enabling;
      await unpinned;
      await d.manager.whenWritesSettled();
      await waitFor('the unpin to reach the backend', async () => (await rowsOf(userId)).length === 0);
      expect(clipboard().getEntryById(entry.id)?.pinned).toBe(false);
    },
    60000,
  );
});

describe("the merge's pushes", () => {
  it('wait with the other changes until written: a quit right after enabling loses none of them', async () => {
    const d = device();
    devices.push(d);
    const userId = await signIn(d, 'queued@quillory.test');
    const ids = Array.from(
      { length: 250 },
      (_, i) => clipboard().addEntry(`queued ${i}`, 'text', undefined, { pinned: true })!.id,
    );
    await d.manager.enableSync();
    // As a quit does: sync stops and what waits is on disk.
    await d.manager.disableSync();
    await d.manager.whenKeptOnDisk();
    const kept = ((d.file.values.get('pendingChanges') ?? {}) as Record<string, { itemId: string }[]>)[userId] ?? [];
    const written = (await rowsOf(userId)).map((r) => r.id);
    expect(new Set([...written, ...kept.map((c) => c.itemId)])).toEqual(new Set(ids));

    // The next run of the program, on the same disk.
    const again = device(backend.url, 0, undefined, d.file);
    devices.push(again);
    await signIn(again, 'queued@quillory.test');
    await again.manager.enableSync();
    await again.manager.whenWritesSettled();
    expect((await rowsOf(userId)).map((r) => r.id).sort()).toEqual([...ids].sort());
    expect(JSON.parse((await rowsOf(userId)).find((r) => r.id === ids[7])!.content)).toMatchObject({
      content: 'queued 7',
      changedAt: expect.any(Number),
    });
  }, 90000);

  it('a row of an older change arriving while this device writes a newer one does not replace it here', async () => {
    const d = device();
    devices.push(d);
    const userId = await signIn(d, 'older-row@quillory.test');
    const entry = clipboard().addEntry('made here later', 'text', undefined, { pinned: true })!;
    backend.control.delay('rest.insert:synced_items', Infinity, { times: 1 });
    await d.manager.enableSync();
    // The push is on its way; meanwhile a change made a minute earlier elsewhere reaches the cloud,
    // then a marker row that shows the feed handled it.
    await backend.sql(
      `insert into public.synced_items (id, user_id, device_id, type, content) values ($1, $2, 'elsewhere', 'pinned-clip', $3), ('marker', $2, 'elsewhere', 'pinned-clip', $4)`,
      [
        entry.id,
        userId,
        JSON.stringify({
          id: entry.id,
          content: 'made elsewhere earlier',
          contentType: 'text',
          pinned: true,
          changedAt: entry.timestamp - 60000,
        }),
        clipRow(userId, 'marker', 'marker').content,
      ],
    );
    await backend.changesRead();
    await waitFor('the marker row', () => clipboard().getEntryById('marker'));
    expect(clipboard().getEntryById(entry.id)?.content).toBe('made here later');
    backend.control.release('rest.insert');
    await d.manager.whenWritesSettled();
    expect(JSON.parse((await rowsOf(userId)).find((r) => r.id === entry.id)!.content).content).toBe('made here later');
    expect(clipboard().getEntryById(entry.id)?.content).toBe('made here later');
  }, 60000);
});

describe('reconnecting a lost feed', () => {
  // Waits far longer than any test runs: a reconnect within them came from the probe.
  const LONG = 600_000;
  const patient: SyncTiming = { ...DEFAULT_SYNC_TIMING, reconnectDelaysMs: [LONG], reconnectCapMs: LONG };

  it('a sign-out while a reconnect is starting the feed ends; the start it overtook fails on its own', async () => {
    const d = device(backend.url, 0, { ...DEFAULT_SYNC_TIMING, reconnectDelaysMs: [0], reconnectCapMs: LONG });
    devices.push(d);
    await signIn(d, 'stop-while-starting@quillory.test');
    await d.manager.enableSync();
    // The reconnect's start asks who is signed in; its answer, held, comes once the session is gone.
    backend.control.clearRequests();
    backend.control.delay('auth.user', Infinity, { times: 1 });
    backend.control.refuse('auth.user', { status: 401, message: 'invalid JWT', times: 1 });
    backend.control.dropRealtime();
    await waitFor("the reconnect's start to ask who is signed in", () =>
      backend.control.requestKinds().includes('auth.user'),
    );
    await d.client.auth.signOut({ scope: 'local' });
    const disabling = d.manager.disableSync();
    backend.control.release('auth.user');
    await expect(disabling).resolves.toBeUndefined();
    expect(d.manager.getStatus().enabled).toBe(false);
  }, 60000);

  it('while the backend cannot be reached it is probed, and the feed is back as soon as it answers', async () => {
    const d = device(backend.url, 0, patient);
    devices.push(d);
    const userId = await signIn(d, 'probe@quillory.test');
    await d.manager.enableSync();
    backend.control.setOffline(true);
    await waitFor('the feed to be lost', () => !d.manager.getStatus().enabled);
    const entry = clipboard().addEntry('pinned while the network was gone', 'text', undefined, { pinned: true })!;
    await d.manager.syncPinnedItem(entry);
    backend.control.clearRequests();
    backend.control.setOffline(false);

    await waitFor('sync to run again', () => d.manager.getStatus().enabled, 60000);
    await d.manager.whenWritesSettled();
    expect((await rowsOf(userId)).map((r) => r.id)).toEqual([entry.id]);
    // The probe is a HEAD request of the account's devices: nothing is written by it.
    const probes = backend.control.requests.filter((r) => r.method === 'HEAD' && r.path.endsWith('/devices'));
    expect(probes.length).toBeGreaterThan(0);
  }, 90000);

  it("a realtime socket lost with the network is made again once the backend answers, not at its client's next try", async () => {
    // The client's own socket retries, grown long while the network was gone, are longer than the test.
    const d = device(backend.url, 0, undefined, undefined, LONG);
    devices.push(d);
    await signIn(d, 'socket@quillory.test');
    await d.manager.enableSync();
    backend.control.setOffline(true);
    await waitFor('the feed to be lost', () => !d.manager.getStatus().enabled);
    backend.control.setOffline(false);
    await waitFor('sync to run again', () => d.manager.getStatus().enabled, 60000);
  }, 90000);

  it('a feed lost again while its catch-up merge runs is made again, not left down with sync shown running', async () => {
    const gateway = await backend.addGateway();
    const d = device(
      gateway.url,
      0,
      { ...DEFAULT_SYNC_TIMING, reconnectDelaysMs: [50], reconnectCapMs: 50 },
      undefined,
      20,
    );
    devices.push(d);
    const userId = await signIn(d, 'lost-twice@quillory.test');
    await d.manager.enableSync();
    gateway.control.clearRequests();
    // The catch-up's read of the rows is held until the feed it followed is lost as well.
    gateway.control.delay('rest.select:synced_items', Infinity, { times: 1 });
    gateway.control.dropRealtime();
    await waitFor('the catch-up merge to read the rows', () =>
      gateway.control.requests.some((r) => r.kind === 'rest.select' && r.path.endsWith('/synced_items')),
    );
    gateway.control.dropRealtime();
    await waitFor('the feed to be lost again', () => d.manager.feed.lifecycle !== 'active');
    gateway.control.release('rest.select');

    await waitFor(
      'sync to run with a feed',
      () => d.manager.getStatus().enabled && d.manager.feed.lifecycle === 'active',
    );
    // A change made elsewhere from now on reaches this device through the feed alone.
    await backend.sql(
      "insert into public.synced_items (id, user_id, device_id, type, content) values ('after-both-losses', $1, 'elsewhere', 'pinned-clip', $2)",
      [userId, clipRow(userId, 'after-both-losses', 'pinned elsewhere').content],
    );
    await waitFor('the change made elsewhere to arrive', () => clipboard().getEntryById('after-both-losses')?.pinned);
  }, 90000);

  it('a reconnect that failed although the backend answers waits the whole time before the next try', async () => {
    const wait = 3000;
    const d = device(backend.url, 0, { ...DEFAULT_SYNC_TIMING, reconnectDelaysMs: [LONG, wait], reconnectCapMs: LONG });
    devices.push(d);
    await signIn(d, 'failing@quillory.test');
    await d.manager.enableSync();
    backend.control.clearRequests();
    backend.control.refuse('realtime.subscribe', {
      times: 1,
      message: 'Realtime was unable to connect to the project database',
    });
    backend.control.dropRealtime();
    await waitFor('the feed to be lost', () => !d.manager.getStatus().enabled);
    // The first try goes at once (the backend answers); the one after its failure waits.
    await waitFor('sync to run again', () => d.manager.getStatus().enabled, 60000);
    const joins = backend.control.requests.filter((r) => r.kind === 'realtime.join').map((r) => r.at);
    expect(joins.length).toBeGreaterThanOrEqual(2);
    expect(joins[joins.length - 1]! - joins[joins.length - 2]!).toBeGreaterThanOrEqual(wait);
  }, 90000);
});

describe('sync manager against the limits of the hosted service', () => {
  it('a pinned text over the realtime record limit reaches this device whole, read through the REST interface', async () => {
    const d = device();
    const elsewhere = device();
    devices.push(d, elsewhere);
    const userId = await signIn(d, 'large@quillory.test');
    await signIn(elsewhere, 'large@quillory.test');
    await d.manager.enableSync();

    for (const text of [`first ${'a'.repeat(1_200_000)}`, `second ${'b'.repeat(1_200_000)}`]) {
      const written = await elsewhere.client
        .from('synced_items')
        .upsert(clipRow(userId, 'large', text), { onConflict: 'user_id,id' });
      expect(written.error).toBeNull();
      await waitFor('the large text', () => clipboard().getEntryById('large')?.content === text);
    }
    expect(backend.control.requestKinds()).toContain('rest.select');
  }, 60000);

  it('enabling waits for the backend to confirm the change subscription; its merge then sees what changed meanwhile', async () => {
    const d = device();
    devices.push(d);
    const userId = await signIn(d, 'late@quillory.test');
    backend.control.delay('realtime.subscribe', Infinity, { times: 1 });
    const joins = backend.logs.filter((l) => l.startsWith('[realtime] join')).length;
    const enabling = d.manager.enableSync();
    await waitFor('the join', () => backend.logs.filter((l) => l.startsWith('[realtime] join')).length > joins);

    // Written elsewhere before the subscription exists: no realtime change will ever bring it.
    await backend.sql(
      "insert into public.synced_items (id, user_id, device_id, type, content) values ('meanwhile', $1, 'elsewhere', 'pinned-clip', $2)",
      [userId, clipRow(userId, 'meanwhile', 'written meanwhile').content],
    );
    await backend.changesRead();
    expect(d.manager.getStatus().enabled).toBe(false);
    backend.control.release('realtime.subscribe');
    await enabling;
    expect(d.manager.getStatus()).toMatchObject({ enabled: true, error: null });
    expect(clipboard().getEntryById('meanwhile')).toMatchObject({ content: 'written meanwhile' });
  }, 60000);

  it('a change subscription the backend could not make is a sync error, and enabling is tried again', async () => {
    const d = device();
    devices.push(d);
    await signIn(d, 'unsubscribed@quillory.test');
    backend.control.refuse('realtime.subscribe', {
      times: 1,
      message: 'Realtime was unable to connect to the project database',
    });
    const text = 'Realtime subscription failed: Realtime was unable to connect to the project database';
    await expect(d.manager.enableSync()).rejects.toThrow(text);
    expect(d.manager.getStatus()).toMatchObject({ enabled: false, error: text });
    expect(d.settings.on).toBe(true);
    await waitFor('the retry to enable sync', () => d.manager.getStatus().enabled, 20000);
  }, 60000);

  it("the merge pushes large pinned entries in requests of at most 2 MiB, each well inside the database's 8 s", async () => {
    const d = device();
    devices.push(d);
    const userId = await signIn(d, 'bytes@quillory.test');
    for (let i = 0; i < 5; i++)
      clipboard().addEntry(`${i} ${'x'.repeat(900_000)}`, 'text', undefined, { pinned: true });
    backend.control.clearRequests();
    await d.manager.enableSync();
    await d.manager.whenWritesSettled();
    const pushes = backend.control.requests.filter((r) => r.kind === 'rest.insert' && r.path.endsWith('/synced_items'));
    expect(pushes.map((r) => r.status)).toEqual([201, 201, 201]);
    expect((await rowsOf(userId)).map((r) => JSON.parse(r.content).content.slice(0, 2)).sort()).toEqual([
      '0 ',
      '1 ',
      '2 ',
      '3 ',
      '4 ',
    ]);
  }, 60000);
});

describe('a delete made elsewhere while this device writes the item', () => {
  /**
   * Two devices with prompt `p1`; `here` has a gateway of its own, whose next row write is held:
   * `here` edits the prompt (the write is on its way, not yet in the database), then `there`
   * deletes it. Answers once `here` has either taken the delete or waits for its write.
   */
  async function deleteWhileWriting(
    email: string,
    beforeDelete: (here: Device, gateway: GatewayHandle) => void = () => undefined,
  ) {
    const { here, there, userId, gateway } = await twoDevicesWithP1(email);
    const lines: string[] = [];
    vi.spyOn(logger, 'info').mockImplementation((message: string) => void lines.push(message));

    gateway.control.delay('rest.insert:synced_items', Infinity, { times: 1 });
    const edited: SyncablePrompt = {
      ...here.prompts.prompts[0]!,
      content: 'edited here',
      metadata: { ...here.prompts.prompts[0]!.metadata, updatedAt: new Date().toISOString() },
    };
    here.prompts.prompts = [edited];
    const writing = here.manager.syncPrompt(edited);
    await waitFor('the write to reach the backend', () => gateway.control.requestKinds().includes('rest.insert'));
    beforeDelete(here, gateway);
    there.prompts.deletePrompt('p1');
    await there.manager.deleteSyncedItem('p1');
    await backend.changesRead();
    return { here, there, userId, gateway, lines, writing };
  }

  /** The write lands after the delete: the cloud holds the edit again, and so must both devices. */
  async function expectEditEverywhere(here: Device, there: Device, userId: string): Promise<void> {
    await here.manager.whenWritesSettled();
    expect((await rowsOf(userId)).map((r) => JSON.parse(r.content).content)).toEqual(['edited here']);
    await waitFor('the other device to take the edit', () => there.prompts.prompts[0]?.content === 'edited here');
    await waitFor('sync to run here', () => here.manager.getStatus().enabled);
    expect(here.prompts.prompts.map((p) => p.content)).toEqual(['edited here']);
  }

  it('its realtime delete waits for the write and is not applied when the backend took the write after it', async () => {
    const { here, there, userId, gateway, lines, writing } = await deleteWhileWriting(
      'delete-while-writing@quillory.test',
    );
    await waitFor(
      'the delete to arrive',
      () => here.prompts.prompts.length === 0 || lines.some((l) => l.includes('waits for the write of it')),
    );
    gateway.control.release('rest.insert');
    await writing;
    await expectEditEverywhere(here, there, userId);
  }, 60000);

  it('a merge after a lost feed waits for the write instead of taking the item away because its row is gone', async () => {
    const { here, there, userId, gateway, lines, writing } = await deleteWhileWriting(
      'merge-while-writing@quillory.test',
      (d) => {
        // The delete's realtime change is missed: only the merge after the reconnect can see it.
        d.manager.feed.hold();
      },
    );
    gateway.control.dropRealtime();
    await waitFor(
      'the merge',
      () => here.prompts.prompts.length === 0 || lines.some((l) => l.includes('on their way before merging')),
      30000,
    );
    gateway.control.release('rest.insert');
    await writing;
    await expectEditEverywhere(here, there, userId);
  }, 60000);
});

describe('a delete made here that the backend takes late, and an edit made elsewhere meanwhile', () => {
  // The delete ends the edited row when it lands: a device that took the edit in meanwhile would
  // keep an item that is nowhere else.
  it.each([
    {
      how: 'held unanswered on its way',
      tag: 'held',
      hold: (control: GatewayHandle['control']) => control.delay('rest.delete', Infinity, { times: 1 }),
      held: (here: Device, control: GatewayHandle['control']) => control.requestKinds().includes('rest.delete'),
      end: (control: GatewayHandle['control']) => control.release('rest.delete'),
    },
    {
      how: 'refused and waiting to be tried again',
      tag: 'refused',
      hold: (control: GatewayHandle['control']) => control.refuse('rest.delete', { status: 503, times: Infinity }),
      held: (here: Device) => here.manager.writes.isWaitingDelete('p1'),
      end: (control: GatewayHandle['control']) => control.reset(),
    },
  ])(
    '$how: the item ends on every device',
    async ({ tag, hold, held, end }) => {
      const { here, there, userId, gateway } = await twoDevicesWithP1(`late-delete-${tag}@quillory.test`);
      const lines: string[] = [];
      vi.spyOn(logger, 'debug').mockImplementation((message: string) => void lines.push(message));
      hold(gateway.control);
      here.prompts.deletePrompt('p1');
      const deleting = here.manager.deleteSyncedItem('p1').catch(() => undefined);
      await waitFor('the delete to be held', () => held(here, gateway.control));

      const edited: SyncablePrompt = {
        ...there.prompts.prompts[0]!,
        content: 'edited there',
        metadata: { ...there.prompts.prompts[0]!.metadata, updatedAt: new Date().toISOString() },
      };
      there.prompts.prompts = [edited];
      await there.manager.syncPrompt(edited);
      await waitFor('the edit to reach this device', () => lines.some((l) => /incoming:? p1/.test(l)));
      end(gateway.control);
      await deleting;

      await waitFor('the delete to land', async () => (await rowsOf(userId)).length === 0);
      await waitFor('the other device to take the delete', () => there.prompts.prompts.length === 0);
      await here.manager.whenWritesSettled();
      expect(here.prompts.prompts).toEqual([]);
      vi.restoreAllMocks();
    },
    60000,
  );
});

describe('a delete made here of a row deleted elsewhere meanwhile', () => {
  // The backend sends no delete event for a row that was gone already: none of this device's own
  // comes back, and the next delete of the item made elsewhere must not be taken for it.
  it.each([
    {
      how: 'while this device was offline',
      tag: 'offline',
      away: async (here: Device, gateway: GatewayHandle) => {
        gateway.control.setOffline(true);
        await waitFor('this device to notice it is offline', () => !here.manager.getStatus().enabled);
      },
      back: (gateway: GatewayHandle) => gateway.control.setOffline(false),
    },
    {
      how: 'while its delete was on its way',
      tag: 'held',
      away: async (_here: Device, gateway: GatewayHandle) => {
        gateway.control.delay('rest.delete', Infinity, { times: 1 });
      },
      back: (gateway: GatewayHandle) => gateway.control.release('rest.delete'),
    },
  ])(
    '$how: a later delete made elsewhere is taken in',
    async ({ tag, away, back }) => {
      const { here, there, userId, gateway } = await twoDevicesWithP1(`gone-delete-${tag}@quillory.test`);
      await away(here, gateway);
      here.prompts.deletePrompt('p1');
      const deleting = here.manager.deleteSyncedItem('p1').catch(() => undefined);
      there.prompts.deletePrompt('p1');
      await there.manager.deleteSyncedItem('p1');
      back(gateway);
      await deleting;
      await waitFor('this device to run sync again', () => here.manager.getStatus().enabled);
      await here.manager.whenWritesSettled();
      expect(await rowsOf(userId)).toEqual([]);

      // Made again on the other device (its copy written back), then deleted there once more.
      const again: SyncablePrompt = {
        id: 'p1',
        description: 'Tidy',
        content: 'made again there',
        metadata: { updatedAt: new Date().toISOString() },
      };
      there.prompts.prompts = [again];
      await there.manager.syncPrompt(again);
      await waitFor('the prompt made again to reach this device', () => here.prompts.prompts.length === 1);
      there.prompts.deletePrompt('p1');
      await there.manager.deleteSyncedItem('p1');
      await waitFor('the delete made elsewhere to reach this device', () => here.prompts.prompts.length === 0);
    },
    60000,
  );
});

describe('a change kept here while the feed was down, and a delete made elsewhere meanwhile', () => {
  // The backend keeps nothing of a deleted row, and the feed that would have told its commit time was
  // down: all the merge sees is that a row this device was in step with is gone. It was deleted
  // elsewhere, so the item goes here too, whether the change kept here was made before or after.
  it.each([
    ['the edit here is older than the delete', 'edit-first'],
    ['the edit here is newer than the delete', 'delete-first'],
  ] as const)(
    '%s: the delete wins on both devices and in the cloud',
    async (_name, order) => {
      const { here, there, userId, gateway } = await twoDevicesWithP1(`kept-vs-delete-${order}@quillory.test`);
      expect(here.prompts.prompts[0]?.metadata?.isSynced).toBe(true);

      gateway.control.setOffline(true);
      await waitFor('the feed here to be lost', () => !here.manager.getStatus().enabled);
      const editHere = async () => {
        const edited: SyncablePrompt = {
          ...here.prompts.prompts[0]!,
          content: 'edited here offline',
          metadata: { ...here.prompts.prompts[0]!.metadata, updatedAt: new Date().toISOString() },
        };
        here.prompts.prompts = [edited];
        await here.manager.syncPrompt(edited);
      };
      const deleteThere = async () => {
        there.prompts.deletePrompt('p1');
        await there.manager.deleteSyncedItem('p1');
      };
      const first = Date.now();
      await (order === 'edit-first' ? editHere() : deleteThere());
      await waitFor('the clock to move on', () => Date.now() > first + 5);
      await (order === 'edit-first' ? deleteThere() : editHere());
      expect(here.manager.writes.pendingUpsert('p1')).toBeDefined();
      expect(await rowsOf(userId)).toEqual([]);

      gateway.control.setOffline(false);
      await waitFor('sync to run here again', () => here.manager.getStatus().enabled, 60000);
      await here.manager.whenWritesSettled();
      expect(here.prompts.prompts).toEqual([]);
      expect(here.manager.writes.size).toBe(0);
      expect(await rowsOf(userId)).toEqual([]);
      expect(there.prompts.prompts).toEqual([]);
    },
    90000,
  );
});

describe('an older change written here that the backend takes after a newer one made elsewhere', () => {
  it('is followed by the newer change written again, so every device and the cloud end with it', async () => {
    const { here, there, userId, gateway } = await twoDevicesWithP1('late-older-write@quillory.test');

    const edit = (d: Device, content: string): SyncablePrompt => {
      const next = {
        ...d.prompts.prompts[0]!,
        content,
        metadata: { ...d.prompts.prompts[0]!.metadata, updatedAt: new Date().toISOString() },
      };
      d.prompts.prompts = [next];
      return next;
    };
    gateway.control.delay('rest.insert:synced_items', Infinity, { times: 1 });
    const writing = here.manager.syncPrompt(edit(here, 'older edit'));
    const olderAt = Date.now();
    await waitFor('the older write to reach the backend', () => gateway.control.requestKinds().includes('rest.insert'));
    await waitFor('the clock to move on', () => Date.now() > olderAt + 1);
    await there.manager.syncPrompt(edit(there, 'newer edit'));
    await waitFor('the newer edit to arrive here', () => here.prompts.prompts[0]?.content === 'newer edit');
    gateway.control.release('rest.insert');
    await writing;
    await here.manager.whenWritesSettled();

    await waitFor(
      'the cloud to hold the newer edit',
      async () => (await rowsOf(userId)).map((r) => JSON.parse(r.content).content).join() === 'newer edit',
    );
    await waitFor('the other device to hold the newer edit', () => there.prompts.prompts[0]?.content === 'newer edit');
    expect(here.prompts.prompts.map((p) => p.content)).toEqual(['newer edit']);
  }, 60000);
});

describe('a change made here while the merge applies the cloud rows', () => {
  // The merge applies the rows oldest first: "first" before the rows of the items changed here,
  // "last" after them, while their pinned entries are gathered and not yet in the store.
  it.each([
    ['before their rows are applied', 'first'],
    ['after their rows were read in, before the entries reach the store', 'last'],
  ] as const)(
    'is kept over the older cloud copy the merge read (%s): an edit stays, a delete or unpin stays done',
    async (_when, trigger) => {
      const d = device();
      devices.push(d);
      const userId = await signIn(d, `change-during-merge-${trigger}@quillory.test`);
      const before = new Date().toISOString();
      d.prompts.prompts = [
        { id: 'p', description: 'Edited', content: 'p first', metadata: { updatedAt: before } },
        { id: 'q', description: 'Deleted', content: 'q first', metadata: { updatedAt: before } },
      ];
      const x = clipboard().addEntry('x first', 'text', undefined, { pinned: true })!;
      const started = Date.now();
      await waitFor('the clock to move on', () => Date.now() > started + 5);
      const promptRow = (id: string, content: string) =>
        JSON.stringify({ id, description: id, content, changedAt: Date.now() });
      // Rows changed elsewhere after the copies here: the merge takes them. "first" goes in a
      // statement of its own, so its version is the oldest.
      await backend.sql(
        `insert into public.synced_items (id, user_id, device_id, type, content) values ('first', $1, 'elsewhere', 'ai-prompt', $2)`,
        [userId, promptRow('first', 'first')],
      );
      const firstWritten = Date.now();
      await waitFor('the clock to move on', () => Date.now() > firstWritten + 5);
      await backend.sql(
        `insert into public.synced_items (id, user_id, device_id, type, content) values
           ('p', $1, 'elsewhere', 'ai-prompt', $2), ('q', $1, 'elsewhere', 'ai-prompt', $3),
           ($4, $1, 'elsewhere', 'pinned-clip', $5), ('last', $1, 'elsewhere', 'ai-prompt', $6)`,
        [
          userId,
          promptRow('p', 'p elsewhere'),
          promptRow('q', 'q elsewhere'),
          x.id,
          JSON.stringify({ id: x.id, content: 'x first', contentType: 'text', pinned: true, changedAt: Date.now() }),
          promptRow('last', 'last'),
        ],
      );
      // The person works on while the merge runs: as the trigger's row lands here, P is edited, Q
      // deleted and X unpinned, each handed to sync as the page does.
      const apply = d.prompts.applyCloudPrompt.bind(d.prompts);
      let changedHere = false;
      d.prompts.applyCloudPrompt = (cloud) => {
        apply(cloud);
        if (cloud.id !== trigger || changedHere) return;
        changedHere = true;
        const edited: SyncablePrompt = {
          ...d.prompts.prompts.find((p) => p.id === 'p')!,
          content: 'p edited here during the merge',
          metadata: { updatedAt: new Date().toISOString() },
        };
        d.prompts.prompts = d.prompts.prompts.map((p) => (p.id === 'p' ? edited : p));
        void d.manager.syncPrompt(edited);
        d.prompts.deletePrompt('q');
        void d.manager.deleteSyncedItem('q');
        clipboard().togglePin(x.timestamp);
        void d.manager.deleteSyncedItem(x.id);
      };

      await d.manager.enableSync();
      expect(changedHere).toBe(true);
      const here = () => ({
        prompts: Object.fromEntries(d.prompts.prompts.map((p) => [p.id, p.content])),
        x: clipboard().getEntryById(x.id)?.pinned,
      });
      const expected = { prompts: { first: 'first', last: 'last', p: 'p edited here during the merge' }, x: false };
      expect(here()).toEqual(expected);

      await d.manager.whenWritesSettled();
      const cloud = async () =>
        Object.fromEntries((await rowsOf(userId)).map((r) => [r.id, JSON.parse(r.content).content as string]));
      expect(await cloud()).toEqual(expected.prompts);
      // The echoes of this device's own writes and deletes change nothing more.
      await backend.changesRead();
      await d.manager.whenWritesSettled();
      expect(here()).toEqual(expected);
      expect(await cloud()).toEqual(expected.prompts);
    },
    60000,
  );
});
