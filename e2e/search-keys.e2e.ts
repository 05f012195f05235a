// The inline search as the keyboard drives it on the desktop: after Escape has emptied and closed
// the search, and after the window was hidden and shown again, typed letters open a new search and
// Enter pastes the entry they match, never the first row.
import type { RunningApp } from './lib/app';
import {
  launchBesidePasteTarget,
  mainWindowShown,
  PAST_SHORTCUT_WINDOWS_MS,
  waitUntil,
  windowsNamed,
  xdotool,
  type PasteTarget,
} from './lib/desktop';
import { sleep } from './lib/webdriver';

const token = Date.now().toString(36);
const MATCH = `gamma ${token}`;
const FIRST = `first row ${token}`;
let app: RunningApp;
let target: PasteTarget;

const SEARCH = `const input = document.querySelector('#clipboard-content input[data-inline-search-input]');
  const { isSearchVisible, searchQuery } = window.__E2E_STORES__.uiState.getState();`;

/** Waits until the search is open (or closed) with that query in its field. */
async function searchIs(visible: boolean, query: string): Promise<void> {
  await app.page.waitFor(
    `${SEARCH} return isSearchVisible === ${visible} && searchQuery === ${JSON.stringify(query)} && input?.value === ${JSON.stringify(query)};`,
    15_000,
  );
}

async function windowHasKeyboard(): Promise<boolean> {
  const active = await xdotool('getactivewindow').catch(() => '');
  return (await windowsNamed('Quillory')).includes(active) && (await app.ui.hasFocus());
}

/** When the window was last seen shown or hidden by Alt+V: the press was handled before. */
let lastToggleSeen = 0;

async function altV(shown: boolean): Promise<void> {
  // A press that follows the last accepted one too soon is dropped on purpose, and one just after a
  // show leaves the window shown: time the shortcut itself counts.
  const wait = lastToggleSeen + PAST_SHORTCUT_WINDOWS_MS - Date.now();
  if (wait > 0) await sleep(wait);
  await xdotool('key', 'alt+v');
  if (!shown) {
    await waitUntil('the window to hide', async () => !(await mainWindowShown()));
    lastToggleSeen = Date.now();
    return;
  }
  await waitUntil('the window to show', () => mainWindowShown());
  lastToggleSeen = Date.now();
  // Whether the window manager hands the keys to a window shown again is another matter (the
  // window's own focus handling): here the keys must reach it.
  if (!(await windowHasKeyboard()))
    await xdotool('windowactivate', '--sync', (await windowsNamed('Quillory'))[0]!).catch(() => '');
  await waitUntil('the window to take the keyboard', windowHasKeyboard);
}

beforeAll(async () => {
  ({ app, target } = await launchBesidePasteTarget([MATCH, FIRST]));
});

afterAll(async () => {
  target?.process.kill();
  await app?.stop();
});

it('types into a new search after Escape closed one and the window was hidden and shown, and Enter pastes its match', async () => {
  await altV(true);
  await xdotool('type', '--delay', '80', 'gam');
  await searchIs(true, 'gam');
  await xdotool('key', 'Escape');
  await searchIs(true, '');
  await xdotool('key', 'Escape');
  await searchIs(false, '');
  expect(await app.page.execute<boolean>(`${SEARCH} return document.activeElement === input;`)).toBe(false);

  await altV(false);
  await altV(true);
  await xdotool('type', '--delay', '80', 'gam');
  await searchIs(true, 'gam');
  expect(
    await app.page.execute<number>(`return document.querySelectorAll('#clipboard-content .clipboard-entry').length;`),
  ).toBe(1);
  await xdotool('key', 'Return');
  await waitUntil('the matching entry to be pasted', () => target.text() === MATCH);
});
