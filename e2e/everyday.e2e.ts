// The everyday paths as a person takes them on the desktop: Alt+V and Enter paste once, a held
// Shift stays held, a slow window manager gets its time, a slow Alt+V leaves the window shown,
// the window comes back where it was, and the list keeps its selection and focus as expected.
import { spawn } from 'node:child_process';
import { programConstantMs, type RunningApp } from './lib/app';
import {
  chooseTrayItem,
  copy,
  focus,
  geometry,
  launchBesidePasteTarget,
  mainWindow,
  mainWindowShown,
  pastShortcutWindows,
  pin,
  rowCentre,
  SHORTCUT_DEBOUNCE_MS,
  showWithAltV as showWithShortcut,
  waitForRow,
  waitUntil,
  windowOf,
  windowsNamed,
  xdotool,
  type PasteTarget,
} from './lib/desktop';
import { logCount, waitForLog, waitForLogCount } from './lib/native-log';
import { desktopProcess } from './lib/processes';
import { sleep } from './lib/webdriver';

/** The paste worker looks whether the window is hidden at least this often. */
const MAX_HIDE_WAIT_MS = programConstantMs('native/src/lib/window_visibility.hpp', 'kMaxHideWait');
// A second keystroke of one paste would reach the field through a clipboard transfer of the
// target's own, which nothing the program logs comes after: the time it is given to arrive.
const SECOND_PASTE_GRACE_MS = 1500;

const token = Date.now().toString(36);
const FIRST = `first ${token}`;
let app: RunningApp;
let target: PasteTarget;

async function focusTarget(): Promise<void> {
  await focus(await windowOf('Paste target'));
}

async function showWithAltV(): Promise<void> {
  await showWithShortcut(app);
  await pastShortcutWindows();
}

async function hideWithAltV(): Promise<void> {
  await xdotool('key', 'alt+v');
  await waitUntil('the window to hide', async () => !(await mainWindowShown()));
  await pastShortcutWindows();
}

/** The error box the page shows for a `paste-error`, if it is open. */
async function pasteErrorBox(): Promise<string | undefined> {
  return (await windowsNamed('Error copying to clipboard'))[0];
}

async function selectedRows(): Promise<string[]> {
  return app.page.execute<string[]>(
    `return Array.from(document.querySelectorAll('#clipboard-content .clipboard-entry.is-selected')).map((r) => r.querySelector('.entry-body').textContent);`,
  );
}

async function focusedRowText(): Promise<string | null> {
  return app.page.execute<string | null>(
    `const a = document.activeElement;
     return a && a.classList.contains('clipboard-entry') && a.isConnected ? a.querySelector('.entry-body').textContent : null;`,
  );
}

beforeAll(async () => {
  ({ app, target } = await launchBesidePasteTarget(['an older entry', FIRST]));
});

afterAll(async () => {
  target?.process.kill();
  await app?.stop();
});

describe('paste', () => {
  it('pastes the first entry once for Alt+V then Enter with the focus on nothing', async () => {
    await showWithAltV();
    await app.page.execute('document.activeElement?.blur();');
    expect(await app.page.execute<boolean>('return document.activeElement === document.body;')).toBe(true);
    const invoked = logCount('[HIDE_AND_PASTE] Command invoked');
    const completed = logCount('[HIDE_AND_PASTE] Paste triggered successfully');
    await xdotool('key', 'Return');
    await waitUntil('the pasted text', () => target.text() === FIRST);
    await waitForLogCount('[HIDE_AND_PASTE] Paste triggered successfully', completed);
    await sleep(SECOND_PASTE_GRACE_MS);
    expect(target.text()).toBe(FIRST);
    // One Enter, one paste asked for.
    expect(logCount('[HIDE_AND_PASTE] Command invoked')).toBe(invoked + 1);
  });

  it('keeps a held Shift held through the paste', async () => {
    await showWithAltV();
    await xdotool('keydown', 'shift');
    try {
      expect((await app.page.invoke('hide_and_paste')).ok).toBe(true);
      await waitUntil('the second paste', () => target.text() === FIRST + FIRST);
      await xdotool('key', 'a');
      await waitUntil('the typed letter', () => target.text().length > 2 * FIRST.length);
    } finally {
      await xdotool('keyup', 'shift');
    }
    expect(target.text()).toBe(`${FIRST}${FIRST}A`);
  });

  it('waits for a stopped window manager, and says so when it never comes back in time', async () => {
    const wm = desktopProcess('openbox');
    const before = target.text();
    await showWithAltV();
    process.kill(wm, 'SIGSTOP');
    try {
      expect((await app.page.invoke('hide_and_paste')).ok).toBe(true);
      // The worker has looked a few times and must still be holding the keystroke back.
      await sleep(4 * MAX_HIDE_WAIT_MS);
      expect(target.text()).toBe(before);
    } finally {
      process.kill(wm, 'SIGCONT');
    }
    await waitUntil('the late paste', () => target.text() === before + FIRST);
    expect(await pasteErrorBox()).toBeUndefined();

    await focusTarget();
    await showWithAltV();
    const failed = logCount('[HIDE_AND_PASTE] Paste failed');
    process.kill(wm, 'SIGSTOP');
    try {
      expect((await app.page.invoke('hide_and_paste')).ok).toBe(true);
      // The wait for the hide runs out while the window manager is stopped.
      await waitForLogCount('[HIDE_AND_PASTE] Paste failed', failed, 30_000);
    } finally {
      process.kill(wm, 'SIGCONT');
    }
    const box = await waitUntil('the paste error', pasteErrorBox, 10_000);
    expect(target.text()).toBe(before + FIRST);
    await xdotool('windowactivate', '--sync', box).catch(() => undefined);
    await xdotool('key', 'Return');
    await waitUntil('the error box to close', async () => (await pasteErrorBox()) === undefined);
    await focusTarget();
  });
});

