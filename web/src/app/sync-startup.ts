// Puts cloud sync where the rest of the page reaches it: the store subscriptions are handed its
// hand-off for every pinned-entry and prompt change, sign-in and the settings switch its switches,
// and start-up initialises it in its step.
//
// The sync code is a chunk of its own, loaded when something needs it: at start-up for a person
// signed in (before the account step turns sync on, as it always was), else at the first call that
// asks sync to do something. Turning sync off (what the account step does for a person signed out)
// loads it only once start-up is over, so a signed-out start never loads it on its way; calls made
// meanwhile wait behind it in their order. Until it is loaded sync is not wanted, so a change it is
// handed has nowhere to go, as with sync off; a change handed while it loads waits for it.
import type { StoreSyncHandoff } from '../app-subscriptions';
import type { AuthService } from '../auth/auth-service';
import { isAppShellAvailable, type StoreFile } from '../lib/backend-bridge';
import type { SyncControl } from '../lib/sync-connection';
import { logger } from '../logger';
import type { SyncSwitch } from '../settings/settings-side-effects';
import type { SettingsStoreApi } from '../settings/store';
import { uiStateStore } from '../ui/ui-state-store';
import { getSupabaseClient, getUserId } from '../sync/supabase-client';
import type { SyncManager } from '../sync/sync-manager';
import type { SyncablePrompt, SyncedStores } from '../sync/sync-targets';
import {
  isValidTransition,
  resolveClipboardTransition,
  resolvePromptTransition,
} from '../sync/sync-transition-resolver';
import type { SyncStatus } from '../sync/types';

declare global {
  interface Window {
    /** End-to-end tests read the sync status here. */
    __E2E_SYNC__?: { getStatus(): SyncStatus };
  }
}

// Start-up is over once the page has left its loading state.
function startupOver(): Promise<void> {
  return new Promise((resolve) => {
    if (!uiStateStore.getState().isLoading) return resolve();
    const stop = uiStateStore.subscribe((state) => {
      if (state.isLoading) return;
      stop();
      resolve();
    });
  });
}

const statusBeforeLoad: SyncStatus = { enabled: false, lastSyncAt: null, error: null };

export interface SyncStartupDeps {
  readonly auth: Pick<AuthService, 'getCachedAuthState'>;
  /** The stores cloud rows are applied to. */
  readonly stores: SyncedStores;
  readonly settings: Pick<SettingsStoreApi, 'getState'>;
  /** The page's store files, `sync.json` among them. */
  readonly storeFile: StoreFile;
}

/**
 * Puts cloud sync where the page reaches it and answers its start-up step, with what sign-in
 * (`control`), the settings switch (`syncSwitch`) and the store subscriptions (`storeSync`) are
 * handed; called once, before start-up.
 */
export function installSyncStartup({ auth, stores, settings, storeFile }: SyncStartupDeps) {
  let loaded: SyncManager | undefined;
  let loading: Promise<SyncManager> | undefined;

  function loadSyncManager(when: 'now' | 'after start-up' = 'now'): Promise<SyncManager> {
    loading ??= (when === 'now' ? Promise.resolve() : startupOver())
      .then(() => import('../sync/sync-manager'))
      .then(({ createPageSyncManager }) => {
        const manager = createPageSyncManager({
          stores,
          settings,
          backend: { getClient: () => getSupabaseClient(), getUserId },
          storeFile,
        });
        loaded = manager;
        return manager;
      });
    return loading;
  }

  // Runs the call on the manager once it is there; with none loaded or loading, nothing is wanted.
  function ifLoaded(call: (manager: SyncManager) => Promise<void>): Promise<void> {
    if (loaded) return call(loaded);
    return loading ? loading.then(call) : Promise.resolve();
  }

  const enableSync = (): Promise<void> => loadSyncManager().then((manager) => manager.enableSync());
  const disableSync = (): Promise<void> => loadSyncManager('after start-up').then((manager) => manager.disableSync());
  const syncStatus = (): SyncStatus => loaded?.getStatus() ?? { ...statusBeforeLoad };

  const storeSync: StoreSyncHandoff<SyncablePrompt> = {
    resolveClipboardTransition,
    resolvePromptTransition,
    isValidTransition,
    syncPinnedItem: (entry) => ifLoaded((manager) => manager.syncPinnedItem(entry)),
    syncPrompt: (prompt) => ifLoaded((manager) => manager.syncPrompt(prompt)),
    deleteSyncedItem: (itemId) => ifLoaded((manager) => manager.deleteSyncedItem(itemId)),
  };

  const control: SyncControl = {
    isEnabled: () => syncStatus().enabled,
    enable: enableSync,
    disable: disableSync,
  };

  const syncSwitch: SyncSwitch = {
    isSignedIn: () => auth.getCachedAuthState().isAuthenticated,
    enableSync,
    disableSync,
  };

  return {
    control,
    syncSwitch,
    storeSync,
    start: {
      sync: async () => {
        if (isAppShellAvailable()) {
          logger.info('[SYNC] Initializing');
          if (auth.getCachedAuthState().isAuthenticated) await loadSyncManager();
          logger.info('[SYNC] Initialized');
        }
        if (window.__E2E_TEST__ !== undefined) window.__E2E_SYNC__ = { getStatus: syncStatus };
      },
    },
  };
}
