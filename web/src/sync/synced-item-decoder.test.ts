import { describe, expect, it, vi } from 'vitest';
import type { CloudClipboardEntry } from '../clipboard/types';
import type { CloudPrompt, SyncTargets } from './sync-targets';
import { MAX_SYNCED_CONTENT_CHARS, MalformedRowError, processSyncedItem } from './synced-item-decoder';
import type { SyncedItem } from './types';

function targets() {
  const entries: CloudClipboardEntry[] = [];
  const prompts: CloudPrompt[] = [];
  const value: SyncTargets = {
    clipboard: {
      applyCloudEntry: (entry) => (entries.push(entry), true),
      getEntryById: () => undefined,
      deleteEntry: () => undefined,
      unpinEntry: () => undefined,
      getPinnedEntries: () => [],
    },
    prompts: {
      applyCloudPrompt: (prompt) => void prompts.push(prompt),
      deletePrompt: () => undefined,
      getPrompts: () => [],
    },
  };
  return { value, entries, prompts };
}

const row = (over: Partial<SyncedItem>): SyncedItem => ({
  id: 'r1',
  user_id: 'me',
  device_id: 'other',
  type: 'pinned-clip',
  content: '{}',
  created_at: '2026-01-01T00:00:00+00:00',
  updated_at: '2026-01-02T00:00:00+00:00',
  ...over,
});

describe('decoding received rows', () => {
  it('hands a pinned entry over under the row id, with the row version and without the full-size image', () => {
    const t = targets();
    const content = JSON.stringify({
      id: 'r1',
      content: 'data:thumb',
      contentType: 'image',
      pinned: true,
      metadata: { imageWidth: 9, originalImageData: 'data:FULL', isSynced: false },
      extra: 'dropped',
    });
    expect(processSyncedItem(row({ content }), t.value, 'me')).toBe('applied');
    expect(t.entries).toEqual([
      {
        id: 'r1',
        content: 'data:thumb',
        contentType: 'image',
        metadata: { imageWidth: 9, isSynced: false },
        cloudUpdatedAt: '2026-01-02T00:00:00+00:00',
        syncedUserId: 'me',
      },
    ]);
  });

  it('hands a prompt over with its cloud times', () => {
    const t = targets();
    const content = JSON.stringify({ id: 'r1', description: 'd', content: 'c', templateId: 'summarize-001' });
    processSyncedItem(row({ type: 'ai-prompt', content, updated_at: null }), t.value, 'me');
    expect(t.prompts[0]).toMatchObject({
      id: 'r1',
      templateId: 'summarize-001',
      cloudCreatedAt: '2026-01-01T00:00:00+00:00',
      cloudUpdatedAt: '2026-01-01T00:00:00+00:00',
      syncedUserId: 'me',
    });
  });

  it.each<[string, Partial<SyncedItem>]>([
    [
      'another user',
      { user_id: 'someone-else', content: JSON.stringify({ id: 'r1', content: 'x', contentType: 'text' }) },
    ],
    ['wrong shape', { content: JSON.stringify({ id: 'r1', content: 5, contentType: 'text' }) }],
    ['unknown type', { type: 'video', content: JSON.stringify({ id: 'r1' }) }],
    ['oversized', { content: 'x'.repeat(MAX_SYNCED_CONTENT_CHARS + 1) }],
  ])('skips a row of %s without logging its content', (_name, over) => {
    const t = targets();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(processSyncedItem(row(over), t.value, 'me')).toBe('skipped');
    expect(t.entries).toEqual([]);
    for (const call of warn.mock.calls) expect(String(call.join(' '))).not.toContain('"content"');
  });

  it('throws on content that is not JSON', () => {
    expect(() => processSyncedItem(row({ content: '{not json' }), targets().value, 'me')).toThrow(MalformedRowError);
  });
});
