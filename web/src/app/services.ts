// The page's stores and the storage under them, built once, in the order their records are read:
// the session clipboard, the settings, the prompts. The composition root hands them to the
// features; the modules that are not handed them yet reach the same instances through their
// page accessors, which are installed here.
import { nextEntryTimestamp } from '../clipboard/history';
import { createSessionClipboard, pageSessionClipboard, type SessionClipboard } from '../clipboard/store';
import {
  createPersistedStorage,
  createStoreFile,
  pagePersistedStorage,
  pageStoreFile,
  type PersistedStorage,
  type StoreFile,
} from '../lib/backend-bridge';
import { createPromptsStore, pagePromptsStore, type PromptsStoreApi } from '../prompts/store';
import { createSettingsStore, pageSettingsStore, type SettingsStoreApi } from '../settings/store';

export interface PageServices {
  readonly storeFile: StoreFile;
  readonly persisted: PersistedStorage;
  readonly clipboard: SessionClipboard;
  readonly settings: SettingsStoreApi;
  readonly prompts: PromptsStoreApi;
}

/** Builds the page's stores over its store files and makes them the page's instances. */
export function createPageServices(): PageServices {
  const storeFile = createStoreFile();
  pageStoreFile.install(storeFile);
  const persisted = createPersistedStorage(storeFile);
  pagePersistedStorage.install(persisted);
  const clipboard = createSessionClipboard({
    storeFile,
    persisted,
    unloadTarget: window,
    timestamps: nextEntryTimestamp,
  });
  pageSessionClipboard.install(clipboard);
  const settings = createSettingsStore({ persisted });
  pageSettingsStore.install(settings);
  const prompts = createPromptsStore();
  pagePromptsStore.install(prompts);
  return { storeFile, persisted, clipboard, settings, prompts };
}
