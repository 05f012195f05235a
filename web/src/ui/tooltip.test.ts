import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTooltip } from '../lib/tooltip-text';
import {
  CURSOR_CLEARANCE,
  hideTooltip,
  initializeTooltips,
  placeTooltip,
  POINTER_GAP,
  pointerTarget,
  TOOLTIP_DELAY_MS,
} from './tooltip';

describe('placeTooltip', () => {
  const viewport = { width: 400, height: 300 };
  const size = { width: 120, height: 30 };
  // The pointer at (x, y); the tooltip's box as left, top and side.
  it.each([
    ['in the open: centred below the pointer', 200, 100, 140, 100 + CURSOR_CLEARANCE, 'below'],
    ['at the left edge (the settings button)', 12, 20, 4, 20 + CURSOR_CLEARANCE, 'below'],
    ['at the right edge', 395, 100, 276, 100 + CURSOR_CLEARANCE, 'below'],
    ['at the bottom: above the pointer', 200, 290, 140, 290 - POINTER_GAP - 30, 'above'],
    ['in the bottom right corner', 399, 299, 276, 299 - POINTER_GAP - 30, 'above'],
    ['just fitting below', 200, 300 - 4 - 30 - CURSOR_CLEARANCE, 140, 300 - 4 - 30, 'below'],
  ] as const)('%s', (_case, x, y, left, top, side) => {
    expect(placeTooltip(pointerTarget(x, y), size, viewport)).toEqual({ left, top, side });
  });

  it.each([
    // Wider than the window (its style caps it, a rounding can pass): at the left margin.
    ['wider than the viewport', { x: 200, top: 100, bottom: 120 }, { width: 420, height: 30 }, 4, 120, 'below'],
    // Fits on neither side: the roomier side, kept inside.
    [
      'taller than both sides, more room above',
      { x: 200, top: 200, bottom: 220 },
      { width: 100, height: 250 },
      150,
      4,
      'above',
    ],
    [
      'taller than both sides, more room below',
      { x: 200, top: 60, bottom: 80 },
      { width: 100, height: 250 },
      150,
      46,
      'below',
    ],
  ] as const)('%s', (_case, target, box, left, top, side) => {
    const place = placeTooltip(target, box, viewport);
    expect(place).toEqual({ left, top, side });
  });

  it('keeps every box that fits wholly inside the viewport, clear of the margin', () => {
    for (let x = 0; x <= 400; x += 25) {
      for (let y = 0; y <= 300; y += 25) {
        const place = placeTooltip(pointerTarget(x, y), size, viewport);
        expect(place.left).toBeGreaterThanOrEqual(4);
        expect(place.top).toBeGreaterThanOrEqual(4);
        expect(place.left + size.width).toBeLessThanOrEqual(396);
        expect(place.top + size.height).toBeLessThanOrEqual(296);
      }
    }
  });
});

describe('setTooltip', () => {
  it('describes the element by the text unless it is the name or the element has its own description', () => {
    const row = document.createElement('div');
    row.setAttribute('aria-label', 'Text: a');
    setTooltip(row, 'Copy and paste');
    expect([row.dataset.tooltip, row.getAttribute('aria-description')]).toEqual(['Copy and paste', 'Copy and paste']);
    // A new language replaces the description it gave.
    setTooltip(row, 'Copiar y pegar');
    expect(row.getAttribute('aria-description')).toBe('Copiar y pegar');

    const button = document.createElement('button');
    button.setAttribute('aria-label', 'Open settings');
    setTooltip(button, 'Open settings');
    expect([button.dataset.tooltip, button.hasAttribute('aria-description')]).toEqual(['Open settings', false]);

    const selected = document.createElement('div');
    selected.setAttribute('aria-description', 'Selected');
    setTooltip(selected, 'Copy and paste');
    expect(selected.getAttribute('aria-description')).toBe('Selected');
  });
});

