import { beforeEach, describe, expect, it, vi } from 'vitest';

// The history as the store holds it: a pinned entry copied first, then two newer ones.
const history = vi.hoisted(() => ({
  entries: [
    { id: 'b', timestamp: 3 },
    { id: 'a', timestamp: 2 },
    { id: 'pinned', timestamp: 1 },
  ],
}));
const sessionClipboardStore = { getState: () => ({ getEntries: () => history.entries }) } as never;

import { uiStateStore } from '../ui/ui-state-store';
import { returnToListTop } from './window-return';

// Rows in display order: pinned first, then the history newest first.
const PAGE = `
  <div id="app" style="height: 100px; overflow: auto">
    <div id="clipboard-content">
      <div class="list-title-actions"><input data-inline-search-input="true"></div>
      <div class="entries-list" role="list">
        <div class="clipboard-entry" tabindex="0" id="entry-pinned" data-key="entry-pinned"></div>
      </div>
      <div class="entries-list" role="list">
        <div class="clipboard-entry" tabindex="0" id="entry-b" data-key="entry-b"></div>
        <div class="clipboard-entry" tabindex="0" id="entry-a" data-key="entry-a"></div>
      </div>
    </div>
  </div>
  <dialog id="other"><button id="in-dialog">OK</button></dialog>`;

beforeEach(() => {
  document.body.innerHTML = PAGE;
  uiStateStore.setState(uiStateStore.getInitialState());
});

describe('the window shown again', () => {
  it('puts the focus on the newest entry, not on the first row or the row left focused', () => {
    document.getElementById('entry-a')!.focus();
    returnToListTop(sessionClipboardStore);
    expect(document.activeElement?.id).toBe('entry-b');
  });

  it('leaves an open dialog its focus, and an open search its field', () => {
    const dialog = document.getElementById('other') as HTMLDialogElement;
    dialog.setAttribute('open', '');
    document.getElementById('in-dialog')!.focus();
    returnToListTop(sessionClipboardStore);
    expect(document.activeElement?.id).toBe('in-dialog');

    dialog.removeAttribute('open');
    uiStateStore.getState().setSearchVisible(true, 'b');
    const input = document.querySelector<HTMLInputElement>('[data-inline-search-input]')!;
    input.focus();
    returnToListTop(sessionClipboardStore);
    expect(document.activeElement).toBe(input);
  });
});
