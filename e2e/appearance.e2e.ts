// What the window shows, read from the screen: the status marks of pinned rows (images too) in
// both themes, the settings page's account group once signed in, and the translucent view area
// over the desktop, however the window came up.
import { spawn } from 'node:child_process';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { dataDir, oneProgramAtATime, ROOT, type RunningApp } from './lib/app';
import {
  copy,
  mainWindow,
  mainWindowShown,
  png,
  run,
  screenshot,
  waitForReady,
  waitUntil,
  type Geometry,
  windowShot,
} from './lib/desktop';
import { desktopProcess } from './lib/processes';
import { dialogShowsEmail, prepareSignInDesktop, PRESS_CONTINUE_WITH_GOOGLE, type SignInDesktop } from './lib/sign-in';

const ARTIFACTS = join(ROOT, 'e2e', 'artifacts');
const desktopHas = (command: string): boolean => {
  try {
    desktopProcess(command);
    return true;
  } catch {
    return false;
  }
};
const STORES = 'window.__E2E_STORES__';

type Rgb = [number, number, number];
interface Box {
  readonly x: number;
  readonly y: number;
  readonly width: number;
  readonly height: number;
}

/** The screen's pixels in a box of the page, as the desktop shows them (the compositor's output). */
async function screenPixels(window: Geometry, box: Box): Promise<Rgb[]> {
  const crop = `${Math.round(box.width)}x${Math.round(box.height)}+${window.x + Math.round(box.x)}+${window.y + Math.round(box.y)}`;
  const raw = await run('sh', ['-c', `import -window root -crop ${crop} -depth 8 rgb:- | od -An -v -tu1`], {
    timeoutMs: 30_000,
  });
  const bytes = raw.trim().split(/\s+/).map(Number);
  const pixels: Rgb[] = [];
  for (let i = 0; i + 2 < bytes.length; i += 3) pixels.push([bytes[i]!, bytes[i + 1]!, bytes[i + 2]!]);
  return pixels;
}

function seedSettings(state: Record<string, unknown>): void {
  rmSync(dataDir(), { recursive: true, force: true });
  mkdirSync(dataDir(), { recursive: true, mode: 0o700 });
  writeFileSync(
    join(dataDir(), 'app-store.json'),
    JSON.stringify({ 'settings-store': JSON.stringify({ state, version: 4 }) }),
    { mode: 0o600 },
  );
}

const { start, stop } = oneProgramAtATime(waitForReady);

async function setTheme(running: RunningApp, theme: 'light' | 'dark'): Promise<void> {
  await running.page.execute(`${STORES}.settings.getState().setThemePreference(arguments[0]);`, [theme]);
  await running.page.waitFor(
    `return document.documentElement.getAttribute('data-theme') === ${JSON.stringify(theme)};`,
  );
}

afterEach(async () => {
  await stop();
});

describe('status marks', () => {
  it(
    'shows the pin mark beside a pinned text row and a pinned image row, in both themes',
    { timeout: 120_000 },
    async () => {
      rmSync(dataDir(), { recursive: true, force: true });
      const running = await start();
      await copy(await png(240, 160, 'xc:#3366cc'), { type: 'image/png' });
      await running.ui.shows('#clipboard-content .clipboard-entry.image-entry img');
      await copy('a pinned text');
      await running.page.waitFor(
        `return document.querySelectorAll('#clipboard-content .clipboard-entry').length === 2;`,
      );
      for (const kind of ['text', 'image']) {
        await running.page.execute(
          `document.querySelector('#clipboard-content .clipboard-entry[data-entry-type="${kind}"]')
           .dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2 }));`,
        );
        await running.ui.shows('#entry-actions-modal[open] [data-action="toggle-pin"]');
        await running.ui.press('#entry-actions-modal [data-action="toggle-pin"]');
        await running.ui.shows(`#clipboard-content .clipboard-entry.pinned[data-entry-type="${kind}"]`);
      }
      await running.page.waitFor(
        `return document.querySelectorAll('#clipboard-content .clipboard-entry.pinned .entry-status-mark--pinned').length === 2;`,
      );
      const window = await mainWindow();

      for (const theme of ['light', 'dark'] as const) {
        await setTheme(running, theme);
        for (const kind of ['text', 'image']) {
          const box = await running.page.execute<Box>(
            `const row = document.querySelector('#clipboard-content .clipboard-entry.pinned[data-entry-type="${kind}"]');
           row.scrollIntoView({ block: 'center' });
           const r = row.querySelector('.entry-status-mark--pinned svg').getBoundingClientRect();
           return { x: r.left, y: r.top, width: r.width, height: r.height };`,
          );
          expect(box.width).toBeGreaterThan(10);
          // The pin's strokes differ from the view area they are drawn on; a clipped mark leaves only
          // that. The screen is read until the window has drawn the change.
          const strokesShown = async () => {
            const pixels = await screenPixels(window, box);
            const ground = pixels[0]!;
            return (
              pixels.filter(
                (p) => Math.abs(p[0] - ground[0]) + Math.abs(p[1] - ground[1]) + Math.abs(p[2] - ground[2]) > 60,
              ).length > 8
            );
          };
          const shown = await waitUntil(`the ${kind} row's pin`, strokesShown, 10_000).then(
            () => true,
            () => false,
          );
          expect({ theme, kind, shown }).toEqual({ theme, kind, shown: true });
        }
        await windowShot(`status-marks-${theme}`);
      }
    },
  );
});

