// A set of store files and persisted-state storage of its own, as the page builds its single one:
// a test that starts from nothing builds one instead of loading the modules afresh.
import { createPersistedStorage, createStoreFile, type StoreFileDeps } from '../src/lib/backend-bridge';

export function freshStorage(deps: StoreFileDeps = {}) {
  const storeFile = createStoreFile(deps);
  const persisted = createPersistedStorage(storeFile);
  return {
    ...storeFile,
    ...persisted,
    storeFile,
    persisted,
    getAppStoreAdapter: () => storeFile.appStoreAdapter,
    createSupabaseStorage: () => storeFile.sessionStorage,
  };
}

export type FreshStorage = ReturnType<typeof freshStorage>;
