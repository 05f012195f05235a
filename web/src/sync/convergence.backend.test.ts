// Random sequences of what people do on two and three devices (copy, pin, unpin, capture again,
// reorder, delete, prompt add, edit, reorder, delete), interleaved with offline periods, periods in
// which the backend refuses a device's writes (500, 503, statement timeouts, no answer in time),
// restarts, kills at random moments (the program starts again from what was on disk), lost realtime
// connections and sign-outs to another account (also while changes wait), run with the page's real stores, store
// subscriptions and sync manager (one module instance per device, on a disk of its own) against the
// backend stand-in. After every step each running device and the cloud must equal the model: the
// newest change of each item (a change kept offline wins only over an older cloud copy), deletes
// kept, the same order, and no item of one account in another's.
//
// Replay one sequence: SYNC_MODEL_SEED=<seed> npx vitest run src/sync/convergence.backend.test.ts
// More sequences: SYNC_MODEL_RUNS=<n> (the benchmark run uses many more). The programs' log lines of a
// failed sequence, with the requests their gateways were asked: SYNC_MODEL_LOG_DIR=<dir> (one file per seed).
import { writeFileSync } from 'node:fs';
import { seededRandom } from '../../tests/seeded-random';
import { join } from 'node:path';
import { createClient, type SupabaseClient } from '@supabase/supabase-js';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import {
  HOSTED_REFUSALS,
  startBackend,
  type Backend,
  type GatewayHandle,
  type RefusalOptions,
} from '../../../backend/kit';
import type { ClipboardEntry } from '../clipboard/types';
import type { PromptEntry } from '../prompts/types';
import { fetchWithTimeout } from './backend-client';
import { isTransientSyncError, signedInUserId } from './sync-errors';
import type { SyncedItem } from './types';

const RUNS = Number(process.env.SYNC_MODEL_RUNS ?? 300);
/**
 * This process's share of the sequences when several run them side by side (`<n>/<count>`, as
 * scripts/run-tests starts them), each with a stand-in of its own; the first share also runs the
 * one-device tests.
 */
const [SHARD, SHARDS] = (process.env.SYNC_MODEL_SHARD ?? '1/1').split('/').map(Number) as [number, number];
if (!(SHARDS >= 1 && SHARD >= 1 && SHARD <= SHARDS)) throw new Error('SYNC_MODEL_SHARD is <n>/<count>');
const SHARE = Math.floor(RUNS / SHARDS) + (SHARD <= RUNS % SHARDS ? 1 : 0);
/**
 * Sequences run side by side, each with gateways and accounts of its own. Every gateway reads a
 * replication slot of its own; the stand-in's database has 64.
 */
const LANES = Number(process.env.SYNC_MODEL_LANES ?? 8);
const FIXED_SEED = process.env.SYNC_MODEL_SEED;
const STEPS = Number(process.env.SYNC_MODEL_STEPS ?? 10);
const SETTLE_MS = 15000;
/** The programs' clients give up on a request after this long. */
const REQUEST_TIMEOUT_MS = 5000;
/** When set, the log lines of the programs of a failed sequence are written to `<dir>/<seed>.log`. */
const LOG_DIR = process.env.SYNC_MODEL_LOG_DIR;
const programLogs = new Map<string, string[]>();
function programLog(name: string): string[] {
  let lines = programLogs.get(name);
  if (!lines) programLogs.set(name, (lines = []));
  return lines;
}

// One page log record of a program, in either form the page sends it.
function programLine(name: string, record: Record<string, unknown>): void {
  if (process.env.SYNC_MODEL_LOG) console.log(`[${name}] ${String(record.message)}`);
  if (LOG_DIR) programLog(name).push(`${new Date().toISOString()} ${String(record.message)}`);
}

// ---- Randomness ---------------------------------------------------------------------------------

// ---- The host's store service, one disk per device ----------------------------------------------

/** Store files as the host keeps them: what a save put on disk survives a restart, the rest does not. */
class HostDisk {
  private disk = new Map<string, Record<string, unknown>>();

  /** A value of a store file as it is on disk now. */
  stored(file: string, key: string): unknown {
    for (const [path, values] of this.disk) if (path.endsWith(file)) return structuredClone(values[key]);
    return undefined;
  }

  /** The store service of one run of the program; `quit` and `kill` end it. */
  boot(name: string): {
    invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
    quit(): void;
    kill(): void;
  } {
    const memory = new Map<string, Record<string, unknown>>();
    const paths: string[] = [];
    let alive = true;
    const file = (rid: unknown) => {
      const path = paths[Number(rid)];
      if (path === undefined) throw new Error('no such store');
      let values = memory.get(path);
      if (!values) {
        values = structuredClone(this.disk.get(path) ?? {});
        memory.set(path, values);
      }
      return { path, values };
    };
    let killed = false;
    const invoke = async (cmd: string, args: Record<string, unknown> = {}): Promise<unknown> => {
      // A killed program asks nothing more; what it had asked for is never answered.
      if (killed) return new Promise(() => undefined);
      if (!alive) throw new Error(`the program has quit (${cmd})`);
      switch (cmd) {
        case 'plugin:store|load':
          paths.push(String(args.path));
          return paths.length - 1;
        case 'plugin:store|get': {
          const { values } = file(args.rid);
          const key = String(args.key);
          return Object.hasOwn(values, key) ? [structuredClone(values[key]), true] : [null, false];
        }
        case 'plugin:store|set':
          file(args.rid).values[String(args.key)] = structuredClone(args.value);
          return null;
        case 'plugin:store|delete': {
          const { values } = file(args.rid);
          const had = Object.hasOwn(values, String(args.key));
          delete values[String(args.key)];
          return had;
        }
        case 'plugin:store|save': {
          const { path, values } = file(args.rid);
          this.disk.set(path, structuredClone(values));
          return null;
        }
        case 'plugin:log|log':
          programLine(name, args);
          return null;
        case 'plugin:log|log_batch':
          for (const record of args.records as Record<string, unknown>[]) programLine(name, record);
          return null;
        default:
          return null;
      }
    };
    return {
      invoke,
      quit: () => void (alive = false),
      kill: () => void (killed = true),
    };
  }
}

class MemoryStorage {
  readonly items = new Map<string, string>();
  getItem = (key: string) => this.items.get(key) ?? null;
  setItem = (key: string, value: string) => void this.items.set(key, value);
  removeItem = (key: string) => void this.items.delete(key);
}

// ---- One device: a run of the program's modules -------------------------------------------------

