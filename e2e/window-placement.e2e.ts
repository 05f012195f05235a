// Where the window opens after the screen has changed: a place saved on a larger screen (or on a
// monitor since unplugged) is fitted into the screen there is now, at scale 1 and 2, and in Wayland
// sessions, where the compositor has its say too.
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { dataDir, launch, ROOT, type RunningApp } from './lib/app';
import {
  focus,
  mainWindow,
  pastShortcutWindows,
  screenshot,
  setScreenSize,
  waitForReady,
  waitUntil,
  run,
  xdotool,
} from './lib/desktop';
import { hasKwin, startKwin, startSway, type WaylandSession } from './lib/wayland';
import { launchOn, quilloryShown, runnable } from './lib/wayland-input';

const ARTIFACTS = join(ROOT, 'e2e', 'artifacts');
const STATE_FILE = () => join(dataDir(), '.window-state.json');

function savedMain(): { x: number; y: number; width: number; height: number; visible: boolean } | undefined {
  try {
    return JSON.parse(readFileSync(STATE_FILE(), 'utf8')).main;
  } catch {
    return undefined;
  }
}

const visible = async (app: RunningApp) => (await app.page.invoke('plugin:window|is_visible', { label: 'main' })).value;

/** The title row's bottom edge inside the window, in screen pixels. */
async function titleRowBottom(app: RunningApp): Promise<number> {
  return await app.page.execute<number>(
    `const row = document.querySelector('#clipboard-content .list-title-row');
     return row.getBoundingClientRect().bottom * window.devicePixelRatio;`,
  );
}

describe.each([
  { scale: 1, name: 'at scale 1' },
  { scale: 2, name: 'at GDK_SCALE=2' },
])('a window put away near the bottom right of 1600 x 1000, started on 1280 x 720, $name', ({ scale }) => {
  let app: RunningApp | undefined;

  beforeAll(() => {
    if (scale === 1) delete process.env.GDK_SCALE;
    else process.env.GDK_SCALE = String(scale);
  });
  afterAll(async () => {
    await app?.stop();
    delete process.env.GDK_SCALE;
    await setScreenSize(1280, 800);
  });

  it('opens inside the screen, its title row and buttons within reach', async () => {
    mkdirSync(dataDir(), { recursive: true, mode: 0o700 });
    rmSync(STATE_FILE(), { force: true });
    await setScreenSize(1600, 1000);
    app = await launch();
    await waitForReady(app);
    const { id } = await mainWindow();
    // A size that fits 1600 x 1000 at either scale, near the bottom right corner (xdotool counts
    // screen pixels, the program its own: screen pixels divided by the scale).
    const [width, height] = scale === 1 ? [800, 600] : [900, 800];
    const [x, y] = [1600 - width - 20, 1000 - height - 20];
    await xdotool('windowsize', id, String(width), String(height));
    await waitUntil('the window at its new size', async () => {
      const g = await mainWindow();
      return g.width === width && g.height === height;
    });
    await xdotool('windowmove', id, String(x), String(y));
    const moved = await waitUntil('the window at its new place', async () => {
      const g = await mainWindow();
      return g.x === x && g.y === y && g;
    });
    await focus(moved.id);
    await pastShortcutWindows();
    // Put away with Alt+V: the toggle saves the window state as it hides the window.
    await xdotool('key', 'alt+v');
    await waitUntil('the window to hide', async () => !(await visible(app!)));
    const saved = await waitUntil('the saved place', () => {
      const s = savedMain();
      return s && s.x * scale === moved.x && s.y * scale === moved.y && s;
    });
    expect(saved.x * scale + saved.width * scale).toBeGreaterThan(1280);
    await app.stop();
    app = undefined;

    await setScreenSize(1280, 720);
    app = await launch();
    await waitForReady(app);
    await waitUntil('the window on the screen', () => visible(app!));
    const shown = await mainWindow();
    await screenshot(join(ARTIFACTS, `window-placement-1280x720-scale${scale}.png`));
    expect(shown.x).toBeGreaterThanOrEqual(0);
    expect(shown.y).toBeGreaterThanOrEqual(0);
    expect(shown.x + shown.width).toBeLessThanOrEqual(1280);
    // At scale 2 the screen is 640 x 360 to the program, below the window's smallest height: the top
    // stays on the screen, with the title row.
    if (scale === 1) expect(shown.y + shown.height).toBeLessThanOrEqual(720);
    else expect(shown.y).toBe(0);
    expect(shown.y + (await titleRowBottom(app))).toBeLessThanOrEqual(720);
  });
});

