// Drag-sorting of a list container. The library runs its own pointer-driven dragging: the
// webview's native drag-and-drop never delivers its drops to the page. A drop becomes one
// reorder call with the keys (`data-key`) of the rows in their final order; a row dragged out of a
// multi-selection takes the whole selection with it as one block.
//
// The library is a chunk of its own, not needed to draw a list: it is loaded when the first list
// is made sortable, and each list takes its drags from the moment it has arrived (a press made
// before that is an ordinary press).
import type Sortable from 'sortablejs';
import { logger } from '../logger';
import { toErrorMessage } from './error-utils';
import { resolveGroupedReorder } from './list-selection';

export interface SortableSettings {
  /** Receives the row keys in their new order. */
  readonly onReorder: (orderedIds: string[]) => void;
  /** The ids that travel with the dragged row (the current selection of this list). */
  readonly getSelectedIdsForDrag?: (draggedId: string) => readonly string[];
  /** Runs when a row outside a non-empty selection is dragged (the views clear the selection). */
  readonly onUnselectedDrag?: (draggedId: string) => void;
  /**
   * The whole list's order from the keys of the rows in the page, for a list that draws only some
   * of its rows; without it the rows in the page are the whole list.
   */
  readonly fullOrder?: (drawnKeys: string[]) => string[];
  /** Runs when a drag in this list starts (true) and when it ends (false). */
  readonly onDragChange?: (dragging: boolean) => void;
  readonly group?: Sortable.Options['group'];
  readonly handle?: string;
  readonly disabled?: boolean;
}

/** Elements that never start a drag; presses on them keep their usual effect. */
export const SORTABLE_IGNORED_ELEMENTS = 'button, input, textarea, select, a, [contenteditable="true"]';

/** How long after a drop clicks and presses on rows are still taken as part of the drag. */
export const RECENT_DRAG_WINDOW_MS = 250;

interface DragState {
  readonly draggedId: string | undefined;
  readonly initialOrder: string[];
  readonly travellingIds: readonly string[];
}

/**
 * A press that may start a drag: never with Ctrl, Shift or Meta held (those clicks select rows,
 * and their re-render can take the pressed row away before the release reaches the library),
 * never on the ignored elements.
 */
function pressIsFiltered(event: Event | TouchEvent): boolean {
  const mouse = event as MouseEvent;
  if (mouse.ctrlKey || mouse.shiftKey || mouse.metaKey) return true;
  return event.target instanceof Element && event.target.closest(SORTABLE_IGNORED_ELEMENTS) !== null;
}

// The library waits for the release of a press to end it; when that release never reaches the
// page (its target was drawn anew and left the document), a later move with no button held would
// start a drag. Such a move ends the press instead.
let pressedInstance: Sortable | undefined;
function onMoveWithoutButton(event: MouseEvent): void {
  if (!pressedInstance || (event.buttons & 1) !== 0) return;
  if (event instanceof PointerEvent && event.pointerType === 'touch') return;
  // The library hears the kind of release it listens to (mouse events under this engine).
  const { supportPointer } = pressedInstance.options as { supportPointer?: boolean };
  const release = supportPointer ? PointerEvent : MouseEvent;
  const type = release === PointerEvent ? 'pointerup' : 'mouseup';
  pressedInstance = undefined;
  document.dispatchEvent(new release(type, { bubbles: true, cancelable: true, button: 0 }));
}
let moveGuardInstalled = false;
function installMoveGuard(): void {
  if (moveGuardInstalled) return;
  moveGuardInstalled = true;
  document.addEventListener('mousemove', onMoveWithoutButton, true);
  document.addEventListener('pointermove', onMoveWithoutButton, true);
}

let dragActive = false;
let activeInstance: Sortable | undefined;
let lastDragEndedAt = Number.NEGATIVE_INFINITY;
const dragStates = new WeakMap<Sortable, DragState>();

function now(): number {
  return performance.now();
}

function rowKeys(container: HTMLElement): string[] {
  const keys: string[] = [];
  for (const child of Array.from(container.children)) {
    const key = (child as HTMLElement).dataset?.key;
    if (key) keys.push(key);
  }
  return keys;
}

const dragChangeListeners = new WeakMap<Sortable, (dragging: boolean) => void>();

function endDrag(instance: Sortable): void {
  if (dragStates.has(instance)) dragChangeListeners.get(instance)?.(false);
  if (activeInstance === instance || activeInstance === undefined) {
    dragActive = false;
    activeInstance = undefined;
  }
  lastDragEndedAt = now();
  dragStates.delete(instance);
}

const dragStartListeners = new Set<() => void>();

/** Runs the listener whenever a drag starts in any list (an open entry sheet closes then). */
export function onAnyDragStart(listener: () => void): () => void {
  dragStartListeners.add(listener);
  return () => dragStartListeners.delete(listener);
}