interface Program {
  /** Who the page's sign-in says is signed in: the stores mark what changes with it. */
  signedIn: { account: string | null };
  clipboard: import('../clipboard/store').SessionClipboardStoreApi;
  prompts: import('../prompts/store').PromptsStoreApi;
  manager: import('./sync-manager').SyncManager;
  client: SupabaseClient;
  quit(): Promise<void>;
  /** Ends the program at once, as a kill does: what is not on disk yet is lost, requests under way go on. */
  kill(): Promise<void>;
}

let backend: Backend;

/** Module instances are made one at a time: resetting and mocking modules is global to this worker. */
let loading: Promise<unknown> = Promise.resolve();

function startProgram(disk: HostDisk, gateway: GatewayHandle, auth: MemoryStorage, name: string): Promise<Program> {
  const started = loading.then(() => loadProgram(disk, gateway, auth, name));
  loading = started.catch(() => undefined);
  return started;
}

async function loadProgram(
  disk: HostDisk,
  gateway: GatewayHandle,
  auth: MemoryStorage,
  name: string,
): Promise<Program> {
  const startedAt = Date.now();
  const host = disk.boot(name);
  vi.resetModules();
  vi.doMock('../lib/host-runtime', async (importOriginal) => {
    const real = await importOriginal<typeof import('../lib/host-runtime')>();
    return {
      ...real,
      isInApp: () => true,
      hostPlatform: () => 'linux',
      currentWindowLabel: () => 'main',
      invoke: host.invoke,
      listen: async () => async () => undefined,
      once: async () => async () => undefined,
      emit: async () => undefined,
    };
  });
  // The program's stores as its composition builds them, over this run's store service.
  const { createPageServices } = await import('../app/services');
  const { setupStoreSubscriptions } = await import('../app-subscriptions');
  const { uiStateStore } = await import('../ui/ui-state-store');
  const { SyncManager } = await import('./sync-manager');
  const { createStoreTargets } = await import('./sync-targets');
  const resolver = await import('./sync-transition-resolver');
  const signedIn = { account: null as string | null };
  const services = createPageServices(() => signedIn.account);
  vi.doUnmock('../lib/host-runtime');
  const sessionClipboardStore = services.clipboard.store;
  const promptsStore = services.prompts;
  await sessionClipboardStore.persist.rehydrate();
  await promptsStore.persist.rehydrate();

  // A killed program starts no request any more (those under way go on, as the network carries them).
  let running = true;
  const timedFetch = fetchWithTimeout(REQUEST_TIMEOUT_MS);
  const programFetch: typeof fetch = (input, init) =>
    running ? timedFetch(input, init) : Promise.reject(new TypeError('the program was killed'));
  const client = createClient(gateway.url, backend.anonKey, {
    // A key of its own: clients of one page that share one share their sign-in (and realtime token).
    auth: {
      autoRefreshToken: false,
      persistSession: true,
      detectSessionInUrl: false,
      storage: auth,
      storageKey: `model-${name}`,
    },
    // The client library's own socket reconnects come quickly here, as they would after a short outage.
    realtime: { reconnectAfterMs: () => 20 },
    // A request the backend does not answer in time is given up, as the program's client does.
    global: { fetch: programFetch },
  });
  const manager = new SyncManager({
    backend: { getClient: () => client, getUserId: () => signedInUserId(client) },
    targets: createStoreTargets({ clipboard: sessionClipboardStore, prompts: promptsStore }),
    settings: { getSyncEnabled: () => true, setSyncEnabled: () => undefined },
    openStatusFile: () => services.storeFile.getLazyStore('sync.json'),
    storeWrites: services.storeFile,
    deviceFacts: { platform: () => 'linux', hostname: async () => 'model-host' },
    isAppShell: () => true,
    now: () => Date.now(),
    timing: {
      reconnectDelaysMs: [20, 50, 100],
      reconnectCapMs: 200,
      enableRetryFirstMs: 30,
      enableRetryCapMs: 200,
      writeRetryFirstMs: 30,
      writeRetryCapMs: 200,
    },
  });
  const unsubscribe = setupStoreSubscriptions({
    clipboard: sessionClipboardStore,
    prompts: promptsStore,
    uiState: uiStateStore,
    updateCurrentView: async () => undefined,
    sync: {
      ...resolver,
      syncPinnedItem: (entry: ClipboardEntry) => manager.syncPinnedItem(entry),
      syncPrompt: (prompt: PromptEntry) => manager.syncPrompt(prompt),
      deleteSyncedItem: (id: string) => manager.deleteSyncedItem(id),
    },
  });
  if (process.env.SYNC_MODEL_TIMES) console.log(`start ${name}: ${Date.now() - startedAt} ms`);
  return {
    signedIn,
    clipboard: sessionClipboardStore,
    prompts: promptsStore,
    manager,
    client,
    async quit() {
      // As the program quits: every store write handed over and on disk, then it is gone.
      await services.storeFile.finishPendingStoreWrites();
      unsubscribe();
      host.quit();
      await manager.disableSync().catch(() => undefined);
      await client.removeAllChannels();
    },
    async kill() {
      host.kill();
      running = false;
      unsubscribe();
      // What is left of it stops: nothing it does now reaches the disk or the backend (its last
      // status save waits for a store service that never answers).
      void manager.disableSync().catch(() => undefined);
      await client.removeAllChannels();
    },
  };
}

// ---- The model ----------------------------------------------------------------------------------

interface ClipValue {
  kind: 'pinned-clip';
  content: string;
  timestamp: number;
  sortOrder?: number;
}
interface PromptValue {
  kind: 'ai-prompt';
  description: string;
  content: string;
  sortOrder?: number;
  timestamp: number;
}
type Value = ClipValue | PromptValue;

interface CloudItem {
  value: Value;
  /** When the change the cloud's copy carries was made (ms), whenever it reached the cloud. */
  version: number;
}

interface Kept {
  kind: 'upsert' | 'delete';
  at: number;
}

interface Device {
  name: string;
  /** Unique among all devices of the run (names the sign-in storage). */
  key: string;
  disk: HostDisk;
  auth: MemoryStorage;
  gateway: GatewayHandle;
  program: Program;
  account: string;
  email: string;
  online: boolean;
  /** Changes made while sync could not run, latest per item. */
  kept: Map<string, Kept>;
  /** Items this device holds in step with its account's cloud. */
  synced: Set<string>;
  /** The account of items made here or taken from a cloud before a sign-out: they stay its own. */
  owners: Map<string, string>;
  /** The two accounts this device signs in to, in turn. */
  emails: [string, string];
  /** While the backend refuses the device's writes: its changes wait, as offline, though its feed runs. */
  refusing: boolean;
  /** The waiting changes and synced items of accounts signed out here, for when they are back. */
  away: Map<string, { kept: Map<string, Kept>; synced: Set<string> }>;
}

