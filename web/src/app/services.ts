// The page's platform, its stores and the storage under them, built once; the stores in the order
// their records are read: the session clipboard, the settings, the prompts. The composition root
// hands them to the features. The platform is the document's own (lib/platform), which the shared
// helpers also ask.
import { nextEntryTimestamp } from '../clipboard/history';
import { createSessionClipboard, type SessionClipboard } from '../clipboard/store';
import { createPersistedStorage, createStoreFile, type PersistedStorage, type StoreFile } from '../lib/backend-bridge';
import { nobodySignedIn, type SignedInAccount } from '../lib/item-account';
import { documentPlatform, type PlatformDetection } from '../lib/platform';
import { createPromptsStore, promptsFileStorage, type PromptsStoreApi } from '../prompts/store';
import { createSettingsStore, type SettingsStoreApi } from '../settings/store';

export interface PageServices {
  readonly platform: PlatformDetection;
  readonly storeFile: StoreFile;
  readonly persisted: PersistedStorage;
  readonly clipboard: SessionClipboard;
  readonly settings: SettingsStoreApi;
  readonly prompts: PromptsStoreApi;
}

/**
 * Builds the page's stores over its store files.
 * `signedInAccount` tells the stores whose account pinned entries and prompts changed now belong to.
 */
export function createPageServices(signedInAccount: SignedInAccount = nobodySignedIn): PageServices {
  const platform = documentPlatform;
  const storeFile = createStoreFile();
  const persisted = createPersistedStorage(storeFile);
  const clipboard = createSessionClipboard({
    storeFile,
    persisted,
    unloadTarget: window,
    timestamps: nextEntryTimestamp,
    signedInAccount,
  });
  const settings = createSettingsStore({ persisted, platform });
  const prompts = createPromptsStore(promptsFileStorage(persisted, storeFile), signedInAccount, () =>
    settings.getState().getLanguage(),
  );
  return { platform, storeFile, persisted, clipboard, settings, prompts };
}
