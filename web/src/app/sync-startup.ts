// Puts cloud sync where the rest of the page reaches it: the store subscriptions hand it every
// pinned-entry and prompt change, sign-in and the settings switch are handed its switches, and
// start-up initialises it in its step.
import { setStoreSyncHandoff } from '../app-subscriptions';
import type { AuthService } from '../auth/auth-service';
import type { SyncControl } from '../lib/sync-connection';
import type { SyncSwitch } from '../settings/settings-side-effects';
import { getSupabaseClient, getUserId } from '../sync/supabase-client';
import { syncManager } from '../sync/sync-manager';
import type { SyncablePrompt } from '../sync/sync-targets';
import {
  isValidTransition,
  resolveClipboardTransition,
  resolvePromptTransition,
} from '../sync/sync-transition-resolver';

declare global {
  interface Window {
    /** End-to-end tests read the sync status here. */
    __E2E_SYNC__?: { getStatus(): ReturnType<typeof syncManager.getStatus> };
  }
}

/**
 * Puts cloud sync where the page reaches it and answers its start-up step, with what sign-in
 * (`control`) and the settings switch (`syncSwitch`) are handed; called once, before start-up.
 */
export function installSyncStartup(auth: Pick<AuthService, 'getCachedAuthState'>) {
  syncManager.connectBackend({ getClient: () => getSupabaseClient(), getUserId });

  setStoreSyncHandoff<SyncablePrompt>({
    resolveClipboardTransition,
    resolvePromptTransition,
    isValidTransition,
    syncPinnedItem: (entry) => syncManager.syncPinnedItem(entry),
    syncPrompt: (prompt) => syncManager.syncPrompt(prompt),
    deleteSyncedItem: (itemId) => syncManager.deleteSyncedItem(itemId),
  });

  const control: SyncControl = {
    isEnabled: () => syncManager.getStatus().enabled,
    enable: () => syncManager.enableSync(),
    disable: () => syncManager.disableSync(),
  };

  const syncSwitch: SyncSwitch = {
    isSignedIn: () => auth.getCachedAuthState().isAuthenticated,
    enableSync: () => syncManager.enableSync(),
    disableSync: () => syncManager.disableSync(),
  };

  return {
    control,
    syncSwitch,
    start: {
      sync: async () => {
        syncManager.initialize();
        if (window.__E2E_TEST__ !== undefined) window.__E2E_SYNC__ = { getStatus: () => syncManager.getStatus() };
      },
    },
  };
}