/** Whether the item belongs to another account than the one the device is signed in to. */
function isForeign(device: Device, id: string): boolean {
  const owner = device.owners.get(id);
  return owner !== undefined && owner !== device.account;
}

function clipValue(entry: ClipboardEntry): ClipValue {
  const value: ClipValue = { kind: 'pinned-clip', content: entry.content, timestamp: entry.timestamp };
  if (entry.sortOrder !== undefined) value.sortOrder = entry.sortOrder;
  return value;
}
function promptValue(prompt: PromptEntry): PromptValue {
  const value: PromptValue = {
    kind: 'ai-prompt',
    description: prompt.description,
    content: prompt.content,
    timestamp: prompt.timestamp,
  };
  if (prompt.sortOrder !== undefined) value.sortOrder = prompt.sortOrder;
  return value;
}

/** The device's synced items: its pinned entries and prompts by id, and their display orders. */
function localState(device: Device): { items: Map<string, Value>; pinnedOrder: string[]; promptOrder: string[] } {
  const items = new Map<string, Value>();
  const sorted = device.program.clipboard
    .getState()
    .getSortedEntries()
    .filter((entry) => entry.pinned);
  for (const entry of sorted) items.set(entry.id, clipValue(entry));
  const prompts = device.program.prompts.getState().getPrompts();
  for (const prompt of prompts) items.set(prompt.id, promptValue(prompt));
  return { items, pinnedOrder: sorted.map((entry) => entry.id), promptOrder: prompts.map((prompt) => prompt.id) };
}

/** Display order of pinned entries: manual order first (one place shared: newest first), then newest capture first. */
function modelPinnedOrder(items: Map<string, Value>): string[] {
  const clips = [...items].filter((pair): pair is [string, ClipValue] => pair[1].kind === 'pinned-clip');
  return clips
    .sort(([, a], [, b]) => {
      const ao = a.sortOrder !== undefined;
      const bo = b.sortOrder !== undefined;
      if (ao && bo && a.sortOrder !== b.sortOrder) return a.sortOrder! - b.sortOrder!;
      if (ao !== bo) return ao ? -1 : 1;
      return b.timestamp - a.timestamp;
    })
    .map(([id]) => id);
}

/** Display order of prompts: manual order first (one place shared: oldest first), then the oldest creation or edit first. */
function modelPromptOrder(items: Map<string, Value>): string[] {
  const prompts = [...items].filter((pair): pair is [string, PromptValue] => pair[1].kind === 'ai-prompt');
  return prompts
    .sort(([, a], [, b]) => {
      const ao = a.sortOrder !== undefined;
      const bo = b.sortOrder !== undefined;
      if (ao && bo && a.sortOrder !== b.sortOrder) return a.sortOrder! - b.sortOrder!;
      if (ao !== bo) return ao ? -1 : 1;
      return a.timestamp - b.timestamp;
    })
    .map(([id]) => id);
}

function rowValue(row: SyncedItem): [string, Value] {
  const payload = JSON.parse(row.content) as Record<string, unknown>;
  if (row.type === 'pinned-clip') {
    const value: ClipValue = {
      kind: 'pinned-clip',
      content: payload.content as string,
      timestamp: payload.timestamp as number,
    };
    if (payload.sortOrder !== undefined) value.sortOrder = payload.sortOrder as number;
    return [row.id, value];
  }
  const value: PromptValue = {
    kind: 'ai-prompt',
    description: payload.description as string,
    content: payload.content as string,
    timestamp: Date.parse(payload.updatedAt as string),
  };
  if (payload.sortOrder !== undefined) value.sortOrder = payload.sortOrder as number;
  return [row.id, value];
}

// ---- A sequence ---------------------------------------------------------------------------------

class Sequence {
  readonly log: string[] = [];
  readonly devices: Device[] = [];
  /** The model's cloud, per account (user id). */
  readonly cloud = new Map<string, Map<string, CloudItem>>();
  private clock = 0;
  private switches = 0;
  private counter = 0;
  /**
   * Items whose last change a kill may have lost (it was not on disk yet, or its write was under
   * way), per account: the model takes the cloud's copy of them, which every device must then hold.
   */
  readonly uncertain = new Map<string, Set<string>>();
  /** While set, the ids of the items changed are gathered here. */
  private touched: Set<string> | undefined;
  /** While set, a step does not wait for convergence (the device is killed right after it). */
  private noSettle = false;

  constructor(
    readonly seed: number,
    readonly random: () => number,
  ) {}

  pick<T>(list: readonly T[]): T | undefined {
    return list.length === 0 ? undefined : list[Math.floor(this.random() * list.length)];
  }

  shuffle<T>(list: readonly T[]): T[] {
    const copy = [...list];
    for (let i = copy.length - 1; i > 0; i--) {
      const j = Math.floor(this.random() * (i + 1));
      [copy[i], copy[j]] = [copy[j]!, copy[i]!];
    }
    return copy;
  }

  /** When each item deleted from an account's cloud was deleted. */
  private readonly deletes = new Map<string, Map<string, number>>();

  deletesOf(account: string): Map<string, number> {
    let deletes = this.deletes.get(account);
    if (!deletes) this.deletes.set(account, (deletes = new Map()));
    return deletes;
  }

  cloudOf(account: string): Map<string, CloudItem> {
    let items = this.cloud.get(account);
    if (!items) this.cloud.set(account, (items = new Map()));
    return items;
  }

  /** A time after every earlier one, so no two steps share a millisecond (waits for the clock to move on). */
  async tick(): Promise<number> {
    while (Date.now() <= this.clock + 1) await new Promise((resolve) => setTimeout(resolve, 1));
    this.clock = Date.now();
    return this.clock;
  }

  isLive(device: Device): boolean {
    return device.online && !device.refusing && device.program.manager.getStatus().enabled;
  }

  /** Whether the cloud's changes reach the device now through its feed (else its next merge brings them). */
  receives(device: Device): boolean {
    // A device reconnecting its feed catches up by a merge; one whose writes are refused and whose
    // sync waits to be enabled takes nothing in until the refusals end.
    return device.online && (!device.refusing || device.program.manager.getStatus().enabled);
  }