/** True while a drag is under way and for a short while after the last one ended. */
export function wasRecentDragInteraction(): boolean {
  return dragActive || now() - lastDragEndedAt < RECENT_DRAG_WINDOW_MS;
}

/** A list's drag-sorting: the library's instance once the library has arrived. */
export interface SortableHandle {
  /** Undefined until the library has arrived, and again once destroyed. */
  readonly instance: Sortable | undefined;
  /** Resolves once the list takes drags (undefined when it was destroyed first or the library failed). */
  readonly ready: Promise<Sortable | undefined>;
}

interface MutableHandle {
  instance: Sortable | undefined;
  destroyed: boolean;
  ready: Promise<Sortable | undefined>;
}

let library: Promise<typeof Sortable> | undefined;

// Asked once; a failed load is asked again by the next list made sortable.
function loadLibrary(): Promise<typeof Sortable> {
  library ??= import('sortablejs').then(
    (module) => module.default,
    (error: unknown) => {
      library = undefined;
      throw error;
    },
  );
  return library;
}

export function initSortable(container: HTMLElement, settings: SortableSettings): SortableHandle {
  installMoveGuard();
  const handle: MutableHandle = { instance: undefined, destroyed: false, ready: Promise.resolve(undefined) };
  handle.ready = loadLibrary().then(
    (Library) => {
      if (handle.destroyed) return undefined;
      handle.instance = createInstance(Library, container, settings);
      return handle.instance;
    },
    (error: unknown) => {
      logger.error(`[SORTABLE] The drag-sorting code could not be loaded: ${toErrorMessage(error)}`);
      return undefined;
    },
  );
  return handle;
}

function createInstance(Library: typeof Sortable, container: HTMLElement, settings: SortableSettings): Sortable {
  const order = (): string[] => (settings.fullOrder ? settings.fullOrder(rowKeys(container)) : rowKeys(container));
  const instance: Sortable = Library.create(container, {
    filter: (event) => pressIsFiltered(event),
    preventOnFilter: false,
    chosenClass: 'sortable-chosen',
    dragClass: 'sortable-dragging',
    ghostClass: 'sortable-ghost',
    fallbackClass: 'sortable-fallback',
    forceFallback: true,
    fallbackOnBody: true,
    fallbackTolerance: 6,
    animation: 150,
    delay: 900,
    delayOnTouchOnly: true,
    touchStartThreshold: 4,
    ...(settings.group !== undefined ? { group: settings.group } : {}),
    ...(settings.handle !== undefined ? { handle: settings.handle } : {}),
    ...(settings.disabled !== undefined ? { disabled: settings.disabled } : {}),

    onChoose() {
      pressedInstance = instance;
    },

    onUnchoose() {
      if (pressedInstance === instance) pressedInstance = undefined;
    },

    onStart(event) {
      const draggedId = (event.item as HTMLElement).dataset.key;
      const initialOrder = order();
      let travellingIds: readonly string[] =
        draggedId && settings.getSelectedIdsForDrag ? settings.getSelectedIdsForDrag(draggedId) : [];
      if (draggedId && travellingIds.length > 0 && !travellingIds.includes(draggedId)) {
        settings.onUnselectedDrag?.(draggedId);
        travellingIds = [];
      }
      dragStates.set(instance, { draggedId, initialOrder, travellingIds: [...travellingIds] });
      settings.onDragChange?.(true);
      dragActive = true;
      activeInstance = instance;
      for (const listener of dragStartListeners) listener();
    },

    onEnd(event) {
      const state = dragStates.get(instance);
      // Read before the window is released: releasing it puts the drawn rows back in order.
      const currentOrder = order();
      endDrag(instance);
      const { oldIndex, newIndex } = event;
      if (oldIndex === undefined || newIndex === undefined || oldIndex === newIndex) return;
      const finalOrder =
        state?.draggedId !== undefined
          ? resolveGroupedReorder(state.initialOrder, currentOrder, state.draggedId, state.travellingIds)
          : currentOrder;
      if (finalOrder.length === 0) return;
      try {
        settings.onReorder(finalOrder);
      } catch (error) {
        logger.error(`[SORTABLE] Reorder failed: ${toErrorMessage(error)}`);
      }
    },
  });
  if (settings.onDragChange) dragChangeListeners.set(instance, settings.onDragChange);
  return instance;
}

export function destroySortable(handle: SortableHandle): void {
  const mutable = handle as MutableHandle;
  mutable.destroyed = true;
  const instance = mutable.instance;
  mutable.instance = undefined;
  if (!instance) return;
  // A list that goes away in the middle of a drag never sees its drop: end the drag here so the
  // drag guard does not swallow every later click.
  if (dragStates.has(instance) || activeInstance === instance) endDrag(instance);
  if (pressedInstance === instance) pressedInstance = undefined;
  instance.destroy();
}
