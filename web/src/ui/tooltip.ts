// Tooltips drawn by the page. An element's tooltip text is its `data-tooltip` attribute (never
// `title`: the toolkit draws those in a window of its own that the page can neither keep inside the
// window nor take away when a sheet opens). One tooltip element shows the text of the element under
// the mouse after the hover delay, placed beside the pointer and kept inside the viewport; it goes
// on any key, click, scroll or wheel, when a dialog opens, when its element leaves the page, and
// when the window hides. Elements beneath an open modal dialog get none.
import { TOOLTIP_ATTRIBUTE } from '../lib/tooltip-text';

/** How long the mouse rests on an element before its tooltip shows (as long as the toolkit waits). */
export const TOOLTIP_DELAY_MS = 500;
/** Kept between the tooltip and the viewport's edges. */
export const TOOLTIP_MARGIN = 4;
/** Below the pointer, the tooltip starts this far down, clear of the cursor's picture. */
export const CURSOR_CLEARANCE = 20;
/** Above the pointer, this far up. */
export const POINTER_GAP = 6;

const TOOLTIP_ID = 'page-tooltip';
const SELECTOR = `[${TOOLTIP_ATTRIBUTE}]`;

export interface Size {
  readonly width: number;
  readonly height: number;
}

/** Where the tooltip points: the line it centres on and the band it must not cover. */
export interface TooltipTarget {
  readonly x: number;
  readonly top: number;
  readonly bottom: number;
}

export interface Placement {
  readonly left: number;
  readonly top: number;
  readonly side: 'below' | 'above';
}

/**
 * The tooltip's place: centred on the target's line, below its band, or above it when only there
 * it fits (when neither side holds it, the roomier one), then moved inside the viewport, its edges
 * `margin` away from the viewport's. A tooltip larger than the viewport starts at the margin.
 */
export function placeTooltip(target: TooltipTarget, size: Size, viewport: Size, margin = TOOLTIP_MARGIN): Placement {
  const clamp = (value: number, length: number, room: number) =>
    Math.max(margin, Math.min(value, room - margin - length));
  const roomBelow = viewport.height - margin - target.bottom;
  const roomAbove = target.top - margin;
  const side = size.height <= roomBelow || roomBelow >= roomAbove ? 'below' : 'above';
  const top = side === 'below' ? target.bottom : target.top - size.height;
  return {
    left: Math.round(clamp(target.x - size.width / 2, size.width, viewport.width)),
    top: Math.round(clamp(top, size.height, viewport.height)),
    side,
  };
}

/** The band beside a pointer at (x, y): the cursor's picture lies below it. */
export function pointerTarget(x: number, y: number): TooltipTarget {
  return { x, top: y - POINTER_GAP, bottom: y + CURSOR_CLEARANCE };
}

/** The topmost open dialog, or null. */
function topDialog(): HTMLDialogElement | null {
  const open = document.querySelectorAll<HTMLDialogElement>('dialog[open]');
  return open.length > 0 ? open[open.length - 1]! : null;
}

/** An element may show its tooltip unless an open dialog covers it. */
function uncovered(anchor: Element): boolean {
  const dialog = topDialog();
  return dialog === null || dialog.contains(anchor);
}

interface TooltipState {
  /**
   * The element with a tooltip that the mouse is over, or null. It stays after the tooltip was taken
   * away, so the tooltip comes back only once the mouse has left it.
   */
  anchor: HTMLElement | null;
  timer: ReturnType<typeof setTimeout> | undefined;
  pointer: { x: number; y: number };
  element: HTMLElement | null;
  observer: MutationObserver | null;
}

const state: TooltipState = {
  anchor: null,
  timer: undefined,
  pointer: { x: 0, y: 0 },
  element: null,
  observer: null,
};

function tooltipElement(): HTMLElement {
  if (state.element?.isConnected) return state.element;
  const element = document.createElement('div');
  element.id = TOOLTIP_ID;
  element.className = 'page-tooltip';
  element.setAttribute('role', 'tooltip');
  // In the top layer, above a modal dialog whose own buttons it describes.
  if (typeof element.showPopover === 'function') element.popover = 'manual';
  element.hidden = true;
  document.body.append(element);
  state.element = element;
  return element;
}

function cancelTimer(): void {
  if (state.timer !== undefined) clearTimeout(state.timer);
  state.timer = undefined;
}

