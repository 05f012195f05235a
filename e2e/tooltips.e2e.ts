// Tooltips as a person meets them with the mouse, read from the X server: one shows for a row and
// for the settings button, wholly inside the window however near its edges the pointer rests, in
// both themes; none is left over a row's sheet opened from the keyboard; and none is a window of
// the toolkit's own, which the page could neither keep inside the window nor take away.
import { launch, type RunningApp } from './lib/app';
import {
  copy,
  focus,
  geometry,
  mainWindow,
  run,
  waitForReady,
  waitForRow,
  waitUntil,
  xdotool,
  type Geometry,
  windowShot,
} from './lib/desktop';

const STORES = 'window.__E2E_STORES__';
const ROW_TOOLTIP = 'Copy to clipboard, hide app and paste into previous window';
const SETTINGS_TOOLTIP = 'Open settings';
const token = Date.now().toString(36);
let app: RunningApp;
let window: Geometry;

interface Box {
  readonly left: number;
  readonly top: number;
  readonly right: number;
  readonly bottom: number;
}

interface Shown {
  /** Who draws it: the page, or the toolkit in a window of its own. */
  readonly by: 'page' | 'toolkit';
  readonly text: string | null;
  /** Its box in the window's viewport (the page's coordinates). */
  readonly box: Box;
}

/** Every tooltip on the screen: the page's own and the toolkit's (small windows of the program's class). */
async function shownTooltips(): Promise<Shown[]> {
  const page = await app.page.execute<{ text: string; box: Box } | null>(
    `const tip = document.getElementById('page-tooltip');
     if (!tip || tip.hidden) return null;
     const r = tip.getBoundingClientRect();
     return { text: tip.textContent, box: { left: r.left, top: r.top, right: r.right, bottom: r.bottom } };`,
  );
  const shown: Shown[] = page ? [{ by: 'page', ...page }] : [];
  // The toolkit's tooltips are windows of the program's class (its tray icon is one too), typed as tooltips.
  const found = await xdotool('search', '--onlyvisible', '--class', '^Quillory$').catch(() => '');
  for (const id of found === '' ? [] : found.split('\n')) {
    const type = await run('xprop', ['-id', id, '_NET_WM_WINDOW_TYPE']).catch(() => '');
    if (!type.includes('_NET_WM_WINDOW_TYPE_TOOLTIP')) continue;
    const w = await geometry(id).catch(() => undefined);
    if (!w) continue;
    const left = w.x - window.x;
    const top = w.y - window.y;
    shown.push({ by: 'toolkit', text: null, box: { left, top, right: left + w.width, bottom: top + w.height } });
  }
  return shown;
}

/** Waits for a tooltip to show, whoever draws it, and answers what is shown then. */
async function tooltipAppears(what: string): Promise<Shown[]> {
  return waitUntil(`a tooltip for ${what}`, async () => {
    const shown = await shownTooltips();
    return shown.length > 0 && shown;
  });
}

async function viewport(): Promise<{ width: number; height: number }> {
  return app.page.execute<{ width: number; height: number }>(
    'return { width: window.innerWidth, height: window.innerHeight };',
  );
}

function inside(box: Box, size: { width: number; height: number }): boolean {
  return box.left >= 0 && box.top >= 0 && box.right <= size.width && box.bottom <= size.height;
}

/**
 * Rests the pointer on a point of the page, coming from outside the window (the toolkit shows no
 * tooltip again before the pointer has left after a key press).
 */
async function restOn(point: { x: number; y: number }): Promise<void> {
  await xdotool('mousemove', '--sync', String(window.x + window.width + 40), String(window.y + 40));
  await app.page.waitFor(`const tip = document.getElementById('page-tooltip'); return !tip || tip.hidden;`);
  await xdotool('mousemove', '--sync', String(window.x + point.x), String(window.y + point.y));
}

/** A point of an element of the page: its left, right or centre, a few pixels in. */
async function pointOn(css: string, where: 'left' | 'centre' | 'right'): Promise<{ x: number; y: number }> {
  return app.page.execute<{ x: number; y: number }>(
    `const el = document.querySelector(arguments[0]);
     el.scrollIntoView({ block: 'nearest', behavior: 'instant' });
     const r = el.getBoundingClientRect();
     const x = arguments[1] === 'left' ? r.left + 6 : arguments[1] === 'right' ? r.right - 6 : r.left + r.width / 2;
     return { x: Math.round(x), y: Math.round(r.top + r.height / 2) };`,
    [css, where],
  );
}

const FIRST_ROW = '#clipboard-content .clipboard-entry';

beforeAll(async () => {
  app = await launch();
  await waitForReady(app);
  for (let i = 0; i < 12; i++) {
    const text = `row ${i} ${token}`;
    await copy(text);
    await waitForRow(app, text);
  }
  window = await mainWindow();
  await focus(window.id);
});

afterAll(async () => {
  await app?.stop();
});

describe('tooltips', () => {
  // The pointer near the window's edges: the settings button at the left, a row's right end, the
  // row at the bottom of the view (the tooltip goes above the pointer).
  const cases = [
    ['the settings button', '#titlebar-settings', 'centre', SETTINGS_TOOLTIP],
    ['a row at its right end', FIRST_ROW, 'right', ROW_TOOLTIP],
    ['the row at the bottom', 'bottom-row', 'left', ROW_TOOLTIP],
  ] as const;

  it.each(['light', 'dark'] as const)('stay inside the window near its edges, in the %s theme', async (theme) => {
    await app.page.execute(`${STORES}.settings.getState().setThemePreference(arguments[0]);`, [theme]);
    await app.page.waitFor(`return document.documentElement.getAttribute('data-theme') === ${JSON.stringify(theme)};`);
    const size = await viewport();
    for (const [what, css, where, text] of cases) {
      const selector =
        css === 'bottom-row'
          ? await app.page.execute<string>(
              `const view = document.getElementById('app').getBoundingClientRect();
               const rows = Array.from(document.querySelectorAll(arguments[0]));
               const last = rows.filter((r) => r.getBoundingClientRect().bottom <= view.bottom).pop();
               return '#' + CSS.escape(last.id);`,
              [FIRST_ROW],
            )
          : css;
      await restOn(await pointOn(selector, where));
      const shown = await tooltipAppears(what);
      expect({ what, shown: shown.map((tip) => [tip.by, tip.text]) }).toEqual({ what, shown: [['page', text]] });
      const box = shown[0]!.box;
      expect({ what, box, inside: inside(box, size) }).toEqual({ what, box, inside: true });
      await windowShot(`tooltip-${theme}-${what.replace(/\W+/g, '-')}`, window);
    }
  });

  it('leave no tooltip over a row sheet opened from the keyboard', async () => {
    await app.page.execute(`document.querySelector(arguments[0]).focus();`, [FIRST_ROW]);
    await restOn(await pointOn(FIRST_ROW, 'centre'));
    const before = await tooltipAppears('the row');

    await xdotool('key', 'shift+Return');
    await app.ui.shows('#entry-actions-modal[open]');
    await app.page.painted();
    expect(await shownTooltips()).toEqual([]);
    expect(before.map((tip) => [tip.by, tip.text])).toEqual([['page', ROW_TOOLTIP]]);
    await xdotool('key', 'Escape');
    await app.ui.lacks('#entry-actions-modal[open]');
  });
});
