import { afterEach, describe, expect, it, vi } from 'vitest';
import { populateDevelopmentData, type DevelopmentSeedEntry, type SeedTarget } from './dev-utils';

const seeds: DevelopmentSeedEntry[] = [
  { id: 's1', content: 'first', contentType: 'text', pinned: true },
  { id: 's2', content: 'second', contentType: 'text', metadata: { note: 1 }, pinned: false },
];

function target(existing: { id: string; content: string; contentType: string }[]) {
  const addEntry = vi.fn();
  const store: SeedTarget = { getState: () => ({ getEntries: () => existing, addEntry }) };
  return { store, addEntry };
}

afterEach(() => {
  delete (window as { __E2E_TEST__?: unknown }).__E2E_TEST__;
});

describe('development seed data', () => {
  it.each<[string, { id: string; content: string; contentType: string }[], string[]]>([
    ['an empty history gets every seed', [], ['s1', 's2']],
    ['a seed present by id is skipped', [{ id: 's1', content: 'changed', contentType: 'text' }], ['s2']],
    ['a seed present by content is skipped', [{ id: 'other', content: 'second', contentType: 'text' }], ['s1']],
    [
      'the same content of another type still counts as missing',
      [{ id: 'other', content: 'second', contentType: 'image' }],
      ['s1', 's2'],
    ],
  ])('%s', (_name, existing, added) => {
    const { store, addEntry } = target(existing);
    populateDevelopmentData(store, { development: true, seeds });
    expect(addEntry.mock.calls.map((call) => call[3].id)).toEqual(added);
  });

  it('keeps the id, pinned flag and metadata of each seed', () => {
    const { store, addEntry } = target([]);
    populateDevelopmentData(store, { development: true, seeds });
    expect(addEntry).toHaveBeenCalledWith('second', 'text', { note: 1 }, { id: 's2', pinned: false });
  });

  it.each([
    ['a release build', false, undefined],
    ['an automation page', true, true],
  ])('adds nothing in %s', (_name, development, e2e) => {
    if (e2e !== undefined) (window as { __E2E_TEST__?: unknown }).__E2E_TEST__ = e2e;
    const { store, addEntry } = target([]);
    populateDevelopmentData(store, { development, seeds });
    expect(addEntry).not.toHaveBeenCalled();
  });
});
