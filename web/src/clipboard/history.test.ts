import { describe, expect, it } from 'vitest';
import { mergeCloudClipboardEntry } from './cloud-entry';
import { addClipboardEntryToHistory, createTimestampGenerator } from './history';
import type { ClipboardEntry, CloudClipboardEntry } from './types';

function entry(overrides: Partial<ClipboardEntry>): ClipboardEntry {
  return { id: 'x', timestamp: 1, content: 'x', contentType: 'text', pinned: false, ...overrides };
}

function clockOf(values: number[]): () => number {
  let index = 0;
  return () => values[Math.min(index++, values.length - 1)]!;
}

describe('timestamp generator', () => {
  it.each([
    { name: 'same millisecond twice', clock: [1000, 1000], largest: [0, 0], expected: [1000, 1001] },
    { name: 'clock going back', clock: [1000, 990, 995], largest: [0, 0, 0], expected: [1000, 1001, 1002] },
    { name: 'catches up with restored entries', clock: [1000, 1001], largest: [5000, 5000], expected: [5001, 5002] },
    { name: 'clock ahead again', clock: [1000, 900, 2000], largest: [0, 0, 0], expected: [1000, 1001, 2000] },
  ])('$name', ({ clock, largest, expected }) => {
    const next = createTimestampGenerator(clockOf(clock));
    expect(largest.map((value) => next(value))).toEqual(expected);
  });
});

describe('addClipboardEntryToHistory', () => {
  const ids = () => 'new-id';
  const stamp = () => 500;
  const thumb = 'data:image/png;base64,THUMB';

  it('bumps an identical entry of the same type and drops its legacy label', () => {
    const list = [
      entry({ id: 'b', timestamp: 300, content: 'other' }),
      entry({ id: 'a', timestamp: 200, content: 'hello', label: 'old' }),
    ];
    const { entries, entry: bumped } = addClipboardEntryToHistory(
      list,
      'hello',
      'text',
      { mimeType: 'ignored' },
      {},
      stamp,
      ids,
    );
    expect(entries.map((e) => e.id)).toEqual(['a', 'b']);
    expect(bumped).toEqual({ id: 'a', timestamp: 500, content: 'hello', contentType: 'text', pinned: false });
    expect(list[1]!.timestamp).toBe(200);
  });

  it.each([
    {
      name: 'type differs',
      existing: entry({ id: 'a', content: 'hello', contentType: 'image' }),
      content: 'hello',
      type: 'text' as const,
    },
    {
      name: 'surrounding spaces differ',
      existing: entry({ id: 'a', content: 'hello' }),
      content: ' hello',
      type: 'text' as const,
    },
    {
      name: 'line endings differ',
      existing: entry({ id: 'a', content: 'a\r\nb' }),
      content: 'a\nb',
      type: 'text' as const,
    },
  ])('adds a new entry when $name', ({ existing, content, type }) => {
    const { entries, entry: added } = addClipboardEntryToHistory([existing], content, type, {}, {}, stamp, ids);
    expect(entries).toHaveLength(2);
    expect(entries[0]).toBe(added);
    expect(added).toMatchObject({ id: 'new-id', timestamp: 500, pinned: false, metadata: {} });
    expect(added).not.toHaveProperty('sortOrder');
  });

  it('keeps pin, sort order and metadata of a pinned entry copied again; an explicit pin option wins', () => {
    const pinned = entry({ id: 'p', content: 'hello', pinned: true, sortOrder: 2, metadata: { isSynced: true } });
    const again = addClipboardEntryToHistory([pinned], 'hello', 'text', {}, {}, stamp, ids).entry;
    expect(again).toMatchObject({ id: 'p', pinned: true, sortOrder: 2, metadata: { isSynced: true } });
    const unpinned = addClipboardEntryToHistory([pinned], 'hello', 'text', {}, { pinned: false }, stamp, ids).entry;
    expect(unpinned.pinned).toBe(false);
  });

  it('tells images apart by their pixel digest, not by a shared thumbnail', () => {
    const older = entry({
      id: 'old',
      content: thumb,
      contentType: 'image',
      metadata: { imageDigest: 'aaa', originalImageData: 'data:image/png;base64,OLD' },
    });
    const differentImage = addClipboardEntryToHistory(
      [older],
      thumb,
      'image',
      { imageDigest: 'bbb', originalImageData: 'data:image/png;base64,NEW' },
      {},
      stamp,
      ids,
    );
    expect(differentImage.entries).toHaveLength(2);
    expect(differentImage.entry.metadata?.originalImageData).toBe('data:image/png;base64,NEW');

    const sameImage = addClipboardEntryToHistory(
      [older],
      'data:image/png;base64,REENCODED',
      'image',
      { imageDigest: 'aaa' },
      {},
      stamp,
      ids,
    );
    expect(sameImage.entries).toHaveLength(1);
    expect(sameImage.entry).toMatchObject({
      id: 'old',
      content: thumb,
      metadata: { originalImageData: 'data:image/png;base64,OLD' },
    });
  });

  it.each([
    { name: 'the entry has no digest', known: undefined, captured: 'aaa', content: thumb, same: true },
    {
      name: 'the entry has no digest and another thumbnail',
      known: undefined,
      captured: 'aaa',
      content: 'data:image/png;base64,OTHER',
      same: false,
    },
  ])('falls back to the thumbnail when $name', ({ known, captured, content, same }) => {
    const fromCloud = entry({
      id: 'cloud',
      content: thumb,
      contentType: 'image',
      pinned: true,
      metadata: known ? { imageDigest: known } : {},
    });
    const { entries } = addClipboardEntryToHistory(
      [fromCloud],
      content,
      'image',
      captured ? { imageDigest: captured } : {},
      {},
      stamp,
      ids,
    );
    expect(entries).toHaveLength(same ? 1 : 2);
  });

  it('compares images by thumbnail when the capture has no digest', () => {
    const older = entry({
      id: 'old',
      content: thumb,
      contentType: 'image',
      metadata: { originalImageData: 'data:image/png;base64,OLD' },
    });
    const { entries, entry: bumped } = addClipboardEntryToHistory([older], thumb, 'image', {}, {}, stamp, ids);
    expect(entries).toHaveLength(1);
    expect(bumped.metadata?.originalImageData).toBe('data:image/png;base64,OLD');
  });
});

