// Realtime changes of other devices as the sync manager applies them: out of order, duplicated,
// or for rows deleted meanwhile. Delete events carry only the row's key, as the backend sends them
// for tables with row-level security, plus the commit time.
import { describe, expect, it } from 'vitest';
import type { ClipboardEntry, CloudClipboardEntry } from '../clipboard/types';
import { createStoreFile } from '../lib/backend-bridge';
import type { RealtimeChange } from './realtime-feed';
import { SyncManager } from './sync-manager';
import type { ClipboardTarget } from './sync-targets';
import type { SyncedItem } from './types';

const T = (second: number, micros = '000000') => `2026-06-01T10:00:${String(second).padStart(2, '0')}.${micros}+00:00`;
const commit = (second: number, ms = '000') => `2026-06-01T10:00:${String(second).padStart(2, '0')}.${ms}Z`;

type Step =
  | { upsert: string; text: string }
  | { delete: string; withVersion?: string }
  | { deleteWithoutCommitTime: true }
  /** A change of the entry made here (at this time) that waits to be written. */
  | { changedHere: string };

class Entries implements ClipboardTarget {
  readonly entries = new Map<string, ClipboardEntry>();
  private clock = 1;
  applyCloudEntry(cloud: CloudClipboardEntry): boolean {
    this.entries.set(cloud.id, {
      id: cloud.id,
      timestamp: this.clock++,
      content: cloud.content,
      contentType: cloud.contentType,
      pinned: true,
    });
    return true;
  }
  getEntryById(id: string) {
    return this.entries.get(id);
  }
  deleteEntry(timestamp: number): void {
    for (const [id, entry] of this.entries) if (entry.timestamp === timestamp) this.entries.delete(id);
  }
  unpinEntry(id: string): void {
    const entry = this.entries.get(id);
    if (entry) this.entries.set(id, { ...entry, pinned: false });
  }
  getPinnedEntries() {
    return [...this.entries.values()].filter((entry) => entry.pinned);
  }
}

async function replay(steps: Step[]): Promise<{ pinned: string | undefined; waiting: boolean }> {
  const clipboard = new Entries();
  const manager = new SyncManager({
    backend: { getClient: () => null, getUserId: async () => 'u' },
    targets: { clipboard, prompts: undefined },
    settings: { getSyncEnabled: () => true, setSyncEnabled: () => undefined },
    openStatusFile: async () => ({
      get: async () => undefined,
      set: async () => undefined,
      delete: async () => true,
      save: async () => undefined,
    }),
    storeWrites: createStoreFile(),
    deviceFacts: { platform: () => 'linux', hostname: async () => 'here' },
    isAppShell: () => true,
    now: () => 0,
  });
  manager['userId'] = 'u';
  const deliver = (change: RealtimeChange) => manager['onRemoteChange'](change);
  for (const step of steps) {
    if ('upsert' in step) {
      const row: SyncedItem = {
        id: 'x',
        user_id: 'u',
        device_id: 'elsewhere',
        type: 'pinned-clip',
        content: JSON.stringify({ id: 'x', content: step.text, contentType: 'text', pinned: true }),
        created_at: T(0),
        updated_at: step.upsert,
      };
      await deliver({ eventType: 'UPDATE', new: row, old: { id: 'x', user_id: 'u' } });
    } else if ('delete' in step) {
      const old: Partial<SyncedItem> = { id: 'x', user_id: 'u' };
      if (step.withVersion) Object.assign(old, { type: 'pinned-clip', updated_at: step.withVersion });
      await deliver({ eventType: 'DELETE', old, commitTimestamp: step.delete });
    } else if ('changedHere' in step) {
      manager.writes.keep({ kind: 'upsert', itemId: 'x', itemType: 'pinned-clip', at: Date.parse(step.changedHere) });
    } else {
      await deliver({ eventType: 'DELETE', old: { id: 'x', user_id: 'u' } });
    }
  }
  // A delete unpins the entry; it stays in the history.
  const entry = clipboard.entries.get('x');
  return {
    pinned: entry?.pinned ? entry.content : undefined,
    waiting: manager.writes.pendingUpsert('x') !== undefined,
  };
}

describe('realtime changes of rows deleted meanwhile, out of order or twice', () => {
  it.each<[string, Step[], string | undefined]>([
    ['update, delete', [{ upsert: T(1), text: 'v1' }, { delete: commit(2) }], undefined],
    [
      'a late copy of the update after the delete',
      [{ upsert: T(1), text: 'v1' }, { delete: commit(2) }, { upsert: T(1), text: 'v1' }],
      undefined,
    ],
    [
      'an older update never seen here arrives after the delete',
      [{ delete: commit(5) }, { upsert: T(3), text: 'v0' }],
      undefined,
    ],
    [
      "an update of the delete's own millisecond",
      [{ delete: commit(5, '123') }, { upsert: T(5, '123456'), text: 'v0' }],
      undefined,
    ],
    [
      'the item made again after its delete',
      [{ upsert: T(1), text: 'v1' }, { delete: commit(2) }, { upsert: T(3), text: 'again' }],
      'again',
    ],
    [
      'a late copy of the delete after the item was made again',
      [{ upsert: T(1), text: 'v1' }, { delete: commit(2) }, { upsert: T(3), text: 'again' }, { delete: commit(2) }],
      'again',
    ],
    [
      'a delete of an older version than the one applied',
      [
        { upsert: T(4), text: 'v4' },
        { delete: commit(5), withVersion: T(2) },
      ],
      'v4',
    ],
    [
      'updates out of order',
      [
        { upsert: T(4), text: 'v4' },
        { upsert: T(2), text: 'v2' },
      ],
      'v4',
    ],
    [
      'the same update twice',
      [
        { upsert: T(4), text: 'v4' },
        { upsert: T(4), text: 'v4 again' },
      ],
      'v4',
    ],
    [
      'a delete without any time still applies',
      [{ upsert: T(4), text: 'v4' }, { deleteWithoutCommitTime: true }],
      undefined,
    ],
  ])('%s', async (_name, steps, expected) => {
    expect((await replay(steps)).pinned).toBe(expected);
  });
});

describe('a delete from the feed while a change of the item made here waits to be written', () => {
  // The feed holds what arrives while a merge runs, and changes made meanwhile wait: the delete's
  // commit time and the change's own time are both known, so the newer one wins.
  it.each<[string, Step[], { pinned: string | undefined; waiting: boolean }]>([
    [
      'the change here is newer: the entry stays and the change is still written',
      [{ upsert: T(1), text: 'v1' }, { changedHere: commit(3) }, { delete: commit(2) }],
      { pinned: 'v1', waiting: true },
    ],
    [
      'the delete is newer: the entry is unpinned and the older change is not written',
      [{ upsert: T(1), text: 'v1' }, { changedHere: commit(2) }, { delete: commit(3) }],
      { pinned: undefined, waiting: false },
    ],
    [
      'the same millisecond: the delete wins',
      [{ upsert: T(1), text: 'v1' }, { changedHere: commit(2, '500') }, { delete: commit(2, '500') }],
      { pinned: undefined, waiting: false },
    ],
    [
      'a delete without a commit time wins',
      [{ upsert: T(1), text: 'v1' }, { changedHere: commit(3) }, { deleteWithoutCommitTime: true }],
      { pinned: undefined, waiting: false },
    ],
  ])('%s', async (_name, steps, expected) => {
    expect(await replay(steps)).toEqual(expected);
  });
});
