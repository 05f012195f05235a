// The sign-in client's storage (its session and PKCE code verifier). Inside the app the host keeps
// both in the desktop's keyring, or in app-store.json where no keyring answers, on disk before it
// answers; the page never holds them in a store file of its own. In a plain browser the store
// file's storage (local storage there) stands in. Values are never logged.
import { logger } from '../../logger';
import { invoke as hostInvoke, isAppShellAvailable as hostShellAvailable } from './runtime';
import type { TextStorage } from './store-file';

export interface SessionStorageDeps {
  readonly invoke?: typeof hostInvoke;
  readonly isAppShellAvailable?: () => boolean;
  /** Used outside the app: the store file's session storage. */
  readonly outsideApp: () => TextStorage;
  /** Counts a write among those a quit waits for (the store file's tracked writes). */
  readonly trackWrite: <T>(write: Promise<T>) => Promise<T>;
}

export function createSessionStorage(deps: SessionStorageDeps): TextStorage {
  const invoke = deps.invoke ?? hostInvoke;
  const inApp = deps.isAppShellAvailable ?? hostShellAvailable;
  const outsideApp = deps.outsideApp;
  const track = deps.trackWrite;

  return {
    async getItem(name) {
      if (!inApp()) return outsideApp().getItem(name);
      const value = await invoke('plugin:keyring|get', { key: name });
      logger.debug(`[STORAGE] getItem(${name}): ${value === null ? 'null' : 'found'}`);
      return value;
    },
    async setItem(name, value) {
      if (!inApp()) return outsideApp().setItem(name, value);
      await track(invoke('plugin:keyring|set', { key: name, value }));
      logger.debug(`[STORAGE] setItem(${name}): kept`);
    },
    async removeItem(name) {
      if (!inApp()) return outsideApp().removeItem(name);
      await track(invoke('plugin:keyring|delete', { key: name }));
      logger.debug(`[STORAGE] removeItem(${name}): deleted`);
    },
  };
}
