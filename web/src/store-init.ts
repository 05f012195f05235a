// The start-up wait for the persisted stores: settings, session clipboard and prompts.
import { sessionClipboardStore } from './clipboard/store';
import { toErrorMessage } from './lib/error-utils';
import type { PromptsStoreAccess } from './lib/prompts-store-slot';
import { waitForStoreHydrated, type PersistedStore } from './lib/store-utils';
import { logger } from './logger';
import { settingsStore } from './settings/store';

function persistedStores(promptsStore: PromptsStoreAccess | undefined): [string, PersistedStore][] {
  const stores: [string, PersistedStore][] = [
    ['settings', settingsStore],
    ['sessionClipboard', sessionClipboardStore],
  ];
  if (promptsStore) stores.push(['prompts', promptsStore]);
  return stores;
}

/** Waits until every persisted store (the prompts store when there is one) has read its record, then checks the stores answer. */
export async function waitForAllStoresHydrated(promptsStore?: PromptsStoreAccess): Promise<void> {
  await Promise.all(persistedStores(promptsStore).map(([name, store]) => waitForStoreHydrated(store, name)));
  logger.debug('[STORE_INIT] All stores hydrated successfully');
  try {
    const result = {
      settingsPollingInterval: settingsStore.getState().getPollingInterval(),
      promptsCount: promptsStore?.getState().getPrompts().length,
    };
    logger.debug(`[STORE_INIT] Store access test successful: ${JSON.stringify(result)}`);
  } catch (error) {
    logger.error(`[STORE_INIT] Store accessibility test failed after hydration: ${toErrorMessage(error)}`);
    throw error;
  }
}
