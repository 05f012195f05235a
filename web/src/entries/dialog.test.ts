import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { freshStorage } from '../../tests/fresh-storage';
import { installShellDouble, type ShellDouble } from '../../tests/shell-double';
import { createClipboardFeature } from '../clipboard/clipboard-feature';
import * as entryDialog from '../clipboard/clipboard-entry-dialog';
import { createSessionClipboard } from '../clipboard/store';
import { initializePlatform } from '../lib/platform';
import { createSettingsStore } from '../settings/store';
import { createKeyboardHandler } from '../lib/keyboard-handler';
import { createActionsDialog } from './dialog';

/** The sheet and the clipboard actions over a session clipboard and settings of their own. */
async function load() {
  const storage = freshStorage();
  const clipboard = createSessionClipboard({ storeFile: storage.storeFile, persisted: storage.persisted });
  await vi.waitFor(() => expect(clipboard.store.persist.hasHydrated()).toBe(true));
  const settings = createSettingsStore({ persisted: storage.persisted });
  const sheet = createActionsDialog();
  const feature = createClipboardFeature({
    clipboard: clipboard.store,
    settings,
    sheet,
    keyboard: createKeyboardHandler(),
  });
  return {
    sheet,
    entryDialog,
    handler: feature.actionHandler,
    store: clipboard.store,
    settings,
    // The store's newest record, then the file, while this test's shell is there.
    flush: async () => {
      await clipboard.flushPendingClipboardWrite();
      await storage.flushAppStoreStorage();
    },
  };
}

const SHEET = `
  <div id="entry-e1" class="entry-base clipboard-entry" data-entry-id="e1" data-timestamp="111" tabindex="0" data-tooltip="Copy and paste"><span class="inner">row</span></div>
  <dialog id="entry-actions-modal" aria-label="stale">
    <div class="modal-content">
      <h2 id="entry-actions-modal-title"></h2>
      <ul id="entry-actions-modal-content" class="entry-actions-list"></ul>
    </div>
  </dialog>`;

let m: Awaited<ReturnType<typeof load>>;
let shell: ShellDouble;

beforeEach(async () => {
  shell = installShellDouble();
  document.body.innerHTML = SHEET;
  m = await load();
  m.sheet.initialize();
});
afterEach(async () => {
  document.body.innerHTML = '';
  // Let a debounced save finish while the shell double is still there.
  await m.flush();
  shell.uninstall();
});

const sheet = () => document.getElementById('entry-actions-modal') as HTMLDialogElement;
const buttons = () => Array.from(sheet().querySelectorAll<HTMLButtonElement>('button.entry-action-button'));
const labels = () => buttons().map((button) => button.textContent);
const row = () => document.querySelector<HTMLElement>('.clipboard-entry')!;

function rowElement(id: string): HTMLElement {
  const element = document.createElement('div');
  element.id = `entry-${id}`;
  element.className = 'entry-base clipboard-entry';
  element.dataset.entryId = id;
  element.tabIndex = 0;
  return element;
}

function expectClosed(): void {
  expect(sheet().open).toBe(false);
  expect(sheet().querySelectorAll('li')).toHaveLength(0);
  expect(document.getElementById('entry-actions-modal-title')!.textContent).toBe('');
  expect(document.querySelector('.entry-dialog-open')).toBeNull();
  expect(document.getElementById('entry-actions-modal-content')!.hasAttribute('data-entry-id')).toBe(false);
}

describe('buildClipboardEntryDialogActions', () => {
  it.each([
    { hideOnSelect: false, contentType: 'text' as const, pinned: false, expected: ['Pin', 'Delete'] },
    { hideOnSelect: false, contentType: 'image' as const, pinned: false, expected: ['Save as file', 'Pin', 'Delete'] },
    {
      hideOnSelect: true,
      contentType: 'image' as const,
      pinned: true,
      expected: ['Copy only', 'Save as file', 'Unpin', 'Delete'],
    },
    { hideOnSelect: true, contentType: 'text' as const, pinned: false, expected: ['Copy only', 'Pin', 'Delete'] },
  ])(
    'hide-on-select $hideOnSelect, $contentType, pinned $pinned: $expected',
    ({ hideOnSelect, contentType, pinned, expected }) => {
      const actions = m.entryDialog.buildClipboardEntryDialogActions({ id: 'e', contentType, pinned }, !hideOnSelect);
      expect(actions.map((action) => action.label)).toEqual(expected);
    },
  );
});