  /** Whether the device's changes reach the cloud now (else they wait on it). */
  canWrite(device: Device): boolean {
    return device.online && !device.refusing;
  }

  // -- Recording a local change in the model

  private changed(device: Device, id: string, kind: 'upsert' | 'delete', at: number): void {
    this.touched?.add(id);
    if (kind === 'delete') {
      device.synced.delete(id);
      device.owners.delete(id);
    } else if (!device.owners.has(id)) {
      device.owners.set(id, device.account);
    }
    if (!this.canWrite(device)) {
      device.kept.set(id, { kind, at });
      return;
    }
    const cloud = this.cloudOf(device.account);
    if (kind === 'delete') {
      cloud.delete(id);
      this.deletesOf(device.account).set(id, at);
      // Unpinned or deleted on the account's devices: no longer its own there (an unpinned entry is
      // no one's). A device signed in to another account keeps it as it was.
      for (const other of this.devices) if (other.account === device.account) other.owners.delete(id);
      for (const other of this.devices)
        if (other.account === device.account && this.receives(other)) other.synced.delete(id);
      return;
    }
    const value = localState(device).items.get(id)!;
    cloud.set(id, { value, version: at });
    for (const other of this.devices)
      if (other.account === device.account && this.receives(other)) other.synced.add(id);
  }

  /**
   * What a device that comes back brings: deletes stay; other changes win over a cloud copy of a
   * change made before them, and keep the time they were made.
   */
  private reconciled(device: Device): void {
    const cloud = this.cloudOf(device.account);
    const values = localState(device).items;
    for (const [id, kept] of device.kept) {
      if (kept.kind === 'delete') {
        cloud.delete(id);
        for (const other of this.devices) if (other.account === device.account) other.owners.delete(id);
        continue;
      }
      const value = values.get(id);
      if (!value) continue;
      const there = cloud.get(id);
      if (there) {
        if (kept.at > there.version) cloud.set(id, { value, version: kept.at });
      } else if (!device.synced.has(id)) {
        cloud.set(id, { value, version: kept.at });
      }
    }
    device.kept.clear();
    // Items never synced and not kept (made before the device ever synced) are pushed as well.
    for (const [id, value] of values) {
      if (isForeign(device, id) || device.synced.has(id) || cloud.has(id)) continue;
      cloud.set(id, { value, version: value.timestamp });
    }
    device.synced = new Set(cloud.keys());
    for (const other of this.devices)
      if (other.account === device.account && this.receives(other)) other.synced = new Set(cloud.keys());
  }

  // -- Steps

  /**
   * One change on the device. `only` limits it to these items (and new ones), without reorders;
   * `beforeSettle` runs before the wait for convergence.
   */
  async op(device: Device, only?: (id: string) => boolean, beforeSettle: () => void = () => undefined): Promise<void> {
    const clipboard = device.program.clipboard.getState();
    const prompts = device.program.prompts.getState();
    const mine = (id: string) => !isForeign(device, id) && (only?.(id) ?? true);
    const pinned = clipboard.getPinnedEntries().filter((entry) => mine(entry.id));
    const history = clipboard.getSessionEntries().filter((entry) => only?.(entry.id) ?? true);
    const promptList = prompts.getPrompts().filter((prompt) => mine(prompt.id));
    const choice = this.random();
    const at = await this.tick();
    if (choice < 0.14) {
      const text = `text ${this.seed}-${++this.counter}`;
      clipboard.addEntry(text, 'text');
      this.log.push(`${device.name}: copy "${text}"`);
    } else if (choice < 0.3) {
      const entry = this.pick(history) ?? clipboard.addEntry(`pinned ${this.seed}-${++this.counter}`, 'text')!;
      device.program.clipboard.getState().togglePin(entry.timestamp);
      this.log.push(`${device.name}: pin ${entry.id} "${entry.content}"`);
      this.changed(device, entry.id, 'upsert', at);
    } else if (choice < 0.38) {
      const entry = this.pick(pinned);
      if (!entry) return;
      clipboard.togglePin(entry.timestamp);
      this.log.push(`${device.name}: unpin ${entry.id}`);
      // An unpinned entry stays in this device's history, whatever comes back from the cloud.
      this.changed(device, entry.id, 'delete', at);
      beforeSettle();
      if (this.noSettle) return;
      await this.settle(`unpin of ${entry.id} on ${device.name}`);
      expect(
        device.program.clipboard.getState().getEntryById(entry.id),
        'an unpinned entry stays in the history',
      ).toBeDefined();
      return;
    } else if (choice < 0.44) {
      const entry = this.pick(pinned);
      if (!entry) return;
      clipboard.deleteEntry(entry.timestamp);
      this.log.push(`${device.name}: delete ${entry.id}`);
      this.changed(device, entry.id, 'delete', at);
    } else if (choice < 0.5) {
      const entry = this.pick(pinned);
      if (!entry) return;
      clipboard.addEntry(entry.content, 'text');
      this.log.push(`${device.name}: capture ${entry.id} again`);
      this.changed(device, entry.id, 'upsert', at);
    } else if (choice < 0.58) {
      if (pinned.length < 2 || only) return;
      const order = this.shuffle(pinned.map((entry) => entry.id));
      const before = new Map(pinned.map((entry) => [entry.id, entry.sortOrder]));
      clipboard.reorderPinnedEntries(order);
      this.log.push(`${device.name}: reorder pinned ${order.join(',')}`);
      order.forEach((id, index) => {
        if (before.get(id) !== index) this.changed(device, id, 'upsert', at);
      });
    } else if (choice < 0.7) {
      const prompt = prompts.addPrompt(`Prompt ${++this.counter}`, `do thing ${this.counter}`);
      this.log.push(`${device.name}: add prompt ${prompt.id}`);
      this.changed(device, prompt.id, 'upsert', at);
    } else if (choice < 0.8) {
      const prompt = this.pick(promptList);
      if (!prompt) return;
      prompts.updatePrompt(prompt.id, `${prompt.description}*`, `edited ${++this.counter} on ${device.name}`);
      this.log.push(`${device.name}: edit prompt ${prompt.id}`);
      this.changed(device, prompt.id, 'upsert', at);
    } else if (choice < 0.87) {
      if (promptList.length < 2 || only) return;
      const order = this.shuffle(promptList.map((prompt) => prompt.id));
      const before = new Map(promptList.map((prompt) => [prompt.id, prompt.sortOrder]));
      prompts.reorderPrompts(order);
      this.log.push(`${device.name}: reorder prompts ${order.join(',')}`);
      order.forEach((id, index) => {
        if (before.get(id) !== index) this.changed(device, id, 'upsert', at);
      });
    } else {
      const prompt = this.pick(promptList);
      if (!prompt) return;
      prompts.deletePrompt(prompt.id);
      this.log.push(`${device.name}: delete prompt ${prompt.id}`);
      this.changed(device, prompt.id, 'delete', at);
    }
    beforeSettle();
    if (!this.noSettle) await this.settle(this.log[this.log.length - 1]!);
  }

