import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { freshStorage } from '../../../tests/fresh-storage';
import { installShellDouble, type ShellDouble } from '../../../tests/shell-double';
import * as bridgeModule from './index';

type Bridge = ReturnType<typeof freshBridge>;

let shell: ShellDouble;
let bridge: Bridge;

function freshBridge() {
  return { ...bridgeModule, ...freshStorage() };
}

afterEach(async () => {
  await bridge?.flushAppStoreStorage();
  shell?.uninstall();
  vi.useRealTimers();
  window.localStorage.clear();
});

describe('store keys and the envelope', () => {
  beforeEach(async () => {
    shell = installShellDouble();
    bridge = freshBridge();
  });

  it.each([
    ['settings-store', 'settings-store', 'dev-settings-store'],
    ['session-clipboard-store', 'session-clipboard-store', 'dev-session-clipboard-store'],
    ['prompts-store-v4', 'prompts-store-v4', 'dev-prompts-store-v4'],
  ])('%s is stored as %s in release builds and %s in development builds', (base, release, dev) => {
    expect(bridge.persistedStoreKey(base, false)).toBe(release);
    expect(bridge.persistedStoreKey(base, true)).toBe(dev);
  });

  it('keeps the sign-in keys the same in every build', () => {
    expect(bridge.AUTH_TOKEN_STORAGE_KEY).toBe('quillory-auth-token');
    expect(bridge.AUTH_CODE_VERIFIER_STORAGE_KEY).toBe('quillory-auth-token-code-verifier');
  });

  it.each([
    ['settings', { pollingInterval: 2000, language: 'en' }, 4],
    ['clipboard', { entries: [{ id: 'a', content: 'say "hi"', pinned: true }] }, 0],
  ])('writes the %s record as a JSON string holding state, then version', async (_name, state, version) => {
    await bridge.appStoreStorage.setItem('k', { state, version });
    const stored = shell.memory('app-store.json')?.k;
    expect(typeof stored).toBe('string');
    expect(stored).toBe(JSON.stringify({ state, version }));
    expect(Object.keys(JSON.parse(stored as string))).toEqual(['state', 'version']);
    expect(await bridge.appStoreStorage.getItem('k')).toEqual({ state, version });
  });

  it('answers null for a key that is not stored', async () => {
    expect(await bridge.appStoreStorage.getItem('missing')).toBeNull();
    expect(await bridge.createSupabaseStorage().getItem('quillory-auth-token')).toBeNull();
  });

  it('stores the sign-in session as the text it is given', async () => {
    const storage = bridge.createSupabaseStorage();
    await storage.setItem('quillory-auth-token', '{"access_token":"a"}');
    expect(shell.memory('app-store.json')?.['quillory-auth-token']).toBe('{"access_token":"a"}');
    expect(await storage.getItem('quillory-auth-token')).toBe('{"access_token":"a"}');
  });
});

describe('store-file cache', () => {
  beforeEach(async () => {
    shell = installShellDouble();
    bridge = freshBridge();
  });

  it('shares one pending open per file', async () => {
    const [a, b] = await Promise.all([bridge.getAppStore(), bridge.getLazyStore('app-store.json')]);
    await bridge.getLazyStore('sync.json');
    expect(a).toBe(b);
    expect(shell.callsTo('plugin:store|load').map((c) => c.args)).toEqual([
      { path: 'app-store.json' },
      { path: 'sync.json' },
    ]);
  });

  it('forgets a failed open, so the next operation opens the file again', async () => {
    shell.seedStoreFile('app-store.json', { x: 'kept' });
    shell.failOnce('plugin:store|load', 'permission denied');
    const storage = bridge.createSupabaseStorage();
    await expect(storage.getItem('x')).rejects.toMatchObject({ message: 'permission denied' });
    await expect(storage.getItem('x')).resolves.toBe('kept');
    expect(shell.callsTo('plugin:store|load')).toHaveLength(2);
  });
});

