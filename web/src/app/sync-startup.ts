// Puts cloud sync where the rest of the page reaches it: the store subscriptions hand it every
// pinned-entry and prompt change, sign-in and the settings switch turn it on and off, and start-up
// initialises it in its step.
import { setStoreSyncHandoff } from '../app-subscriptions';
import { authService } from '../auth/auth-service';
import { connectSync } from '../lib/sync-connection';
import { registerSyncSwitch } from '../settings/settings-side-effects';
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

/** Puts cloud sync where the page reaches it and answers its start-up step; called once, before start-up. */
export function installSyncStartup() {
  syncManager.connectBackend({ getClient: () => getSupabaseClient(), getUserId });

  setStoreSyncHandoff<SyncablePrompt>({
    resolveClipboardTransition,
    resolvePromptTransition,
    isValidTransition,
    syncPinnedItem: (entry) => syncManager.syncPinnedItem(entry),
    syncPrompt: (prompt) => syncManager.syncPrompt(prompt),
    deleteSyncedItem: (itemId) => syncManager.deleteSyncedItem(itemId),
  });

  connectSync({
    isEnabled: () => syncManager.getStatus().enabled,
    enable: () => syncManager.enableSync(),
    disable: () => syncManager.disableSync(),
  });

  registerSyncSwitch({
    isSignedIn: () => authService.getCachedAuthState().isAuthenticated,
    enableSync: () => syncManager.enableSync(),
    disableSync: () => syncManager.disableSync(),
  });

  return {
    start: {
      sync: async () => {
        syncManager.initialize();
        if (window.__E2E_TEST__ !== undefined) window.__E2E_SYNC__ = { getStatus: () => syncManager.getStatus() };
      },
    },
  };
}
