// Store files of the store service and the text storage over `app-store.json`.
// Inside the app each set updates the service's memory at once and asks for a disk write 1000 ms
// after the last one, but never later than `SAVE_MAX_DELAY_MS` after the first one not yet saved:
// a steady run of changes must not hold them all back. A removal, every write of the sign-in
// session and every write that a person's own action set off (a pin, a delete, an edited prompt)
// is written at once. In a plain browser the page's local storage stands in, under the same names
// and with the same texts.
//
// `createStoreFile` builds one set of open files, pending saves and tracked writes; the page has
// one, built by the composition root and handed to what writes through it. Tests build their own.
import { logger } from '../../logger';
import { invoke as hostInvoke, isAppShellAvailable as hostShellAvailable } from './runtime';

export const APP_STORE_FILE = 'app-store.json';
export const SAVE_DEBOUNCE_MS = 1000;
/** The longest a set waits for its save, counted from the first set that no save has taken yet. */
export const SAVE_MAX_DELAY_MS = 2000;

type Invoke = typeof hostInvoke;

/** An open store file of the store service. */
export class StoreHandle {
  constructor(
    readonly path: string,
    readonly rid: number,
    private readonly invoke: Invoke = hostInvoke,
    private readonly onSaveOutcome: (outcome: StoreSaveOutcome) => void = () => undefined,
  ) {}

  /** The value under the key, or undefined when the key is absent. */
  async get(key: string): Promise<unknown> {
    const answer = await this.invoke('plugin:store|get', { rid: this.rid, key });
    const [value, exists] = Array.isArray(answer) ? answer : [undefined, false];
    return exists ? value : undefined;
  }

  async set(key: string, value: unknown): Promise<void> {
    await this.invoke('plugin:store|set', { rid: this.rid, key, value });
  }

  async delete(key: string): Promise<boolean> {
    return (await this.invoke('plugin:store|delete', { rid: this.rid, key })) === true;
  }

  async save(): Promise<void> {
    try {
      await this.invoke('plugin:store|save', { rid: this.rid });
    } catch (error) {
      this.onSaveOutcome({ ok: false, file: this.path, error });
      throw error;
    }
    this.onSaveOutcome({ ok: true, file: this.path });
  }
}

/** How a save of a store file ended. */
export type StoreSaveOutcome =
  { readonly ok: true; readonly file: string } | { readonly ok: false; readonly file: string; readonly error: unknown };

/** How soon a set reaches the disk: `promptly` is a person's own action, saved before the set answers. */
export interface SetOptions {
  readonly promptly?: boolean;
}

/** Text values by name: the form the sign-in client and the JSON layer of the state stores use. */
export interface TextStorage {
  getItem(name: string): Promise<string | null>;
  setItem(name: string, value: string, options?: SetOptions): Promise<void>;
  removeItem(name: string): Promise<void>;
}

/** What a set of store files works with: the host's commands, and local storage outside the app. */
export interface StoreFileDeps {
  readonly invoke?: Invoke;
  readonly isAppShellAvailable?: () => boolean;
  readonly localStorage?: () => Storage;
  /** The clock the save delays count by (ms). */
  readonly now?: () => number;
}

/** The open store files of one page, their pending saves and the writes a quit waits for. */
export interface StoreFile {
  /** One pending open per file; a failed open is forgotten so the next call tries again. */
  getLazyStore(filename: string): Promise<StoreHandle>;
  getAppStore(): Promise<StoreHandle>;
  /** Calls the listener after every save of a store file; answers the function that removes it. */
  onStoreSaveOutcome(listener: (outcome: StoreSaveOutcome) => void): () => void;
  /** Counts `write` (to `file`) among the writes a quit waits for; answers it unchanged. */
  trackStoreWrite<T>(write: Promise<T>, file?: string): Promise<T>;
  /**
   * Runs `change` as a person's own action: the store writes it sets off synchronously (they ask
   * `isPersonAction` while it runs) are saved at once rather than after the debounce.
   */
  asPersonAction<T>(change: () => T): T;
  isPersonAction(): boolean;
  /**
   * Settles once everything handed to `app-store.json` so far is on disk: held-back writes handed
   * over (in their own time: a long list is not serialised in one piece for this), writes under way
   * arrived, a pending save done now. What another file names (the sync queue) is saved after
   * this, so it never reaches the disk ahead of the entries.
   */
  appStoreOnDisk(): Promise<void>;
  /**
   * `finish` hands over at once what the store still holds back; `handed` settles once what it
   * holds now has been handed over in its own time. Answers the function that removes them.
   */
  registerHeldWriteFinisher(finish: () => Promise<void>, handed?: () => Promise<void>): () => void;
  /**
   * Before the program ends: every held-back write handed over, every write under way arrived, and
   * the store file on disk. Failures are reported by the writes themselves; this only waits.
   */
  finishPendingStoreWrites(): Promise<void>;
  /** Writes a pending debounced save at once (page unload). */
  flushAppStoreStorage(): Promise<void>;
  /** The text storage over `app-store.json`. */
  readonly appStoreAdapter: TextStorage;
  /** Storage for the sign-in client: the same file and texts, every change on disk at once. */
  readonly sessionStorage: TextStorage;
  /**
   * Copies a stored value to `<name>.unreadable-<time>` and puts the file on disk at once, so that
   * nothing written later can lose it. With `removeOriginal` the value is moved rather than copied.
   * Answers the key of the copy.
   */
  keepValueAside(name: string, raw: string, options: { removeOriginal: boolean }): Promise<string>;
}

