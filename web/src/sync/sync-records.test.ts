import { describe, expect, it } from 'vitest';
import type { ClipboardEntry } from '../clipboard/types';
import { buildPinnedClipSyncContent, buildPromptSyncContent } from './sync-payload';
import { SyncedClipboardEntrySchema, SyncedPromptEntrySchema, validatePayload } from './schemas';

const imageEntry: ClipboardEntry = {
  id: 'e1',
  timestamp: 1700000000000,
  content: 'data:image/png;base64,THUMB',
  contentType: 'image',
  pinned: true,
  sortOrder: 0,
  metadata: {
    imageWidth: 4000,
    imageHeight: 3000,
    mimeType: 'image/png',
    isThumbnail: true,
    thumbnailSize: 27,
    originalImageData: 'data:image/png;base64,FULLSIZE',
    originalSize: 30,
  },
};

describe('pinned entry payload', () => {
  it.each([
    ['run-time write', true, ['id', 'timestamp', 'content', 'contentType', 'pinned', 'metadata', 'sortOrder']],
    ['merge push', false, ['id', 'content', 'contentType', 'pinned', 'metadata', 'sortOrder']],
  ])('%s: keys in order, the full-size image never sent', (_name, includeTimestamp, keys) => {
    const text = JSON.stringify(buildPinnedClipSyncContent(imageEntry, { includeTimestamp }));
    expect(Object.keys(JSON.parse(text))).toEqual(keys);
    expect(text).not.toContain('FULLSIZE');
    expect(Object.keys(JSON.parse(text).metadata)).toEqual([
      'imageWidth',
      'imageHeight',
      'mimeType',
      'isThumbnail',
      'thumbnailSize',
      'originalSize',
    ]);
  });

  it('leaves optional keys out rather than writing null; metadata of only the image becomes {}', () => {
    const plain: ClipboardEntry = { id: 'e2', timestamp: 5, content: 'hi', contentType: 'text', pinned: true };
    expect(JSON.stringify(buildPinnedClipSyncContent(plain, { includeTimestamp: false }))).toBe(
      '{"id":"e2","content":"hi","contentType":"text","pinned":true}',
    );
    const onlyImage = { ...plain, metadata: { originalImageData: 'data:x' } };
    expect(buildPinnedClipSyncContent(onlyImage, { includeTimestamp: false }).metadata).toEqual({});
  });

  it("never carries this device's account marks: the row's user id says whose it is", () => {
    const marked: ClipboardEntry = {
      ...imageEntry,
      metadata: { ...imageEntry.metadata, isSynced: true, syncedUserId: 'ana', ownerUserId: 'ana' },
    };
    const text = JSON.stringify(buildPinnedClipSyncContent(marked, { includeTimestamp: true }));
    expect(text).not.toContain('ana');
    const metadata = { updatedAt: '2026-01-01T00:00:00.000Z', ownerUserId: 'ana', syncedUserId: 'ana' };
    const prompt = { id: 'p', description: 'D', content: 'C', metadata };
    expect(JSON.stringify(buildPromptSyncContent(prompt))).not.toContain('ana');
  });
});

describe('prompt payload', () => {
  it.each([
    [
      'record with metadata, sortOrder 0 kept',
      {
        id: 'p1',
        description: 'D',
        content: 'C',
        sortOrder: 0,
        metadata: { templateId: 't1', createdAt: 'c', updatedAt: 'u' },
      },
      undefined,
      '{"id":"p1","description":"D","content":"C","sortOrder":0,"templateId":"t1","createdAt":"c","updatedAt":"u"}',
    ],
    [
      'no template, no times, no order',
      { id: 'p2', description: 'D', content: 'C', metadata: { templateId: '' } },
      undefined,
      '{"id":"p2","description":"D","content":"C"}',
    ],
    [
      'flat fields win, given id used',
      {
        id: 'p3',
        description: 'D',
        content: 'C',
        templateId: 'flat',
        metadata: { templateId: 'meta', updatedAt: 'u' },
      },
      'row-9',
      '{"id":"row-9","description":"D","content":"C","templateId":"flat","updatedAt":"u"}',
    ],
  ])('%s', (_name, source, id, expected) => {
    expect(JSON.stringify(buildPromptSyncContent(source, id))).toBe(expected);
  });
});

describe('received payload validation', () => {
  const valid = { id: 'e1', content: 'x', contentType: 'text' };
  it.each([
    ['minimal entry', valid, true],
    ['extra key dropped', { ...valid, evil: 1 }, true],
    ['metadata null', { ...valid, metadata: null }, false],
    ['unknown content type', { ...valid, contentType: 'video' }, false],
    ['timestamp as text', { ...valid, timestamp: '5' }, false],
    ['sortOrder null', { ...valid, sortOrder: null }, false],
    ['missing content', { id: 'e1', contentType: 'text' }, false],
    ['not an object', [valid], false],
  ])('pinned entry: %s', (_name, payload, ok) => {
    const result = validatePayload(SyncedClipboardEntrySchema, payload);
    expect(result.success).toBe(ok);
    if (result.success) expect(result.data).not.toHaveProperty('evil');
    else expect(result.message).not.toContain('x');
  });

  it.each([
    [
      'full prompt',
      { id: 'p', description: 'd', content: 'c', sortOrder: 1, templateId: 't', createdAt: 'a', updatedAt: 'b' },
      true,
    ],
    ['extra key', { id: 'p', description: 'd', content: 'c', isExecuting: true }, true],
    ['description missing', { id: 'p', content: 'c' }, false],
    ['templateId null', { id: 'p', description: 'd', content: 'c', templateId: null }, false],
  ])('prompt: %s', (_name, payload, ok) => {
    const result = validatePayload(SyncedPromptEntrySchema, payload);
    expect(result.success).toBe(ok);
    if (result.success) expect(result.data).not.toHaveProperty('isExecuting');
  });
});
