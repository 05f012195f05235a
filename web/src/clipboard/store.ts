// The session clipboard history. Everything lives in memory for the session; only pinned entries
// go to the store file, with their thumbnails but never the full-size image data.
import { createStore } from 'zustand/vanilla';
import { persist, type PersistStorage, type StorageValue } from 'zustand/middleware';
import { logger } from '../logger';
import { persistedStoreKey, type PersistedStorage, type StoreFile } from '../lib/backend-bridge';
import { toErrorMessage } from '../lib/error-utils';
import { claimed, nobodySignedIn, released, rowAccountMarks, type SignedInAccount } from '../lib/item-account';
import { withSortOrder } from '../lib/list-selection';
import { pauseForPage, timeSlicer } from '../lib/time-slices';
import { withoutOriginalImageData } from './types';
import { chunkedCloudEntryMerge, mergeCloudClipboardEntries, mergeCloudClipboardEntry } from './cloud-entry';
import {
  addClipboardEntryToHistory,
  createTimestampGenerator,
  stripLegacyClipboardEntryLabel,
  type TimestampSource,
} from './history';
import type {
  AddEntryOptions,
  ClipboardContentType,
  ClipboardEntry,
  ClipboardMetadata,
  CloudClipboardEntry,
} from './types';

export type * from './types';

export const SESSION_CLIPBOARD_STORE_KEY = persistedStoreKey('session-clipboard-store');
export const SESSION_CLIPBOARD_STORE_VERSION = 0;

const TAG = '[SESSION_CLIPBOARD_STORE]';

export interface SessionClipboardState {
  /** Newest first after inserts and merges; other operations keep the order they find. */
  entries: ClipboardEntry[];
  /** What the interface last recorded as being on the system clipboard (an image: its thumbnail). */
  currentContent: string;
  currentContentType: ClipboardContentType;
  /** For an image current content: the digest of its full-size pixels, when known. */
  currentContentDigest?: string;
  /** Smart Paste result marker: "prompt-" + a prompt id, or "quick-prompt". */
  lastPromptResultId?: string;
  lastPromptResultContent?: string;
  lastPromptResultContentType?: ClipboardContentType;
}

export interface SessionClipboardActions {
  addEntry(
    content: string,
    contentType?: ClipboardContentType,
    metadata?: ClipboardMetadata,
    options?: AddEntryOptions,
  ): ClipboardEntry | null;
  togglePin(timestamp: number): void;
  deleteEntry(timestamp: number): void;
  clearHistory(): void;
  /** Records what was just written to the system clipboard; clears the Smart Paste marker. */
  setCurrentContent(content: string, contentType?: ClipboardContentType, imageDigest?: string): void;
  setLastPromptResultId(promptId?: string, content?: string, contentType?: ClipboardContentType): void;
  reorderPinnedEntries(orderedIds: readonly string[]): void;
  applyCloudEntry(entry: CloudClipboardEntry): boolean;
  /** Marks a pinned entry as in step with the cloud row this device just wrote; nothing else changes. */
  markEntrySynced(id: string, cloudUpdatedAt: string, syncedUserId: string): void;
  /** Marks the pinned entries of these ids that belong to no account as `userId`'s, in one store change. */
  claimEntries(ids: readonly string[], userId: string): void;
  /** Applies many cloud entries in one store change; answers whether anything changed. */
  applyCloudEntries(entries: readonly CloudClipboardEntry[]): boolean;
  /**
   * As `applyCloudEntries`, for thousands of entries: applied `CLOUD_APPLY_CHUNK` at a time, each
   * chunk one store change, with `pause` between them so the page draws and handles input. Entries
   * that `skip` names when their chunk comes are left out.
   */
  applyCloudEntriesInSlices(
    entries: readonly CloudClipboardEntry[],
    pause: () => Promise<void>,
    skip?: (id: string) => boolean,
  ): Promise<boolean>;

  getEntryByTimestamp(timestamp: number): ClipboardEntry | undefined;
  getEntryById(id: string): ClipboardEntry | undefined;
  getEntries(): ClipboardEntry[];
  /** The display order; the same list object while the entries are unchanged. Do not modify it. */
  getSortedEntries(): readonly ClipboardEntry[];
  getPinnedEntries(): ClipboardEntry[];
  getSessionEntries(): ClipboardEntry[];
  getCurrentContent(): string;
  getCurrentContentType(): ClipboardContentType;
  getLastPromptResultId(): string | undefined;
}