describe('the window', () => {
  it('stays shown after an Alt+V held for 300 ms', async () => {
    expect(await mainWindowShown()).toBe(false);
    const triggered = logCount('[SHORTCUT] \u26A1 Global shortcut triggered');
    await xdotool('keydown', 'alt+v');
    // Held past the debounce: the release comes when a second press would be taken.
    await sleep(SHORTCUT_DEBOUNCE_MS + 100);
    await xdotool('keyup', 'alt+v');
    await waitUntil('the window to show', () => mainWindowShown());
    // Press and release handled: the release has had its chance to hide the window.
    await waitForLogCount('[SHORTCUT] \u26A1 Global shortcut triggered', triggered + 1);
    expect(await mainWindowShown()).toBe(true);
  });

  it('comes back where it was moved to', async () => {
    const window = await mainWindow();
    await xdotool('windowmove', '--sync', window.id, '333', '177');
    const moved = await waitUntil('the window to move', async () => {
      const now = await geometry(window.id);
      return (now.x !== window.x || now.y !== window.y) && now;
    });
    expect([moved.x, moved.y]).not.toEqual([window.x, window.y]);
    await hideWithAltV();
    await showWithAltV();
    const again = await mainWindow();
    expect([again.x, again.y]).toEqual([moved.x, moved.y]);
  });

  it('starts a new search after a hide and show', async () => {
    const query = (text: string, timeoutMs = 15_000) =>
      app.page.waitFor(
        `return document.querySelector('#clipboard-content input[data-inline-search-input]')?.value === ${JSON.stringify(text)};`,
        timeoutMs,
      );
    const typeFirstKey = async (key: string) => {
      await xdotool('type', key);
      await query(key);
    };
    // Typing goes to the focused window: start from the window shown and holding the keys.
    if (!(await mainWindowShown())) await showWithAltV();
    else if (!(await app.ui.hasFocus())) {
      await hideWithAltV();
      await showWithAltV();
    }
    await typeFirstKey('o');
    await xdotool('type', '--delay', '80', 'ld');
    await query('old');
    // On a result row, as after looking through the results.
    await app.page.execute(`document.querySelector('#clipboard-content .clipboard-entry').focus();`);
    await hideWithAltV();
    await showWithAltV();
    await typeFirstKey('n');
    await xdotool('key', 'Escape');
    await xdotool('key', 'Escape');
    await app.page.waitFor(
      `return !document.querySelector('#clipboard-content input[data-inline-search-input]')?.value;`,
    );
  });

  it('takes the first key after a hide and show when the page answered the hiding Alt late', async () => {
    // The page answers the Alt of Alt+V only after the window is gone: the view gets that key back
    // for a window that is no longer viewable, and the next key typed must still reach the page.
    if (!(await mainWindowShown())) await showWithAltV();
    for (const word of ['hel', 'lo']) {
      const web = desktopProcess('WebKitWebProces');
      process.kill(web, 'SIGSTOP');
      try {
        await hideWithAltV();
      } finally {
        process.kill(web, 'SIGCONT');
      }
      // The page runs again once it answers a script.
      await app.page.execute('return true;');
      await showWithAltV();
      await xdotool('type', '--delay', '80', word);
      await app.page.waitFor(
        `return document.querySelector('#clipboard-content input[data-inline-search-input]')?.value === ${JSON.stringify(word)};`,
        15_000,
      );
      await xdotool('key', 'Escape');
      await xdotool('key', 'Escape');
      await app.page.waitFor(
        `return !document.querySelector('#clipboard-content input[data-inline-search-input]')?.value;`,
      );
    }
  });

  it('hides with Alt+V or the tray once raised from behind another program, with stay-on-top off', async () => {
    await app.ui.settings.set('setStayOnTop', false);
    await waitForLog('[SETTINGS] stay_on_top setting updated to false');
    // A terminal over the whole window, holding the keys.
    const other = spawn('xterm', ['-geometry', '180x55+0+0', '-T', 'Other program'], { stdio: 'ignore' });
    try {
      if (!(await mainWindowShown())) await showWithAltV();
      const terminal = await windowOf('Other program');
      for (const hide of [hideWithAltV, () => chooseTrayItem('Show/Hide')]) {
        await focus(terminal);
        expect(await mainWindowShown()).toBe(true);
        await showWithAltV();
        await hide();
        await waitUntil('the window to hide', async () => !(await mainWindowShown()));
        await showWithAltV();
      }
    } finally {
      other.kill();
      await app.ui.settings.set('setStayOnTop', true);
    }
  });

  it('switches views with Ctrl+Shift+Tab', async () => {
    await xdotool('key', 'ctrl+shift+Tab');
    await app.ui.showsView('prompts');
    await xdotool('key', 'ctrl+shift+Tab');
    await app.ui.showsView('clipboard');
  });
});

