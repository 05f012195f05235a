import { describe, expect, it } from 'vitest';
import {
  createEmptyListSelection,
  extendListSelection,
  pruneListSelection,
  replaceListSelection,
  resolveGroupedReorder,
  SelectionScopes,
  toggleListSelection,
  type ListSelection,
  type SelectionScope,
} from './list-selection';

const PINNED = SelectionScopes.CLIPBOARD_PINNED;
const PROMPTS = SelectionScopes.PROMPTS;
const ROWS = ['A', 'B', 'C', 'D', 'E'];

function selection(ids: string[], anchorId: string, scope: SelectionScope = PINNED): ListSelection {
  return { scope, selectedIds: ids, anchorId };
}

describe('toggleListSelection', () => {
  it.each([
    [
      'starts a new selection over one of another scope',
      selection(['prompt-1'], 'prompt-1', PROMPTS),
      'A',
      selection(['A'], 'A'),
    ],
    ['appends an id and makes it the anchor', selection(['A'], 'A'), 'C', selection(['A', 'C'], 'C')],
    [
      'removes a selected id; the anchor falls to the last remaining',
      selection(['A', 'B', 'C'], 'A'),
      'A',
      selection(['B', 'C'], 'C'),
    ],
  ])('%s', (_name, before, id, after) => {
    expect(toggleListSelection(before, PINNED, id)).toEqual(after);
  });

  it('gives the empty selection when the only id is toggled off', () => {
    expect(toggleListSelection(selection(['A'], 'A'), PINNED, 'A')).toEqual({ scope: null, selectedIds: [] });
  });
});

describe('extendListSelection', () => {
  it('selects only the clicked row when nothing is selected', () => {
    expect(extendListSelection(createEmptyListSelection(), PINNED, ROWS, 'C')).toEqual(selection(['C'], 'C'));
  });

  it('extends from the anchor in page order, keeping the anchor', () => {
    const first = extendListSelection(selection(['B'], 'B'), PINNED, ROWS, 'D');
    expect(first).toEqual(selection(['B', 'C', 'D'], 'B'));
    expect(extendListSelection(first, PINNED, ROWS, 'A')).toEqual(selection(['A', 'B'], 'B'));
  });

  it('keeps the selection when the id is not among the ordered ids', () => {
    const before = selection(['B'], 'B');
    expect(extendListSelection(before, PINNED, ROWS, 'Z')).toBe(before);
  });
});

describe('replace and prune', () => {
  it('keeps each id once, in first-seen order, without empty ids', () => {
    expect(replaceListSelection(createEmptyListSelection(), PINNED, ['B', '', 'A', 'B', 'C', 'A'], 'B')).toEqual(
      selection(['B', 'A', 'C'], 'B'),
    );
  });

  it('moves the anchor to the last remaining id and empties when nothing is valid', () => {
    const before = selection(['A', 'B', 'C'], 'A');
    expect(pruneListSelection(before, PINNED, ['B', 'C'])).toEqual(selection(['B', 'C'], 'C'));
    expect(pruneListSelection(before, PINNED, [])).toEqual({ scope: null, selectedIds: [] });
  });

  it('leaves a selection of another scope alone', () => {
    const before = selection(['prompt-1'], 'prompt-1', PROMPTS);
    expect(pruneListSelection(before, PINNED, [])).toBe(before);
  });

  it('hands back the very record when the outcome equals it', () => {
    const before = selection(['A', 'B'], 'A');
    const empty = createEmptyListSelection();
    expect(replaceListSelection(before, PINNED, ['A', 'B'], 'A')).toBe(before);
    expect(pruneListSelection(before, PINNED, ROWS)).toBe(before);
    expect(extendListSelection(before, PINNED, ROWS, 'B')).toBe(before);
    expect(toggleListSelection(before, PINNED, '')).toBe(before);
    expect(replaceListSelection(empty, PINNED, [])).toBe(empty);
    expect(replaceListSelection(empty, null, ['A'])).toBe(empty);
  });
});

describe('resolveGroupedReorder', () => {
  const before = ['A', 'B', 'C', 'D', 'E'];
  it.each([
    ['B dropped at the end takes D along', ['A', 'C', 'D', 'E', 'B'], 'B', ['A', 'C', 'E', 'B', 'D']],
    ['D dropped at the top takes B along, block order kept', ['D', 'A', 'B', 'C', 'E'], 'D', ['B', 'D', 'A', 'C', 'E']],
    ['an unselected row moves alone', ['A', 'B', 'D', 'C', 'E'], 'C', ['A', 'B', 'D', 'C', 'E']],
  ])('%s', (_name, afterMove, dragged, expected) => {
    expect(resolveGroupedReorder(before, afterMove, dragged, ['B', 'D'])).toEqual(expected);
  });

  it('lets a single selected row move as the library moved it', () => {
    expect(resolveGroupedReorder(before, ['B', 'A', 'C', 'D', 'E'], 'B', ['B'])).toEqual(['B', 'A', 'C', 'D', 'E']);
  });
});
