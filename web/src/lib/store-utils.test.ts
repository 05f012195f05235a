import { afterEach, describe, expect, it, vi } from 'vitest';
import { installShellDouble, type ShellDouble } from '../../tests/shell-double';

type Utils = typeof import('./store-utils');
type Bridge = typeof import('./backend-bridge');

function fakeStore(key: string) {
  let hydrated = false;
  const listeners = new Set<(state: unknown) => void>();
  return {
    persist: {
      hasHydrated: () => hydrated,
      onFinishHydration: (listener: (state: unknown) => void) => {
        listeners.add(listener);
        return () => listeners.delete(listener);
      },
      getOptions: () => ({ name: key }),
    },
    finish() {
      hydrated = true;
      for (const listener of [...listeners]) listener({});
    },
    listenerCount: () => listeners.size,
  };
}

async function fresh(): Promise<{ utils: Utils; bridge: Bridge }> {
  vi.resetModules();
  return { utils: await import('./store-utils'), bridge: await import('./backend-bridge') };
}

afterEach(() => {
  vi.useRealTimers();
});

describe('waitForStoreHydrated', () => {
  it('resolves at once for a hydrated store and on the finish event otherwise, removing its listener', async () => {
    const { utils } = await fresh();
    const done = fakeStore('a');
    done.finish();
    await expect(utils.waitForStoreHydrated(done, 'a')).resolves.toBeUndefined();

    const later = fakeStore('b');
    const waiting = utils.waitForStoreHydrated(later, 'b');
    expect(later.listenerCount()).toBe(1);
    later.finish();
    await expect(waiting).resolves.toBeUndefined();
    expect(later.listenerCount()).toBe(0);
  });

  it.each([
    ['before the wait began', true],
    ['while waiting', false],
  ])('rejects, naming the store, when its read failed %s', async (_when, early) => {
    const { utils, bridge } = await fresh();
    const store = fakeStore('settings-store');
    const failure = new bridge.UnreadableRecordError('settings-store', 'it is not valid JSON');
    if (early) bridge.reportStoreReadFailure('settings-store', failure);
    const waiting = utils.waitForStoreHydrated(store, 'settings');
    if (!early) {
      bridge.reportStoreReadFailure('other-store', new Error('not this one'));
      bridge.reportStoreReadFailure('settings-store', failure);
    }
    await expect(waiting).rejects.toThrow(
      'Could not load the settings store. The stored record settings-store could not be read: it is not valid JSON',
    );
    expect(store.listenerCount()).toBe(0);
  });

  it('gives up on a read that never ends', async () => {
    vi.useFakeTimers();
    const { utils } = await fresh();
    const store = fakeStore('prompts-store-v4');
    const waiting = utils.waitForStoreHydrated(store, 'prompts', { timeoutMs: 5000 });
    const outcome = expect(waiting).rejects.toThrow(
      'Could not load the prompts store. Reading it did not finish within 5000 ms.',
    );
    await vi.advanceTimersByTimeAsync(5000);
    await outcome;
    expect(store.listenerCount()).toBe(0);
  });
});