function asText(value: unknown): string | null {
  if (value === undefined || value === null) return null;
  // Every value we write is a text; anything else was put there by hand or by another program.
  return typeof value === 'string' ? value : JSON.stringify(value);
}

export function createStoreFile(deps: StoreFileDeps = {}): StoreFile {
  const invoke = deps.invoke ?? hostInvoke;
  const isAppShellAvailable = deps.isAppShellAvailable ?? hostShellAvailable;
  const local = deps.localStorage ?? (() => window.localStorage);
  const now = deps.now ?? Date.now;

  const saveListeners = new Set<(outcome: StoreSaveOutcome) => void>();

  function announceSave(outcome: StoreSaveOutcome): void {
    for (const listener of [...saveListeners]) listener(outcome);
  }

  function onStoreSaveOutcome(listener: (outcome: StoreSaveOutcome) => void): () => void {
    saveListeners.add(listener);
    return () => {
      saveListeners.delete(listener);
    };
  }

  const openStores = new Map<string, Promise<StoreHandle>>();

  function getLazyStore(filename: string): Promise<StoreHandle> {
    const pending = openStores.get(filename);
    if (pending) return pending;
    const opening = invoke('plugin:store|load', { path: filename }).then(
      (rid) => new StoreHandle(filename, rid, invoke, announceSave),
    );
    openStores.set(filename, opening);
    opening.catch(() => {
      if (openStores.get(filename) === opening) openStores.delete(filename);
    });
    return opening;
  }

  function getAppStore(): Promise<StoreHandle> {
    return getLazyStore(APP_STORE_FILE);
  }

  let saveTimer: ReturnType<typeof setTimeout> | undefined;
  let pendingSaveStore: StoreHandle | undefined;
  /** When the first set that the pending save will take was made. */
  let firstUnsavedAt: number | undefined;

  function takePendingSave(): StoreHandle | undefined {
    if (saveTimer !== undefined) clearTimeout(saveTimer);
    saveTimer = undefined;
    firstUnsavedAt = undefined;
    const target = pendingSaveStore;
    pendingSaveStore = undefined;
    return target;
  }

  // Each set moves the save to SAVE_DEBOUNCE_MS after it, but never past the limit counted from the
  // first unsaved set.
  function scheduleSave(store: StoreHandle): void {
    pendingSaveStore = store;
    const at = now();
    // A clock that went back starts the limit again from here rather than far in the future.
    if (firstUnsavedAt === undefined || at < firstUnsavedAt) firstUnsavedAt = at;
    const due = Math.min(at + SAVE_DEBOUNCE_MS, firstUnsavedAt + SAVE_MAX_DELAY_MS);
    if (saveTimer !== undefined) clearTimeout(saveTimer);
    saveTimer = setTimeout(
      () => {
        // Not awaited; a failure reaches the page's unhandled-rejection reporting.
        void takePendingSave()?.save();
      },
      Math.max(0, due - at),
    );
  }

  let personActions = 0;

  function asPersonAction<T>(change: () => T): T {
    personActions += 1;
    try {
      return change();
    } finally {
      personActions -= 1;
    }
  }

  function isPersonAction(): boolean {
    return personActions > 0;
  }

  // Writes on their way to the store service, and the stores that hold writes back (a long pinned
  // list serialised slice by slice): a quit waits for the first and asks the second to hand theirs over.
  const writesUnderWay = new Map<Promise<unknown>, string>();
  const heldWriteFinishers = new Map<() => Promise<void>, (() => Promise<void>) | undefined>();

  function trackStoreWrite<T>(write: Promise<T>, file: string = APP_STORE_FILE): Promise<T> {
    writesUnderWay.set(write, file);
    const forget = () => writesUnderWay.delete(write);
    write.then(forget, forget);
    return write;
  }

  function registerHeldWriteFinisher(finish: () => Promise<void>, handed?: () => Promise<void>): () => void {
    heldWriteFinishers.set(finish, handed);
    return () => {
      heldWriteFinishers.delete(finish);
    };
  }

  async function finishPendingStoreWrites(): Promise<void> {
    for (const finish of heldWriteFinishers.keys()) void trackStoreWrite(finish());
    // A write that ends may start another (a first write's guard, then the write itself).
    while (writesUnderWay.size > 0) await Promise.allSettled([...writesUnderWay.keys()]);
    await flushAppStoreStorage();
  }

  async function appStoreOnDisk(): Promise<void> {
    if (!isAppShellAvailable()) return;
    const handedOver = [...heldWriteFinishers].map(([finish, handed]) => (handed ?? finish)());
    await Promise.allSettled(handedOver);
    // Only those under way now (the held ones just handed over among them): later ones are not what
    // the caller names.
    const arriving = [...writesUnderWay].filter(([, file]) => file === APP_STORE_FILE).map(([write]) => write);
    await Promise.allSettled(arriving);
    await flushAppStoreStorage();
  }

  async function flushAppStoreStorage(): Promise<void> {
    if (!isAppShellAvailable()) return;
    const target = takePendingSave();
    if (target) await target.save();
  }

  // Sets a text value; the file reaches the disk with the next debounced save or before this answers.
  async function setStoredText(name: string, value: string, save: 'debounced' | 'at-once'): Promise<void> {
    if (!isAppShellAvailable()) {
      local().setItem(name, value);
      return;
    }
    await trackStoreWrite(
      getAppStore().then(async (store) => {
        await store.set(name, value);
        if (save === 'at-once') await store.save();
        else scheduleSave(store);
      }),
    );
    logger.debug(`[STORAGE] setItem(${name}): persisted`);
  }

  // Values are never logged: the sign-in session lives here.
  const appStoreAdapter: TextStorage = {
    async getItem(name) {
      if (!isAppShellAvailable()) return local().getItem(name);
      const store = await getAppStore();
      const value = asText(await store.get(name));
      logger.debug(`[STORAGE] getItem(${name}): ${value ? 'found' : 'null'}`);
      return value;
    },
    setItem: (name, value, options) => setStoredText(name, value, options?.promptly ? 'at-once' : 'debounced'),
    async removeItem(name) {
      if (!isAppShellAvailable()) {
        local().removeItem(name);
        return;
      }
      await trackStoreWrite(
        getAppStore().then(async (store) => {
          await store.delete(name);
          await store.save();
        }),
      );
      logger.debug(`[STORAGE] removeItem(${name}): deleted`);
    },
  };

  // The sign-in client's storage writes each value to disk before it answers: a refresh token that
  // the backend has just rotated is the only one that still works, and a crash while it waited for a
  // debounced save would sign the person out at the next start.
  const sessionStorage: TextStorage = {
    getItem: (name) => appStoreAdapter.getItem(name),
    setItem: (name, value) => setStoredText(name, value, 'at-once'),
    removeItem: (name) => appStoreAdapter.removeItem(name),
  };

  async function keepValueAside(name: string, raw: string, options: { removeOriginal: boolean }): Promise<string> {
    const backupKey = `${name}.unreadable-${Date.now()}`;
    if (!isAppShellAvailable()) {
      local().setItem(backupKey, raw);
      if (options.removeOriginal) local().removeItem(name);
      return backupKey;
    }
    await trackStoreWrite(
      getAppStore().then(async (store) => {
        await store.set(backupKey, raw);
        if (options.removeOriginal) await store.delete(name);
        await store.save();
      }),
    );
    return backupKey;
  }

  return {
    getLazyStore,
    getAppStore,
    onStoreSaveOutcome,
    trackStoreWrite,
    asPersonAction,
    isPersonAction,
    appStoreOnDisk,
    registerHeldWriteFinisher,
    finishPendingStoreWrites,
    flushAppStoreStorage,
    appStoreAdapter,
    sessionStorage,
    keepValueAside,
  };
}
