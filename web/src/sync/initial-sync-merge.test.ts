import { describe, expect, it } from 'vitest';
import { DEFAULT_PROMPT_TIME, planMerge } from './initial-sync';
import { decideMerge, type LocalClipboardSyncableItem, type LocalPromptSyncableItem } from './initial-sync-merge';
import type { SyncedItem } from './types';

const MAY = '2026-05-01T10:00:00.000+00:00';
const APRIL = '2026-04-01T10:00:00.000+00:00';
const ms = (iso: string) => Date.parse(iso);

const row = (id: string, over: Partial<SyncedItem> = {}): SyncedItem => ({
  id,
  user_id: 'u',
  device_id: 'd',
  type: 'pinned-clip',
  content: '{}',
  created_at: APRIL,
  updated_at: MAY,
  ...over,
});
const clip = (over: Partial<LocalClipboardSyncableItem> = {}): LocalClipboardSyncableItem => ({
  id: 'e1',
  type: 'pinned-clip',
  content: '{}',
  localTimestamp: ms(MAY),
  ...over,
});
const local = (over: Partial<LocalPromptSyncableItem> = {}): LocalPromptSyncableItem => ({
  id: 'p1',
  type: 'ai-prompt',
  description: 'd',
  content: 'c',
  ...over,
});

describe('decideMerge', () => {
  it.each<[string, Parameters<typeof decideMerge>[0], SyncedItem | undefined, string]>([
    ['only cloud', undefined, row('e1'), 'apply-cloud'],
    ['only local', clip(), undefined, 'push-local'],
    ['neither', undefined, undefined, 'skip'],
    ['prompt newer here', local({ updatedAt: '2026-06-01T00:00:00Z' }), row('p1'), 'push-local'],
    ['prompt same time', local({ updatedAt: MAY }), row('p1'), 'apply-cloud'],
    [
      'prompt older, its cloud mark ignored',
      local({ updatedAt: APRIL, cloudUpdatedAt: '2030-01-01T00:00:00Z' }),
      row('p1'),
      'apply-cloud',
    ],
    ['prompt without times', local(), row('p1', { updated_at: null, created_at: null }), 'apply-cloud'],
    [
      'entry unchanged since received, its row unchanged',
      clip({ localTimestamp: ms(APRIL), cloudUpdatedAt: MAY }),
      row('e1'),
      'skip',
    ],
    [
      'entry unchanged since received, its row written since elsewhere',
      clip({ localTimestamp: ms(APRIL), cloudUpdatedAt: APRIL }),
      row('e1'),
      'apply-cloud',
    ],
    [
      'entry copied again after the row',
      clip({ localTimestamp: ms(MAY) + 1, cloudUpdatedAt: APRIL }),
      row('e1'),
      'push-local',
    ],
    [
      'entry copied again, row still newer',
      clip({ localTimestamp: ms(MAY) - 1, cloudUpdatedAt: APRIL }),
      row('e1'),
      'apply-cloud',
    ],
    ['entry tie', clip({ localTimestamp: ms(MAY) }), row('e1'), 'apply-cloud'],
    ['row version from created_at', clip({ localTimestamp: ms(MAY) }), row('e1', { updated_at: null }), 'push-local'],
    [
      'synced here, its row gone: removed elsewhere',
      clip({ syncedWithAccount: true, cloudUpdatedAt: APRIL }),
      undefined,
      'remove-local',
    ],
    [
      'synced prompt, its row gone',
      local({ syncedWithAccount: true, updatedAt: '2030-01-01T00:00:00Z' }),
      undefined,
      'remove-local',
    ],
    [
      'kept change made before the row was written elsewhere',
      clip({ keptChangeAt: ms(MAY) - 1, localTimestamp: ms(APRIL), cloudUpdatedAt: APRIL }),
      row('e1'),
      'apply-cloud',
    ],
    [
      'kept change made after the row was written',
      clip({ keptChangeAt: ms(MAY) + 1, localTimestamp: ms(APRIL), cloudUpdatedAt: APRIL }),
      row('e1'),
      'push-local',
    ],
    [
      'kept prompt edit older than the row, whatever its own time says',
      local({ keptChangeAt: ms(MAY) - 1, updatedAt: '2030-01-01T00:00:00Z' }),
      row('p1'),
      'apply-cloud',
    ],
    // A row written late (in May) carrying a change made offline in April: a later change here wins.
    [
      'kept edit newer than the change a late row carries',
      local({ keptChangeAt: ms(APRIL) + 2000 }),
      row('p1', { content: JSON.stringify({ changedAt: ms(APRIL) }) }),
      'push-local',
    ],
    [
      'kept edit older than the change a late row carries',
      local({ keptChangeAt: ms(APRIL) - 2000 }),
      row('p1', { content: JSON.stringify({ changedAt: ms(APRIL) }) }),
      'apply-cloud',
    ],
    [
      'entry captured after the change its row carries',
      clip({ localTimestamp: ms(APRIL) + 1 }),
      row('e1', { content: JSON.stringify({ changedAt: ms(APRIL) }) }),
      'push-local',
    ],
    [
      'a change time that is not a number counts as the write time',
      local({ keptChangeAt: ms(APRIL) }),
      row('p1', { content: JSON.stringify({ changedAt: 'soon' }) }),
      'apply-cloud',
    ],
  ])('%s', (_name, item, cloud, expected) => {
    expect(decideMerge(item, cloud)).toBe(expected);
  });
});

