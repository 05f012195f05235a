// Puts cloud sync where the rest of the page reaches it: the store subscriptions hand it every
// pinned-entry and prompt change, and start-up initialises it in its slot.
import { setStoreSyncHandoff } from '../app-subscriptions';
import { registerStartupStep } from '../lib/app-initializer';
import { syncManager } from './sync-manager';
import type { SyncablePrompt } from './sync-targets';
import { isValidTransition, resolveClipboardTransition, resolvePromptTransition } from './sync-transition-resolver';

setStoreSyncHandoff<SyncablePrompt>({
  resolveClipboardTransition,
  resolvePromptTransition,
  isValidTransition,
  syncPinnedItem: (entry) => syncManager.syncPinnedItem(entry),
  syncPrompt: (prompt) => syncManager.syncPrompt(prompt),
  deleteSyncedItem: (itemId) => syncManager.deleteSyncedItem(itemId),
});

registerStartupStep('sync', async () => {
  syncManager.initialize();
});