  async goOffline(device: Device): Promise<void> {
    this.log.push(`${device.name}: offline`);
    device.gateway.control.setOffline(true);
    device.online = false;
    await waitUntil(
      `${device.name} to notice it is offline`,
      () => !device.program.manager.getStatus().enabled || undefined,
    );
  }

  async goOnline(device: Device): Promise<void> {
    this.log.push(`${device.name}: online`);
    await this.tick();
    // Now and then the person changes something while the catch-up merge runs: its read of the rows
    // is held until the change is made. Items the cloud holds (or new ones): it is the newest change of
    // each, whatever the merge decided on the copies it read.
    const duringMerge = this.random() < 0.5;
    const since = Date.now();
    const { control } = device.gateway;
    if (duringMerge) control.delay('rest.select:synced_items', Infinity, { times: 1 });
    control.setOffline(false);
    device.online = true;
    this.reconciled(device);
    if (duringMerge) {
      const release = () => control.release('rest.select');
      try {
        await waitUntil(`${device.name}'s merge to read the rows`, () =>
          control.requests.some((r) => r.at >= since && r.kind === 'rest.select' && r.path.endsWith('/synced_items'))
            ? true
            : undefined,
        );
        this.log.push(`${device.name}: (while its merge runs)`);
        const cloud = this.cloudOf(device.account);
        await this.op(device, (id) => cloud.has(id), release);
      } finally {
        release();
      }
    }
    await this.settle(`${device.name} back online`);
  }

  async dropRealtime(device: Device, other: Device | undefined): Promise<void> {
    this.log.push(`${device.name}: realtime dropped`);
    device.gateway.control.dropRealtime();
    // A change elsewhere while the feed may be down reaches the device by the catch-up.
    if (other && other !== device && this.isLive(other)) await this.op(other);
    await this.settle(`${device.name} after its realtime connection dropped`);
  }

  /**
   * Two devices of one account, both offline, edit the same prompt a moment apart and come back in
   * either order: the later edit wins, whichever reaches the cloud first.
   */
  async offlineEdits(first: Device): Promise<void> {
    const second = this.pick(
      this.devices.filter((other) => other !== first && other.account === first.account && this.isLive(other)),
    );
    if (!second || !this.isLive(first)) return;
    const held = (device: Device) => new Set(localState(device).items.keys());
    let shared = this.pick(
      [...held(first)].filter(
        (id) => held(second).has(id) && this.cloudOf(first.account).get(id)?.value.kind === 'ai-prompt',
      ),
    );
    if (!shared) {
      await this.tick();
      shared = first.program.prompts.getState().addPrompt(`Prompt ${++this.counter}`, `do thing ${this.counter}`).id;
      this.log.push(`${first.name}: add prompt ${shared}`);
      this.changed(first, shared, 'upsert', this.clock);
      await this.settle(this.log[this.log.length - 1]!);
    }
    await this.goOffline(first);
    await this.goOffline(second);
    const edit = async (device: Device) => {
      const at = await this.tick();
      const prompt = device.program.prompts.getState().getPromptById(shared)!;
      device.program.prompts
        .getState()
        .updatePrompt(shared, `${prompt.description}*`, `edited ${++this.counter} offline on ${device.name}`);
      this.log.push(`${device.name}: edit prompt ${shared} (offline)`);
      this.changed(device, shared, 'upsert', at);
    };
    await edit(first);
    // A moment later, as a person at the other computer would.
    await new Promise((resolve) => setTimeout(resolve, 50 + Math.floor(this.random() * 400)));
    await edit(second);
    for (const device of this.shuffle([first, second])) await this.goOnline(device);
  }

  async restart(device: Device): Promise<void> {
    this.log.push(`${device.name}: restart${device.online ? '' : ' (offline)'}`);
    await device.program.quit();
    device.program = await startProgram(device.disk, device.gateway, device.auth, device.key);
    device.program.signedIn.account = device.account;
    device.program.manager.enableSync().catch(() => undefined);
    if (device.online) await this.settle(`${device.name} after its restart`);
    else
      await waitUntil(
        `${device.name} to try to enable`,
        () => device.program.manager.getStatus().error !== null || undefined,
      );
  }

  /**
   * A kill at a random moment: right after a change, its write perhaps under way, or a little after
   * the last step. The program starts again from what was on disk; a change not there yet is lost
   * here, and the model takes the cloud's copy of the item (whatever reached it).
   */
  async kill(device: Device): Promise<void> {
    const touched = new Set<string>();
    if (this.random() < 0.5) {
      this.touched = touched;
      this.noSettle = true;
      try {
        await this.op(device);
      } finally {
        this.touched = undefined;
        this.noSettle = false;
      }
    }
    await new Promise((resolve) => setTimeout(resolve, Math.floor(this.random() * 300)));
    const where = `${device.online ? '' : ' (offline)'}${device.refusing ? ' (writes refused)' : ''}`;
    this.log.push(`${device.name}: killed${where}`);
    const before = localState(device).items;
    await device.program.kill();
    device.program = await startProgram(device.disk, device.gateway, device.auth, device.key);
    device.program.signedIn.account = device.account;
    const after = localState(device).items;
    const lost = (account: string) => {
      let ids = this.uncertain.get(account);
      if (!ids) this.uncertain.set(account, (ids = new Set()));
      return ids;
    };
    const ownerOf = (id: string) => device.owners.get(id) ?? device.account;
    for (const id of new Set([...before.keys(), ...after.keys()]))
      if (JSON.stringify(before.get(id)) !== JSON.stringify(after.get(id))) lost(ownerOf(id)).add(id);
    for (const id of touched) lost(ownerOf(id)).add(id);
    // The waiting changes the disk does not hold were lost with the program.
    const stored = (device.disk.stored('sync.json', 'pendingChanges') ?? {}) as Record<
      string,
      { itemId: string; kind: string }[]
    >;
    const accounts: [string, Map<string, Kept>][] = [
      [device.account, device.kept],
      ...[...device.away].map(([account, state]): [string, Map<string, Kept>] => [account, state.kept]),
    ];
    for (const [account, kept] of accounts) {
      for (const [id, change] of kept) {
        const onDisk = (stored[account] ?? []).some((c) => c.itemId === id && c.kind === change.kind);
        if (!onDisk || lost(account).has(id)) {
          lost(account).add(id);
          kept.delete(id);
        }
      }
    }
    device.program.manager.enableSync().catch(() => undefined);
    if (this.canWrite(device)) await this.settle(`${device.name} after it was killed`);
  }

