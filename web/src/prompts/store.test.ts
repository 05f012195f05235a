import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { PersistStorage, StorageValue } from 'zustand/middleware';
import { freshStorage } from '../../tests/fresh-storage';
import { createSettingsStore } from '../settings/store';
import {
  createPromptsStore,
  DEFAULT_PROMPT_CREATED_AT,
  persistedPromptsSubset,
  sortPromptsForDisplay,
  type PersistedPromptsState,
  type PromptEntry,
} from './store';

// The settings the stores are handed, for the language the defaults are seeded in.
const settingsStore = createSettingsStore({ persisted: freshStorage().persisted });

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

/** A store file of one record, read once when the store is made. */
function memoryStorage(stored: StorageValue<unknown> | null | Error) {
  const writes: StorageValue<PersistedPromptsState>[] = [];
  const storage: PersistStorage<PersistedPromptsState, Promise<void>> = {
    getItem: async () => {
      if (stored instanceof Error) throw stored;
      return stored as StorageValue<PersistedPromptsState> | null;
    },
    setItem: async (_name, value) => {
      writes.push(JSON.parse(JSON.stringify(value)));
    },
    removeItem: async () => undefined,
  };
  return { storage, writes };
}

async function makeStore(stored: StorageValue<unknown> | null | Error = null, signedInAccount?: () => string | null) {
  const memory = memoryStorage(stored);
  const store = createPromptsStore(
    { storage: memory.storage, asPersonAction: (change) => change() },
    signedInAccount,
    () => settingsStore.getState().getLanguage(),
  );
  await vi.waitFor(() => expect(store.persist.hasHydrated() || stored instanceof Error).toBe(true));
  await new Promise((resolve) => setTimeout(resolve, 0));
  return { store, writes: memory.writes };
}

function prompt(overrides: Partial<PromptEntry>): PromptEntry {
  return { id: crypto.randomUUID(), timestamp: 1, description: 'd', content: 'content', ...overrides };
}

beforeEach(() => {
  settingsStore.getState().setLanguage?.('en');
});
afterEach(() => vi.useRealTimers());

describe('seeding the default prompts', () => {
  it('seeds the seven templates once, in template order, as untouched defaults', async () => {
    const { store } = await makeStore();
    store.getState().initializeDefaultPromptsForUnauthenticatedUser();
    const prompts = store.getState().getPrompts();
    expect(prompts.map((p) => p.metadata?.templateId)).toEqual([
      'summarize-001',
      'grammar-fix-001',
      'make-concise-001',
      'action-items-001',
      'improve-prompt-001',
      'translate-001',
      'image-ocr-001',
    ]);
    expect(prompts[0]!.description).toBe('Summarize this text');
    expect(
      prompts.every(
        (p) =>
          UUID.test(p.id) &&
          p.metadata?.createdAt === DEFAULT_PROMPT_CREATED_AT &&
          p.metadata.updatedAt === DEFAULT_PROMPT_CREATED_AT,
      ),
    ).toBe(true);
    expect(store.getState().defaultsInitialized).toBe(true);

    store.getState().deletePrompt(prompts[0]!.id);
    store.getState().initializeDefaultPromptsForUnauthenticatedUser();
    expect(store.getState().prompts).toHaveLength(6);
  });

  it('never mixes defaults into stored prompts, and never seeds over a record it could not read', async () => {
    const kept = prompt({ id: crypto.randomUUID(), description: 'Mine' });
    const { store } = await makeStore({ state: { prompts: [kept], defaultsInitialized: false }, version: 0 });
    store.getState().initializeDefaultPromptsForUnauthenticatedUser();
    expect(store.getState().prompts.map((p) => p.description)).toEqual(['Mine']);
    expect(store.getState().defaultsInitialized).toBe(true);

    for (const unreadable of [
      new Error('disk gone'),
      { state: { prompts: [kept] }, version: 3 },
      { state: { prompts: 'nope' }, version: 0 },
    ]) {
      const { store: other } = await makeStore(unreadable as StorageValue<unknown> | Error);
      other.getState().initializeDefaultPromptsForUnauthenticatedUser();
      expect(other.getState().prompts).toEqual([]);
      expect(other.getState().defaultsInitialized).toBe(false);
    }
  });

  it('imports the defaults of the current language in place of the list', async () => {
    const { store } = await makeStore();
    store.getState().addPrompt('Mine', 'my content');
    settingsStore.getState().setLanguage('es');
    store.getState().importDefaultPrompts();
    const prompts = store.getState().getPrompts();
    expect(prompts.map((p) => p.description)).toEqual(
      expect.arrayContaining(['Resumir este texto', 'Obtener texto de imagen']),
    );
    expect(prompts).toHaveLength(7);
    settingsStore.getState().setLanguage('en');
  });
});

