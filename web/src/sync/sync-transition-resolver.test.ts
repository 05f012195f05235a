import { describe, expect, it } from 'vitest';
import type { ClipboardEntry } from '../clipboard/types';
import { resolveClipboardTransition, resolvePromptTransition, type TransitionPrompt } from './sync-transition-resolver';

const entry = (over: Partial<ClipboardEntry> = {}): ClipboardEntry => ({
  id: 'e1',
  timestamp: 1,
  content: 'text',
  contentType: 'text',
  pinned: true,
  ...over,
});
const synced = (cloudUpdatedAt: string) => ({ isSynced: true, cloudUpdatedAt });

describe('clipboard transitions', () => {
  it.each<[string, ClipboardEntry | undefined, ClipboardEntry | undefined, string, string]>([
    ['nothing', undefined, undefined, 'none', 'both states undefined'],
    ['new unpinned', undefined, entry({ pinned: false }), 'none', 'new item not pinned'],
    [
      'new pinned from remote',
      undefined,
      entry({ metadata: synced('t1') }),
      'none',
      'new item already synced (from remote)',
    ],
    ['new pinned', undefined, entry(), 'create', 'new pinned item created locally'],
    ['unpinned deleted', entry({ pinned: false }), undefined, 'none', 'unpinned item deleted (was not synced)'],
    ['pinned deleted', entry(), undefined, 'delete', 'pinned item deleted or unpinned'],
    ['unpinned', entry(), entry({ pinned: false }), 'delete', 'item unpinned (treated as delete for sync)'],
    [
      'pinned, already synced',
      entry({ pinned: false, metadata: synced('t1') }),
      entry({ metadata: synced('t1') }),
      'none',
      'existing item pinned but already synced',
    ],
    ['pinned from history', entry({ pinned: false }), entry(), 'create', 'existing item newly pinned'],
    [
      'remote update',
      entry({ metadata: synced('t1') }),
      entry({ content: 'new', metadata: synced('t2') }),
      'none',
      'remote pinned item update already applied locally',
    ],
    [
      'local edit of a synced entry',
      entry({ metadata: synced('t1') }),
      entry({ content: 'new', metadata: synced('t1') }),
      'update',
      'pinned item content changed',
    ],
    ['reorder', entry(), entry({ sortOrder: 0 }), 'update', 'pinned item content changed'],
    // A capture again moves the entry to the top: the other devices must list it there too.
    ['copied again (new timestamp)', entry(), entry({ timestamp: 99 }), 'update', 'pinned entry captured again'],
    ['metadata only', entry(), entry({ metadata: { imageWidth: 3 } }), 'none', 'no meaningful change to pinned item'],
    [
      'unpinned changed',
      entry({ pinned: false }),
      entry({ pinned: false, timestamp: 5 }),
      'none',
      'unpinned item changed (not synced)',
    ],
  ])('%s', (_name, previous, current, action, reason) => {
    const transition = resolveClipboardTransition(previous, current);
    expect(transition).toMatchObject({ action, reason, itemType: 'pinned-clip' });
    expect(transition.itemId).toBe(current?.id ?? previous?.id ?? '');
    expect('payload' in transition).toBe(action === 'create' || action === 'update');
  });
});

const prompt = (over: Partial<TransitionPrompt> = {}): TransitionPrompt => ({
  id: 'p1',
  description: 'd',
  content: 'c',
  ...over,
});

describe('prompt transitions', () => {
  it.each<[string, TransitionPrompt | undefined, TransitionPrompt | undefined, string, string]>([
    ['nothing', undefined, undefined, 'none', 'both states undefined'],
    [
      'new from remote',
      undefined,
      prompt({ metadata: synced('t1') }),
      'none',
      'new prompt already synced (from remote)',
    ],
    ['new', undefined, prompt(), 'create', 'new prompt created locally'],
    ['deleted', prompt(), undefined, 'delete', 'prompt deleted'],
    [
      'remote update',
      prompt({ metadata: synced('t1') }),
      prompt({ content: 'x', metadata: synced('t2') }),
      'none',
      'remote prompt update already applied locally',
    ],
    ['description edited', prompt(), prompt({ description: 'e' }), 'update', 'prompt content changed'],
    ['sortOrder 0 from none', prompt(), prompt({ sortOrder: 0 }), 'update', 'prompt content changed'],
    [
      'execution fields only',
      prompt(),
      { ...prompt(), isExecuting: true } as TransitionPrompt,
      'none',
      'no meaningful change to prompt',
    ],
  ])('%s', (_name, previous, current, action, reason) => {
    expect(resolvePromptTransition(previous, current)).toMatchObject({ action, reason, itemType: 'ai-prompt' });
  });
});