describe('the account group of the settings page', () => {
  let desktop: SignInDesktop;
  beforeAll(async () => {
    desktop = await prepareSignInDesktop();
  }, 120_000);
  afterAll(async () => {
    await desktop?.backend.stop();
  });

  const HIDDEN_BUT_SHOWN = `return Array.from(document.querySelectorAll('[hidden]')).filter((e) => e.getClientRects().length > 0).map((e) => e.id || e.className);`;

  it(
    'shows who is signed in and no "Sync requires sign in", and draws nothing the page hides',
    { timeout: 120_000 },
    async () => {
      rmSync(dataDir(), { recursive: true, force: true });
      const running = await start();
      await running.page.execute(`${STORES}.uiState.getState().setCurrentView('settings');`);
      expect(await running.page.execute<string[]>(HIDDEN_BUT_SHOWN)).toEqual([]);

      await running.page.execute(PRESS_CONTINUE_WITH_GOOGLE);
      await running.page.waitFor(dialogShowsEmail('person@quillory.test'), 30_000);
      await running.page.execute(`document.getElementById('account-modal').close();`);
      await running.page.waitFor(
        `return document.getElementById('settings-account-email').textContent === 'person@quillory.test';`,
      );
      const shown = await running.page.execute<Record<string, boolean>>(
        `document.getElementById('sign-out-group').scrollIntoView({ block: 'center', behavior: 'instant' });
       const shown = (element) => !!element && element.getClientRects().length > 0;
       return {
         signInGroup: shown(document.getElementById('sign-in-group')),
         signInText: shown(document.querySelector('[data-i18n="settings.account.syncRequiresSignIn"]')),
         account: shown(document.getElementById('sign-out-group')),
       };`,
      );
      expect(shown).toEqual({ signInGroup: false, signInText: false, account: true });
      expect(await running.page.execute<string[]>(HIDDEN_BUT_SHOWN)).toEqual([]);
      await windowShot('settings-signed-in');
    },
  );
});