describe('order and edits', () => {
  it('shows manual order first, then the oldest first; an edit moves an unordered prompt to the end', async () => {
    const { store } = await makeStore();
    vi.useFakeTimers({ now: 1000 });
    const a = store.getState().addPrompt(' A ', ' alpha ');
    vi.advanceTimersByTime(1);
    const b = store.getState().addPrompt('B', 'bravo');
    vi.advanceTimersByTime(1);
    const c = store.getState().addPrompt('C', 'charlie');
    expect(a).toMatchObject({ description: 'A', content: 'alpha' });
    expect(
      store
        .getState()
        .getPrompts()
        .map((p) => p.description),
    ).toEqual(['A', 'B', 'C']);

    vi.advanceTimersByTime(1);
    const createdAt = store.getState().getPromptById(a.id)!.metadata!.createdAt;
    store.getState().updatePrompt(a.id, 'A2', 'alpha two');
    expect(
      store
        .getState()
        .getPrompts()
        .map((p) => p.description),
    ).toEqual(['B', 'C', 'A2']);
    expect(store.getState().getPromptById(a.id)!.metadata!.createdAt).toBe(createdAt);

    store.getState().reorderPrompts([c.id, b.id]);
    vi.advanceTimersByTime(1);
    store.getState().addPrompt('D', 'delta');
    expect(
      store
        .getState()
        .getPrompts()
        .map((p) => [p.description, p.sortOrder]),
    ).toEqual([
      ['C', 0],
      ['B', 1],
      ['A2', undefined],
      ['D', undefined],
    ]);
  });

  it('lists prompts that share a place oldest first, whatever order the store holds them in', () => {
    const prompt = (id: string, timestamp: number, sortOrder: number): PromptEntry => ({
      id,
      timestamp,
      description: id,
      content: id,
      sortOrder,
    });
    const held = [prompt('newer', 20, 0), prompt('older', 10, 0), prompt('last', 5, 1)];
    for (const prompts of [held, [...held].reverse()]) {
      expect(sortPromptsForDisplay(prompts).map((p) => p.id)).toEqual(['older', 'newer', 'last']);
    }
  });

  it('repairs ids that are not UUIDs when the record is read, keeping everything else', async () => {
    const legacy = prompt({ id: 'summarize-001', metadata: { templateId: 'summarize-001' } });
    const good = prompt({ id: 'A1B2C3D4-0000-1000-8000-000000000000' });
    const { store } = await makeStore({ state: { prompts: [legacy, good], defaultsInitialized: true }, version: 0 });
    const [repaired, kept] = store.getState().prompts;
    expect(UUID.test(repaired!.id)).toBe(true);
    expect(repaired!.metadata?.templateId).toBe('summarize-001');
    expect(kept).toEqual(good);
  });

  it('persists no execution state and no legacy label', () => {
    const controller = new AbortController();
    const stored = persistedPromptsSubset({
      prompts: [
        {
          ...prompt({ id: 'p' }),
          isExecuting: true,
          abortController: controller,
          error: 'x',
          label: 'old',
        } as PromptEntry,
      ],
      defaultsInitialized: true,
    });
    expect(Object.keys(stored.prompts[0]!).sort()).toEqual(['content', 'description', 'id', 'timestamp']);
  });
});

describe('the account of prompts', () => {
  it("marks a prompt with the account signed in when it is made, edited or moved; seeded defaults stay no one's", async () => {
    let account: string | null = 'ana';
    const { store, writes } = await makeStore(null, () => account);
    const owner = (id: string) => store.getState().getPromptById(id)?.metadata?.ownerUserId;
    store.getState().initializeDefaultPromptsForUnauthenticatedUser();
    const [first, second] = store.getState().getPrompts();
    expect([owner(first!.id), owner(second!.id)]).toEqual([undefined, undefined]);
    const made = store.getState().addPrompt('Mine', 'made by ana');
    expect(made.metadata?.ownerUserId).toBe('ana');
    store.getState().updatePrompt(first!.id, 'Edited', 'by ana');
    account = 'bob';
    store.getState().updatePrompt(made.id, 'Mine*', 'edited while bob is signed in');
    store.getState().reorderPrompts([second!.id, first!.id, made.id]);
    expect([owner(first!.id), owner(second!.id), owner(made.id)]).toEqual(['ana', 'bob', 'ana']);
    account = null;
    expect(store.getState().addPrompt('Signed out', 'nobody').metadata?.ownerUserId).toBeUndefined();
    await vi.waitFor(() =>
      expect(writes.at(-1)?.state.prompts.find((p) => p.id === made.id)?.metadata?.ownerUserId).toBe('ana'),
    );
  });

  it("a cloud row never takes over another account's default of its template", async () => {
    const { store } = await makeStore(null, () => 'ana');
    store.getState().initializeDefaultPromptsForUnauthenticatedUser();
    const summarize = store.getState().prompts.find((p) => p.metadata?.templateId === 'summarize-001')!;
    store.getState().reorderPrompts([summarize.id]); // ana's now, still untouched
    const row = { id: crypto.randomUUID(), description: 'Bob', content: 'of bob', templateId: 'summarize-001' };
    store.getState().applyCloudPrompt({ ...row, syncedUserId: 'bob' });
    expect(store.getState().getPromptById(summarize.id)?.metadata?.ownerUserId).toBe('ana');
    expect(store.getState().getPromptById(row.id)?.metadata?.ownerUserId).toBe('bob');
    // Ana's own row of the template does take it over.
    const hers = { id: crypto.randomUUID(), description: 'Ana', content: 'of ana', templateId: 'summarize-001' };
    store.getState().applyCloudPrompt({ ...hers, syncedUserId: 'ana' });
    expect(store.getState().getPromptById(summarize.id)).toBeUndefined();
    expect(store.getState().getPromptById(hers.id)?.metadata?.ownerUserId).toBe('ana');
  });
});

