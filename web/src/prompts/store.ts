// Every Smart Paste prompt of this device: persisted in the store file, seeded with the default
// prompts once, updated from the cloud, and carrying the in-memory execution state of each prompt.
import { createStore } from 'zustand/vanilla';
import { persist, type PersistStorage, type StorageValue } from 'zustand/middleware';
import { getPromptTemplates } from '../../locales/prompt-templates';
import { persistedStoreKey, type PersistedStorage, type StoreFile } from '../lib/backend-bridge';
import { toErrorMessage } from '../lib/error-utils';
import { claimed, mayWriteTo, nobodySignedIn, rowAccountMarks, type SignedInAccount } from '../lib/item-account';
import { withSortOrder } from '../lib/list-selection';
import { logger } from '../logger';
import {
  DEFAULT_PROMPT_CREATED_AT,
  isUntouchedDefaultPrompt,
  type CloudPromptInput,
  type PromptEntry,
  type PromptMetadata,
} from './types';

export type * from './types';
export { DEFAULT_PROMPT_CREATED_AT } from './types';

export const PROMPTS_STORE_KEY = persistedStoreKey('prompts-store-v4');
export const PROMPTS_STORE_VERSION = 0;

const TAG = '[PROMPTS_STORE]';
const UUID_PATTERN = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export interface PromptsState {
  /** Newest insertion first; not the display order. */
  prompts: PromptEntry[];
  defaultsInitialized: boolean;
}

export interface PromptsActions {
  addPrompt(description: string, content: string, id?: string, metadata?: PromptMetadata): PromptEntry;
  updatePrompt(id: string, description: string, content: string, metadata?: PromptMetadata): void;
  applyCloudPrompt(cloud: CloudPromptInput): void;
  /** Marks a prompt as in step with the cloud row this device just wrote; nothing else changes. */
  markPromptSynced(id: string, cloudUpdatedAt: string, syncedUserId: string): void;
  /** Marks the prompts of these ids that belong to no account as `userId`'s, in one store change. */
  claimPrompts(ids: readonly string[], userId: string): void;
  deletePrompt(id: string): void;
  getPromptById(id: string): PromptEntry | undefined;
  getPrompts(): PromptEntry[];
  reorderPrompts(orderedIds: readonly string[]): void;
  setExecuting(id: string, isExecuting: boolean, abortController?: AbortController): void;
  setError(id: string, error?: string): void;
  clearExecutingState(id: string): void;
  clearAllErrors(): void;
  initializeDefaultPromptsForUnauthenticatedUser(): void;
  importDefaultPrompts(): void;
  migratePromptIds(): void;
}

export type PromptsStore = PromptsState & PromptsActions;

export interface PersistedPromptsState {
  prompts: PromptEntry[];
  defaultsInitialized: boolean;
}

// ---- Pure helpers ------------------------------------------------------------------------------

export function isUuid(value: unknown): boolean {
  return typeof value === 'string' && UUID_PATTERN.test(value);
}

function hasSortOrder(prompt: PromptEntry): boolean {
  return typeof prompt.sortOrder === 'number' && Number.isFinite(prompt.sortOrder);
}

function compareForDisplay(a: PromptEntry, b: PromptEntry): number {
  const aOrdered = hasSortOrder(a);
  const bOrdered = hasSortOrder(b);
  // Two devices' reorders can leave two prompts one place: the older first, on every device alike.
  if (aOrdered && bOrdered && a.sortOrder !== b.sortOrder) return a.sortOrder! - b.sortOrder!;
  if (aOrdered !== bOrdered) return aOrdered ? -1 : 1;
  return a.timestamp - b.timestamp;
}

/** Manual order first (a shared place oldest first), then the oldest first; equal times keep the store order (stable sort). */
export function sortPromptsForDisplay(prompts: readonly PromptEntry[]): PromptEntry[] {
  return [...prompts].sort(compareForDisplay);
}

