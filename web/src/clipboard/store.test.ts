import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import { seededRandom } from '../../tests/seeded-random';
import { freshStorage, type FreshStorage } from '../../tests/fresh-storage';
import { installShellDouble, type ShellDouble } from '../../tests/shell-double';
import * as pageModule from './store';
import { SAVE_MAX_DELAY_MS } from '../lib/backend-bridge';
import type { ClipboardEntry } from './types';

type StoreModule = typeof pageModule & {
  storage: FreshStorage;
  sessionClipboardStore: pageModule.SessionClipboardStoreApi;
};

// The store of the running test, over storage of its own.
let built: { storage: FreshStorage; clipboard: pageModule.SessionClipboard } | undefined;

function buildStore(signedInAccount?: () => string | null): StoreModule {
  built?.clipboard.dispose();
  const storage = freshStorage();
  const clipboard = pageModule.createSessionClipboard({
    storeFile: storage.storeFile,
    persisted: storage.persisted,
    signedInAccount,
  });
  built = { storage, clipboard };
  return { ...pageModule, sessionClipboardStore: clipboard.store, storage };
}

async function loadStore(signedInAccount?: () => string | null): Promise<StoreModule> {
  const module = buildStore(signedInAccount);
  const store = module.sessionClipboardStore;
  if (!store.persist.hasHydrated()) {
    await new Promise<void>((resolve) => {
      const off = store.persist.onFinishHydration(() => {
        off();
        resolve();
      });
    });
  }
  return module;
}

function entry(overrides: Partial<ClipboardEntry>): ClipboardEntry {
  return { id: 'x', timestamp: 1, content: 'x', contentType: 'text', pinned: false, ...overrides };
}

beforeEach(() => {
  window.localStorage.clear();
});