  /** The backend refuses the device's writes for a while, as the hosted service may. */
  async refuseWrites(device: Device): Promise<void> {
    if (!this.isLive(device)) return;
    const refusal = this.pick(WRITE_REFUSALS)!;
    this.log.push(`${device.name}: the backend refuses its writes (${refusal.name})`);
    refusal.start(device.gateway.control);
    device.refusing = true;
  }

  /**
   * A device whose writes are refused still takes in what changes elsewhere through its feed: waits
   * until it has, before its own changes are weighed or its items counted as its account's.
   */
  async caughtUp(device: Device): Promise<void> {
    if (!device.refusing || !this.receives(device)) return;
    // Its feed ran meanwhile: what changed elsewhere is here before its own changes are weighed.
    const cloud = this.cloudOf(device.account);
    const deletes = this.deletesOf(device.account);
    await waitUntil(`${device.name} to take in what changed elsewhere while its writes were refused`, () => {
      const local = localState(device).items;
      for (const id of new Set([...local.keys(), ...cloud.keys()])) {
        if (isForeign(device, id) || this.uncertain.get(device.account)?.has(id)) continue;
        const kept = device.kept.get(id);
        if (kept === undefined) {
          if (JSON.stringify(local.get(id)) !== JSON.stringify(cloud.get(id)?.value)) return undefined;
        } else if (kept.kind === 'upsert' && !cloud.has(id) && (deletes.get(id) ?? -Infinity) > kept.at) {
          if (local.has(id)) return undefined;
        }
      }
      return true;
    });
  }

  async takeWritesAgain(device: Device): Promise<void> {
    this.log.push(`${device.name}: the backend takes its writes again`);
    await this.caughtUp(device);
    endRefusals(device.gateway.control);
    device.refusing = false;
    // Restarted or signed in while its writes were refused, it may not have merged yet: that merge
    // weighs its own items against the rows (one it had synced and finds gone was deleted elsewhere,
    // though it never took in the delete), so what it brings is read once the merge is done.
    if (device.online)
      await waitUntil(`${device.name} to run sync`, () => device.program.manager.getStatus().enabled || undefined);
    this.reconciled(device);
    await this.settle(`${device.name} after its writes were refused`);
  }

  /**
   * The person signs out as the account dialog does and signs in to the device's other account,
   * also while changes wait (offline before, or writes refused). Items of the account signed out
   * stay on the device, are never written to the other one, and go to their own when it is back.
   */
  async switchAccount(device: Device): Promise<void> {
    // Signing out asks the backend; offline it fails and the person stays signed in.
    if (this.switches >= 3 || !device.online) return;
    this.switches++;
    const email = device.email === device.emails[0] ? device.emails[1] : device.emails[0];
    const waiting = device.kept.size > 0 ? ` (${device.kept.size} changes waiting)` : '';
    this.log.push(`${device.name}: sign out, sign in as ${email}${waiting}`);
    const from = device.account;
    await this.caughtUp(device);
    for (const id of localState(device).items.keys()) if (!device.owners.has(id)) device.owners.set(id, from);
    device.away.set(from, { kept: device.kept, synced: device.synced });
    await signOut(device.program, 'local');
    device.account = await signIn(device.program, email);
    device.email = email;
    const back = device.away.get(device.account);
    device.away.delete(device.account);
    device.kept = back?.kept ?? new Map();
    device.synced = back?.synced ?? new Set();
    this.cloudOf(device.account);
    if (device.refusing) {
      // Its enabling waits for the backend to take writes again; the merge runs then.
      device.program.manager.enableSync().catch(() => undefined);
      return;
    }
    await enableSync(device.program);
    this.reconciled(device);
    await this.settle(`${device.name} signed in as ${email}`);
  }

  // -- Checks

  /** Waits until every running device and the cloud equal the model. */
  async settle(after: string): Promise<void> {
    let last = '';
    try {
      await waitUntil(
        `convergence after ${after}`,
        async () => {
          last = await this.difference();
          return last === '' || undefined;
        },
        SETTLE_MS,
      );
    } catch {
      // Where each device's sync stood: a write on its way is not among the waiting changes.
      const states = this.devices.map(({ name, program: { manager } }) => {
        const { writes, feed } = manager;
        return `${name}: ${JSON.stringify(manager.getStatus())}, ${writes.size} waiting, ${writes.sendingCount} on their way, feed ${feed.lifecycle}`;
      });
      throw new Error(`${last}\n(after ${after})\n${states.join('\n')}`);
    }
  }

  /** The model takes the cloud's copy of the items a kill left uncertain. */
  private async adoptUncertain(): Promise<void> {
    for (const [account, ids] of this.uncertain) {
      if (ids.size === 0) continue;
      const rows = await backend.sql<SyncedItem>(
        'select * from public.synced_items where user_id = $1 and id = any($2)',
        [account, [...ids]],
      );
      const model = this.cloudOf(account);
      for (const id of ids) model.delete(id);
      for (const row of rows) {
        const [id, value] = rowValue(row);
        const changedAt = (JSON.parse(row.content) as { changedAt?: number }).changedAt;
        model.set(id, { value, version: changedAt ?? Date.parse(row.updated_at ?? row.created_at ?? '') });
      }
    }
  }