describe('action sheet', () => {
  const actions = [
    { label: 'Copy only', action: 'copy-to-clipboard-only', title: 'Copy to clipboard', ariaLabel: 'Copy it' },
    { label: 'Pin', action: 'toggle-pin' },
    { label: 'Delete', action: 'delete-entry', title: 'Delete entry' },
  ] as const;

  it('lists the actions with the row ids and marks only delete as destructive', () => {
    m.sheet.showDialog('e1', actions, 'Entry actions', row().querySelector('.inner') as HTMLElement);
    expect(sheet().open).toBe(true);
    expect(sheet().hasAttribute('aria-label')).toBe(false);
    expect(document.getElementById('entry-actions-modal-title')!.textContent).toBe('Entry actions');
    expect(labels()).toEqual(['Copy only', 'Pin', 'Delete']);
    expect(buttons().map((b) => b.getAttribute('aria-label'))).toEqual(['Copy it', 'Pin', 'Delete entry']);
    expect(buttons().map((b) => [b.dataset.entryId, b.dataset.timestamp])).toEqual(Array(3).fill(['e1', '111']));
    expect(document.querySelectorAll('.entry-action-item-danger, .entry-action-button-destructive')).toHaveLength(2);
    expect(buttons()[2]!.classList.contains('entry-action-button-destructive')).toBe(true);
    expect(row().classList.contains('entry-dialog-open')).toBe(true);
    expect(document.activeElement).toBe(buttons()[0]);
  });

  it.each([
    ['the same row again', () => m.sheet.showDialog('e1', actions, 'Entry actions', row())],
    ['a backdrop click', () => sheet().dispatchEvent(new MouseEvent('click', { bubbles: true }))],
    ['Escape', () => sheet().close()],
    [
      'another row',
      () => m.sheet.showDialog('e2', actions, 'Entry actions', document.body.appendChild(rowElement('e2'))),
    ],
  ])('takes the tooltip off the row while its sheet is open, and gives it back after %s', (_how, close) => {
    m.sheet.showDialog('e1', actions, 'Entry actions', row().querySelector('.inner') as HTMLElement);
    expect(row().hasAttribute('data-tooltip')).toBe(false);
    close();
    expect(row().dataset.tooltip).toBe('Copy and paste');
  });

  it('shows a label with markup as text', () => {
    m.sheet.showDialog('e1', [{ label: '<img src=x>', action: 'toggle-pin' }], '<b>t</b>', row());
    expect(labels()).toEqual(['<img src=x>']);
    expect(sheet().querySelector('img, b')).toBeNull();
  });

  it('toggles for the same id and reopens after a backdrop click', () => {
    m.sheet.showDialog('e1', actions, 'Entry actions', row());
    m.sheet.showDialog('e1', actions, 'Entry actions', row());
    expectClosed();
    m.sheet.showDialog('e1', actions, 'Entry actions', row());
    sheet().dispatchEvent(new MouseEvent('click', { bubbles: true }));
    expectClosed();
    m.sheet.showDialog('e1', actions, 'Entry actions', row());
    expect(sheet().open).toBe(true);
  });

  it('cleans up after Escape closed the dialog', () => {
    m.sheet.showDialog('e1', actions, 'Entry actions', row());
    sheet().close();
    expectClosed();
  });

  it.each([
    { focus: 2, key: 'ArrowDown', expected: 0 },
    { focus: 2, key: 'ArrowRight', expected: 0 },
    { focus: 0, key: 'ArrowUp', expected: 2 },
    { focus: 0, key: 'ArrowLeft', expected: 2 },
    { focus: 1, key: 'ArrowDown', expected: 2 },
    { focus: 0, key: 'End', expected: 2 },
    { focus: 2, key: 'Home', expected: 0 },
    { focus: null, key: 'ArrowUp', expected: 0 },
  ])('$key from button $focus focuses button $expected', ({ focus, key, expected }) => {
    m.sheet.showDialog('e1', actions, 'Entry actions', row());
    if (focus === null) sheet().querySelector('h2')!.setAttribute('tabindex', '-1');
    const start = focus === null ? (sheet().querySelector('h2') as HTMLElement) : buttons()[focus]!;
    start.focus();
    const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true });
    start.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(buttons()[expected]);
  });

  it.each([
    {
      name: 'a row drawn anew',
      change: (list: HTMLElement, b: HTMLElement) => b.replaceWith(rowElement('b')),
      expected: 'entry-b',
    },
    { name: 'a deleted row', change: (_list: HTMLElement, b: HTMLElement) => b.remove(), expected: 'entry-c' },
    {
      name: 'a deleted last row',
      change: (list: HTMLElement, b: HTMLElement) => {
        list.querySelector('#entry-c')?.remove();
        b.remove();
      },
      expected: 'entry-a',
    },
  ])('gives the focus back to the row after an action on $name', ({ change, expected }) => {
    const list = document.createElement('div');
    list.setAttribute('role', 'list');
    list.append(rowElement('a'), rowElement('b'), rowElement('c'));
    document.body.append(list);
    const b = list.querySelector<HTMLElement>('#entry-b')!;
    b.focus();
    m.sheet.showDialog('b', actions, 'Entry actions', b);
    change(list, b);
    m.sheet.closeCurrentDialog();
    expect(document.activeElement?.id).toBe(expected);
    expect(document.activeElement?.isConnected).toBe(true);
  });

  it('leaves other keys alone and stops listening once closed', () => {
    m.sheet.showDialog('e1', actions, 'Entry actions', row());
    const tab = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true });
    buttons()[0]!.dispatchEvent(tab);
    expect(tab.defaultPrevented).toBe(false);
    m.sheet.closeCurrentDialog();
    const down = new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true, cancelable: true });
    sheet().dispatchEvent(down);
    expect(down.defaultPrevented).toBe(false);
  });
});