export type SessionClipboardStore = SessionClipboardState & SessionClipboardActions;

/** The persisted record: the pinned entries, plus stored ones this build could not read. */
export interface PersistedClipboardState {
  entries: unknown[];
}

// Unpinning deletes the entry's cloud row, so the entry is no longer in step with the cloud: its
// synced mark and its account go, and pinning it again makes it the signed-in account's.
function withPinToggled(entry: ClipboardEntry, account: string | null): ClipboardEntry {
  const toggled: ClipboardEntry = { ...stripLegacyClipboardEntryLabel(entry), pinned: !entry.pinned };
  if (!entry.pinned) return claimed(toggled, account);
  return released(toggled);
}

// ---- Display order -----------------------------------------------------------------------------

function compareForDisplay(a: ClipboardEntry, b: ClipboardEntry): number {
  if (a.pinned !== b.pinned) return a.pinned ? -1 : 1;
  if (a.pinned) {
    const aOrdered = typeof a.sortOrder === 'number';
    const bOrdered = typeof b.sortOrder === 'number';
    // Two devices' reorders can leave two entries one place: the newer first, on every device alike.
    if (aOrdered && bOrdered && a.sortOrder !== b.sortOrder) return a.sortOrder! - b.sortOrder!;
    if (aOrdered !== bOrdered) return aOrdered ? -1 : 1;
  }
  return b.timestamp - a.timestamp;
}

/** Pinned first (manual order, a shared place newest first, then newest), then the rest newest first; stable. */
export function sortEntriesForDisplay(entries: readonly ClipboardEntry[]): ClipboardEntry[] {
  return [...entries].sort(compareForDisplay);
}

let sortedCache: { readonly source: ClipboardEntry[]; readonly sorted: readonly ClipboardEntry[] } | undefined;

// Sync looks up many entries by id in one list (each change of a batch it writes): from the third
// lookup in the same list on, a lookup table of that list answers instead of a walk through it.
const LOOKUPS_BEFORE_INDEX = 2;
let idLookups: { source: ClipboardEntry[]; count: number; byId?: Map<string, ClipboardEntry> } | undefined;

function entryById(entries: ClipboardEntry[], id: string): ClipboardEntry | undefined {
  if (idLookups?.source !== entries) idLookups = { source: entries, count: 0 };
  if (idLookups.byId === undefined) {
    if (++idLookups.count <= LOOKUPS_BEFORE_INDEX) return entries.find((entry) => entry.id === id);
    const byId = new Map<string, ClipboardEntry>();
    // The first entry of an id, as a walk finds it.
    for (const entry of entries) if (!byId.has(entry.id)) byId.set(entry.id, entry);
    idLookups.byId = byId;
  }
  return idLookups.byId.get(id);
}

// ---- Smart Paste marker ------------------------------------------------------------------------

function normalizeLineEndings(text: string): string {
  return text.replaceAll('\r\n', '\n');
}

function markerSurvives(state: SessionClipboardState, content: string, contentType: ClipboardContentType): boolean {
  const answer = state.lastPromptResultContent;
  if (typeof answer !== 'string' || answer === '') return false;
  if (state.lastPromptResultContentType !== contentType) return false;
  return normalizeLineEndings(answer) === normalizeLineEndings(content);
}

const CLEARED_MARKER = {
  lastPromptResultId: undefined,
  lastPromptResultContent: undefined,
  lastPromptResultContentType: undefined,
} as const;

// ---- Persistence -------------------------------------------------------------------------------

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

const CONTENT_TYPES: readonly unknown[] = ['text', 'image'];

/** A stored entry this build can use, or undefined. */
function readStoredEntry(value: unknown): ClipboardEntry | undefined {
  if (!isRecord(value)) return undefined;
  const { id, timestamp, content, contentType, pinned, sortOrder, metadata } = value;
  if (typeof id !== 'string' || id === '') return undefined;
  if (typeof timestamp !== 'number' || !Number.isFinite(timestamp)) return undefined;
  if (typeof content !== 'string' || !CONTENT_TYPES.includes(contentType)) return undefined;
  if (typeof pinned !== 'boolean') return undefined;
  if (sortOrder !== undefined && (typeof sortOrder !== 'number' || !Number.isFinite(sortOrder))) return undefined;
  if (metadata !== undefined && !isRecord(metadata)) return undefined;
  return value as unknown as ClipboardEntry;
}