describe('the list', () => {
  it('selects with Ctrl+click, Ctrl+click and Shift+click as the mouse gives them', async () => {
    for (const text of ['pin one', 'pin two', 'pin three']) {
      await copy(text);
      await waitForRow(app, text);
      await pin(app, text);
    }
    const pinned = await app.page.execute<string[]>(
      `return Array.from(document.querySelectorAll('#clipboard-content .clipboard-entry.pinned .entry-body')).map((b) => b.textContent);`,
    );
    expect(pinned).toEqual(['pin three', 'pin two', 'pin one']);
    const window = await mainWindow();
    const click = async (text: string, modifier: string) => {
      const at = await rowCentre(app, window, text);
      const before = (await selectedRows()).join('|');
      await xdotool('mousemove', '--sync', String(at.x), String(at.y));
      await xdotool('keydown', modifier);
      await xdotool('click', '1');
      await xdotool('keyup', modifier);
      // Every click here changes the selection.
      await waitUntil(
        `the selection after a ${modifier}+click on ${text}`,
        async () => (await selectedRows()).join('|') !== before,
      );
    };
    await click('pin three', 'ctrl');
    await click('pin two', 'ctrl');
    expect(await selectedRows()).toEqual(['pin three', 'pin two']);
    // The range runs from the last Ctrl+click.
    await click('pin one', 'shift');
    expect(await selectedRows()).toEqual(['pin two', 'pin one']);
    await click('pin two', 'ctrl');
    await click('pin three', 'ctrl');
    expect(await selectedRows()).toEqual(['pin three', 'pin one']);
    // Moving about with no button held drags nothing.
    await xdotool('mousemove', '--sync', String(window.x + 40), String(window.y + 40));
    expect(
      await app.page.execute<boolean>(`return !document.querySelector('.sortable-fallback, .sortable-chosen');`),
    ).toBe(true);
    await xdotool('key', 'Escape');
    await waitUntil('the selection to clear', async () => (await selectedRows()).length === 0);
  });

  it('gives the focus back to the row after an action of its sheet', async () => {
    const window = await mainWindow();
    const openSheet = async (text: string) => {
      const at = await rowCentre(app, window, text);
      await xdotool('mousemove', '--sync', String(at.x), String(at.y));
      await xdotool('click', '3');
      await app.ui.shows('#entry-actions-modal[open]');
      // The keys go to the sheet once it has taken the focus.
      await app.page.waitFor(
        `return document.getElementById('entry-actions-modal').contains(document.activeElement) || undefined;`,
      );
    };
    const choose = async (action: string) => {
      const index = await app.page.execute<number>(
        `return Array.from(document.querySelectorAll('#entry-actions-modal .entry-action-button')).findIndex((b) => b.dataset.action === arguments[0]);`,
        [action],
      );
      for (let i = 0; i < index; i++) await xdotool('key', 'Down');
      await xdotool('key', 'Return');
      await app.ui.lacks('#entry-actions-modal[open]');
      await waitUntil('the focus back on a row', focusedRowText);
      // The list moves its rows into place: the next click goes where a row stands still.
      await app.page.waitFor(`return document.getAnimations().every((a) => a.playState !== 'running');`);
      await app.page.painted();
    };

    await openSheet('an older entry');
    await choose('toggle-pin');
    expect(await focusedRowText()).toBe('an older entry');
    await openSheet('an older entry');
    await choose('toggle-pin');
    expect(await focusedRowText()).toBe('an older entry');
    await openSheet('pin two');
    await choose('delete-entry');
    expect(await focusedRowText()).toBe('pin one');
  });
});
