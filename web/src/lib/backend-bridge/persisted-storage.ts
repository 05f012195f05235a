// The JSON storage of the persisted state stores: each store's record lives under its key as the
// JSON text of { state, version } (`PersistedStateEnvelope`).
//
// A record this page did not restore is never written over: a value that cannot be read is moved
// aside when it is read (the store then starts from its defaults, and the move is kept for the
// notice that tells the person), and a record that was not taken over (a format version the store
// does not know, or a read that failed) is copied aside before the store's first write replaces it.
// Read failures are published so start-up can stop instead of waiting for a store that never hydrates.
//
// `createPersistedStorage` builds this over one set of store files; the composition root builds the
// page's own and hands it to the stores.
import type { StorageValue } from 'zustand/middleware';
import { isDevelopmentBuild } from '../../config';
import { logger } from '../../logger';
import type { SetOptions, StoreFile } from './store-file';

export const DEV_STORE_KEY_PREFIX = 'dev-';

/** The key of a state store: development builds keep their own records beside the release ones. */
export function persistedStoreKey(base: string, dev: boolean = isDevelopmentBuild): string {
  return dev ? `${DEV_STORE_KEY_PREFIX}${base}` : base;
}

/** Keys of the sign-in client; the same in every build. Their values are never logged. */
export const AUTH_TOKEN_STORAGE_KEY = 'quillory-auth-token';
export const AUTH_CODE_VERIFIER_STORAGE_KEY = `${AUTH_TOKEN_STORAGE_KEY}-code-verifier`;

export interface PersistedStateEnvelope<S = unknown> {
  state: S;
  version: number;
}

/** A stored record that is not a readable envelope. The message never quotes the stored text. */
export class UnreadableRecordError extends Error {
  constructor(
    readonly key: string,
    reason: string,
  ) {
    super(`The stored record ${key} could not be read: ${reason}`);
    this.name = 'UnreadableRecordError';
  }
}

export interface StoreReadFailure {
  readonly name: string;
  readonly error: unknown;
}

/** A stored record that could not be read: it was kept under `keptAs` and its store started afresh. */
export interface RecordReset {
  readonly key: string;
  readonly keptAs: string;
  readonly reason: string;
}

type ReadOutcome =
  | { readonly kind: 'absent' }
  | { readonly kind: 'read'; readonly version: unknown }
  | { readonly kind: 'moved-aside' }
  | { readonly kind: 'failed' };

function parseEnvelope(raw: string): { envelope: StorageValue<unknown> } | { reason: string } {
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    // The parser's own message quotes the text, which may hold user data.
    return { reason: 'it is not valid JSON' };
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value) || !Object.hasOwn(value, 'state')) {
    return { reason: 'it is not a state record' };
  }
  return { envelope: value as StorageValue<unknown> };
}

/** The JSON storage of the persisted state stores over one set of store files. */
export interface PersistedStorage {
  /** The JSON storage handed to the persisted state stores. */
  readonly appStoreStorage: AppStoreStorage;
  /** Records that the read-back of a store failed; the first failure per key is kept and announced. */
  reportStoreReadFailure(name: string, error: unknown): void;
  getStoreReadFailure(name: string): StoreReadFailure | undefined;
  /** Calls the listener for every later read failure; answers the function that removes it. */
  onStoreReadFailure(listener: (failure: StoreReadFailure) => void): () => void;
  /** Notes a record that was kept aside and replaced by its store's defaults. */
  noteRecordReset(reset: RecordReset): void;
  /** The records reset since the last call (each is told to the person once). */
  takeRecordResets(): RecordReset[];
  /** Called by a store's migration: its write-back replaces a record it did take over. */
  acceptMigratedRecord(name: string): void;
}

export interface AppStoreStorage {
  getItem<S>(name: string): Promise<StorageValue<S> | null>;
  setItem<S>(name: string, value: StorageValue<S>): Promise<void>;
  /**
   * Writes a record already turned into its JSON text (a store that builds it in slices). Without
   * options a write set off inside a person's action is saved promptly.
   */
  setText(name: string, version: number, text: string, options?: SetOptions): Promise<void>;
  removeItem(name: string): Promise<void>;
}