// Entries are immutable: an entry that did not change keeps its stored form and its JSON text, so
// a change to one entry of thousands builds and serialises that one again.
const persistedForms = new WeakMap<ClipboardEntry, ClipboardEntry>();
const persistedTexts = new WeakMap<object, string>();

function persistedEntry(entry: ClipboardEntry): ClipboardEntry {
  const known = persistedForms.get(entry);
  if (known) return known;
  // Most entries are stored as they are (an absent member writes nothing): no copy is made.
  if (
    !Object.hasOwn(entry, 'label') &&
    (entry.metadata === undefined
      ? !Object.hasOwn(entry, 'metadata')
      : !Object.hasOwn(entry.metadata, 'originalImageData'))
  ) {
    persistedForms.set(entry, entry);
    return entry;
  }
  const stripped = stripLegacyClipboardEntryLabel(entry);
  if (stripped.metadata === undefined) {
    delete stripped.metadata;
  } else {
    stripped.metadata = withoutOriginalImageData(stripped.metadata);
  }
  persistedForms.set(entry, stripped);
  return stripped;
}

function entryText(entry: unknown): string {
  if (typeof entry !== 'object' || entry === null) return JSON.stringify(entry) ?? 'null';
  let text = persistedTexts.get(entry);
  if (text === undefined) {
    text = JSON.stringify(entry) ?? 'null';
    persistedTexts.set(entry, text);
  }
  return text;
}

/** Cloud entries applied in one store change by `applyCloudEntriesInSlices`. */
export const CLOUD_APPLY_CHUNK = 500;

/** Pinned lists longer than this are written out slice by slice. */
export const SLICED_WRITE_ENTRIES = 2000;

/**
 * The same text as `JSON.stringify(value)`, built entry by entry with pauses between slices, or
 * undefined once `superseded` says a newer write has come.
 */
export async function serializeInSlices(
  value: StorageValue<PersistedClipboardState>,
  superseded: () => boolean,
  pause: () => Promise<void> = pauseForPage,
): Promise<string | undefined> {
  const parts: string[] = [];
  const maybePause = timeSlicer(pause);
  for (const entry of value.state.entries) {
    parts.push(entryText(entry));
    if ((await maybePause()) && superseded()) return undefined;
  }
  return `{"state":{"entries":[${parts.join(',')}]},"version":${JSON.stringify(value.version)}}`;
}

function reportWriteFailure(error: unknown): void {
  logger.error(`${TAG} Failed to persist pinned entries: ${toErrorMessage(error)}`);
}

/** What a session clipboard store is kept in, and the window whose unload hands its last write over. */
export interface SessionClipboardDeps {
  readonly storeFile: StoreFile;
  readonly persisted: PersistedStorage;
  readonly unloadTarget?: Pick<Window, 'addEventListener' | 'removeEventListener'>;
  /** Where new entries' timestamps come from; a generator of its own when not given. */
  readonly timestamps?: TimestampSource;
  /** The account pinned entries made or changed now belong to (none while nobody is signed in). */
  readonly signedInAccount?: SignedInAccount;
}