describe('the page tooltip', () => {
  let stop: () => void;
  const tip = () => document.getElementById('page-tooltip');
  const shown = () => {
    const element = tip();
    return element && !element.hidden ? element.textContent : null;
  };
  const row = () => document.getElementById('row')!;
  const over = (target: Element, x = 50, y = 50) =>
    target.dispatchEvent(
      new PointerEvent('pointerover', { bubbles: true, clientX: x, clientY: y, pointerType: 'mouse' }),
    );
  const out = (target: Element, to: Element | null) =>
    target.dispatchEvent(new PointerEvent('pointerout', { bubbles: true, relatedTarget: to, pointerType: 'mouse' }));
  const rest = () => vi.advanceTimersByTime(TOOLTIP_DELAY_MS);
  /** Lets the page's mutation observers run. */
  const settle = async () => {
    await vi.advanceTimersByTimeAsync(0);
  };

  beforeEach(() => {
    vi.useFakeTimers();
    document.body.innerHTML = `
      <div id="row" data-tooltip="Copy and paste"><p id="text">row</p></div>
      <div id="plain">nothing</div>
      <dialog id="sheet"><button id="pin" data-tooltip="Pin entry">Pin</button></dialog>`;
    stop = initializeTooltips();
  });

  afterEach(() => {
    stop();
    vi.useRealTimers();
  });

  it('shows after the hover delay, not before, and not for a touch', () => {
    row().dispatchEvent(new PointerEvent('pointerover', { bubbles: true, pointerType: 'touch' }));
    rest();
    expect(shown()).toBeNull();
    over(document.getElementById('text')!);
    vi.advanceTimersByTime(TOOLTIP_DELAY_MS - 1);
    // The mouse moves on within the row: the delay starts again where it comes to rest.
    document
      .getElementById('text')!
      .dispatchEvent(
        new PointerEvent('pointermove', { bubbles: true, clientX: 60, clientY: 52, pointerType: 'mouse' }),
      );
    vi.advanceTimersByTime(TOOLTIP_DELAY_MS - 1);
    expect(shown()).toBeNull();
    vi.advanceTimersByTime(1);
    expect(shown()).toBe('Copy and paste');
    expect(tip()!.getAttribute('role')).toBe('tooltip');
    // Moving within the element keeps it.
    out(document.getElementById('text')!, row());
    over(row());
    expect(shown()).toBe('Copy and paste');
    out(row(), document.getElementById('plain'));
    over(document.getElementById('plain')!);
    expect(shown()).toBeNull();
  });

  it.each([
    ['a key', () => document.body.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, key: 'Enter' }))],
    ['a click', () => row().dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }))],
    ['a scroll', () => document.getElementById('plain')!.dispatchEvent(new Event('scroll'))],
    ['the wheel', () => row().dispatchEvent(new WheelEvent('wheel', { bubbles: true }))],
    ['the window hiding', hideTooltip],
  ])('goes on %s and stays away until the mouse comes back', (_how, dismiss) => {
    over(row());
    rest();
    expect(shown()).toBe('Copy and paste');
    dismiss();
    expect(shown()).toBeNull();
    over(document.getElementById('text')!);
    rest();
    expect(shown()).toBeNull();
    out(row(), null);
    over(row());
    rest();
    expect(shown()).toBe('Copy and paste');
  });

  it('waiting or shown, ends when a dialog opens; none for what the dialog covers, but for its own buttons', async () => {
    const sheet = document.getElementById('sheet') as HTMLDialogElement;
    over(row());
    rest();
    sheet.setAttribute('open', '');
    await settle();
    expect(shown()).toBeNull();

    sheet.removeAttribute('open');
    out(row(), null);
    over(row());
    vi.advanceTimersByTime(TOOLTIP_DELAY_MS / 2);
    sheet.setAttribute('open', '');
    await settle();
    rest();
    expect(shown()).toBeNull();

    out(row(), null);
    over(row());
    rest();
    expect(shown()).toBeNull();

    out(row(), document.getElementById('pin'));
    over(document.getElementById('pin')!);
    rest();
    expect(shown()).toBe('Pin entry');
  });

  it('ends when its element leaves the page or loses its text', async () => {
    over(row());
    rest();
    row().removeAttribute('data-tooltip');
    await settle();
    expect(shown()).toBeNull();

    row().setAttribute('data-tooltip', 'Copy and paste');
    out(row(), null);
    over(row());
    rest();
    expect(shown()).toBe('Copy and paste');
    row().replaceWith(document.createElement('div'));
    await settle();
    expect(shown()).toBeNull();
  });
});