// Real times: the item was last in step at T0; elsewhere it was written at T1; here it changed at
// T2 (T0 < T1 < T2) or at T1 - 10 min. A clock an hour behind writes local times an hour early
// and measures the backend an hour ahead (offset +1 h); one an hour ahead the other way round.
describe('decideMerge with a clock an hour off', () => {
  const HOUR = 3600000;
  const at = (minutes: number) => new Date(Date.parse('2026-06-01T10:00:00.000Z') + minutes * 60000).toISOString();
  const [T0, T1, T2] = [at(0), at(20), at(40)];
  const version = (iso: string) => iso.replace('Z', '+00:00');
  /** The prompt's row, in the cloud with sort order 0. */
  const promptRow0 = (updated = T0) =>
    row('p1', {
      type: 'ai-prompt',
      content: JSON.stringify({ id: 'p1', description: 'd', content: 'c', sortOrder: 0 }),
      updated_at: version(updated),
    });
  const entryRow = (sortOrder: number, updated: string) =>
    row('e1', {
      content: JSON.stringify({ id: 'e1', content: 'x', contentType: 'text', pinned: true, sortOrder }),
      updated_at: version(updated),
    });
  const entry = (sortOrder: number, over: Partial<LocalClipboardSyncableItem>) =>
    clip({
      content: JSON.stringify({ id: 'e1', content: 'x', contentType: 'text', pinned: true, sortOrder }),
      ...over,
    });

  it.each<[string, number, Parameters<typeof decideMerge>[0], SyncedItem, string]>([
    [
      'prompt edited here after its sync, its row unchanged (behind)',
      -HOUR,
      local({ sortOrder: 1, updatedAt: at(40 - 60), cloudUpdatedAt: version(T0) }),
      promptRow0(),
      'push-local',
    ],
    [
      'prompt edited here after its sync, its row unchanged (ahead)',
      HOUR,
      local({ sortOrder: 1, updatedAt: at(40 + 60), cloudUpdatedAt: version(T0) }),
      promptRow0(),
      'push-local',
    ],
    [
      'prompt unchanged on both sides',
      -HOUR,
      local({ sortOrder: 0, updatedAt: at(-60), cloudUpdatedAt: version(T0) }),
      promptRow0(),
      'skip',
    ],
    [
      'prompt edited on both sides, here later (behind)',
      -HOUR,
      local({ sortOrder: 1, updatedAt: at(40 - 60), cloudUpdatedAt: version(T0) }),
      promptRow0(T1),
      'push-local',
    ],
    [
      'prompt edited on both sides, elsewhere later (ahead)',
      HOUR,
      local({ sortOrder: 1, updatedAt: at(10 + 60), cloudUpdatedAt: version(T0) }),
      promptRow0(T1),
      'apply-cloud',
    ],
    [
      'entry reordered here while sync was off, its row unchanged',
      HOUR,
      entry(3, { localTimestamp: ms(at(-5 + 60)), cloudUpdatedAt: version(T0) }),
      entryRow(0, T0),
      'push-local',
    ],
    [
      'entry unchanged here, its row reordered elsewhere (ahead)',
      HOUR,
      entry(0, { localTimestamp: ms(at(-5 + 60)), cloudUpdatedAt: version(T0) }),
      entryRow(2, T1),
      'apply-cloud',
    ],
    [
      'entry copied again here, its row written later elsewhere (ahead)',
      HOUR,
      entry(0, { localTimestamp: ms(at(10 + 60)), cloudUpdatedAt: version(T0) }),
      entryRow(2, T1),
      'apply-cloud',
    ],
    [
      'entry copied again here after its row was written elsewhere (behind)',
      -HOUR,
      entry(0, { localTimestamp: ms(at(40 - 60)), cloudUpdatedAt: version(T0) }),
      entryRow(2, T1),
      'push-local',
    ],
    [
      'entry never synced here, captured after the row was written (behind)',
      -HOUR,
      entry(0, { localTimestamp: ms(at(40 - 60)) }),
      entryRow(2, T1),
      'push-local',
    ],
    [
      'entry never synced here, captured before the row was written (ahead)',
      HOUR,
      entry(0, { localTimestamp: ms(at(10 + 60)) }),
      entryRow(2, T1),
      'apply-cloud',
    ],
  ])('%s', (_name, clockError, item, cloud, expected) => {
    expect(decideMerge(item, cloud, -clockError)).toBe(expected);
  });
});

