import { beforeEach, describe, expect, it } from 'vitest';
import { moveRowFocus } from './row-focus';

// Two sections of a view, as the clipboard view draws its pinned rows and its history.
const VIEW = `
  <section class="view-container">
    <div class="entries-list" role="list">
      <div class="clipboard-entry" tabindex="0" data-key="entry-p1" id="entry-p1"></div>
      <div class="clipboard-entry" tabindex="0" data-key="entry-p2" id="entry-p2"></div>
    </div>
    <div class="entries-list" role="list">
      <div class="clipboard-entry" tabindex="0" data-key="entry-h1" id="entry-h1"></div>
      <div class="clipboard-entry" tabindex="0" data-key="entry-h2" id="entry-h2"></div>
      <button id="inside">a button</button>
    </div>
  </section>`;

function press(key: string, init: KeyboardEventInit = {}): { taken: boolean; prevented: boolean } {
  const target = document.activeElement as HTMLElement;
  const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init });
  Object.defineProperty(event, 'target', { value: target });
  const taken = moveRowFocus(event);
  return { taken, prevented: event.defaultPrevented };
}

beforeEach(() => {
  document.body.innerHTML = VIEW;
});

describe('the arrows, Home and End on a row', () => {
  it.each([
    ['ArrowDown', 'entry-p1', 'entry-p2'],
    ['ArrowDown', 'entry-p2', 'entry-h1'],
    ['ArrowUp', 'entry-h1', 'entry-p2'],
    ['ArrowUp', 'entry-p1', 'entry-p1'],
    ['ArrowDown', 'entry-h2', 'entry-h2'],
    ['Home', 'entry-h2', 'entry-p1'],
    ['End', 'entry-p1', 'entry-h2'],
  ])('%s from %s focuses %s, across the sections and stopping at the ends', (key, from, to) => {
    document.getElementById(from)!.focus();
    expect(press(key)).toEqual({ taken: true, prevented: true });
    expect(document.activeElement?.id).toBe(to);
  });

  it('leaves chords, other keys and targets that are not rows alone', () => {
    document.getElementById('entry-p1')!.focus();
    for (const init of [{ shiftKey: true }, { ctrlKey: true }, { altKey: true }, { metaKey: true }]) {
      expect(press('ArrowDown', init)).toEqual({ taken: false, prevented: false });
    }
    expect(press('PageDown')).toEqual({ taken: false, prevented: false });
    document.getElementById('inside')!.focus();
    expect(press('ArrowDown')).toEqual({ taken: false, prevented: false });
    expect(document.activeElement?.id).toBe('inside');
  });
});