/** The default prompts of a language, timestamps increasing from `base` in template order. */
export function makeDefaultPrompts(language: string, base: number = Date.now()): PromptEntry[] {
  return getPromptTemplates(language).map((template, index) => ({
    id: crypto.randomUUID(),
    timestamp: base + index,
    description: template.description.trim(),
    content: template.content.trim(),
    metadata: { templateId: template.id, createdAt: DEFAULT_PROMPT_CREATED_AT, updatedAt: DEFAULT_PROMPT_CREATED_AT },
    isExecuting: false,
  }));
}

/** The stored form of a prompt: no execution state, no legacy label. */
export function persistedPrompt(prompt: PromptEntry): PromptEntry {
  const { isExecuting: _executing, abortController: _handle, error: _error, ...rest } = prompt;
  delete (rest as { label?: unknown }).label;
  return rest;
}

/**
 * What one store's read of its record found. `notRestored`: a stored record existed that this page
 * did not take over (a failed read or a format it does not know); seeding then leaves the store
 * alone, so the defaults never replace the person's prompts. `unreadable`: stored prompts this build
 * could not read, which stay in the record as they were, so no write loses them.
 */
interface StoredRecordState {
  notRestored: boolean;
  unreadable: readonly unknown[];
}

/** The record written for the state; `unreadable` are the stored prompts kept as they were. */
export function persistedPromptsSubset(
  state: PromptsState,
  unreadable: readonly unknown[] = [],
): PersistedPromptsState {
  const prompts = state.prompts.map(persistedPrompt);
  return {
    prompts: unreadable.length === 0 ? prompts : [...prompts, ...(unreadable as PromptEntry[])],
    defaultsInitialized: state.defaultsInitialized,
  };
}

function withoutLabel(prompt: PromptEntry): PromptEntry {
  if (!Object.hasOwn(prompt, 'label')) return { ...prompt };
  const copy = { ...prompt };
  delete (copy as { label?: unknown }).label;
  return copy;
}

function cloudMetadata(cloud: CloudPromptInput): PromptMetadata {
  // Every field is present, even when the cloud leaves it empty: it overwrites the local one.
  return {
    templateId: cloud.templateId,
    createdAt: cloud.createdAt,
    updatedAt: cloud.updatedAt,
    cloudCreatedAt: cloud.cloudCreatedAt,
    cloudUpdatedAt: cloud.cloudUpdatedAt,
    lastSyncedCloudUpdatedAt: cloud.cloudUpdatedAt,
    isSynced: true,
    ...rowAccountMarks(cloud.syncedUserId),
  };
}

/**
 * The ordering time of a prompt taken from the cloud: the time of its last edit wherever it was
 * made, so an edited prompt moves to the end on every device alike. Defaults keep theirs.
 */
function cloudEditTime(cloud: CloudPromptInput): number | undefined {
  const text = cloud.updatedAt;
  if (text === undefined || text === DEFAULT_PROMPT_CREATED_AT) return undefined;
  const ms = Date.parse(text);
  return Number.isFinite(ms) && ms > 0 ? ms : undefined;
}

function findCloudMatch(prompts: readonly PromptEntry[], cloud: CloudPromptInput): number {
  const byId = prompts.findIndex((prompt) => prompt.id === cloud.id);
  if (byId >= 0 || !cloud.templateId) return byId;
  // A prompt of another account is never taken over by this one's row.
  const ofTemplate = (prompt: PromptEntry) =>
    prompt.metadata?.templateId === cloud.templateId && mayWriteTo(prompt, cloud.syncedUserId);
  // A template match takes over only a default the person never edited; an edited one stays theirs.
  const untouched = prompts.findIndex((prompt) => ofTemplate(prompt) && isUntouchedDefaultPrompt(prompt));
  if (untouched >= 0) return untouched;
  // Unless the row is that edited prompt itself: the merge pushes a prompt that is newer than the
  // cloud row of its template under that row's id, and the row comes back with the prompt's own
  // text. The prompt takes the row's id; kept under its own, it would be there twice.
  return prompts.findIndex(
    (prompt) =>
      ofTemplate(prompt) &&
      prompt.metadata?.cloudUpdatedAt === undefined &&
      prompt.metadata?.isSynced !== true &&
      prompt.description.trim() === cloud.description.trim() &&
      prompt.content.trim() === cloud.content.trim(),
  );
}

