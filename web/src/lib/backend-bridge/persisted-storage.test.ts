import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { persist } from 'zustand/middleware';
import { createStore } from 'zustand/vanilla';
import { freshStorage } from '../../../tests/fresh-storage';
import { installShellDouble, type ShellDouble } from '../../../tests/shell-double';
import { UnreadableRecordError } from './index';

type Bridge = ReturnType<typeof freshStorage> & { UnreadableRecordError: typeof UnreadableRecordError };

const KEY = 'demo-store';
const FILE = 'app-store.json';
const BACKUP_KEY = new RegExp(`^${KEY}\\.unreadable-\\d+$`);

interface Demo {
  count: number;
  increment(): void;
}

let shell: ShellDouble;
let bridge: Bridge;

function createDemoStore(version = 0) {
  return createStore<Demo>()(
    persist((set) => ({ count: 0, increment: () => set((state) => ({ count: state.count + 1 })) }), {
      name: KEY,
      version,
      storage: bridge.appStoreStorage,
      partialize: (state) => ({ count: state.count }),
    }),
  );
}

type DemoStore = ReturnType<typeof createDemoStore>;

async function settled(store: DemoStore): Promise<void> {
  await vi.waitFor(() =>
    expect(store.persist.hasHydrated() || bridge.getStoreReadFailure(KEY) !== undefined).toBe(true),
  );
}

async function written(count: number): Promise<void> {
  await vi.waitFor(() => expect(shell.memory(FILE)?.[KEY]).toBe(JSON.stringify({ state: { count }, version: 0 })));
}

/** The one backup key in the file's memory and on disk. */
function backupKey(): string {
  const keys = Object.keys(shell.memory(FILE) ?? {}).filter((key) => BACKUP_KEY.test(key));
  expect(keys).toHaveLength(1);
  return keys[0] as string;
}

function logLines(): string[] {
  return shell.callsTo('plugin:log|log').map((call) => String(call.args.message));
}

beforeEach(async () => {
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  shell = installShellDouble();
  bridge = { ...freshStorage(), UnreadableRecordError };
});

afterEach(async () => {
  await bridge.flushAppStoreStorage();
  shell.uninstall();
});

describe('a stored record the page cannot use is kept', () => {
  it.each([
    ['text that is not JSON', '{"state":{"count":41},"version":0'],
    ['JSON that is not a record', '[1,2,3]'],
    ['a record without state', '{"count":41}'],
    ['a bare JSON value', '"41"'],
  ])('%s is moved aside at once, noted once, and the store starts from its defaults', async (_name, raw) => {
    shell.seedStoreFile(FILE, { [KEY]: raw, other: 'untouched' });
    const failures: string[] = [];
    bridge.onStoreReadFailure((failure) => failures.push(failure.name));
    const store = createDemoStore();
    await settled(store);

    expect(store.persist.hasHydrated()).toBe(true);
    expect(store.getState().count).toBe(0);
    expect(failures).toEqual([]);
    // Saved to disk at once, under the backup key, with the original removed.
    const backup = backupKey();
    expect(shell.disk(FILE)).toEqual({ [backup]: raw, other: 'untouched' });
    expect(bridge.takeRecordResets()).toEqual([
      { key: KEY, keptAs: backup, reason: expect.stringMatching(/^it is not/) },
    ]);
    expect(bridge.takeRecordResets()).toEqual([]);

    store.getState().increment();
    await written(1);
    expect(shell.memory(FILE)?.[backup]).toBe(raw);
  });

  it.each<[string, (s: ShellDouble) => void, string]>([
    ['a format version the store does not know', () => undefined, 'format version 7 is not understood by this build'],
    [
      'a record whose read failed',
      (s) => s.failOnce('plugin:store|get', 'store busy'),
      'it was not restored when the page loaded',
    ],
  ])('%s is copied aside before the first write replaces it', async (_name, arrange, reason) => {
    const raw = JSON.stringify({ state: { count: 41, fromNewerBuild: true }, version: 7 });
    shell.seedStoreFile(FILE, { [KEY]: raw });
    arrange(shell);
    const store = createDemoStore();
    await settled(store);

    store.getState().increment();
    await written(1);
    const backup = backupKey();
    expect(shell.memory(FILE)?.[backup]).toBe(raw);
    expect(shell.disk(FILE)?.[backup]).toBe(raw);
    expect(logLines()).toContain(`[STORAGE] Kept the stored record ${KEY} as ${backup} before replacing it: ${reason}`);
  });

  it('refuses the write while a record that was never read still cannot be read', async () => {
    shell.seedStoreFile(FILE, { [KEY]: JSON.stringify({ state: { count: 41 }, version: 0 }) });
    shell.fail('plugin:store|get', 'store busy');
    const store = createDemoStore();
    await settled(store);
    expect(bridge.getStoreReadFailure(KEY)?.error).toMatchObject({ message: 'store busy' });

    await expect(bridge.appStoreStorage.setItem(KEY, { state: { count: 1 }, version: 0 })).rejects.toMatchObject({
      message: 'store busy',
    });
    expect(shell.callsTo('plugin:store|set')).toEqual([]);
  });

  it.each([
    ['a record of the same version', JSON.stringify({ state: { count: 41 }, version: 0 }), 42],
    ['a record without a version number', JSON.stringify({ state: { count: 41 } }), 42],
    ['nothing stored', undefined, 1],
  ])('%s is taken over and replaced without a copy', async (_name, raw, expected) => {
    shell.seedStoreFile(FILE, raw === undefined ? {} : { [KEY]: raw });
    const store = createDemoStore();
    await settled(store);
    expect(store.persist.hasHydrated()).toBe(true);

    store.getState().increment();
    await written(expected);
    expect(Object.keys(shell.memory(FILE) ?? {})).toEqual([KEY]);
    expect(bridge.getStoreReadFailure(KEY)).toBeUndefined();
  });

  it('never quotes the stored text in the notice or log lines', async () => {
    const raw = '{"state":{"token":"s3cr3t-value"'; // cut short: not JSON
    shell.seedStoreFile(FILE, { [KEY]: raw });
    const store = createDemoStore();
    await settled(store);
    expect(bridge.takeRecordResets()).toEqual([{ key: KEY, keptAs: backupKey(), reason: 'it is not valid JSON' }]);
    expect(logLines()).toContain(
      `[STORAGE] Moved the unreadable record ${KEY} to ${backupKey()}: it is not valid JSON`,
    );
    expect(logLines().some((line) => line.includes('s3cr3t'))).toBe(false);
  });

  it('a record that cannot even be kept aside still fails the read, so nothing overwrites it', async () => {
    shell.seedStoreFile(FILE, { [KEY]: 'not json' });
    shell.fail('plugin:store|save', 'disk full');
    const store = createDemoStore();
    await settled(store);
    expect(store.persist.hasHydrated()).toBe(false);
    expect(bridge.getStoreReadFailure(KEY)?.error).toBeInstanceOf(bridge.UnreadableRecordError);
    expect(bridge.takeRecordResets()).toEqual([]);
  });
});