const promptRow = (id: string, templateId: string | undefined, updated = MAY) =>
  row(id, {
    type: 'ai-prompt',
    updated_at: updated,
    content: JSON.stringify({ id, description: 'd', content: 'c', templateId }),
  });
const untouchedDefault = (id: string, templateId: string) =>
  local({ id, templateId, createdAt: DEFAULT_PROMPT_TIME, updatedAt: DEFAULT_PROMPT_TIME });

describe('planMerge', () => {
  it('a fresh device takes the account prompts by template and pushes none of its untouched defaults', () => {
    const plan = planMerge(
      [untouchedDefault('local-a', 'summarize-001'), untouchedDefault('local-b', 'translate-001')],
      [promptRow('cloud-a', 'summarize-001')],
    );
    expect(plan.apply.map((r) => r.id)).toEqual(['cloud-a']);
    expect(plan.pushes).toEqual([]);
  });

  it('an account without prompts receives the untouched defaults; edited defaults overwrite an older template row under its id', () => {
    expect(planMerge([untouchedDefault('a', 't1')], [row('e9')]).pushes.map((p) => p.syncId)).toEqual(['a']);
    const edited = local({
      id: 'local',
      templateId: 't1',
      createdAt: DEFAULT_PROMPT_TIME,
      updatedAt: '2026-06-01T00:00:00Z',
    });
    const plan = planMerge([edited], [promptRow('cloud', 't1')]);
    expect(plan.pushes).toEqual([{ item: edited, syncId: 'cloud' }]);
    expect(plan.apply).toEqual([]);
  });

  it('applies unmatched rows oldest first by version text, rows without a version before all', () => {
    const plan = planMerge(
      [],
      [row('may'), row('april', { updated_at: APRIL }), row('none', { updated_at: null, created_at: null })],
    );
    expect(plan.apply.map((r) => r.id)).toEqual(['none', 'april', 'may']);
  });

  it('a row two local prompts of one template match is applied once; unreadable rows stay out of the template index', () => {
    const plan = planMerge(
      [untouchedDefault('x', 't1'), untouchedDefault('y', 't1')],
      [promptRow('cloud', 't1'), row('broken', { type: 'ai-prompt', content: 'not json' })],
    );
    expect(plan.apply.map((r) => r.id)).toEqual(['cloud', 'broken']);
  });
});