describe('saves', () => {
  type Step = readonly [atMs: number, op: 'set' | 'remove' | 'flush' | 'session'];

  beforeEach(async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    vi.setSystemTime(0);
    shell = installShellDouble();
    bridge = freshBridge();
  });

  async function run(steps: readonly Step[], untilMs: number): Promise<number[]> {
    const saves: number[] = [];
    shell.handle('plugin:store|save', () => {
      saves.push(Date.now());
      return null;
    });
    const storage = bridge.getAppStoreAdapter();
    const session = bridge.createSupabaseStorage();
    await bridge.getAppStore();
    for (const [atMs, op] of steps) {
      await vi.advanceTimersByTimeAsync(atMs - Date.now());
      if (op === 'set') await storage.setItem('k', `value at ${atMs}`);
      if (op === 'remove') await storage.removeItem('gone');
      if (op === 'session') await session.setItem('quillory-auth-token', `session at ${atMs}`);
      if (op === 'flush') await bridge.flushAppStoreStorage();
    }
    await vi.advanceTimersByTimeAsync(untilMs - Date.now());
    return saves;
  }

  it.each<[string, Step[], number[]]>([
    ['one set saves 1000 ms later', [[0, 'set']], [1000]],
    [
      'two sets 500 ms apart save once, 1000 ms after the second',
      [
        [0, 'set'],
        [500, 'set'],
      ],
      [1500],
    ],
    [
      'sets further apart than the wait save each',
      [
        [0, 'set'],
        [1200, 'set'],
      ],
      [1000, 2200],
    ],
    [
      'a removal saves at once and leaves the pending save pending',
      [
        [0, 'set'],
        [300, 'remove'],
      ],
      [300, 1000],
    ],
    ['a removal alone saves once, at once', [[100, 'remove']], [100]],
    [
      'a flush saves the pending save at once and cancels the timer',
      [
        [0, 'set'],
        [200, 'flush'],
      ],
      [200],
    ],
    ['a flush with nothing pending saves nothing', [[200, 'flush']], []],
    // A rotated refresh token must be on disk before anything else happens.
    ['a session write saves at once', [[100, 'session']], [100]],
    [
      'a session write saves at once and leaves a pending save pending',
      [
        [0, 'set'],
        [400, 'session'],
      ],
      [400, 1000],
    ],
  ])('%s', async (_name, steps, expected) => {
    expect(await run(steps, 5000)).toEqual(expected);
  });

  it.each<[string, Step[], number[]]>([
    // Every set moves the save, but never past 2000 ms after the first unsaved one.
    [
      'sets every 600 ms save 2000 ms after the first, then again from the next',
      [0, 600, 1200, 1800, 2400, 3000].map((at) => [at, 'set'] as const),
      [2000, 4000],
    ],
    [
      'a save taken by a flush starts the limit again at the next set',
      [
        [0, 'set'],
        [900, 'set'],
        [1000, 'flush'],
        [1500, 'set'],
      ],
      [1000, 2500],
    ],
  ])('%s', async (_name, steps, expected) => {
    expect(await run(steps, 6000)).toEqual(expected);
  });

  // A steady run of sets, as captures or a merge make them: none waits past the limit for its save.
  it('saves each set of a steady run within the limit of the first unsaved one', async () => {
    const seed = Number(process.env.SAVE_SEED ?? Math.floor(Math.random() * 2 ** 31));
    let state = seed;
    const random = () => (state = (state * 1103515245 + 12345) % 2 ** 31) / 2 ** 31;
    const steps: Step[] = [];
    for (let at = 0; at < 8000; at += 20 + Math.floor(random() * 31)) steps.push([at, 'set']);
    const saves = await run(steps, 12_000);
    for (const [at] of steps) {
      const saved = saves.find((time) => time >= at);
      expect(saved, `set at ${at} ms, seed ${seed} (SAVE_SEED=${seed} replays it)`).toBeDefined();
      expect(saved! - at, `set at ${at} ms, seed ${seed} (SAVE_SEED=${seed} replays it)`).toBeLessThanOrEqual(
        bridge.SAVE_MAX_DELAY_MS,
      );
    }
    // Still gathered: a save per limit, not per set.
    expect(saves.length).toBeLessThanOrEqual(Math.ceil(12_000 / bridge.SAVE_MAX_DELAY_MS));
  });

  it("saves a set made in a person's action before it answers, and leaves a pending save pending", async () => {
    const saves: number[] = [];
    shell.handle('plugin:store|save', () => {
      saves.push(Date.now());
      return null;
    });
    const storage = bridge.getAppStoreAdapter();
    await storage.setItem('other', 'captured');
    await vi.advanceTimersByTimeAsync(300);
    await storage.setItem('k', 'pinned', { promptly: true });
    expect(saves).toEqual([300]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(saves).toEqual([300, 1000]);
  });

  // What another file names (the sync queue) is written after this: the entries must be there first.
  it('puts the sets made so far and a held-back write on disk before it settles, leaving the held one its own time', async () => {
    const storage = bridge.getAppStoreAdapter();
    await storage.setItem('early', 'debounced');
    const finish = vi.fn(async () => undefined);
    let handedAt: number | undefined;
    bridge.registerHeldWriteFinisher(finish, async () => {
      // A long record serialised slice by slice, handed over 300 ms later.
      await new Promise((resolve) => setTimeout(resolve, 300));
      handedAt = Date.now();
      void bridge.trackStoreWrite(storage.setItem('held', 'sliced'));
    });
    let settledAt: number | undefined;
    void bridge.appStoreOnDisk().then(() => (settledAt = Date.now()));
    await vi.advanceTimersByTimeAsync(400);
    expect(finish).not.toHaveBeenCalled();
    expect(settledAt).toBeGreaterThanOrEqual(handedAt!);
    expect(shell.disk('app-store.json')).toEqual({ early: 'debounced', held: 'sliced' });
  });

  it('writes the file at once without the removed key', async () => {
    shell.seedStoreFile('app-store.json', { keep: 'a', gone: 'b' });
    await bridge.createSupabaseStorage().removeItem('gone');
    expect(shell.disk('app-store.json')).toEqual({ keep: 'a' });
  });
});

describe('in a plain browser', () => {
  beforeEach(async () => {
    bridge = freshBridge();
  });

  it('keeps every key in local storage under the same name and text, and touches no file', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const fetchSpy = vi.spyOn(globalThis, 'fetch');
    const envelope = { state: { pollingInterval: 2000 }, version: 4 };
    await bridge.appStoreStorage.setItem('settings-store', envelope);
    await bridge.createSupabaseStorage().setItem('quillory-auth-token', 'session');
    expect(window.localStorage.getItem('settings-store')).toBe(JSON.stringify(envelope));
    expect(window.localStorage.getItem('quillory-auth-token')).toBe('session');
    expect(await bridge.appStoreStorage.getItem('settings-store')).toEqual(envelope);
    await bridge.createSupabaseStorage().removeItem('quillory-auth-token');
    expect(window.localStorage.getItem('quillory-auth-token')).toBeNull();
    expect(vi.getTimerCount()).toBe(0);
    expect(fetchSpy).not.toHaveBeenCalled();
  });
});