describe('transparent background', () => {
  // The desktop behind the window, as the compositor paints it.
  let desktopColour: Rgb;

  /** A pixel of the view area where no view draws, as the screen shows it, and the colour the page paints there. */
  async function viewArea(running: RunningApp): Promise<{ seen: Rgb; painted: Rgb }> {
    const window = await mainWindow();
    const { box, painted } = await running.page.execute<{ box: Box; painted: Rgb }>(
      `const r = document.getElementById('app').getBoundingClientRect();
       // The view colour in sRGB, whatever notation the style sheet gives it in.
       const canvas = document.createElement('canvas');
       canvas.width = canvas.height = 1;
       const context = canvas.getContext('2d');
       context.fillStyle = getComputedStyle(document.documentElement).getPropertyValue('--bg-secondary').trim();
       context.fillRect(0, 0, 1, 1);
       const [red, green, blue] = context.getImageData(0, 0, 1, 1).data;
       return { box: { x: r.left + 12, y: r.top + 12, width: 1, height: 1 }, painted: [red, green, blue] };`,
    );
    const [seen] = await screenPixels(window, box);
    return { seen: seen!, painted };
  }

  /** 85% of the view colour over the desktop, channel by channel. */
  const blended = (painted: Rgb): Rgb => painted.map((c, i) => 0.85 * c + 0.15 * desktopColour[i]!) as Rgb;
  const near = (a: readonly number[], b: readonly number[]) => a.every((c, i) => Math.abs(c - b[i]!) <= 3);

  async function expectSeeThrough(running: RunningApp, see: boolean, when: string): Promise<void> {
    // The page draws the change in its own time: the screen is read until it shows it.
    let last = await viewArea(running);
    const want = () => (see ? blended(last.painted) : last.painted).map(Math.round);
    const shown = await waitUntil(
      `${when}: the view area`,
      async () => {
        last = await viewArea(running);
        return near(last.seen, want());
      },
      10_000,
    ).then(
      () => true,
      () => false,
    );
    if (shown) return;
    // What the page was told, and whether this desktop has a compositor, so a failure says which side is wrong.
    const root = await running.page.execute<string[]>(
      `return ['data-transparent', 'data-window-opaque'].filter((name) => document.documentElement.hasAttribute(name));`,
    );
    const compositor = desktopHas('xcompmgr') ? 'a compositor runs' : 'no compositor runs';
    expect(
      shown,
      `${when}: the screen shows ${last.seen} where ${see ? 'translucent' : 'opaque'} would be ${want()} (the page's root: [${root.join(', ')}]; ${compositor})`,
    ).toBe(true);
  }

  beforeAll(async () => {
    const [pixel] = await screenPixels(
      { id: 'root', x: 0, y: 0, width: 0, height: 0 },
      { x: 4, y: 790, width: 1, height: 1 },
    );
    desktopColour = pixel!;
  });

  it.each(['light', 'dark'] as const)(
    'lets the desktop through when switched on while running, in every view, in the %s theme',
    { timeout: 240_000 },
    async (theme) => {
      seedSettings({ themePreference: theme });
      const running = await start();
      await expectSeeThrough(running, false, 'at start');
      await running.page.execute(`${STORES}.settings.getState().setTransparentBackground(true);`);
      for (const view of ['clipboard', 'settings', 'prompts', 'clipboard']) {
        await running.ui.openView(view);
        await expectSeeThrough(running, true, `${theme}, switched on, ${view} view`);
        await screenshot(join(ARTIFACTS, `transparent-${theme}-${view}.png`));
      }
      await running.page.execute(`${STORES}.settings.getState().setTransparentBackground(false);`);
      await expectSeeThrough(running, false, `${theme}, switched off`);
    },
  );

  it.each([
    { start: 'a normal start', args: [] as string[], settings: {} },
    {
      start: 'a hidden start',
      args: ['--quillory-autostart'],
      settings: { startHiddenOnBoot: true, autostartInitialized: true },
    },
  ])(
    'lets the desktop through after $start with it stored on',
    { timeout: 120_000 },
    async ({ start: how, args, settings }) => {
      seedSettings({ themePreference: 'light', transparentBackground: true, ...settings });
      const running = await start(args);
      if (!(await mainWindowShown())) {
        expect((await running.page.invoke('show_app')).ok).toBe(true);
        await waitUntil('the window to show', () => mainWindowShown());
      }
      await expectSeeThrough(running, true, how);
    },
  );

  // Last in this file: it takes the desktop's compositor away.
  it(
    'paints the view area opaque, not darkened, while no compositor runs, and translucent again once one does',
    { timeout: 180_000 },
    async () => {
      seedSettings({ themePreference: 'light', transparentBackground: true });
      const running = await start();
      await expectSeeThrough(running, true, 'with a compositor');
      process.kill(desktopProcess('xcompmgr'), 'SIGTERM');
      await expectSeeThrough(running, false, 'after the compositor ended');
      const compositor = spawn('xcompmgr', [], { stdio: 'ignore' });
      try {
        await expectSeeThrough(running, true, 'with a compositor again');
      } finally {
        compositor.kill();
      }
    },
  );
});
