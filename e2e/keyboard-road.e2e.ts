// The keyboard road a person takes every day, on the X11 desktop: Alt+V and Enter paste the entry
// copied last, however the window was left; the focus moves along the rows with the arrows and is
// seen; Shift+Enter opens a row's sheet and never pastes; a hidden window leaves no sheet open; a
// question that destroys something answers No to a stray Enter.
import { type RunningApp } from './lib/app';
import {
  copy,
  keysToWindow,
  launchBesidePasteTarget,
  mainWindowShown,
  pastShortcutWindows,
  pin,
  run,
  showWithAltV as showWithShortcut,
  waitUntil,
  windowOf,
  windowsNamed,
  xdotool,
  type PasteTarget,
} from './lib/desktop';

const token = Date.now().toString(36);
let app: RunningApp;
let target: PasteTarget;

async function showWithAltV(): Promise<void> {
  await showWithShortcut(app);
  await pastShortcutWindows();
}

/** Enter in the shown window: the window hides and the paste lands in the target. */
async function enterPastes(expected: string): Promise<void> {
  await xdotool('key', 'Return');
  await waitUntil(`the target to read ${JSON.stringify(expected)}`, () => target.text() === expected, 20_000);
  await waitUntil('the window to hide', async () => !(await mainWindowShown()));
  const targetWindow = await windowOf('Paste target');
  await waitUntil(
    'the target to have the focus again',
    async () => (await xdotool('getactivewindow')) === targetWindow,
  );
  await pastShortcutWindows();
}

/** The focused row's text, or null when the focus is on no row. */
async function focusedRow(): Promise<string | null> {
  return app.page.execute<string | null>(
    `const a = document.activeElement;
     return a && a.matches('.clipboard-entry') && a.isConnected ? a.querySelector('.entry-body').textContent : null;`,
  );
}

beforeAll(async () => {
  ({ app, target } = await launchBesidePasteTarget([`older ${token}`, `first ${token}`]));
});

afterAll(async () => {
  target?.process.kill();
  await app?.stop();
});

describe('Alt+V and Enter', () => {
  it('paste the entry copied last, also after a paste from the list', async () => {
    const first = `first ${token}`;
    const second = `second ${token}`;
    await showWithAltV();
    await enterPastes(first);
    // Copied in another program while the window is hidden.
    await copy(second);
    await app.ui.history.hasCurrent(second);
    await showWithAltV();
    await enterPastes(first + second);
  });

  it('start at the top of the list however it was left', async () => {
    for (let i = 0; i < 40; i++) await copy(`filler ${i} ${token}`);
    const newest = `newest ${token}`;
    await copy(newest);
    await app.ui.history.hasCurrent(newest);
    await showWithAltV();
    // Left scrolled down, with the focus on a row far from the top.
    await app.page.execute(
      `const rows = document.querySelectorAll('#clipboard-content .clipboard-entry');
       rows[rows.length - 1].focus();`,
    );
    expect(await app.page.execute<number>(`return document.getElementById('app').scrollTop;`)).toBeGreaterThan(0);
    await xdotool('key', 'alt+v');
    await waitUntil('the window to hide', async () => !(await mainWindowShown()));
    await pastShortcutWindows();
    await showWithAltV();
    await app.page.waitFor(`return document.getElementById('app').scrollTop === 0;`);
    expect(await focusedRow()).toBe(newest);
    const before = target.text();
    await enterPastes(before + newest);
  });
});

const SEARCH_INPUT = '#clipboard-content input[data-inline-search-input]';

async function searchReads(text: string): Promise<void> {
  await app.page.waitFor(
    `return document.querySelector(${JSON.stringify(SEARCH_INPUT)})?.value === ${JSON.stringify(text)};`,
  );
}

async function sheetOpen(): Promise<boolean> {
  return app.page.execute<boolean>(`return !!document.querySelector('#entry-actions-modal[open]');`);
}

async function hideAndShow(): Promise<void> {
  await xdotool('key', 'alt+v');
  await waitUntil('the window to hide', async () => !(await mainWindowShown()));
  await pastShortcutWindows();
  await showWithAltV();
}

describe('Shift+Enter', () => {
  it('pastes nothing with the focus on no row, nor in the search field', async () => {
    await showWithAltV();
    const before = target.text();
    await app.page.execute('document.activeElement?.blur();');
    await xdotool('key', 'shift+Return');
    // Letters typed next reach the shown window's search: the Shift+Enter came and went there.
    await xdotool('type', 'fi');
    await searchReads('fi');
    await xdotool('key', 'shift+Return');
    await xdotool('type', 'r');
    await searchReads('fir');
    // The window manager's list can miss a window while a tooltip comes or goes: asked again.
    await waitUntil('the window still shown', mainWindowShown);
    expect(await sheetOpen()).toBe(false);
    expect(target.text()).toBe(before);
    await xdotool('key', 'Escape');
    await xdotool('key', 'Escape');
    await app.page.waitFor(`return !document.querySelector(${JSON.stringify(SEARCH_INPUT)})?.value;`);
  });

  it('held on a row opens its sheet once and presses none of its buttons; hiding the window closes it', async () => {
    await hideAndShow();
    const row = await focusedRow();
    expect(row).toBe((await app.ui.history.contents())[0]);
    const before = target.text();
    const pinned = await app.ui.history.pinnedContents();
    await app.page.execute(
      `window.__enterRepeats = 0;
       document.addEventListener('keydown', (e) => { if (e.key === 'Enter' && e.repeat) window.__enterRepeats++; }, true);`,
    );
    await xdotool('keydown', 'shift');
    try {
      await xdotool('keydown', 'Return');
      try {
        await app.page.waitFor(`return window.__enterRepeats >= 3;`);
      } finally {
        await xdotool('keyup', 'Return');
      }
    } finally {
      await xdotool('keyup', 'shift');
    }
    await app.ui.shows('#entry-actions-modal[open]');
    // The sheet has the focus on its first button, which the repeats did not press.
    await app.page.waitFor(
      `return document.getElementById('entry-actions-modal').contains(document.activeElement) || undefined;`,
    );
    await waitUntil('the window still shown', mainWindowShown);
    expect(target.text()).toBe(before);
    expect(await app.ui.history.pinnedContents()).toEqual(pinned);

    await hideAndShow();
    expect(await sheetOpen()).toBe(false);
    expect(await focusedRow()).toBe(row);
  });
});