export function createPersistedStorage(storeFile: StoreFile): PersistedStorage {
  const readFailures = new Map<string, StoreReadFailure>();
  const readFailureListeners = new Set<(failure: StoreReadFailure) => void>();

  /** Records that the read-back of a store failed; the first failure per key is kept and announced. */
  function reportStoreReadFailure(name: string, error: unknown): void {
    if (readFailures.has(name)) return;
    const failure: StoreReadFailure = { name, error };
    readFailures.set(name, failure);
    for (const listener of [...readFailureListeners]) listener(failure);
  }

  function getStoreReadFailure(name: string): StoreReadFailure | undefined {
    return readFailures.get(name);
  }

  /** Calls the listener for every later read failure; answers the function that removes it. */
  function onStoreReadFailure(listener: (failure: StoreReadFailure) => void): () => void {
    readFailureListeners.add(listener);
    return () => {
      readFailureListeners.delete(listener);
    };
  }

  const recordResets: RecordReset[] = [];

  /** Notes a record that was kept aside and replaced by its store's defaults. */
  function noteRecordReset(reset: RecordReset): void {
    recordResets.push(reset);
  }

  /** The records reset since the last call (each is told to the person once). */
  function takeRecordResets(): RecordReset[] {
    return recordResets.splice(0);
  }

  const readOutcomes = new Map<string, ReadOutcome>();
  const pendingReads = new Map<string, Promise<unknown>>();
  const migratedRecords = new Set<string>();
  const firstWriteGuards = new Map<string, Promise<void>>();

  /** Called by a store's migration: its write-back replaces a record it did take over. */
  function acceptMigratedRecord(name: string): void {
    migratedRecords.add(name);
  }

  async function readRecord(name: string): Promise<StorageValue<unknown> | null> {
    const adapter = storeFile.appStoreAdapter;
    let raw: string | null;
    try {
      raw = await adapter.getItem(name);
    } catch (error) {
      readOutcomes.set(name, { kind: 'failed' });
      reportStoreReadFailure(name, error);
      throw error;
    }
    if (raw === null) {
      readOutcomes.set(name, { kind: 'absent' });
      return null;
    }
    const parsed = parseEnvelope(raw);
    if ('envelope' in parsed) {
      readOutcomes.set(name, { kind: 'read', version: parsed.envelope.version });
      return parsed.envelope;
    }
    const error = new UnreadableRecordError(name, parsed.reason);
    let backupKey: string;
    try {
      backupKey = await storeFile.keepValueAside(name, raw, { removeOriginal: true });
    } catch (backupError) {
      // It could not be kept: starting from defaults would lose it with the first write.
      readOutcomes.set(name, { kind: 'failed' });
      logger.error(`[STORAGE] Could not keep the unreadable record ${name} aside`, backupError);
      reportStoreReadFailure(name, error);
      throw error;
    }
    readOutcomes.set(name, { kind: 'moved-aside' });
    logger.error(`[STORAGE] Moved the unreadable record ${name} to ${backupKey}: ${parsed.reason}`);
    noteRecordReset({ key: name, keptAs: backupKey, reason: parsed.reason });
    // Kept safe: the store starts from its defaults.
    return null;
  }

  function wasTakenOver(name: string, outcome: ReadOutcome | undefined, version: number): boolean {
    if (outcome?.kind === 'absent' || outcome?.kind === 'moved-aside') return true;
    if (outcome?.kind !== 'read' || readFailures.has(name)) return false;
    return typeof outcome.version !== 'number' || outcome.version === version || migratedRecords.has(name);
  }

  async function protectStoredRecord(name: string, version: number): Promise<void> {
    await pendingReads.get(name)?.catch(() => undefined);
    const outcome = readOutcomes.get(name);
    if (wasTakenOver(name, outcome, version)) return;
    // Whatever is stored now was not restored into the store; keep it before the write replaces it.
    // If it cannot even be read, the write is refused.
    const raw = await storeFile.appStoreAdapter.getItem(name);
    if (raw === null) return;
    const reason =
      outcome?.kind === 'read' && !readFailures.has(name)
        ? `format version ${String(outcome.version)} is not understood by this build`
        : 'it was not restored when the page loaded';
    const backupKey = await storeFile.keepValueAside(name, raw, { removeOriginal: false });
    logger.error(`[STORAGE] Kept the stored record ${name} as ${backupKey} before replacing it: ${reason}`);
  }

  function guardFirstWrite(name: string, version: number): Promise<void> {
    let guard = firstWriteGuards.get(name);
    if (!guard) {
      guard = protectStoredRecord(name, version);
      firstWriteGuards.set(name, guard);
      // A guard that failed is tried again by the next write.
      guard.catch(() => {
        if (firstWriteGuards.get(name) === guard) firstWriteGuards.delete(name);
      });
    }
    return guard;
  }

  function writeRecordText(name: string, version: number, text: string, options?: SetOptions): Promise<void> {
    // Asked now: the write itself starts after the guard, outside the action.
    const promptly = options?.promptly ?? storeFile.isPersonAction();
    return storeFile.trackStoreWrite(
      guardFirstWrite(name, version).then(() => storeFile.appStoreAdapter.setItem(name, text, { promptly })),
    );
  }

  /** The JSON storage handed to the persisted state stores. */
  const appStoreStorage: AppStoreStorage = {
    getItem<S>(name: string): Promise<StorageValue<S> | null> {
      const reading = readRecord(name);
      pendingReads.set(name, reading);
      void reading
        .finally(() => {
          if (pendingReads.get(name) === reading) pendingReads.delete(name);
        })
        .catch(() => undefined);
      return reading as Promise<StorageValue<S> | null>;
    },
    async setItem<S>(name: string, value: StorageValue<S>): Promise<void> {
      await writeRecordText(name, value.version ?? 0, JSON.stringify(value));
    },
    /** Writes a record already turned into its JSON text (a store that builds it in slices). */
    setText: writeRecordText,
    async removeItem(name: string): Promise<void> {
      await storeFile.appStoreAdapter.removeItem(name);
    },
  };

  return {
    appStoreStorage,
    reportStoreReadFailure,
    getStoreReadFailure,
    onStoreReadFailure,
    noteRecordReset,
    takeRecordResets,
    acceptMigratedRecord,
  };
}
