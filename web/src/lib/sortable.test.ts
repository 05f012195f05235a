import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type Sortable from 'sortablejs';
import type { SortableHandle, SortableSettings } from './sortable';

const { destroySortable, initSortable, onAnyDragStart, wasRecentDragInteraction } = await import('./sortable');

const handles = new WeakMap<Sortable, SortableHandle>();

/** Makes the list sortable and waits for the library to arrive. */
async function sortableOf(container: HTMLElement, settings: SortableSettings): Promise<Sortable> {
  const handle = initSortable(container, settings);
  const instance = await handle.ready;
  if (!instance) throw new Error('the list never took drags');
  handles.set(instance, handle);
  return instance;
}

function destroy(instance: Sortable): void {
  const handle = handles.get(instance);
  if (!handle) throw new Error('not made by sortableOf');
  destroySortable(handle);
}

const closeCurrentDialog = vi.fn();
onAnyDragStart(closeCurrentDialog);

let list: HTMLElement;

function keys(): string[] {
  return Array.from(list.children).map((child) => (child as HTMLElement).dataset.key as string);
}

function row(key: string): HTMLElement {
  return list.querySelector(`[data-key="${key}"]`) as HTMLElement;
}

/** The library's single-row move of `key` to `index`, with its start and end events. */
function drag(instance: Sortable, key: string, index: number): void {
  const item = row(key);
  const oldIndex = keys().indexOf(key);
  instance.option('onStart')?.({ item } as never);
  item.remove();
  list.insertBefore(item, list.children[index] ?? null);
  instance.option('onEnd')?.({ item, oldIndex, newIndex: index } as never);
}

beforeEach(() => {
  vi.useFakeTimers();
  document.body.innerHTML = '<div id="list"></div>';
  list = document.getElementById('list') as HTMLElement;
  for (const key of ['A', 'B', 'C', 'D', 'E']) {
    const element = document.createElement('div');
    element.dataset.key = key;
    list.append(element);
  }
  closeCurrentDialog.mockClear();
});

afterEach(() => {
  vi.advanceTimersByTime(1000);
  vi.useRealTimers();
});

describe('drag-sorting', () => {
  it('moves a selected row together with the rest of the selection, in their earlier order', async () => {
    const onReorder = vi.fn();
    const instance = await sortableOf(list, { onReorder, getSelectedIdsForDrag: () => ['D', 'B'] });
    drag(instance, 'B', 4);
    expect(onReorder).toHaveBeenCalledWith(['A', 'C', 'E', 'B', 'D']);
    expect(closeCurrentDialog).toHaveBeenCalledTimes(1);
  });

  it('clears the selection and moves only the row when a row outside it is dragged', async () => {
    const onReorder = vi.fn();
    const onUnselectedDrag = vi.fn();
    const instance = await sortableOf(list, { onReorder, getSelectedIdsForDrag: () => ['B', 'D'], onUnselectedDrag });
    drag(instance, 'E', 0);
    expect(onUnselectedDrag).toHaveBeenCalledWith('E');
    expect(onReorder).toHaveBeenCalledWith(['E', 'A', 'B', 'C', 'D']);
  });

  it('calls nothing for a drop at the starting position', async () => {
    const onReorder = vi.fn();
    const instance = await sortableOf(list, { onReorder });
    drag(instance, 'C', 2);
    expect(onReorder).not.toHaveBeenCalled();
  });

  it('guards clicks while dragging and for 250 ms after the drop', async () => {
    const instance = await sortableOf(list, { onReorder: vi.fn() });
    vi.advanceTimersByTime(1000);
    expect(wasRecentDragInteraction()).toBe(false);
    instance.option('onStart')?.({ item: row('A') } as never);
    vi.advanceTimersByTime(5000);
    expect(wasRecentDragInteraction()).toBe(true);
    instance.option('onEnd')?.({ item: row('A'), oldIndex: 0, newIndex: 0 } as never);
    vi.advanceTimersByTime(249);
    expect(wasRecentDragInteraction()).toBe(true);
    vi.advanceTimersByTime(2);
    expect(wasRecentDragInteraction()).toBe(false);
  });

  it('ends the drag when its list is destroyed before the drop', async () => {
    const instance = await sortableOf(list, { onReorder: vi.fn() });
    instance.option('onStart')?.({ item: row('A') } as never);
    destroy(instance);
    vi.advanceTimersByTime(300);
    expect(wasRecentDragInteraction()).toBe(false);
  });

  it('starts no press with Ctrl, Shift or Meta held, and ends a press whose release was lost', async () => {
    const instance = await sortableOf(list, { onReorder: vi.fn() });
    const press = (key: string, init: MouseEventInit) => {
      for (const type of ['pointerdown', 'mousedown'])
        row(key).dispatchEvent(
          new MouseEvent(type, { bubbles: true, cancelable: true, button: 0, buttons: 1, ...init }),
        );
    };
    for (const modifier of [{ ctrlKey: true }, { shiftKey: true }, { metaKey: true }]) {
      press('B', modifier);
      expect(row('B').classList.contains('sortable-chosen'), JSON.stringify(modifier)).toBe(false);
    }
    press('C', {});
    expect(row('C').classList.contains('sortable-chosen')).toBe(true);
    // The release went to an element that left the page; the next move has no button held.
    document.dispatchEvent(new MouseEvent('mousemove', { bubbles: true, clientX: 50, clientY: 50, buttons: 0 }));
    expect(row('C').classList.contains('sortable-chosen')).toBe(false);
    // Moving on starts no drag.
    document.dispatchEvent(new MouseEvent('mousemove', { bubbles: true, clientX: 90, clientY: 90, buttons: 0 }));
    expect(document.querySelector('.sortable-fallback, .sortable-ghost')).toBeNull();
    destroy(instance);
  });

  it('uses the pointer-driven mode with the list settings', async () => {
    const instance = await sortableOf(list, { onReorder: vi.fn() });
    expect({
      forceFallback: instance.option('forceFallback'),
      fallbackOnBody: instance.option('fallbackOnBody'),
      fallbackTolerance: instance.option('fallbackTolerance'),
      animation: instance.option('animation'),
      delay: instance.option('delay'),
      delayOnTouchOnly: instance.option('delayOnTouchOnly'),
      touchStartThreshold: instance.option('touchStartThreshold'),
      chosenClass: instance.option('chosenClass'),
      dragClass: instance.option('dragClass'),
      ghostClass: instance.option('ghostClass'),
      fallbackClass: instance.option('fallbackClass'),
      preventOnFilter: instance.option('preventOnFilter'),
    }).toEqual({
      forceFallback: true,
      fallbackOnBody: true,
      fallbackTolerance: 6,
      animation: 150,
      delay: 900,
      delayOnTouchOnly: true,
      touchStartThreshold: 4,
      chosenClass: 'sortable-chosen',
      dragClass: 'sortable-dragging',
      ghostClass: 'sortable-ghost',
      fallbackClass: 'sortable-fallback',
      preventOnFilter: false,
    });
  });
});