describe('mergeCloudClipboardEntry', () => {
  const cloud = (overrides: Partial<CloudClipboardEntry> = {}): CloudClipboardEntry => ({
    id: 'c',
    content: 'from cloud',
    contentType: 'text',
    timestamp: 700,
    cloudUpdatedAt: '2025-01-01T00:00:00Z',
    ...overrides,
  });

  it('adds a new pinned, synced entry and then reports no change for the same row', () => {
    const list = [entry({ id: 'a', timestamp: 900 }), entry({ id: 'b', timestamp: 100 })];
    const merged = mergeCloudClipboardEntry(list, cloud({ sortOrder: 1 }));
    expect(merged.map((e) => e.id)).toEqual(['a', 'c', 'b']);
    expect(merged[1]).toEqual({
      id: 'c',
      timestamp: 700,
      content: 'from cloud',
      contentType: 'text',
      pinned: true,
      sortOrder: 1,
      metadata: { isSynced: true, cloudUpdatedAt: '2025-01-01T00:00:00Z' },
    });
    expect(mergeCloudClipboardEntry(merged, cloud({ sortOrder: 1 }))).toBe(merged);
  });

  it.each([
    { name: 'taken by another entry', timestamp: 900 },
    { name: 'zero', timestamp: 0 },
    { name: 'negative', timestamp: -5 },
    { name: 'not finite', timestamp: Number.POSITIVE_INFINITY },
  ])('gives a cloud timestamp that is $name the largest timestamp plus one, each time', ({ timestamp }) => {
    const list = [entry({ id: 'a', timestamp: 900 })];
    const first = mergeCloudClipboardEntry(list, cloud({ timestamp }));
    expect(first.find((e) => e.id === 'c')!.timestamp).toBe(901);
    const second = mergeCloudClipboardEntry(first, cloud({ timestamp }));
    expect(second).not.toBe(first);
    expect(second.find((e) => e.id === 'c')!.timestamp).toBe(902);
  });

  it('keeps the own timestamp without a cloud one and drops a sort order the cloud lacks', () => {
    const list = [entry({ id: 'c', timestamp: 400, pinned: true, sortOrder: 3, metadata: { imageWidth: 5 } })];
    const merged = mergeCloudClipboardEntry(list, cloud({ timestamp: undefined, cloudUpdatedAt: '' }));
    expect(merged[0]).toEqual({
      id: 'c',
      timestamp: 400,
      content: 'from cloud',
      contentType: 'text',
      pinned: true,
      metadata: { imageWidth: 5, isSynced: true },
    });
  });

  it('forgets the digest and full-size image of content the cloud replaced, and keeps them otherwise', () => {
    const image = (content: string) =>
      entry({
        id: 'c',
        timestamp: 700,
        content,
        contentType: 'image',
        pinned: true,
        metadata: { imageDigest: 'old', originalImageData: 'data:image/png;base64,FULL', imageWidth: 4 },
      });
    const replaced = mergeCloudClipboardEntry(
      [image('data:image/png;base64,A')],
      cloud({ content: 'data:image/png;base64,B', contentType: 'image' }),
    );
    expect(replaced[0]!.metadata).toEqual({ imageWidth: 4, isSynced: true, cloudUpdatedAt: '2025-01-01T00:00:00Z' });
    const same = mergeCloudClipboardEntry(
      [image('data:image/png;base64,A')],
      cloud({ content: 'data:image/png;base64,A', contentType: 'image' }),
    );
    expect(same[0]!.metadata).toMatchObject({ imageDigest: 'old', originalImageData: 'data:image/png;base64,FULL' });
  });

  it('uses the clock when no entry has a timestamp', () => {
    const before = Date.now();
    const merged = mergeCloudClipboardEntry([], cloud({ timestamp: undefined }));
    expect(merged[0]!.timestamp).toBeGreaterThanOrEqual(before);
  });
});