describe('a window saved on a monitor since unplugged', () => {
  let app: RunningApp | undefined;
  afterAll(async () => {
    await app?.stop();
    await run('xrandr', ['--delmonitor', 'left']).catch(() => undefined);
    await setScreenSize(1280, 800);
  });

  it('opens centred on the monitor that is left', async () => {
    // A 1600 x 1000 screen of which one monitor is left, its left half: the right one was unplugged.
    await setScreenSize(1600, 1000);
    await run('xrandr', ['--setmonitor', 'left', '800/211x1000/264+0+0', 'screen']);
    await waitUntil('the work area to be the monitor left', async () =>
      (await run('xprop', ['-root', '_NET_WORKAREA'])).includes('= 0, 0, 800, 1000'),
    );
    mkdirSync(dataDir(), { recursive: true, mode: 0o700 });
    const main = { width: 600, height: 500, x: 950, y: 300, maximized: false, visible: false };
    writeFileSync(
      STATE_FILE(),
      JSON.stringify({ main: { ...main, prev_x: main.x, prev_y: main.y, decorated: false, fullscreen: false } }),
    );
    app = await launch();
    await waitForReady(app);
    await waitUntil('the window on the screen', () => visible(app!));
    await screenshot(join(ARTIFACTS, 'window-placement-unplugged-monitor.png'));
    const shown = await mainWindow();
    expect([shown.x, shown.y, shown.width, shown.height]).toEqual([100, 250, 600, 500]);
  });
});

// In a Wayland session the window is an X11 window on XWayland, whose screen is the compositor's
// outputs: a place saved past them comes back inside.
describe.each([
  // Floating, as a person's rule for it would have it: tiled, sway alone places it.
  {
    name: 'sway',
    available: runnable,
    start: () => startSway({ config: ['for_window [title="^Quillory$"] floating enable'] }),
  },
  { name: 'KWin', available: runnable && hasKwin, start: () => startKwin() },
])('a window saved past the screen, started in a Wayland session on $name', ({ available, start }) => {
  let session: WaylandSession | undefined;
  let app: RunningApp | undefined;
  afterAll(async () => {
    await app?.stop();
    await session?.stop();
  });

  it.runIf(available)('opens inside the screen', async () => {
    session = await start();
    const size = await run('xdpyinfo', [], { display: session.display });
    const [width, height] = (/dimensions:\s+(\d+)x(\d+)/.exec(size) ?? []).slice(1).map(Number) as [number, number];
    mkdirSync(dataDir(), { recursive: true, mode: 0o700 });
    const main = { width: 800, height: 600, x: width - 200, y: height - 150, maximized: false, visible: false };
    writeFileSync(
      STATE_FILE(),
      JSON.stringify({ main: { ...main, prev_x: main.x, prev_y: main.y, decorated: false, fullscreen: false } }),
    );
    app = await launchOn(session);
    await waitForReady(app);
    await waitUntil('the window on the screen', () => quilloryShown(session!));
    const id = (await run('xdotool', ['search', '--onlyvisible', '--name', '^Quillory$'], { display: session.display }))
      .trim()
      .split('\n')[0]!;
    const shell = await run('xdotool', ['getwindowgeometry', '--shell', id], { display: session.display });
    const g = Object.fromEntries(
      shell
        .trim()
        .split('\n')
        .map((l) => l.split('=') as [string, string]),
    );
    const [x, y, w, h] = [g.X, g.Y, g.WIDTH, g.HEIGHT].map(Number) as [number, number, number, number];
    expect(x).toBeGreaterThanOrEqual(0);
    expect(y).toBeGreaterThanOrEqual(0);
    expect(x + w).toBeLessThanOrEqual(width);
    expect(y + h).toBeLessThanOrEqual(height);
  });
});