describe('execution state', () => {
  it('tracks a run and cancels its handle when the prompt is deleted', async () => {
    const { store } = await makeStore();
    const p = store.getState().addPrompt('P', 'content');
    const controller = new AbortController();
    store.getState().setError(p.id, 'earlier');
    store.getState().setExecuting(p.id, true, controller);
    expect(store.getState().getPromptById(p.id)).toMatchObject({ isExecuting: true, abortController: controller });
    expect(store.getState().getPromptById(p.id)!.error).toBeUndefined();
    store.getState().deletePrompt(p.id);
    expect(controller.signal.aborted).toBe(true);
    expect(store.getState().prompts).toEqual([]);
  });

  it('replaces only the records an operation addresses', async () => {
    const { store } = await makeStore();
    const a = store.getState().addPrompt('A', 'alpha');
    store.getState().addPrompt('B', 'bravo');
    const before = store.getState().prompts;
    store.getState().setExecuting(a.id, true);
    const after = store.getState().prompts;
    expect(after.filter((p, i) => p !== before[i]).map((p) => p.id)).toEqual([a.id]);
  });
});

describe('cloud prompts', () => {
  const cloud = {
    id: 'c0ffee00-0000-4000-8000-000000000001',
    description: ' Cloud ',
    content: ' from cloud ',
    templateId: 'summarize-001',
    cloudUpdatedAt: '2026-01-02T00:00:00.000Z',
  };

  it('takes over an untouched default by template, in place, with the cloud id and order', async () => {
    const { store } = await makeStore();
    store.getState().initializeDefaultPromptsForUnauthenticatedUser();
    const seeded = store.getState().getPrompts()[0]!;
    const index = store.getState().prompts.indexOf(seeded);
    store.getState().reorderPrompts([seeded.id]);
    store.getState().applyCloudPrompt(cloud);
    const replaced = store.getState().prompts[index]!;
    expect(replaced).toMatchObject({
      id: cloud.id,
      description: 'Cloud',
      content: 'from cloud',
      timestamp: seeded.timestamp,
    });
    expect(replaced.sortOrder).toBeUndefined();
    expect(replaced.metadata).toMatchObject({
      isSynced: true,
      lastSyncedCloudUpdatedAt: cloud.cloudUpdatedAt,
      templateId: 'summarize-001',
    });
    expect(store.getState().prompts).toHaveLength(7);
  });

  it('leaves an edited default alone and adds the cloud prompt after every other', async () => {
    const { store } = await makeStore();
    store.getState().initializeDefaultPromptsForUnauthenticatedUser();
    const seeded = store.getState().getPrompts()[0]!;
    store.getState().updatePrompt(seeded.id, 'My summary', 'summarize my way');
    store.getState().applyCloudPrompt(cloud);
    expect(store.getState().getPromptById(seeded.id)!.description).toBe('My summary');
    const shown = store.getState().getPrompts();
    expect(shown[shown.length - 1]!.id).toBe(cloud.id);
    expect(store.getState().prompts).toHaveLength(8);
  });

  it("an edited default pushed under the cloud row of its template takes that row's id", async () => {
    const { store } = await makeStore();
    store.getState().initializeDefaultPromptsForUnauthenticatedUser();
    const seeded = store.getState().getPrompts()[0]!;
    store.getState().updatePrompt(seeded.id, 'My summary', 'summarize my way');
    // The row the merge's push answers: the edited prompt's text under the account's row id.
    store.getState().applyCloudPrompt({ ...cloud, description: 'My summary', content: 'summarize my way' });
    expect(store.getState().prompts).toHaveLength(7);
    expect(store.getState().getPromptById(seeded.id)).toBeUndefined();
    expect(store.getState().getPromptById(cloud.id)).toMatchObject({
      description: 'My summary',
      content: 'summarize my way',
    });
    // Its later changes come under that id, and an echo of the row changes nothing more.
    store.getState().applyCloudPrompt({ ...cloud, description: 'My summary', content: 'summarize my way' });
    expect(store.getState().prompts).toHaveLength(7);
  });
});