describe('clipboard actions through the sheet', () => {
  function addRowEntry(contentType: 'text' | 'image' = 'text') {
    const entry = m.store
      .getState()
      .addEntry(contentType === 'image' ? 'data:image/png;base64,AQID' : 'hello', contentType)!;
    const element = row();
    element.id = `entry-${entry.id}`;
    element.dataset.entryId = entry.id;
    element.dataset.timestamp = String(entry.timestamp);
    return entry;
  }

  async function openSheet(): Promise<void> {
    expect(await m.handler.handleAction('toggle-entry-dialog', row())).toBe(true);
    expect(sheet().open).toBe(true);
  }

  function button(action: string): HTMLButtonElement {
    return sheet().querySelector<HTMLButtonElement>(`button[data-action="${action}"]`)!;
  }

  it('deletes at once, without confirmation, and closes the sheet', async () => {
    const entry = addRowEntry();
    await openSheet();
    expect(await m.handler.handleAction('delete-entry', button('delete-entry'))).toBe(true);
    expect(m.store.getState().getEntryById(entry.id)).toBeUndefined();
    expect(shell.callsTo('plugin:dialog|ask')).toHaveLength(0);
    expectClosed();
  });

  it('pins and closes', async () => {
    const entry = addRowEntry();
    await openSheet();
    await m.handler.handleAction('toggle-pin', button('toggle-pin'));
    expect(m.store.getState().getEntryById(entry.id)!.pinned).toBe(true);
    expectClosed();
  });

  it.each([
    { answer: false, open: true },
    { answer: true, open: false },
  ])('keeps the sheet open only when the save dialog was cancelled (answer $answer)', async ({ answer, open }) => {
    shell.handle('save_png_image_file', () => answer);
    addRowEntry('image');
    await openSheet();
    await m.handler.handleAction('save-image-as-file', button('save-image-as-file'));
    const [call] = shell.callsTo('save_png_image_file');
    expect(Array.from(call!.body ?? [])).toEqual([1, 2, 3]);
    expect(sheet().open).toBe(open);
  });

  it('shows a refused save as "Failed to save image to file"', async () => {
    shell.fail('save_png_image_file', 'disk full');
    addRowEntry('image');
    await openSheet();
    await m.handler.handleAction('save-image-as-file', button('save-image-as-file'));
    await vi.waitFor(() => expect(shell.callsTo('plugin:dialog|message')).toHaveLength(1));
    expect(shell.callsTo('plugin:dialog|message')[0]!.args).toMatchObject({
      title: 'Error saving image',
      message: 'Failed to save image to file',
    });
    expect(sheet().open).toBe(true);
  });

  it('answers false for actions that are not its own', async () => {
    expect(await m.handler.handleAction('execute-prompt', row())).toBe(false);
    const outside = document.createElement('div');
    expect(await m.handler.handleAction('toggle-entry-dialog', outside)).toBe(false);
  });

  it('offers no sheet on a mobile platform with its settings', async () => {
    // The first page's writes go to its own shell before that shell goes.
    await m.flush();
    shell.uninstall();
    shell = installShellDouble({ platform: 'android' });
    m = await load();
    await initializePlatform();
    m.sheet.initialize();
    addRowEntry();
    await m.handler.handleAction('toggle-entry-dialog', row());
    expect(sheet().open).toBe(false);
  });
});