function stopWatching(): void {
  state.observer?.disconnect();
  state.observer = null;
}

function hideElement(): void {
  const element = state.element;
  if (!element || element.hidden) return;
  if (element.popover && element.matches(':popover-open')) element.hidePopover();
  element.hidden = true;
  element.textContent = '';
}

/** Takes the tooltip away; it comes back for the same element only once the mouse has left it. */
export function hideTooltip(): void {
  cancelTimer();
  hideElement();
  stopWatching();
}

function forget(): void {
  cancelTimer();
  hideElement();
  stopWatching();
  state.anchor = null;
}

/** While a tooltip shows or waits: its element leaving the page, losing its text, or a dialog opening ends it. */
function watch(): void {
  if (state.observer) return;
  state.observer = new MutationObserver(() => {
    const anchor = state.anchor;
    if (!anchor || !anchor.isConnected || !anchor.hasAttribute(TOOLTIP_ATTRIBUTE) || !uncovered(anchor)) {
      hideTooltip();
    }
  });
  state.observer.observe(document.body, {
    childList: true,
    subtree: true,
    attributes: true,
    attributeFilter: ['open', TOOLTIP_ATTRIBUTE],
  });
}

function show(): void {
  state.timer = undefined;
  const anchor = state.anchor;
  const text = anchor?.getAttribute(TOOLTIP_ATTRIBUTE);
  if (!anchor || !text || !anchor.isConnected || !uncovered(anchor)) return;
  const element = tooltipElement();
  element.textContent = text;
  element.style.left = '0px';
  element.style.top = '0px';
  element.hidden = false;
  if (element.popover) element.showPopover();
  const box = element.getBoundingClientRect();
  const place = placeTooltip(
    pointerTarget(state.pointer.x, state.pointer.y),
    { width: box.width, height: box.height },
    { width: window.innerWidth, height: window.innerHeight },
  );
  element.style.left = `${place.left}px`;
  element.style.top = `${place.top}px`;
}

function anchorOf(target: EventTarget | null): HTMLElement | null {
  return target instanceof Element ? target.closest<HTMLElement>(SELECTOR) : null;
}

// A finger has no hover to rest on an element.
const fromTouch = (event: PointerEvent): boolean => event.pointerType === 'touch';

function onPointerOver(event: PointerEvent): void {
  if (fromTouch(event)) return;
  state.pointer = { x: event.clientX, y: event.clientY };
  const anchor = anchorOf(event.target);
  if (anchor === state.anchor) return;
  forget();
  if (!anchor) return;
  state.anchor = anchor;
  watch();
  state.timer = setTimeout(show, TOOLTIP_DELAY_MS);
}

function onPointerMove(event: PointerEvent): void {
  if (fromTouch(event)) return;
  state.pointer = { x: event.clientX, y: event.clientY };
  // The delay counts from where the mouse comes to rest.
  if (state.timer !== undefined) {
    clearTimeout(state.timer);
    state.timer = setTimeout(show, TOOLTIP_DELAY_MS);
  }
}

function onPointerOut(event: PointerEvent): void {
  // Leaving the window, or for an element with no tooltip of its own.
  if (event.relatedTarget === null || anchorOf(event.relatedTarget) !== state.anchor) forget();
}

/** Starts the page's tooltips; answers their remover. */
export function initializeTooltips(): () => void {
  const dismiss = (): void => hideTooltip();
  const listeners: Array<[EventTarget, string, EventListener]> = [
    [document, 'pointerover', onPointerOver as EventListener],
    [document, 'pointermove', onPointerMove as EventListener],
    [document, 'pointerout', onPointerOut as EventListener],
    [document, 'pointerdown', dismiss],
    [document, 'keydown', dismiss],
    [document, 'wheel', dismiss],
    // Scrolling anywhere (a scroll does not bubble; it is caught on its way down).
    [document, 'scroll', dismiss],
    [window, 'resize', dismiss],
    [window, 'blur', dismiss],
    [document, 'visibilitychange', dismiss],
  ];
  for (const [target, type, listener] of listeners) target.addEventListener(type, listener, { capture: true });
  return () => {
    for (const [target, type, listener] of listeners) target.removeEventListener(type, listener, { capture: true });
    forget();
    state.element?.remove();
    state.element = null;
  };
}