describe('a question that destroys something', () => {
  it('answers No to Enter: clear history and the bulk delete', async () => {
    if (!(await mainWindowShown())) await showWithAltV();
    const contents = await app.ui.history.contents();
    await app.ui.press('#clipboard-content .clear-history-btn');
    await keysToWindow('Clear history', ['key', 'Return']);
    await waitUntil('the question to close', async () => (await windowsNamed('Clear history')).length === 0);
    expect(await app.ui.history.contents()).toEqual(contents);

    for (const text of [`first ${token}`, `older ${token}`]) await pin(app, text);
    await hideAndShow();
    // On a row, Ctrl+A selects the pinned rows, Delete asks.
    await xdotool('key', 'ctrl+a');
    await app.ui.shows('#clipboard-content .clipboard-entry.is-selected');
    await xdotool('key', 'Delete');
    await keysToWindow('Delete 2 pinned items', ['key', 'Return']);
    await waitUntil('the question to close', async () => (await windowsNamed('Delete 2 pinned items')).length === 0);
    expect(await app.ui.history.pinnedContents()).toEqual([`first ${token}`, `older ${token}`].sort());
  });
});

describe('the focus on the rows', () => {
  /** The focused row: its text, whether its ring shows, and whether it lies inside the view area. */
  const focusState = () =>
    app.page.execute<{ text: string | null; ring: boolean; inView: boolean; pinned: boolean }>(
      `const a = document.activeElement;
       if (!a || !a.matches('.clipboard-entry')) return { text: null, ring: false, inView: false, pinned: false };
       const style = getComputedStyle(a);
       const r = a.getBoundingClientRect(), v = document.getElementById('app').getBoundingClientRect();
       return {
         text: a.querySelector('.entry-body').textContent,
         ring: a.matches(':focus-visible') && style.outlineStyle === 'solid' && style.outlineWidth === '2px',
         inView: r.top >= v.top && r.bottom <= v.bottom,
         pinned: a.classList.contains('pinned'),
       };`,
    );
  /** Presses the key and waits until the focus is on the row of that text (any row: `null`). */
  const press = async (key: string, text: string | null) => {
    await xdotool('key', key);
    return waitUntil(`the focus on ${text ?? 'a row'} after ${key}`, async () => {
      const state = await focusState();
      if (text === null ? state.text !== null : state.text === text) return state;
      throw new Error(`the focus is on ${JSON.stringify(state)}`);
    });
  };

  // A key held past the repeat delay on a loaded machine would move the focus twice.
  beforeAll(async () => {
    await run('xset', ['r', 'off']);
  });
  afterAll(async () => {
    await run('xset', ['r', 'on']);
  });

  it('moves with Up, Down, Home and End, shows its ring and stays in view; Enter pastes the row it is on', async () => {
    // A long history, drawn only near the viewport.
    await app.page.execute(
      `for (let i = 0; i < 400; i++) window.__E2E_STORES__.clipboard.getState().addEntry('bulk ' + i + ' ' + arguments[0]);`,
      [token],
    );
    const top = `top ${token}`;
    await copy(top);
    await app.ui.history.hasCurrent(top);
    if (!(await mainWindowShown())) await showWithAltV();
    // Any selection left ends with a key.
    await xdotool('key', 'Escape');
    await hideAndShow();
    expect(await focusState()).toEqual({ text: top, ring: true, inView: true, pinned: false });

    expect(await press('Down', `bulk 399 ${token}`)).toMatchObject({ ring: true, inView: true });
    await press('Up', top);
    // Up from the history's first row goes on into the pinned rows above, as Shift+Tab does.
    expect(await press('Up', null)).toMatchObject({ pinned: true, ring: true, inView: true });
    const first = (await app.page.execute<string>(
      `return document.querySelector('#clipboard-content .clipboard-entry .entry-body').textContent;`,
    ))!;
    await press('Home', first);
    // The oldest entry, hundreds of rows down, drawn and scrolled to.
    const oldest = `second ${token}`;
    expect(await press('End', oldest)).toMatchObject({ ring: true, inView: true });
    // The rows above it, as the history holds them: copies made in quick succession can replace
    // each other before the clipboard is read (a loaded machine), so not every filler is there.
    const pinned = new Set(await app.ui.history.pinnedContents());
    const history = (await app.ui.history.contents()).filter((text) => !pinned.has(text));
    expect(history.at(-1)).toBe(oldest);
    const [above2, above1] = history.slice(-3, -1) as [string, string];
    // The list draws the rows around the one scrolled to in its next frame.
    await app.page.painted();
    for (const text of [above1, above2]) {
      expect(await press('shift+Tab', text)).toMatchObject({ ring: true, inView: true });
    }
    await press('Down', above1);
    const before = target.text();
    await enterPastes(before + above1);
  });
});