  async difference(): Promise<string> {
    await this.adoptUncertain();
    for (const device of this.devices) {
      if (!this.canWrite(device)) continue;
      if (!device.program.manager.getStatus().enabled) return `${device.name} is not running sync`;
      if (device.program.manager.writes.size > 0) return `${device.name} still has changes waiting`;
    }
    // The devices first: the cloud is read only once they agree with the model.
    for (const [account, model] of this.cloud) {
      const expected = new Map([...model].map(([id, item]) => [id, item.value]));
      for (const device of this.devices) {
        if (!this.canWrite(device) || device.account !== account) continue;
        const local = localState(device);
        const own = new Map([...local.items].filter(([id]) => !isForeign(device, id)));
        const problem = compareItems(device.name, own, expected);
        if (problem) return problem;
        const pinned = local.pinnedOrder.filter((id) => !isForeign(device, id));
        const prompts = local.promptOrder.filter((id) => !isForeign(device, id));
        if (JSON.stringify(pinned) !== JSON.stringify(modelPinnedOrder(expected))) {
          return `${device.name} lists pinned entries ${pinned.join(',')}, the model ${modelPinnedOrder(expected).join(',')}`;
        }
        if (JSON.stringify(prompts) !== JSON.stringify(modelPromptOrder(expected))) {
          return `${device.name} lists prompts ${prompts.join(',')}, the model ${modelPromptOrder(expected).join(',')}`;
        }
      }
    }
    for (const [account, model] of this.cloud) {
      const expected = new Map([...model].map(([id, item]) => [id, item.value]));
      const rows = await backend.sql<SyncedItem>('select * from public.synced_items where user_id = $1', [account]);
      const cloud = new Map(rows.map(rowValue));
      const problem = compareItems(`the cloud of ${account}`, cloud, expected);
      if (problem) return problem;
      for (const device of this.devices) {
        if (device.account !== account) continue;
        for (const [id, owner] of device.owners)
          if (owner !== account && cloud.has(id)) return `${id} of another account reached the cloud of ${account}`;
      }
    }
    return '';
  }
}

function compareItems(where: string, actual: Map<string, Value>, expected: Map<string, Value>): string {
  for (const [id, value] of expected) {
    const got = actual.get(id);
    if (!got) return `${where} lacks ${id} ${JSON.stringify(value)}`;
    if (JSON.stringify(got) !== JSON.stringify(value))
      return `${where} holds ${id} as ${JSON.stringify(got)}, the model ${JSON.stringify(value)}`;
  }
  for (const [id, value] of actual)
    if (!expected.has(id)) return `${where} holds ${id} ${JSON.stringify(value)}, which the model does not`;
  return '';
}

async function waitUntil<T>(
  what: string,
  probe: () => T | undefined | Promise<T | undefined>,
  timeoutMs = SETTLE_MS,
): Promise<T> {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value !== undefined) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

/** Signs the program in, as its sign-in does: the client takes the session, the page knows the account. */
async function signIn(program: Program, email: string): Promise<string> {
  const session = await backend.createSession(email);
  const { error } = await program.client.auth.setSession({
    access_token: session.access_token,
    refresh_token: session.refresh_token,
  });
  if (error) throw error;
  program.signedIn.account = (session.user as { id: string }).id;
  return program.signedIn.account;
}

/**
 * Signs out as the account dialog does: the session ends, then the account manager turns sync off.
 * The dialog ends every session of the account; `local` ends this device's alone, so the account's
 * other devices of a sequence stay signed in.
 */
async function signOut(program: Program, scope: 'global' | 'local' = 'global'): Promise<void> {
  const { error } = await program.client.auth.signOut({ scope });
  if (error) throw error;
  program.signedIn.account = null;
  await program.manager.disableSync();
}

/**
 * Turns sync on as the account manager does after a sign-in. A failure the backend may heal (on a
 * busy machine a request not answered in time) the manager tries again on its own, and the settling
 * that follows waits for it; a refusal fails the test.
 */
async function enableSync(program: Program): Promise<void> {
  await program.manager.enableSync().catch((error: unknown) => {
    if (!isTransientSyncError(error)) throw error;
  });
}

const lanes: GatewayHandle[][] = [];

async function runSequence(seed: number, gateways: GatewayHandle[]): Promise<void> {
  const random = seededRandom(seed);
  const sequence = new Sequence(seed, random);
  const count = random() < 0.5 ? 2 : 3;
  const emailA = `a-${seed}@model.test`;
  const emailB = `b-${seed}@model.test`;
  const sequenceStart = Date.now();
  try {
    for (let i = 0; i < count; i++) {
      const disk = new HostDisk();
      const auth = new MemoryStorage();
      const gateway = gateways[i]!;
      gateway.control.reset();
      const key = `device ${i} of ${seed}`;
      const program = await startProgram(disk, gateway, auth, key);
      // With three devices the third one is on another account from the start.
      const email = i === 2 ? emailB : emailA;
      const account = await signIn(program, email);
      const device: Device = {
        name: `device ${i}`,
        key,
        disk,
        auth,
        gateway,
        program,
        account,
        email,
        online: true,
        kept: new Map(),
        synced: new Set(),
        owners: new Map(),
        emails: i === 2 ? [emailB, emailA] : [emailA, emailB],
        refusing: false,
        away: new Map(),
      };
      sequence.devices.push(device);
      sequence.cloudOf(account);
      await enableSync(program);
    }
    await sequence.settle('start');
    for (let step = 0; step < STEPS; step++) {
      const device = sequence.pick(sequence.devices)!;
      const roll = random();
      const stepAt = Date.now();
      const logged = sequence.log.length;
      if (roll < 0.08) {
        if (device.refusing) await sequence.takeWritesAgain(device);
        else if (device.online) await sequence.goOffline(device);
        else await sequence.goOnline(device);
      } else if (roll < 0.12) {
        await sequence.restart(device);
      } else if (roll < 0.17) {
        await sequence.kill(device);
      } else if (roll < 0.21) {
        if (sequence.isLive(device)) await sequence.dropRealtime(device, sequence.pick(sequence.devices));
      } else if (roll < 0.27) {
        if (device.refusing) await sequence.takeWritesAgain(device);
        else await sequence.refuseWrites(device);
      } else if (roll < 0.31) {
        await sequence.switchAccount(device);
      } else if (roll < 0.34) {
        await sequence.offlineEdits(device);
      } else {
        await sequence.op(device);
      }
      if (process.env.SYNC_MODEL_TIMES)
        console.log(`${Date.now() - stepAt} ms: ${sequence.log.slice(logged).join('; ')}`);
    }
    for (const device of sequence.devices) {
      if (device.refusing) await sequence.takeWritesAgain(device);
      if (!device.online) await sequence.goOnline(device);
    }
    await sequence.settle('the end');
  } catch (error) {
    const message = error instanceof Error ? error.message : String(error);
    if (LOG_DIR) {
      const lines = sequence.devices.flatMap((device) =>
        programLog(device.key).map((text) => `${text.slice(0, 24)} [${device.name}]${text.slice(24)}`),
      );
      // With the requests each device's gateway was asked since the sequence began (no status: never answered).
      for (const device of sequence.devices)
        for (const r of device.gateway.control.requests)
          if (r.at >= sequenceStart)
            lines.push(
              `${new Date(r.at).toISOString()} [${device.name} gateway] ${r.method} ${r.path} ${r.status ?? '-'}`,
            );
      writeFileSync(join(LOG_DIR, `${seed}.log`), `${[...lines].sort().join('\n')}\n`);
    }
    throw new Error(
      `sequence with seed ${seed} failed (replay: SYNC_MODEL_SEED=${seed}): ${message}\nsteps:\n  ${sequence.log.join('\n  ')}`,
    );
  } finally {
    for (const device of sequence.devices) {
      await device.program.quit().catch(() => undefined);
      programLogs.delete(device.key);
    }
  }
}