// ---- Reading the stored record ------------------------------------------------------------------

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function mergeStoredRecord(persisted: unknown, current: PromptsStore, record: StoredRecordState): PromptsStore {
  if (persisted === undefined || persisted === null) return current;
  if (!isRecord(persisted) || !Array.isArray(persisted.prompts)) {
    record.notRestored = true;
    logger.error(`${TAG} Stored prompts are not a list; they are left in the store file`);
    return current;
  }
  const prompts: PromptEntry[] = [];
  const unreadable: unknown[] = [];
  for (const value of persisted.prompts) {
    const readable =
      isRecord(value) &&
      typeof value.id === 'string' &&
      typeof value.description === 'string' &&
      typeof value.content === 'string';
    if (readable) prompts.push(value as unknown as PromptEntry);
    else unreadable.push(value);
  }
  record.unreadable = unreadable;
  if (unreadable.length > 0)
    logger.error(`${TAG} ${unreadable.length} stored prompts could not be read; they are kept in the store file`);
  return {
    ...current,
    prompts: prompts.map((prompt) => ({
      ...prompt,
      timestamp: typeof prompt.timestamp === 'number' ? prompt.timestamp : 0,
    })),
    defaultsInitialized: persisted.defaultsInitialized === true,
  };
}

/** Where the prompts are kept: their record's storage, and the marking of a person's own change (written at once). */
export interface PromptsStorage {
  readonly storage: PersistStorage<PersistedPromptsState, Promise<void>>;
  readonly asPersonAction: StoreFile['asPersonAction'];
}

/** The prompts' record in the given persisted storage, over its store files. */
export function promptsFileStorage(
  { appStoreStorage }: Pick<PersistedStorage, 'appStoreStorage'>,
  storeFile: Pick<StoreFile, 'asPersonAction'>,
): PromptsStorage {
  return {
    storage: {
      getItem: (name) => appStoreStorage.getItem<PersistedPromptsState>(name),
      setItem: (name, value: StorageValue<PersistedPromptsState>) =>
        appStoreStorage.setItem(name, value).catch((error: unknown) => {
          logger.error(`${TAG} Failed to persist prompts: ${toErrorMessage(error)}`);
        }),
      removeItem: (name) => appStoreStorage.removeItem(name),
    },
    asPersonAction: (change) => storeFile.asPersonAction(change),
  };
}

/** A record of another format version is not loaded: there is no migration, the store starts empty. */
function withVersionCheck(
  storage: PersistStorage<PersistedPromptsState, Promise<void>>,
  record: StoredRecordState,
): PersistStorage<PersistedPromptsState, Promise<void>> {
  return {
    ...storage,
    getItem: async (name) => {
      const value = await storage.getItem(name);
      if (value !== null && value.version !== PROMPTS_STORE_VERSION) {
        record.notRestored = true;
        logger.error(`${TAG} Stored prompts have format version ${String(value.version)}; not loaded`);
        return null;
      }
      return value;
    },
  };
}

// ---- The store ---------------------------------------------------------------------------------

function replaceById(
  prompts: readonly PromptEntry[],
  id: string,
  change: (prompt: PromptEntry) => PromptEntry,
): PromptEntry[] | undefined {
  const index = prompts.findIndex((prompt) => prompt.id === id);
  if (index < 0) return undefined;
  const next = [...prompts];
  next[index] = change(prompts[index]!);
  return next;
}

