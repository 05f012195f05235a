// The start-up wait for the persisted stores: settings, session clipboard and prompts.
import type { SessionClipboardStoreApi } from './clipboard/store';
import { toErrorMessage } from './lib/error-utils';
import type { PersistedStorage } from './lib/backend-bridge';
import { waitForStoreHydrated, type PersistedStore, type PromptsStoreAccess } from './lib/store-utils';
import { logger } from './logger';
import type { SettingsStoreApi } from './settings/store';

/** The page's persisted stores; the prompts store only when Smart Paste is part of the page. */
export interface PersistedPageStores {
  readonly settings: SettingsStoreApi;
  readonly clipboard: SessionClipboardStoreApi;
  readonly prompts?: PromptsStoreAccess;
}

function persistedStores({ settings, clipboard, prompts }: PersistedPageStores): [string, PersistedStore][] {
  const stores: [string, PersistedStore][] = [
    ['settings', settings],
    ['sessionClipboard', clipboard],
  ];
  if (prompts) stores.push(['prompts', prompts]);
  return stores;
}

/** Waits until every persisted store (the prompts store when there is one) has read its record, then checks the stores answer. */
export async function waitForAllStoresHydrated(
  stores: PersistedPageStores,
  readFailures: Pick<PersistedStorage, 'getStoreReadFailure' | 'onStoreReadFailure'>,
): Promise<void> {
  await Promise.all(
    persistedStores(stores).map(([name, store]) => waitForStoreHydrated(store, name, { readFailures })),
  );
  logger.debug('[STORE_INIT] All stores hydrated successfully');
  try {
    const result = {
      settingsPollingInterval: stores.settings.getState().getPollingInterval(),
      promptsCount: stores.prompts?.getState().getPrompts().length,
    };
    logger.debug(`[STORE_INIT] Store access test successful: ${JSON.stringify(result)}`);
  } catch (error) {
    logger.error(`[STORE_INIT] Store accessibility test failed after hydration: ${toErrorMessage(error)}`);
    throw error;
  }
}