beforeAll(async () => {
  backend = await startBackend();
  for (let lane = 0; lane < LANES; lane++) {
    lanes.push([await backend.addGateway(), await backend.addGateway(), await backend.addGateway()]);
  }
}, 120000);

afterAll(async () => {
  await backend?.stop();
});

describe('devices converge on the model', () => {
  const runs =
    SHARDS > 1 ? `${SHARE} of ${RUNS} random sequences (share ${SHARD} of ${SHARDS})` : `${RUNS} random sequences`;
  it(`${FIXED_SEED ? `seed ${FIXED_SEED}` : runs}`, async () => {
    const base = FIXED_SEED ? Number(FIXED_SEED) : Math.floor(Math.random() * 0x7fffffff);
    const seeds = FIXED_SEED ? [base] : Array.from({ length: SHARE }, (_, i) => (base + i * 7919) >>> 0);
    let next = 0;
    await Promise.all(
      lanes.map(async (gateways) => {
        while (next < seeds.length) await runSequence(seeds[next++]!, gateways);
      }),
    );
  }, 1800000);
});

// ---- One device, two accounts -------------------------------------------------------------------

/** How the hosted backend refuses a while: every write or delete of a row fails, and is kept to be tried again. */
const WRITE_REFUSALS: { name: string; start(control: GatewayHandle['control']): void }[] = [
  { name: 'a server error (500)', start: refusingWrites({ ...HOSTED_REFUSALS.serverError }) },
  { name: 'the database unavailable (503)', start: refusingWrites({ ...HOSTED_REFUSALS.unavailable }) },
  { name: 'a statement timeout', start: refusingWrites({ ...HOSTED_REFUSALS.statementTimeout, afterMs: 300 }) },
  {
    // Held until the client gives up; never carried out (the client has gone by then).
    name: 'no answer in time',
    start: (control) => {
      control.delay('rest.insert', Infinity);
      control.delay('rest.delete', Infinity);
    },
  },
];

function refusingWrites(refusal: RefusalOptions): (control: GatewayHandle['control']) => void {
  return (control) => {
    control.refuse('rest.insert', { ...refusal, times: Infinity });
    control.refuse('rest.delete', { ...refusal, times: Infinity });
  };
}

/** The refusals end; requests held unanswered stay so (their clients give up on them). */
function endRefusals(control: GatewayHandle['control']): void {
  control.reset();
}

async function rowsOf(account: string): Promise<{ id: string; content: string }[]> {
  return backend.sql<{ id: string; content: string }>(
    'select id, content from public.synced_items where user_id = $1 order by id',
    [account],
  );
}

function pinText(program: Program, text: string): string {
  const entry = program.clipboard.getState().addEntry(text, 'text')!;
  program.clipboard.getState().togglePin(entry.timestamp);
  return entry.id;
}

/** Waits until sync runs with nothing waiting or on its way. */
async function settled(program: Program, what: string): Promise<void> {
  await waitUntil(what, async () => {
    const { manager } = program;
    if (!manager.getStatus().enabled || manager.writes.size > 0 || manager.writes.sendingCount > 0) return undefined;
    await manager.whenWritesSettled();
    return true;
  });
}

// Once, in the first share.
if (SHARD === 1)
  describe('changes that wait for one account while another signs in on the device', () => {
    it.each(WRITE_REFUSALS)(
      'writes refused by $name: the next account gets none of them, their own account gets them all when it is back',
      async ({ name, start }) => {
        const tag = `${name.replace(/\W+/g, '-')}-${Date.now()}`;
        const gateway = await backend.addGateway();
        const disk = new HostDisk();
        const auth = new MemoryStorage();
        let program = await startProgram(disk, gateway, auth, `accounts ${tag}`);
        try {
          const ana = await signIn(program, `ana-${tag}@model.test`);
          await enableSync(program);
          const synced = pinText(program, `synced before ${tag}`);
          await settled(program, "ana's first pin to be written");
          expect((await rowsOf(ana)).map((row) => row.id)).toEqual([synced]);

          start(gateway.control);
          const waiting = pinText(program, `waiting for ana ${tag}`);
          const prompt = program.prompts.getState().addPrompt(`Prompt of ana ${tag}`, `kept for ana ${tag}`);
          await waitUntil('both writes to be refused and kept', () => program.manager.writes.size >= 2 || undefined);

          await signOut(program);
          // A restart between the two sign-ins: what marks the items as ana's is read back from disk.
          await program.quit();
          program = await startProgram(disk, gateway, auth, `accounts ${tag}`);
          endRefusals(gateway.control);

          const bob = await signIn(program, `bob-${tag}@model.test`);
          await enableSync(program);
          const bobs = pinText(program, `pinned by bob ${tag}`);
          await settled(program, "bob's merge and his pin");
          const bobRows = await rowsOf(bob);
          expect(bobRows.map((row) => row.id)).toEqual([bobs]);
          expect(bobRows.some((row) => /(waiting|kept) for ana/.test(row.content))).toBe(false);
          // They stay on the device meanwhile.
          expect(program.clipboard.getState().getEntryById(waiting)?.pinned).toBe(true);
          expect(program.prompts.getState().getPromptById(prompt.id)).toBeDefined();

          await signOut(program);
          expect(await signIn(program, `ana-${tag}@model.test`)).toBe(ana);
          await enableSync(program);
          await settled(program, "ana's merge when she is back");
          expect((await rowsOf(ana)).map((row) => row.id).sort()).toEqual([synced, waiting, prompt.id].sort());
          expect((await rowsOf(bob)).map((row) => row.id)).toEqual([bobs]);
        } finally {
          endRefusals(gateway.control);
          await program.quit().catch(() => undefined);
          await gateway.stop();
        }
      },
      120000,
    );
  });
