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
    ['prompt older, its cloud mark ignored', local({ updatedAt: APRIL, cloudUpdatedAt: '2030-01-01T00:00:00Z' }), row('p1'), 'apply-cloud'],
    ['prompt without times', local(), row('p1', { updated_at: null, created_at: null }), 'apply-cloud'],
    ['entry unchanged since received', clip({ localTimestamp: ms(APRIL), cloudUpdatedAt: APRIL }), row('e1'), 'skip'],
    ['entry copied again after the row', clip({ localTimestamp: ms(MAY) + 1, cloudUpdatedAt: APRIL }), row('e1'), 'push-local'],
    ['entry copied again, row still newer', clip({ localTimestamp: ms(MAY) - 1, cloudUpdatedAt: APRIL }), row('e1'), 'apply-cloud'],
    ['entry tie', clip({ localTimestamp: ms(MAY) }), row('e1'), 'apply-cloud'],
    ['row version from created_at', clip({ localTimestamp: ms(MAY) }), row('e1', { updated_at: null }), 'push-local'],
  ])('%s', (_name, item, cloud, expected) => {
    expect(decideMerge(item, cloud)).toBe(expected);
  });
});

const promptRow = (id: string, templateId: string | undefined, updated = MAY) =>
  row(id, { type: 'ai-prompt', updated_at: updated, content: JSON.stringify({ id, description: 'd', content: 'c', templateId }) });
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
    const edited = local({ id: 'local', templateId: 't1', createdAt: DEFAULT_PROMPT_TIME, updatedAt: '2026-06-01T00:00:00Z' });
    const plan = planMerge([edited], [promptRow('cloud', 't1')]);
    expect(plan.pushes).toEqual([{ item: edited, syncId: 'cloud' }]);
    expect(plan.apply).toEqual([]);
  });

  it('applies unmatched rows oldest first by version text, rows without a version before all', () => {
    const plan = planMerge([], [row('may'), row('april', { updated_at: APRIL }), row('none', { updated_at: null, created_at: null })]);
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
