// The keyboard road a person takes every day, on the X11 desktop: Alt+V and Enter paste the entry
// copied last, however the window was left; the focus moves along the rows with the arrows and is
// seen; Shift+Enter opens a row's sheet and never pastes; a hidden window leaves no sheet open; a
// question that destroys something answers No to a stray Enter.
import { type RunningApp } from './lib/app';
import {
  copy,
  launchBesidePasteTarget,
  mainWindowShown,
  pastShortcutWindows,
  showWithAltV as showWithShortcut,
  waitUntil,
  windowOf,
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