describe('session clipboard store operations', () => {
  let store: StoreModule['sessionClipboardStore'];
  const state = () => store.getState();

  beforeEach(async () => {
    store = (await loadStore()).sessionClipboardStore;
  });

  it('refuses blank text but accepts the same characters as image content', () => {
    state().addEntry('kept');
    expect(state().addEntry('   ')).toBeNull();
    expect(state().addEntry('')).toBeNull();
    expect(state().currentContent).toBe('kept');
    expect(state().addEntry('   ', 'image')).not.toBeNull();
    expect(state()).toMatchObject({ currentContent: '   ', currentContentType: 'image' });
  });

  it('bumps a repeated copy to the top under the same id, with a new timestamp', () => {
    const first = state().addEntry('a')!;
    state().addEntry('b');
    const again = state().addEntry('a')!;
    expect(again.id).toBe(first.id);
    expect(again.timestamp).toBeGreaterThan(first.timestamp);
    expect(state().entries.map((e) => e.content)).toEqual(['a', 'b']);
  });

  it('gives strictly increasing timestamps within one millisecond and when the clock goes back', () => {
    vi.useFakeTimers({ now: 10_000 });
    try {
      const a = state().addEntry('a')!.timestamp;
      const b = state().addEntry('b')!.timestamp;
      vi.setSystemTime(5_000);
      const c = state().addEntry('c')!.timestamp;
      expect([a, b, c]).toEqual([10_000, 10_001, 10_002]);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    { name: 'CRLF answer captured with LF', content: 'a\nb', type: 'text' as const, kept: true },
    { name: 'different text', content: 'a b', type: 'text' as const, kept: false },
    { name: 'same text as an image', content: 'a\r\nb', type: 'image' as const, kept: false },
  ])('Smart Paste marker: $name', ({ content, type, kept }) => {
    state().setLastPromptResultId('prompt-1', 'a\r\nb', 'text');
    state().addEntry(content, type);
    expect(state().lastPromptResultId).toBe(kept ? 'prompt-1' : undefined);
    expect(state().lastPromptResultContent).toBe(kept ? 'a\r\nb' : undefined);
  });

  it('clears the marker when an entry is written back', () => {
    state().setLastPromptResultId('quick-prompt', 'answer');
    state().setCurrentContent('other');
    expect(state().getLastPromptResultId()).toBeUndefined();
  });

  it('pins, deletes and clears keeping pinned entries in their order', () => {
    const a = state().addEntry('a')!;
    const b = state().addEntry('b')!;
    const c = state().addEntry('c')!;
    state().togglePin(a.timestamp);
    state().togglePin(c.timestamp);
    state().deleteEntry(b.timestamp);
    expect(state().getSessionEntries()).toEqual([]);
    state().addEntry('d');
    state().clearHistory();
    expect(state().entries.map((e) => e.content)).toEqual(['c', 'a']);
    expect(state().currentContent).toBe('');
    const before = state().entries;
    state().togglePin(123);
    expect(state().entries).not.toBe(before);
    expect(state().entries).toEqual(before);
  });

  it('orders pinned entries by the ids given, ignoring unpinned ones, and sorts for display', () => {
    store.setState({
      entries: [
        entry({ id: 'C', timestamp: 50, pinned: true }),
        entry({ id: 'E', timestamp: 40 }),
        entry({ id: 'A', timestamp: 30, pinned: true }),
        entry({ id: 'B', timestamp: 20, pinned: true }),
        entry({ id: 'D', timestamp: 10 }),
      ],
    });
    state().reorderPinnedEntries(['B', 'E', 'A']);
    expect(state().getEntryById('B')!.sortOrder).toBe(0);
    expect(state().getEntryById('A')!.sortOrder).toBe(2);
    expect(state().getEntryById('E')).not.toHaveProperty('sortOrder');
    const sorted = state().getSortedEntries();
    expect(sorted.map((e) => e.id)).toEqual(['B', 'A', 'C', 'E', 'D']);
    expect(state().getSortedEntries()).toBe(sorted);
    state().addEntry('new');
    expect(state().getSortedEntries()).not.toBe(sorted);
  });

  it('lists pinned entries that share a place newest first, whatever order the store holds them in', async () => {
    const { sortEntriesForDisplay } = await import('./store');
    const held = [
      entry({ id: 'older', timestamp: 10, pinned: true, sortOrder: 0 }),
      entry({ id: 'newer', timestamp: 20, pinned: true, sortOrder: 0 }),
      entry({ id: 'last', timestamp: 30, pinned: true, sortOrder: 1 }),
    ];
    for (const entries of [held, [...held].reverse()]) {
      expect(sortEntriesForDisplay(entries).map((e) => e.id)).toEqual(['newer', 'older', 'last']);
    }
  });

  it('applies a cloud entry once', () => {
    const row = { id: 'cloud', content: 'synced', contentType: 'text' as const, timestamp: 77 };
    expect(state().applyCloudEntry(row)).toBe(true);
    expect(state().applyCloudEntry(row)).toBe(false);
    expect(state().getEntryById('cloud')).toMatchObject({ pinned: true, timestamp: 77, metadata: { isSynced: true } });
  });

  it('applies many cloud entries in one change, later ones of an id winning, with unique timestamps', () => {
    state().addEntry('local');
    const local = state().entries[0]!;
    let changes = 0;
    const off = store.subscribe(() => void changes++);
    const applied = state().applyCloudEntries([
      { id: 'a', content: 'a1', contentType: 'text', timestamp: local.timestamp },
      { id: 'b', content: 'b', contentType: 'text', timestamp: 5 },
      { id: 'a', content: 'a2', contentType: 'text', sortOrder: 1 },
    ]);
    off();
    expect(applied).toBe(true);
    expect(changes).toBe(1);
    expect(state().getEntryById('a')).toMatchObject({ content: 'a2', sortOrder: 1, pinned: true });
    const stamps = state().entries.map((e) => e.timestamp);
    expect(new Set(stamps).size).toBe(3);
    expect(stamps).toEqual([...stamps].sort((x, y) => y - x));
    expect(state().applyCloudEntries([{ id: 'b', content: 'b', contentType: 'text', timestamp: 5 }])).toBe(false);
  });

  it('applies many cloud entries chunk by chunk with pauses between, as one merge would, keeping what was copied meanwhile', async () => {
    const { CLOUD_APPLY_CHUNK } = await import('./store');
    const count = 2 * CLOUD_APPLY_CHUNK + 1;
    const clouds = Array.from({ length: count }, (_, i) => ({
      id: `c${i % (count - 1)}`,
      content: `cloud ${i}`,
      contentType: 'text' as const,
      timestamp: 1000 + i,
    }));
    const { mergeCloudClipboardEntries } = await import('./cloud-entry');
    const wanted = mergeCloudClipboardEntries(state().entries, clouds).map((e) => [e.id, e.timestamp, e.content]);

    let changes = 0;
    const off = store.subscribe(() => void changes++);
    let pauses = 0;
    const slow = async () => {
      pauses++;
      // The first pause comes before the lookups' slice, the second after it; the third between two chunks.
      if (pauses === 3) state().addEntry('copied during the merge');
    };
    expect(await state().applyCloudEntriesInSlices(clouds, slow)).toBe(true);
    off();
    expect(pauses).toBe(4);
    // Three chunks and the copy; the last entry of an id wins, as in one merge.
    expect(changes).toBe(4);
    expect(
      state()
        .entries.filter((e) => e.pinned)
        .map((e) => [e.id, e.timestamp, e.content]),
    ).toEqual(wanted);
    expect(state().getEntryById('c0')?.content).toBe(`cloud ${count - 1}`);
    expect(state().entries.some((e) => e.content === 'copied during the merge')).toBe(true);
    expect(await state().applyCloudEntriesInSlices(clouds.slice(-5), async () => undefined)).toBe(false);
  });

  it('merges chunk after chunk as one merge would, also when a later chunk changes what an earlier one added', async () => {
    const { chunkedCloudEntryMerge, mergeCloudClipboardEntries } = await import('./cloud-entry');
    const local = [entry({ id: 'l1', timestamp: 20, pinned: true }), entry({ id: 'l2', timestamp: 10 })];
    const text = (id: string, content: string, more: Partial<{ timestamp: number; sortOrder: number }> = {}) => ({
      id,
      content,
      contentType: 'text' as const,
      ...more,
    });
    const cases = [
      {
        why: 'added, then changed',
        chunks: [[text('a', 'a1', { timestamp: 30 })], [text('a', 'a2', { sortOrder: 2 })]],
      },
      { why: 'a local one changed twice', chunks: [[text('l1', 'x')], [text('l1', 'y', { timestamp: 5 })]] },
      {
        why: 'a chunk that changes nothing',
        chunks: [[text('b', 'b', { timestamp: 40 })], [text('b', 'b', { timestamp: 40 })], [text('c', 'c')]],
      },
      {
        why: 'a time taken by another entry',
        chunks: [[text('d', 'd', { timestamp: 50 })], [text('e', 'e', { timestamp: 50 })]],
      },
    ];
    // Also with the lookups built ahead in steps, from a list long enough to take several.
    const older = Array.from({ length: 1200 }, (_, i) =>
      entry({ id: `o${i}`, timestamp: 9 - i / 1000, pinned: i % 2 === 0 }),
    );
    for (const start of [local, [...local, ...older]])
      for (const prepared of [false, true])
        for (const { why, chunks } of cases) {
          const merge = chunkedCloudEntryMerge();
          let steps = 0;
          if (prepared) await merge.prepare(start, async () => void steps++);
          if (prepared && start.length > 1000) expect(steps, why).toBeGreaterThan(1);
          let list = start;
          const lists: ClipboardEntry[][] = [];
          for (const chunk of chunks) lists.push((list = merge(list, chunk)));
          expect(list, why).toEqual(mergeCloudClipboardEntries(start, chunks.flat()));
          if (why === 'a chunk that changes nothing') expect(lists[1]).toBe(lists[0]);
        }
    // A list it did not produce (a copy came in between) is merged into afresh.
    const merge = chunkedCloudEntryMerge();
    const first = merge(local, [text('a', 'a1', { timestamp: 30 })]);
    const copied = [entry({ id: 'n', timestamp: 99 }), ...first];
    expect(merge(copied, [text('a', 'a2')])).toEqual(mergeCloudClipboardEntries(copied, [text('a', 'a2')]));
  });

  it('merges a few entries into a long list with lookups of only those entries, exactly as with lookups of the whole list (seeded random lists)', async () => {
    const { chunkedCloudEntryMerge, mergeCloudClipboardEntries } = await import('./cloud-entry');
    const { sortNewestFirst } = await import('./history');
    const first = Number(process.env.MERGE_SEED ?? 1);
    // An empty list's first entry takes the clock's time: the same one for both merges.
    vi.useFakeTimers({ now: 1_000_000 });
    onTestFinished(() => void vi.useRealTimers());
    for (let seed = first; seed < first + (process.env.MERGE_SEED ? 1 : 400); seed++) {
      const random = seededRandom(seed);
      const below = (n: number) => Math.floor(random() * n);
      // Few distinct times, so that entries share them and cloud entries ask for taken ones; some
      // lists out of order, some ids twice.
      const time = () => [0, -3, 1, 2, 3, 5, 8, 9, 12, 20][below(10)]! + (random() < 0.5 ? 100 : 0);
      const ids = Array.from({ length: 12 }, (_, i) => `e${i}`);
      let list: ClipboardEntry[] = Array.from({ length: below(12) }, () =>
        entry({
          id: ids[below(ids.length)],
          timestamp: time(),
          content: `l${below(3)}`,
          pinned: random() < 0.7,
          ...(random() < 0.3 ? { sortOrder: below(3) } : {}),
        }),
      );
      if (random() < 0.7) list = sortNewestFirst(list);
      const clouds = Array.from({ length: 1 + below(5) }, () => ({
        id: ids[below(ids.length)]!,
        content: `l${below(3)}`,
        contentType: 'text' as const,
        ...(random() < 0.7 ? { timestamp: time() } : {}),
        ...(random() < 0.3 ? { sortOrder: below(3) } : {}),
        ...(random() < 0.5 ? { cloudUpdatedAt: `T${below(2)}` } : {}),
      }));
      const sparse = mergeCloudClipboardEntries(list, clouds);
      const whole = chunkedCloudEntryMerge()(list, clouds);
      const context = `seed ${seed} (MERGE_SEED=${seed} replays it)`;
      expect(sparse, context).toEqual(whole);
      expect(sparse === list, context).toBe(whole === list);
      if (sparse !== list) expect(sparse, context).toEqual(sortNewestFirst([...sparse]));
    }
  });

  it('finds entries by id in the entries as they are now, however often it is asked', () => {
    const first = state().addEntry('first')!;
    for (let i = 0; i < 5; i++) expect(state().getEntryById(first.id)?.content).toBe('first');
    expect(state().getEntryById('absent')).toBeUndefined();
    const second = state().addEntry('second')!;
    state().togglePin(first.timestamp);
    for (let i = 0; i < 5; i++) {
      expect(state().getEntryById(first.id)).toMatchObject({ content: 'first', pinned: true });
      expect(state().getEntryById(second.id)?.content).toBe('second');
    }
    state().deleteEntry(first.timestamp);
    expect(state().getEntryById(first.id)).toBeUndefined();
    // An id twice in a list set from outside: the first one, as a walk through the list finds it.
    store.setState({
      entries: [entry({ id: 'twice', content: 'a' }), entry({ id: 'twice', content: 'b', timestamp: 0 })],
    });
    for (let i = 0; i < 5; i++) expect(state().getEntryById('twice')?.content).toBe('a');
  });

  it('unpinning a cloud entry drops its synced mark, so pinning it again writes it anew', () => {
    state().applyCloudEntry({
      id: 'cloud',
      content: 'synced',
      contentType: 'text',
      timestamp: 77,
      cloudUpdatedAt: 'T1',
    });
    state().togglePin(77);
    expect(state().getEntryById('cloud')!.metadata).toEqual({ cloudUpdatedAt: 'T1' });
    state().togglePin(77);
    expect(state().getEntryById('cloud')).toMatchObject({ pinned: true, metadata: { cloudUpdatedAt: 'T1' } });
    expect(state().getEntryById('cloud')!.metadata).not.toHaveProperty('isSynced');
  });
});

describe('session clipboard store persistence', () => {
  let shell: ShellDouble;
  const KEY = 'session-clipboard-store';
  const FILE = 'app-store.json';

  beforeEach(() => {
    shell = installShellDouble();
  });
  afterEach(async () => {
    // This test's writes still on their way and its debounced save, written now rather than after
    // the shell is gone (a save timer left behind would fire into a page without the shell).
    await built?.storage.finishPendingStoreWrites().catch(() => undefined);
    shell.uninstall();
  });

  function storedRecord(): { state: { entries: Record<string, unknown>[] }; version: number } {
    const raw = shell.memory(FILE)?.[KEY];
    expect(typeof raw).toBe('string');
    return JSON.parse(raw as string);
  }

  // Re-copying a pinned entry's text every 20-50 ms changes the record each time (the entry's new
  // time), as a program rewriting the clipboard does. A person's own action must still reach the
  // disk within 200 ms, and the run's own changes within the save limit.
  it("puts a person's pin, delete and reorder on disk within 200 ms while copies keep changing the record", async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    onTestFinished(() => {
      vi.useRealTimers();
    });
    const { sessionClipboardStore: store } = await loadStore();
    const state = () => store.getState();
    const onDisk = (): ClipboardEntry[] => {
      const raw = shell.disk(FILE)?.[KEY];
      return typeof raw === 'string' ? (JSON.parse(raw) as { state: { entries: ClipboardEntry[] } }).state.entries : [];
    };
    const storedAs = (text: string) => onDisk().find((stored) => stored.content === text);
    const busy = state().addEntry('busy')!;
    state().togglePin(busy.timestamp);
    for (const text of ['a', 'b', 'c']) state().addEntry(text);
    const byText = (text: string) => state().entries.find((candidate) => candidate.content === text)!;
    // Copies every 20-50 ms for `ms`.
    let step = 0;
    async function copiesFor(ms: number): Promise<void> {
      for (let spent = 0; spent < ms;) {
        const wait = 20 + ((step++ * 17) % 31);
        await vi.advanceTimersByTimeAsync(wait);
        spent += wait;
        state().addEntry('busy');
      }
    }
    const actions: [string, () => void, () => boolean][] = [
      ['pin a', () => state().togglePin(byText('a').timestamp), () => storedAs('a') !== undefined],
      ['pin b', () => state().togglePin(byText('b').timestamp), () => storedAs('b') !== undefined],
      ['delete a', () => state().deleteEntry(byText('a').timestamp), () => storedAs('a') === undefined],
      [
        'reorder',
        () => state().reorderPinnedEntries([byText('b').id, byText('busy').id]),
        () => storedAs('b')?.sortOrder === 0 && storedAs('busy')?.sortOrder === 1,
      ],
    ];
    await copiesFor(500);
    for (const [name, act, seen] of actions) {
      act();
      await copiesFor(200);
      expect(seen(), `${name} on disk 200 ms later`).toBe(true);
      await copiesFor(700);
    }
    // The copies' own changes reach the disk too, within the save limit, while they keep coming.
    const copiedAt = byText('busy').timestamp;
    await copiesFor(SAVE_MAX_DELAY_MS + 100);
    expect(storedAs('busy')!.timestamp).toBeGreaterThanOrEqual(copiedAt);
  });

  it('writes only pinned entries, without legacy labels or the full-size image', async () => {
    const { sessionClipboardStore: store } = await loadStore();
    const image = store.getState().addEntry('data:image/png;base64,THUMB', 'image', {
      imageWidth: 400,
      imageHeight: 300,
      imageDigest: 'abc',
      originalImageData: 'data:image/png;base64,FULL',
    })!;
    store.getState().addEntry('not pinned');
    store.setState({
      entries: [...store.getState().entries, entry({ id: 'old', timestamp: 5, pinned: true, label: 'legacy' })],
    });
    store.getState().togglePin(image.timestamp);
    await vi.waitFor(() => expect(storedRecord().state.entries).toHaveLength(2));
    const record = storedRecord();
    expect(Object.keys(record)).toEqual(['state', 'version']);
    expect(record.version).toBe(0);
    expect(record.state.entries[0]).toEqual({
      id: image.id,
      timestamp: image.timestamp,
      content: 'data:image/png;base64,THUMB',
      contentType: 'image',
      pinned: true,
      metadata: { imageWidth: 400, imageHeight: 300, imageDigest: 'abc' },
    });
    expect(record.state.entries[1]).toEqual({
      id: 'old',
      timestamp: 5,
      content: 'x',
      contentType: 'text',
      pinned: true,
    });
    // The full-size data stays in memory.
    expect(store.getState().getEntryById(image.id)!.metadata!.originalImageData).toBe('data:image/png;base64,FULL');
  });

  it('restores pinned entries and times new captures after them', async () => {
    const restored = entry({ id: 'p', timestamp: Date.now() + 60_000, content: 'pinned', pinned: true, sortOrder: 0 });
    shell.seedStoreFile(FILE, { [KEY]: JSON.stringify({ state: { entries: [restored] }, version: 0 }) });
    const { sessionClipboardStore: store } = await loadStore();
    expect(store.getState().entries).toEqual([restored]);
    expect(store.getState().currentContent).toBe('');
    expect(store.getState().addEntry('fresh')!.timestamp).toBeGreaterThan(restored.timestamp);
  });

  it('marks pinned entries with the account signed in as they are pinned or changed, and keeps the mark on disk', async () => {
    let account: string | null = 'ana';
    const { sessionClipboardStore: store } = await loadStore(() => account);
    const owner = (id: string) => store.getState().getEntryById(id)?.metadata?.ownerUserId;
    const pinned = store.getState().addEntry('pinned at once', 'text', {}, { pinned: true })!;
    const later = store.getState().addEntry('pinned later')!;
    expect(owner(later.id)).toBeUndefined(); // the history is no account's
    store.getState().togglePin(later.timestamp);
    account = 'bob';
    const bobs = store.getState().addEntry('pinned by bob')!;
    store.getState().togglePin(bobs.timestamp);
    store.getState().reorderPinnedEntries([bobs.id, later.id, pinned.id]);
    // What was ana's stays hers whoever changes it.
    expect([owner(pinned.id), owner(later.id), owner(bobs.id)]).toEqual(['ana', 'ana', 'bob']);
    // Unpinned, an entry is no account's: pinned again, it is the signed-in one's.
    store.getState().togglePin(later.timestamp);
    expect(owner(later.id)).toBeUndefined();
    account = null;
    const nobodys = store.getState().addEntry('pinned signed out', 'text', {}, { pinned: true })!;
    expect(owner(nobodys.id)).toBeUndefined();
    await vi.waitFor(() => expect(storedRecord().state.entries).toHaveLength(3));
    const stored = new Map(
      storedRecord().state.entries.map((e) => [e.id, (e.metadata as { ownerUserId?: string })?.ownerUserId]),
    );
    expect(Object.fromEntries(stored)).toEqual({ [pinned.id]: 'ana', [bobs.id]: 'bob', [nobodys.id]: undefined });
  });

  it("reads the account of stored entries back, and entries stored without one as no account's", async () => {
    const marked = entry({ id: 'm', timestamp: 10, pinned: true, metadata: { ownerUserId: 'ana' } });
    const older = entry({ id: 'o', timestamp: 11, pinned: true, metadata: {} });
    shell.seedStoreFile(FILE, { [KEY]: JSON.stringify({ state: { entries: [older, marked] }, version: 0 }) });
    const { sessionClipboardStore: store } = await loadStore(() => 'bob');
    expect(store.getState().getEntryById('m')?.metadata?.ownerUserId).toBe('ana');
    expect(store.getState().getEntryById('o')?.metadata?.ownerUserId).toBeUndefined();
  });

  it('ignores a record of another format version', async () => {
    const other = entry({ id: 'p', pinned: true });
    shell.seedStoreFile(FILE, { [KEY]: JSON.stringify({ state: { entries: [other] }, version: 3 }) });
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { sessionClipboardStore: store } = await loadStore();
    expect(store.getState().entries).toEqual([]);
  });

  it('keeps stored entries it cannot read when it writes the record again', async () => {
    const good = entry({ id: 'good', timestamp: 10, pinned: true });
    const broken = { id: 'broken', timestamp: 'yesterday', content: 42 };
    shell.seedStoreFile(FILE, { [KEY]: JSON.stringify({ state: { entries: [good, broken] }, version: 0 }) });
    const { sessionClipboardStore: store } = await loadStore();
    expect(store.getState().entries).toEqual([good]);
    store.getState().togglePin(10);
    await vi.waitFor(() => expect(storedRecord().state.entries).toEqual([broken]));
  });

  it('keeps a record whose entries are not a list aside before replacing it', async () => {
    const stored = JSON.stringify({ state: { entries: { id: 'odd' } }, version: 0 });
    shell.seedStoreFile(FILE, { [KEY]: stored });
    const { sessionClipboardStore: store } = await loadStore();
    store.getState().addEntry('x');
    await vi.waitFor(() => {
      const memory = shell.memory(FILE)!;
      const backup = Object.keys(memory).find((key) => key.startsWith(`${KEY}.unreadable-`));
      expect(backup && JSON.parse(memory[backup] as string).state).toEqual({ entries: { id: 'odd' } });
    });
  });

  it('writes a long pinned list in slices as the same text, and only its newest state', async () => {
    const { sessionClipboardStore: store, serializeInSlices, SLICED_WRITE_ENTRIES } = await loadStore();
    const value = {
      state: {
        entries: [entry({ id: 'a', pinned: true, metadata: { isSynced: true } }), entry({ id: 'b', sortOrder: 2 })],
      },
      version: 0,
    };
    expect(await serializeInSlices(value, () => false)).toBe(JSON.stringify(value));
    let now = 0;
    vi.spyOn(performance, 'now').mockImplementation(() => (now += 5));
    expect(await serializeInSlices(value, () => true)).toBeUndefined();
    vi.mocked(performance.now).mockRestore();

    const many = Array.from({ length: SLICED_WRITE_ENTRIES + 1 }, (_, i) =>
      entry({ id: `p${i}`, timestamp: i + 1, pinned: true }),
    );
    store.setState({ entries: many });
    store.setState({ entries: [...many, entry({ id: 'last', timestamp: 1e6, pinned: true })] });
    await vi.waitFor(() => expect(storedRecord().state.entries).toHaveLength(SLICED_WRITE_ENTRIES + 2));
    // The first state was overtaken before it was written: one write only.
    expect(shell.callsTo('plugin:store|set').filter((call) => call.args.key === KEY)).toHaveLength(1);
  });

  it('writes nothing when the pinned entries did not change, and hands a half-serialised write over when the page goes', async () => {
    const { sessionClipboardStore: store, SLICED_WRITE_ENTRIES } = await loadStore();
    const sets = () => shell.callsTo('plugin:store|set').filter((call) => call.args.key === KEY);
    store.getState().addEntry('kept', 'text', {}, { pinned: true });
    await vi.waitFor(() => expect(sets()).toHaveLength(1));
    store.getState().setCurrentContent('something else');
    store.getState().addEntry('not pinned');
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(sets()).toHaveLength(1);

    // Every slice takes longer than a slice may, so the long write waits between entries.
    let now = 0;
    vi.spyOn(performance, 'now').mockImplementation(() => (now += 5));
    const many = Array.from({ length: SLICED_WRITE_ENTRIES + 1 }, (_, i) =>
      entry({ id: `p${i}`, timestamp: i + 1, pinned: true }),
    );
    store.setState({ entries: many });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(sets()).toHaveLength(1);
    window.dispatchEvent(new Event('pagehide'));
    vi.mocked(performance.now).mockRestore();
    await vi.waitFor(() => expect(storedRecord().state.entries).toHaveLength(SLICED_WRITE_ENTRIES + 1));
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(sets()).toHaveLength(2);
  });

  it('answers a quit request only once a half-serialised pinned list and a debounced save are on disk', async () => {
    const { sessionClipboardStore: store, SLICED_WRITE_ENTRIES, storage } = await loadStore();
    const { answerQuitRequests, QUIT_REQUESTED_EVENT, STORE_WRITES_FINISHED_EVENT } =
      await import('../lib/backend-bridge');
    const { getAppStoreAdapter } = storage;
    await answerQuitRequests(storage.storeFile);
    let diskWhenAnswered: Record<string, unknown> | undefined;
    shell.handle('plugin:event|emit', (args) => {
      if (args.event === STORE_WRITES_FINISHED_EVENT) diskWhenAnswered = structuredClone(shell.disk(FILE));
      return null;
    });

    // Another store's write, waiting for its debounced save.
    await getAppStoreAdapter().setItem('other-store', 'text');
    let now = 0;
    vi.spyOn(performance, 'now').mockImplementation(() => (now += 5));
    const many = Array.from({ length: SLICED_WRITE_ENTRIES + 1 }, (_, i) =>
      entry({ id: `p${i}`, timestamp: i + 1, pinned: true }),
    );
    store.setState({ entries: many });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(shell.disk(FILE)?.[KEY]).toBeUndefined();

    shell.fireEvent(QUIT_REQUESTED_EVENT);
    vi.mocked(performance.now).mockRestore();
    await vi.waitFor(() => expect(diskWhenAnswered).toBeDefined());
    expect(JSON.parse(diskWhenAnswered![KEY] as string).state.entries).toHaveLength(SLICED_WRITE_ENTRIES + 1);
    expect(diskWhenAnswered!['other-store']).toBe('text');
  });

  it('does not write before the stored record has been read', async () => {
    const restored = entry({ id: 'p', timestamp: 10, content: 'pinned', pinned: true });
    shell.seedStoreFile(FILE, { [KEY]: JSON.stringify({ state: { entries: [restored] }, version: 0 }) });
    let release: () => void = () => undefined;
    const gate = new Promise<void>((resolve) => {
      release = resolve;
    });
    let gated = true;
    shell.handle('plugin:store|get', async (args) => {
      if (gated) await gate;
      const memory = shell.memory(FILE) ?? {};
      const key = String(args.key);
      return Object.hasOwn(memory, key) ? [memory[key], true] : [null, false];
    });
    const { sessionClipboardStore: store } = buildStore();
    store.getState().addEntry('early', 'text', {}, { pinned: true });
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(shell.callsTo('plugin:store|set')).toHaveLength(0);
    gated = false;
    release();
    await vi.waitFor(() => expect(store.persist.hasHydrated()).toBe(true));
    await vi.waitFor(() => expect(storedRecord().state.entries).toHaveLength(2));
    expect(
      store
        .getState()
        .entries.map((e) => e.content)
        .sort(),
    ).toEqual(['early', 'pinned']);
  });
});