/** A session clipboard store with its pinned-entry writes; the page has one, `sessionClipboardStore`. */
export function createSessionClipboard({
  storeFile,
  persisted: persistedStorage,
  unloadTarget,
  timestamps = createTimestampGenerator(),
  signedInAccount = nobodySignedIn,
}: SessionClipboardDeps) {
  // Stored entries that could not be read stay in the record as they were, so a later write never
  // loses them (a newer build or a repair may still read them).
  let unreadableStoredEntries: unknown[] = [];

  // Every store change asks for the persisted record; while the pinned entries stay the same (a change
  // of the current content, a copy into the history) the record is the same object, and no write follows.
  let subsetCache: { entries: ClipboardEntry[]; unreadable: unknown[]; subset: PersistedClipboardState } | undefined;

  function persistedClipboardSubset(state: SessionClipboardState): PersistedClipboardState {
    if (subsetCache?.entries === state.entries && subsetCache.unreadable === unreadableStoredEntries)
      return subsetCache.subset;
    const pinned: unknown[] = [];
    for (const entry of state.entries) if (entry.pinned) pinned.push(persistedEntry(entry));
    for (const entry of unreadableStoredEntries) pinned.push(entry);
    // Only unpinned entries changed (a copy, a delete from the history): the record stays as it was.
    const previous = subsetCache?.subset.entries;
    const same =
      previous !== undefined &&
      previous.length === pinned.length &&
      pinned.every((entry, index) => entry === previous[index]);
    const subset = same ? subsetCache!.subset : { entries: pinned };
    subsetCache = { entries: state.entries, unreadable: unreadableStoredEntries, subset };
    return subset;
  }

  function mergeStoredRecord(persisted: unknown, current: SessionClipboardStore): SessionClipboardStore {
    if (persisted === undefined || persisted === null) return current;
    if (!isRecord(persisted) || !Array.isArray(persisted.entries)) {
      // Not a list of entries: keep the whole record aside before anything replaces it.
      const raw = JSON.stringify({ state: persisted, version: SESSION_CLIPBOARD_STORE_VERSION });
      storeFile.keepValueAside(SESSION_CLIPBOARD_STORE_KEY, raw, { removeOriginal: false }).then(
        (backupKey) => {
          logger.error(`${TAG} Stored pinned entries are not a list; kept them as ${backupKey}`);
          persistedStorage.noteRecordReset({
            key: SESSION_CLIPBOARD_STORE_KEY,
            keptAs: backupKey,
            reason: 'it is not a list of entries',
          });
        },
        (error: unknown) =>
          logger.error(`${TAG} Could not keep the unreadable pinned entries aside: ${toErrorMessage(error)}`),
      );
      return current;
    }
    const restored: ClipboardEntry[] = [];
    const unreadable: unknown[] = [];
    for (const value of persisted.entries) {
      const entry = readStoredEntry(value);
      if (entry) restored.push(entry);
      else unreadable.push(value);
    }
    unreadableStoredEntries = unreadable;
    if (unreadable.length > 0) {
      logger.error(
        `${TAG} ${unreadable.length} stored pinned entries could not be read; they are kept in the store file`,
      );
    }
    // Entries made before the read finished (start-up normally waits for it) are kept as well.
    const restoredIds = new Set(restored.map((entry) => entry.id));
    const early = current.entries.filter((entry) => !restoredIds.has(entry.id));
    return { ...current, entries: early.length === 0 ? restored : [...early, ...restored] };
  }

  let readSettled = false;
  let writeWaiting = false;

  // Set while the subscribers hear of a store change that cloud entries made.
  let cloudEntryChange = false;

  /**
   * Whether the store change the subscribers are being told of is one that cloud entries made (not a
   * person's action here: nothing waits to find it drawn).
   */
  function isCloudEntryChange(): boolean {
    return cloudEntryChange;
  }

  function setFromCloud(set: (partial: Partial<SessionClipboardStore>) => void, entries: ClipboardEntry[]): void {
    cloudEntryChange = true;
    try {
      set({ entries });
    } finally {
      cloudEntryChange = false;
    }
  }

  // Batches of cloud entries being applied chunk by chunk, and who waits for the last of them to end.
  let cloudBatches = 0;
  let batchesEnded: { promise: Promise<void>; resolve: () => void } | undefined;

  function beginCloudBatch(): { end(): void } {
    cloudBatches += 1;
    let ended = false;
    return {
      end() {
        if (ended) return;
        ended = true;
        cloudBatches -= 1;
        if (cloudBatches > 0 || !batchesEnded) return;
        const { resolve } = batchesEnded;
        batchesEnded = undefined;
        resolve();
      },
    };
  }

  /**
   * While batches of cloud entries are applied chunk by chunk, a promise that settles once the last
   * has ended (undefined when none is): what draws the entries can wait for the last chunk instead
   * of drawing after each.
   */
  function cloudEntriesApplied(): Promise<void> | undefined {
    if (cloudBatches === 0) return undefined;
    if (!batchesEnded) {
      let resolve!: () => void;
      const promise = new Promise<void>((done) => (resolve = done));
      batchesEnded = { promise, resolve };
    }
    return batchesEnded.promise;
  }

  let latestWrite: StorageValue<PersistedClipboardState> | undefined;
  /** The last record handed to the store service (its write may still be under way). */
  let handedWrite: StorageValue<PersistedClipboardState> | undefined;
  let lastWriteFailed = false;
  let writeChain: Promise<void> = Promise.resolve();
  // Counts the records to write and the one handed over last, so a wait knows when it is done.
  let recordsMade = 0;
  let recordsHanded = 0;
  // A person's action is in a record not handed over yet: whichever record carries it is saved promptly.
  let promptWanted = false;

  async function hand(
    name: string,
    value: StorageValue<PersistedClipboardState>,
    text: string,
    made = recordsMade,
  ): Promise<void> {
    handedWrite = value;
    recordsHanded = Math.max(recordsHanded, made);
    const promptly = promptWanted;
    promptWanted = false;
    try {
      await persistedStorage.appStoreStorage.setText(name, value.version ?? 0, text, { promptly });
      lastWriteFailed = false;
    } catch (error) {
      lastWriteFailed = true;
      throw error;
    }
  }

  /** One write at a time, in order; a write that a newer one overtakes while it waits is dropped. */
  function writeRecord(name: string, value: StorageValue<PersistedClipboardState>, promptly = false): Promise<void> {
    // The same record again (the entries did not change): nothing to write, unless the last write failed.
    if (!lastWriteFailed && latestWrite?.state === value.state && latestWrite.version === value.version)
      return writeChain;
    latestWrite = value;
    const made = ++recordsMade;
    if (promptly) promptWanted = true;
    const superseded = () => latestWrite !== value || handedWrite === value;
    const run = writeChain.then(async () => {
      if (superseded()) return;
      const sliced = value.state.entries.length > SLICED_WRITE_ENTRIES;
      const text = sliced ? await serializeInSlices(value, superseded) : JSON.stringify(value);
      // Handing a long record over takes the page a while of its own: not in the last slice's task.
      if (sliced) await pauseForPage();
      if (text === undefined || superseded()) return;
      await hand(name, value, text, made);
    });
    writeChain = run.catch(() => undefined);
    return run.catch(reportWriteFailure);
  }

  /**
   * Hands the newest record to the store service at once, in one piece: the page is going away, and
   * a write still waiting for its turn or half serialised would be lost with it.
   */
  function flushPendingClipboardWrite(): Promise<void> {
    const value = latestWrite;
    // Already handed over (or nothing to write): the chain ends when that write has arrived.
    if (!value || handedWrite === value) return writeChain;
    return hand(SESSION_CLIPBOARD_STORE_KEY, value, JSON.stringify(value)).catch(reportWriteFailure);
  }

  const flushOnUnload = () => void flushPendingClipboardWrite();
  if (unloadTarget) {
    unloadTarget.addEventListener('pagehide', flushOnUnload);
    unloadTarget.addEventListener('beforeunload', flushOnUnload);
  }
  /** Settles once the record as it is now has been handed over by the writes in their turn. */
  async function whenHanded(): Promise<void> {
    const wanted = recordsMade;
    // Once the chain has run out, whatever it skipped was handed over by another way.
    for (let chain = writeChain; recordsHanded < wanted; chain = writeChain) {
      await chain;
      if (chain === writeChain) return;
    }
  }

  const releaseFinisher = storeFile.registerHeldWriteFinisher(flushPendingClipboardWrite, whenHanded);

  // Writes wait until the stored record has been read: writing earlier would replace pinned entries
  // that were never loaded. The one write that waited carries the state as it is after the read.
  const clipboardStorage: PersistStorage<PersistedClipboardState, Promise<void>> = {
    getItem: (name) => persistedStorage.appStoreStorage.getItem<PersistedClipboardState>(name),
    setItem: async (name, value: StorageValue<PersistedClipboardState>) => {
      if (!readSettled) {
        writeWaiting = true;
        if (storeFile.isPersonAction()) promptWanted = true;
        return;
      }
      await writeRecord(name, value, storeFile.isPersonAction());
    },
    removeItem: (name) => persistedStorage.appStoreStorage.removeItem(name),
  };

  function finishRead(): void {
    readSettled = true;
    if (!writeWaiting) return;
    writeWaiting = false;
    const state = sessionClipboardStore.getState();
    void writeRecord(SESSION_CLIPBOARD_STORE_KEY, {
      state: persistedClipboardSubset(state),
      version: SESSION_CLIPBOARD_STORE_VERSION,
    });
  }

  // ---- The store ---------------------------------------------------------------------------------

  const sessionClipboardStore = createStore<SessionClipboardStore>()(
    persist(
      (set, get) => ({
        entries: [],
        currentContent: '',
        currentContentType: 'text',

        addEntry(content, contentType = 'text', metadata = {}, options = {}) {
          if (content === '' || (contentType === 'text' && content.trim() === '')) {
            logger.warn(`${TAG} Skipping empty content`);
            return null;
          }
          logger.debug(`${TAG} Adding ${contentType} entry (${content.length} characters)`);
          const state = get();
          const marker = markerSurvives(state, content, contentType)
            ? {
                lastPromptResultId: state.lastPromptResultId,
                lastPromptResultContent: state.lastPromptResultContent,
                lastPromptResultContentType: state.lastPromptResultContentType,
              }
            : CLEARED_MARKER;
          const added = addClipboardEntryToHistory(
            state.entries,
            content,
            contentType,
            metadata,
            options,
            timestamps,
            () => crypto.randomUUID(),
          );
          const { entries } = added;
          let { entry } = added;
          if (entry.pinned) {
            // A pinned entry made or captured again is the signed-in account's, unless it has one.
            const owned = claimed(entry, signedInAccount());
            if (owned !== entry) {
              entries[entries.indexOf(entry)] = owned;
              entry = owned;
            }
          }
          // A bumped image keeps its own thumbnail; the current content is what the history shows.
          set({
            entries,
            currentContent: entry.content,
            currentContentType: contentType,
            currentContentDigest: contentType === 'image' ? entry.metadata?.imageDigest : undefined,
            ...marker,
          });
          logger.debug(`${TAG} Entry added with timestamp ${entry.timestamp}`);
          return entry;
        },

        togglePin(timestamp) {
          const account = signedInAccount();
          storeFile.asPersonAction(() =>
            set({
              entries: get().entries.map((entry) =>
                entry.timestamp === timestamp ? withPinToggled(entry, account) : entry,
              ),
            }),
          );
        },

        deleteEntry(timestamp) {
          storeFile.asPersonAction(() =>
            set({ entries: get().entries.filter((entry) => entry.timestamp !== timestamp) }),
          );
        },

        clearHistory() {
          const { entries } = get();
          const pinned = entries.filter((entry) => entry.pinned);
          logger.info(
            `${TAG} 🗑️ Clearing history: ${entries.length} total entries (${pinned.length} pinned, ${entries.length - pinned.length} unpinned) - preserving pinned entries`,
          );
          set({ entries: pinned, currentContent: '', currentContentDigest: undefined });
        },

        setCurrentContent(content, contentType = 'text', imageDigest) {
          set({
            currentContent: content,
            currentContentType: contentType,
            currentContentDigest: contentType === 'image' ? imageDigest : undefined,
            ...CLEARED_MARKER,
          });
        },

        setLastPromptResultId(promptId, content, contentType = 'text') {
          set({
            lastPromptResultId: promptId,
            lastPromptResultContent: content,
            lastPromptResultContentType: promptId === undefined && content === undefined ? 'text' : contentType,
          });
        },

        reorderPinnedEntries(orderedIds) {
          const account = signedInAccount();
          const ordered = withSortOrder(get().entries, orderedIds, (entry) => entry.pinned);
          const before = get().entries;
          storeFile.asPersonAction(() =>
            set({
              entries: ordered.map((entry, index) => (entry === before[index] ? entry : claimed(entry, account))),
            }),
          );
        },

        applyCloudEntry(cloudEntry) {
          const current = get().entries;
          const merged = mergeCloudClipboardEntry(current, cloudEntry);
          if (merged === current) {
            logger.debug(`${TAG} Cloud entry already applied: ${cloudEntry.id}`);
            return false;
          }
          setFromCloud(set, merged);
          logger.debug(`${TAG} Applied cloud entry: ${cloudEntry.id}`);
          return true;
        },

        markEntrySynced(id, cloudUpdatedAt, syncedUserId) {
          const entries = get().entries;
          const index = entries.findIndex((entry) => entry.id === id && entry.pinned);
          if (index < 0) return;
          const entry = entries[index]!;
          const marks = entry.metadata;
          if (
            marks?.isSynced === true &&
            marks.cloudUpdatedAt === cloudUpdatedAt &&
            marks.syncedUserId === syncedUserId &&
            marks.ownerUserId === syncedUserId
          )
            return;
          const list = [...entries];
          list[index] = {
            ...entry,
            metadata: { ...marks, isSynced: true, cloudUpdatedAt, ...rowAccountMarks(syncedUserId) },
          };
          setFromCloud(set, list);
        },

        claimEntries(ids, userId) {
          const wanted = new Set(ids);
          let changed = false;
          const entries = get().entries.map((entry) => {
            if (!entry.pinned || !wanted.has(entry.id)) return entry;
            const owned = claimed(entry, userId);
            if (owned !== entry) changed = true;
            return owned;
          });
          if (changed) set({ entries });
        },

        applyCloudEntries(cloudEntries) {
          const current = get().entries;
          const merged = mergeCloudClipboardEntries(current, cloudEntries);
          if (merged === current) return false;
          setFromCloud(set, merged);
          logger.debug(`${TAG} Applied ${cloudEntries.length} cloud entries`);
          return true;
        },

        async applyCloudEntriesInSlices(cloudEntries, pause, skip) {
          const kept = (chunk: readonly CloudClipboardEntry[]) =>
            skip ? chunk.filter((entry) => !skip(entry.id)) : chunk;
          // Chunk by chunk, each one store change with a pause after it: one change of thousands of
          // entries would hold the page for its re-render, its sync hand-off and its save at once.
          // One chunk's worth: one store change, with lookups of only these entries.
          if (cloudEntries.length <= CLOUD_APPLY_CHUNK) return get().applyCloudEntries(kept(cloudEntries));
          let changed = false;
          const merge = chunkedCloudEntryMerge();
          const batch = beginCloudBatch();
          try {
            // The lookups of the whole list are built in slices of their own, after what came before.
            await pause();
            await merge.prepare(get().entries, timeSlicer(pause));
            for (let start = 0; start < cloudEntries.length; start += CLOUD_APPLY_CHUNK) {
              await pause();
              const current = get().entries;
              const merged = merge(current, kept(cloudEntries.slice(start, start + CLOUD_APPLY_CHUNK)));
              if (merged === current) continue;
              setFromCloud(set, merged);
              changed = true;
            }
          } finally {
            batch.end();
          }
          if (changed) logger.debug(`${TAG} Applied ${cloudEntries.length} cloud entries`);
          return changed;
        },

        getEntryByTimestamp: (timestamp) => get().entries.find((entry) => entry.timestamp === timestamp),
        getEntryById: (id) => entryById(get().entries, id),
        getEntries: () => get().entries,
        getSortedEntries() {
          const { entries } = get();
          if (sortedCache?.source !== entries)
            sortedCache = { source: entries, sorted: sortEntriesForDisplay(entries) };
          return sortedCache.sorted;
        },
        getPinnedEntries: () => get().entries.filter((entry) => entry.pinned),
        getSessionEntries: () => get().entries.filter((entry) => !entry.pinned),
        getCurrentContent: () => get().currentContent,
        getCurrentContentType: () => get().currentContentType,
        getLastPromptResultId: () => get().lastPromptResultId,
      }),
      {
        name: SESSION_CLIPBOARD_STORE_KEY,
        version: SESSION_CLIPBOARD_STORE_VERSION,
        storage: clipboardStorage,
        partialize: persistedClipboardSubset,
        merge: mergeStoredRecord,
        onRehydrateStorage: () => (_state, error) => {
          if (error !== undefined) {
            logger.error(`${TAG} Hydration failed: ${toErrorMessage(error)}`);
            persistedStorage.reportStoreReadFailure(SESSION_CLIPBOARD_STORE_KEY, error);
          } else {
            logger.debug(`${TAG} Hydration complete - pinned entries restored.`);
          }
          finishRead();
        },
      },
    ),
  );

  logger.debug(`${TAG} Store created`);

  return {
    store: sessionClipboardStore,
    persistedClipboardSubset,
    isCloudEntryChange,
    cloudEntriesApplied,
    flushPendingClipboardWrite,
    /** Stops listening for the unload and for the quit's hand-over. */
    dispose(): void {
      unloadTarget?.removeEventListener('pagehide', flushOnUnload);
      unloadTarget?.removeEventListener('beforeunload', flushOnUnload);
      releaseFinisher();
    },
  };
}

export type SessionClipboard = ReturnType<typeof createSessionClipboard>;
export type SessionClipboardStoreApi = SessionClipboard['store'];
