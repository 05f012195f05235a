import { afterEach, describe, expect, it, vi } from 'vitest';
import { freshStorage } from '../../tests/fresh-storage';
import { UnreadableRecordError } from './backend-bridge';
import { waitForStoreHydrated } from './store-utils';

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

afterEach(() => {
  vi.useRealTimers();
});

describe('waitForStoreHydrated', () => {
  it('resolves at once for a hydrated store and on the finish event otherwise, removing its listener', async () => {
    const done = fakeStore('a');
    done.finish();
    await expect(waitForStoreHydrated(done, 'a')).resolves.toBeUndefined();

    const later = fakeStore('b');
    const waiting = waitForStoreHydrated(later, 'b');
    expect(later.listenerCount()).toBe(1);
    later.finish();
    await expect(waiting).resolves.toBeUndefined();
    expect(later.listenerCount()).toBe(0);
  });

  it.each([
    ['before the wait began', true],
    ['while waiting', false],
  ])('rejects, naming the store, when its read failed %s', async (_when, early) => {
    const { persisted } = freshStorage();
    const store = fakeStore('settings-store');
    const failure = new UnreadableRecordError('settings-store', 'it is not valid JSON');
    if (early) persisted.reportStoreReadFailure('settings-store', failure);
    const waiting = waitForStoreHydrated(store, 'settings', { readFailures: persisted });
    if (!early) {
      persisted.reportStoreReadFailure('other-store', new Error('not this one'));
      persisted.reportStoreReadFailure('settings-store', failure);
    }
    await expect(waiting).rejects.toThrow(
      'Could not load the settings store. The stored record settings-store could not be read: it is not valid JSON',
    );
    expect(store.listenerCount()).toBe(0);
  });

  it('gives up on a read that never ends', async () => {
    vi.useFakeTimers();
    const store = fakeStore('prompts-store-v4');
    const waiting = waitForStoreHydrated(store, 'prompts', { timeoutMs: 5000 });
    const outcome = expect(waiting).rejects.toThrow(
      'Could not load the prompts store. Reading it did not finish within 5000 ms.',
    );
    await vi.advanceTimersByTimeAsync(5000);
    await outcome;
    expect(store.listenerCount()).toBe(0);
  });
});
