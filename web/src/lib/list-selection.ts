// Multi-selection of list rows (pinned clipboard entries, prompts) as a small record with pure
// operations. Every operation hands back the record it was given when nothing changes, so a store
// holding the selection sees no change and nothing re-renders.

export const SelectionScopes = {
  CLIPBOARD_PINNED: 'clipboard-pinned',
  PROMPTS: 'prompts',
} as const;
export type SelectionScope = (typeof SelectionScopes)[keyof typeof SelectionScopes];

export interface ListSelection {
  readonly scope: SelectionScope | null;
  /** Selection ids in the order they joined; no duplicates, no empty ids. */
  readonly selectedIds: readonly string[];
  /** The fixed end of range extensions; one of `selectedIds` when the selection is not empty. */
  readonly anchorId?: string;
}

const EMPTY: ListSelection = Object.freeze({ scope: null, selectedIds: Object.freeze([]) as readonly string[] });

export function createEmptyListSelection(): ListSelection {
  return { scope: null, selectedIds: [] };
}

export function isSelectionScope(value: unknown): value is SelectionScope {
  return value === SelectionScopes.CLIPBOARD_PINNED || value === SelectionScopes.PROMPTS;
}

function isEmpty(selection: ListSelection): boolean {
  return selection.scope === null && selection.selectedIds.length === 0 && selection.anchorId === undefined;
}

function sameIds(a: readonly string[], b: readonly string[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

function normalize(
  current: ListSelection,
  scope: SelectionScope | null,
  ids: readonly string[],
  anchorId?: string,
): ListSelection {
  const seen = new Set<string>();
  const unique: string[] = [];
  for (const id of ids) {
    if (!id || seen.has(id)) continue;
    seen.add(id);
    unique.push(id);
  }
  if (unique.length === 0 || scope === null) return isEmpty(current) ? current : { ...EMPTY, selectedIds: [] };
  const anchor = anchorId !== undefined && seen.has(anchorId) ? anchorId : (unique[unique.length - 1] as string);
  if (current.scope === scope && current.anchorId === anchor && sameIds(current.selectedIds, unique)) return current;
  return { scope, selectedIds: unique, anchorId: anchor };
}

/** Replaces the selection (select-all passes every selectable id in page order, the first as anchor). */
export function replaceListSelection(
  selection: ListSelection,
  scope: SelectionScope | null,
  ids: readonly string[],
  anchorId?: string,
): ListSelection {
  return normalize(selection, scope, ids, anchorId);
}

export function toggleListSelection(selection: ListSelection, scope: SelectionScope, id: string): ListSelection {
  if (!id) return selection;
  if (selection.scope !== scope || selection.selectedIds.length === 0) return normalize(selection, scope, [id], id);
  if (!selection.selectedIds.includes(id)) return normalize(selection, scope, [...selection.selectedIds, id], id);
  // The anchor falls to the last id that remains.
  return normalize(
    selection,
    scope,
    selection.selectedIds.filter((selected) => selected !== id),
  );
}

/** Shift+click: the rows from the anchor to the clicked one, in page order. */
export function extendListSelection(
  selection: ListSelection,
  scope: SelectionScope,
  orderedIds: readonly string[],
  id: string,
): ListSelection {
  const target = orderedIds.indexOf(id);
  if (target < 0) return selection;
  const ownAnchor = selection.scope === scope ? selection.anchorId : undefined;
  const anchor = ownAnchor !== undefined && orderedIds.includes(ownAnchor) ? ownAnchor : id;
  const from = orderedIds.indexOf(anchor);
  const range = orderedIds.slice(Math.min(from, target), Math.max(from, target) + 1);
  return normalize(selection, scope, range, anchor);
}

/** Keeps only the ids that still name rows of the scope; a selection of another scope stays. */
export function pruneListSelection(
  selection: ListSelection,
  scope: SelectionScope,
  validIds: Iterable<string>,
): ListSelection {
  if (selection.scope !== scope) return selection;
  const valid = validIds instanceof Set ? (validIds as Set<string>) : new Set(validIds);
  const kept = selection.selectedIds.filter((id) => valid.has(id));
  const anchor =
    selection.anchorId !== undefined && valid.has(selection.anchorId) ? selection.anchorId : kept[kept.length - 1];
  return normalize(selection, scope, kept, anchor);
}

/**
 * The order after dropping a row that belongs to a multi-selection: the selected rows travel as one
 * block, in the order they had before the drag, to where the dragged row landed.
 */
export function resolveGroupedReorder(
  initialOrder: readonly string[],
  currentOrder: readonly string[],
  draggedId: string,
  selectedIds: readonly string[],
): string[] {
  const moved = [...currentOrder];
  const selected = new Set(selectedIds);
  if (!selected.has(draggedId)) return moved;
  const block = initialOrder.filter((id) => selected.has(id));
  if (block.length < 2) return moved;
  const base = currentOrder.filter((id) => id === draggedId || !selected.has(id));
  const insertAt = base.indexOf(draggedId);
  if (insertAt < 0) return moved;
  base.splice(insertAt, 1, ...block);
  return base;
}

/** The selected ids when the selection is in that scope (the rows a drag there carries), else none. */
export function selectedIdsIn(selection: ListSelection, scope: SelectionScope): readonly string[] {
  return selection.scope === scope ? selection.selectedIds : [];
}

/** The ids behind the rows' keys (`prefix` + id); a key without the prefix is an id already. */
export function idsOfKeys(keys: readonly string[], prefix: string): string[] {
  return keys.map((key) => (key.startsWith(prefix) ? key.slice(prefix.length) : key));
}

/** The items, each one named in `orderedIds` (and `eligible`) with its place there as `sortOrder`. */
export function withSortOrder<T extends { readonly id: string; sortOrder?: number }>(
  items: readonly T[],
  orderedIds: readonly string[],
  eligible: (item: T) => boolean = () => true,
): T[] {
  const positions = new Map<string, number>();
  orderedIds.forEach((id, position) => positions.set(id, position));
  return items.map((item) => {
    const position = positions.get(item.id);
    return position !== undefined && eligible(item) ? { ...item, sortOrder: position } : item;
  });
}