function edited(
  prompt: PromptEntry,
  description: string,
  content: string,
  now: number,
  metadata: PromptMetadata | undefined,
): PromptEntry {
  return {
    ...withoutLabel(prompt),
    description: description.trim(),
    content: content.trim(),
    timestamp: now,
    metadata: {
      ...prompt.metadata,
      ...metadata,
      updatedAt: new Date(now).toISOString(),
      createdAt: prompt.metadata?.createdAt ?? metadata?.createdAt ?? new Date(now).toISOString(),
    },
  };
}

function idle(prompt: PromptEntry): PromptEntry {
  const { abortController: _handle, ...rest } = prompt;
  return { ...rest, isExecuting: false };
}

/**
 * `signedInAccount`: the account prompts made or changed now belong to (none while nobody is
 * signed in). Seeded defaults belong to no one until the person changes them. `language`: the
 * language the defaults are seeded in.
 */
export function createPromptsStore(
  { storage, asPersonAction }: PromptsStorage,
  signedInAccount: SignedInAccount = nobodySignedIn,
  language: () => string = () => 'en',
) {
  const record: StoredRecordState = { notRestored: false, unreadable: [] };
  return createStore<PromptsStore>()(
    persist(
      (set, get) => ({
        prompts: [],
        defaultsInitialized: false,

        addPrompt(description, content, id, metadata) {
          const now = Date.now();
          const prompt: PromptEntry = {
            id: id !== undefined && id !== '' ? id : crypto.randomUUID(),
            timestamp: now,
            description: description.trim(),
            content: content.trim(),
            metadata: {
              ...metadata,
              createdAt: metadata?.createdAt ?? new Date(now).toISOString(),
              updatedAt: new Date(now).toISOString(),
            },
            isExecuting: false,
          };
          const owned = claimed(prompt, signedInAccount());
          asPersonAction(() => set({ prompts: [owned, ...get().prompts] }));
          return owned;
        },

        updatePrompt(id, description, content, metadata) {
          const now = Date.now();
          const account = signedInAccount();
          const prompts = replaceById(get().prompts, id, (prompt) =>
            claimed(edited(prompt, description, content, now, metadata), account),
          );
          if (prompts) asPersonAction(() => set({ prompts }));
        },

        applyCloudPrompt(cloud) {
          const prompts = get().prompts;
          const metadata = cloudMetadata(cloud);
          const index = findCloudMatch(prompts, cloud);
          if (index >= 0) {
            const local = withoutLabel(prompts[index]!);
            const replaced: PromptEntry = {
              ...local,
              id: cloud.id,
              description: cloud.description.trim(),
              content: cloud.content.trim(),
              metadata: { ...local.metadata, ...metadata },
            };
            const edited = cloudEditTime(cloud);
            if (edited !== undefined) replaced.timestamp = edited;
            if (typeof cloud.sortOrder === 'number') replaced.sortOrder = cloud.sortOrder;
            else delete replaced.sortOrder;
            const next = [...prompts];
            next[index] = replaced;
            set({ prompts: next });
            return;
          }
          const largest = prompts.reduce((max, prompt) => Math.max(max, prompt.timestamp), Number.NEGATIVE_INFINITY);
          const created: PromptEntry = {
            id: cloud.id,
            timestamp: cloudEditTime(cloud) ?? (prompts.length === 0 ? Date.now() : largest + 1),
            description: cloud.description.trim(),
            content: cloud.content.trim(),
            metadata,
            isExecuting: false,
          };
          if (typeof cloud.sortOrder === 'number') created.sortOrder = cloud.sortOrder;
          set({ prompts: [created, ...prompts] });
        },

        markPromptSynced(id, cloudUpdatedAt, syncedUserId) {
          const prompts = replaceById(get().prompts, id, (prompt) => ({
            ...prompt,
            metadata: {
              ...prompt.metadata,
              isSynced: true,
              cloudUpdatedAt,
              lastSyncedCloudUpdatedAt: cloudUpdatedAt,
              ...rowAccountMarks(syncedUserId),
            },
          }));
          if (prompts) set({ prompts });
        },

        claimPrompts(ids, userId) {
          const wanted = new Set(ids);
          let changed = false;
          const prompts = get().prompts.map((prompt) => {
            if (!wanted.has(prompt.id)) return prompt;
            const owned = claimed(prompt, userId);
            if (owned !== prompt) changed = true;
            return owned;
          });
          if (changed) set({ prompts });
        },

        deletePrompt(id) {
          const prompt = get().getPromptById(id);
          if (!prompt) return;
          prompt.abortController?.abort();
          asPersonAction(() => set({ prompts: get().prompts.filter((entry) => entry.id !== id) }));
        },

        getPromptById: (id) => get().prompts.find((prompt) => prompt.id === id),
        getPrompts: () => sortPromptsForDisplay(get().prompts),

        reorderPrompts(orderedIds) {
          const account = signedInAccount();
          const before = get().prompts;
          const ordered = withSortOrder(before, orderedIds);
          asPersonAction(() =>
            set({
              prompts: ordered.map((prompt, index) => (prompt === before[index] ? prompt : claimed(prompt, account))),
            }),
          );
        },

        setExecuting(id, isExecuting, abortController) {
          const prompts = replaceById(get().prompts, id, (prompt) => {
            if (!isExecuting) return idle(prompt);
            const { error: _error, ...rest } = prompt;
            return { ...rest, isExecuting: true, ...(abortController ? { abortController } : {}) };
          });
          if (prompts) set({ prompts });
        },

        setError(id, error) {
          const prompts = replaceById(get().prompts, id, (prompt) => {
            const { error: _previous, ...rest } = idle(prompt);
            return error === undefined ? rest : { ...rest, error };
          });
          if (prompts) set({ prompts });
        },

        clearExecutingState(id) {
          const prompt = get().getPromptById(id);
          prompt?.abortController?.abort();
          const prompts = replaceById(get().prompts, id, idle);
          if (prompts) set({ prompts });
        },

        clearAllErrors() {
          set({
            prompts: get().prompts.map((prompt) => {
              const { error: _error, ...rest } = prompt;
              return rest;
            }),
          });
        },

        initializeDefaultPromptsForUnauthenticatedUser() {
          const state = get();
          if (state.defaultsInitialized) return;
          if (record.notRestored) {
            logger.warn(`${TAG} Stored prompts were not loaded; default prompts are not seeded`);
            return;
          }
          if (state.prompts.length === 0) {
            set({ prompts: makeDefaultPrompts(language()), defaultsInitialized: true });
            logger.info(`${TAG} Seeded default prompts`);
            return;
          }
          set({ defaultsInitialized: true });
        },

        importDefaultPrompts() {
          asPersonAction(() => set({ prompts: makeDefaultPrompts(language()), defaultsInitialized: true }));
        },

        migratePromptIds() {
          const prompts = get().prompts;
          if (prompts.every((prompt) => isUuid(prompt.id))) return;
          set({
            prompts: prompts.map((prompt) => (isUuid(prompt.id) ? prompt : { ...prompt, id: crypto.randomUUID() })),
          });
          logger.info(`${TAG} Migrated non-UUID prompt IDs to UUIDs`);
        },
      }),
      {
        name: PROMPTS_STORE_KEY,
        version: PROMPTS_STORE_VERSION,
        storage: withVersionCheck(storage, record),
        partialize: (state: PromptsStore) => persistedPromptsSubset(state, record.unreadable),
        merge: (persisted: unknown, current: PromptsStore) => mergeStoredRecord(persisted, current, record),
        onRehydrateStorage: () => (state, error) => {
          if (error !== undefined) {
            record.notRestored = true;
            logger.error(`${TAG} Prompts store hydration failed: ${toErrorMessage(error)}`);
            return;
          }
          state?.migratePromptIds();
        },
      },
    ),
  );
}

export type PromptsStoreApi = ReturnType<typeof createPromptsStore>;
