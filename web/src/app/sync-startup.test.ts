import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installShellDouble, type ShellDouble } from '../../tests/shell-double';
import type { StoreSyncHandoff } from '../app-subscriptions';
import { createStoreFile } from '../lib/backend-bridge';

// The sync code is loaded only when something needs it; until then nothing reaches it.
describe('the sync start-up step', () => {
  let shell: ShellDouble;
  let calls: string[];
  let signedIn: boolean;
  let handoff: StoreSyncHandoff;

  // The stores and settings the page hands sync; the sync manager must be built over these.
  const stores = { clipboard: { getState: () => ({}) } } as never;
  const settings = { getState: () => ({}) } as never;

  async function installed() {
    vi.resetModules();
    vi.doMock('../sync/sync-manager', () => {
      calls.push('loaded');
      const record =
        (name: string) =>
        async (...args: unknown[]): Promise<void> => {
          calls.push([name, ...args].join(' '));
        };
      const manager = {
        enableSync: record('enableSync'),
        disableSync: record('disableSync'),
        syncPinnedItem: (entry: { id: string }) => record('syncPinnedItem')(entry.id),
        syncPrompt: (prompt: { id: string }) => record('syncPrompt')(prompt.id),
        deleteSyncedItem: record('deleteSyncedItem'),
        getStatus: () => ({ enabled: true, lastSyncAt: 5, error: null }),
      };
      return {
        createPageSyncManager: (deps: { stores: unknown; settings: unknown }) => {
          calls.push(deps.stores === stores && deps.settings === settings ? 'built' : 'built over other stores');
          return manager;
        },
      };
    });
    const auth = {
      getCachedAuthState: () => ({
        isAuthenticated: signedIn,
        email: null,
        userId: signedIn ? 'u1' : null,
        memberSince: null,
      }),
    };
    const { installSyncStartup } = await import('./sync-startup');
    const { start, control, storeSync } = installSyncStartup({ auth, stores, settings, storeFile: createStoreFile() });
    handoff = storeSync as StoreSyncHandoff;
    return { step: start.sync, control };
  }

  const logged = (): string[] => shell.callsTo('plugin:log|log').map((call) => String(call.args.message));

  beforeEach(() => {
    shell = installShellDouble();
    calls = [];
  });
  afterEach(() => {
    shell.uninstall();
    vi.doUnmock('../sync/sync-manager');
    vi.restoreAllMocks();
  });

  it('leaves the sync code out of a signed-out start, and loads it after start-up to turn sync off, calls in their order', async () => {
    signedIn = false;
    const { step, control } = await installed();
    await step();
    await handoff.syncPinnedItem({ id: 'p1' } as never);
    await handoff.deleteSyncedItem('p2');
    expect(calls).toEqual([]);
    expect(control.isEnabled()).toBe(false);
    const disabled = control.disable();
    const enabled = control.enable();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(calls).toEqual([]);
    const { uiStateStore } = await import('../ui/ui-state-store');
    uiStateStore.getState().setIsLoading(false);
    await Promise.all([disabled, enabled]);
    expect(calls).toEqual(['loaded', 'built', 'disableSync', 'enableSync']);
    const { flushLog } = await import('../logger');
    await flushLog();
    expect(logged()).toEqual(['[SYNC] Initializing', '[SYNC] Initialized']);
  });

  it('loads the sync code in the step for a person signed in, before the account step turns it on', async () => {
    signedIn = true;
    const { step, control } = await installed();
    await step();
    expect(calls).toEqual(['loaded', 'built']);
    expect(control.isEnabled()).toBe(true);
    await handoff.syncPinnedItem({ id: 'p1' } as never);
    await handoff.syncPrompt({ id: 'q1' } as never);
    expect(calls).toEqual(['loaded', 'built', 'syncPinnedItem p1', 'syncPrompt q1']);
  });

  it('hands a change made while the sync code loads to it once it is there', async () => {
    signedIn = false;
    const { control } = await installed();
    const enabling = control.enable();
    const handed = handoff.syncPinnedItem({ id: 'p1' } as never);
    await Promise.all([enabling, handed]);
    expect(calls).toEqual(['loaded', 'built', 'enableSync', 'syncPinnedItem p1']);
  });
});
