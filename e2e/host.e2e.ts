// The native host on a real desktop: start-up show with the saved position, the hidden autostart
// launch, the tray menu in the stored language, Alt+V through the X server, a close request, and a
// quit that waits for the page's store writes.
import { mkdirSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { BINARY, IDENTIFIER, dataDir, launch, logDir, startProgram, type RunningApp } from './lib/app';
import {
  chooseTrayItem,
  focus,
  mainWindow,
  pastShortcutWindows,
  run,
  trayLabels,
  waitForReady,
  waitUntil,
  xdotool,
} from './lib/desktop';
import { desktopProcess, processesOf } from './lib/processes';
import { programLogs as logText, waitForLog } from './lib/native-log';
import { sleep } from './lib/webdriver';

// The running instance owns the identifier's name on the session bus.
async function instanceRunning(): Promise<boolean> {
  const stdout = await run('gdbus', [
    'call',
    '--session',
    '--dest',
    'org.freedesktop.DBus',
    '--object-path',
    '/org/freedesktop/DBus',
    '--method',
    'org.freedesktop.DBus.NameHasOwner',
    IDENTIFIER,
  ]);
  return stdout.includes('true');
}

const countInLog = (part: string) =>
  logText()
    .split('\n')
    .filter((l) => l.includes(part)).length;

// A clean start: no instance left over, no saved files, a fresh log.
async function freshStart(files: Record<string, unknown> = {}): Promise<void> {
  await waitUntil('the previous instance to end', async () => !(await instanceRunning()), 30000);
  mkdirSync(dataDir(), { recursive: true, mode: 0o700 });
  for (const name of ['.window-state.json', 'app-store.json']) rmSync(join(dataDir(), name), { force: true });
  rmSync(logDir(), { recursive: true, force: true });
  for (const [name, content] of Object.entries(files)) writeFileSync(join(dataDir(), name), JSON.stringify(content));
}

function windowCall(app: RunningApp, cmd: string) {
  return app.page.invoke(`plugin:window|${cmd}`, { label: 'main' }).then((r) => {
    if (!r.ok) throw new Error(`${cmd}: ${r.error}`);
    return r.value;
  });
}
const isVisible = (app: RunningApp) => windowCall(app, 'is_visible') as Promise<boolean>;

const settings = (state: Record<string, unknown>) => ({ 'settings-store': JSON.stringify({ state, version: 4 }) });

describe('normal start-up', () => {
  let app: RunningApp;

  beforeAll(async () => {
    await freshStart({
      '.window-state.json': {
        main: {
          width: 520,
          height: 430,
          x: 150,
          y: 90,
          prev_x: 150,
          prev_y: 90,
          maximized: false,
          visible: false,
          decorated: false,
          fullscreen: false,
        },
      },
    });
    app = await launch();
    await waitForLog('[DEEP_LINK] Deep link handler initialized');
  });
  afterAll(async () => {
    await app?.stop();
  });

  it('shows and focuses the window at its saved place', async () => {
    expect(await isVisible(app)).toBe(true);
    await waitUntil('the window to have the focus', async () => (await windowCall(app, 'is_focused')) === true);
    expect(await xdotool('getactivewindow', 'getwindowname')).toBe('Quillory');
    expect(await windowCall(app, 'outer_position')).toEqual({ x: 150, y: 90 });
    expect(await windowCall(app, 'inner_size')).toEqual({ width: 520, height: 430 });
    expect(logText()).toContain('[STARTUP] Window state restored before showing');
  });

  it('builds the tray in English and relabels it when the language changes', async () => {
    expect(logText()).toContain('[TRAY] Tray icon created successfully');
    expect(await trayLabels()).toEqual(['Show/Hide', 'Clear History', 'Quit']);
    expect(await app.page.invoke('update_tray_language', { language: 'pt' })).toEqual({ ok: true, value: null });
    expect(await trayLabels()).toEqual(['Mostrar/Ocultar', 'Limpar histórico', 'Sair']);
    await waitForLog('[TRAY] Updated tray language to Pt');
    await app.page.invoke('update_tray_language', { language: 'en' });
    expect(await trayLabels()).toEqual(['Show/Hide', 'Clear History', 'Quit']);
  });

  it('toggles the window with Alt+V pressed through the X server and drops a second press within 200 ms', async () => {
    await waitUntil('the window to have the focus', async () => (await windowCall(app, 'is_focused')) === true);
    await pastShortcutWindows();
    const ignoredBefore = countInLog('[SHORTCUT] Ignoring rapid trigger');
    // Press and release, then a second press and release 60 ms later, in one client.
    await xdotool('key', 'alt+v', 'sleep', '0.06', 'key', 'alt+v');
    await waitUntil('the window to hide', async () => !(await isVisible(app)));
    await waitUntil(
      'the second press to be handled',
      () => countInLog('[SHORTCUT] Ignoring rapid trigger') > ignoredBefore,
    );
    expect(await isVisible(app)).toBe(false);
    // The second press fell inside 200 ms of the accepted one; releases never toggle.
    expect(countInLog('[SHORTCUT] Ignoring rapid trigger') - ignoredBefore).toBe(1);
    expect(logText()).toContain('[WINDOW] Window is visible and not minimized. Attempting to hide.');

    // The next press must come after the time in which presses are dropped, as the shortcut counts it.
    await pastShortcutWindows();
    await xdotool('key', 'alt+v');
    await waitUntil('the window to show again', async () => isVisible(app));
    await waitUntil('the window to have the focus', async () => (await windowCall(app, 'is_focused')) === true);
  });
});

describe('hidden autostart launch', () => {
  let app: RunningApp;

  beforeAll(async () => {
    await freshStart({ 'app-store.json': settings({ startHiddenOnBoot: true, language: 'es' }) });
    app = await launch(['--quillory-autostart']);
    await waitForLog('[DEEP_LINK] Deep link handler initialized');
  });
  afterAll(async () => {
    await app?.stop();
  });

  it('keeps the window hidden while tray and shortcut work', async () => {
    expect(logText()).toContain('[STARTUP] Launch args autostart=true, startHiddenOnBoot=true, keepWindowHidden=true');
    // Start-up is over, page and all: whatever would have shown the window has run.
    await app.ui.loaded();
    await waitForLog('[MAIN] Application startup complete', 20_000);
    expect(await isVisible(app)).toBe(false);
    expect(await trayLabels()).toEqual(['Mostrar/Ocultar', 'Borrar historial', 'Salir']);
    expect(logText()).toContain('[SHORTCUT] \u2705 Successfully registered alt+v (show/hide toggle)');

    await xdotool('key', 'alt+v');
    await waitUntil('the shortcut to show the window', async () => isVisible(app));
  });
});

describe('close request', () => {
  it('writes the window state and ends with exit code 0', async () => {
    await freshStart();
    const { child, exited } = startProgram();
    try {
      await waitForLog('[STARTUP] App is now ready - global shortcuts should be active', 20000);
      // A close pressed while the page is still loading is sometimes not acted on: press it on a
      // program that is ready for use.
      await waitForLog('[MAIN] Application startup complete', 20000);
      const id = await waitUntil('the window to have the focus', async () => {
        const active = await xdotool('getactivewindow');
        return (await xdotool('getwindowname', active)) === 'Quillory' ? active : undefined;
      });
      // The move is done once xdotool returns (--sync), and the program reads the X server's
      // events in order: it knows the new place before the close request that follows.
      await xdotool('windowmove', '--sync', id, '210', '130');
      // The window manager's close binding: the same request as the close button.
      await xdotool('key', 'alt+F4');
      const code = await Promise.race([exited, sleep(10000).then(() => 'still running' as const)]);
      expect(code).toBe(0);
    } finally {
      if (child.exitCode === null) child.kill('SIGKILL');
    }
    expect(logText()).toContain('[WINDOW_EVENT] Close requested - saving state and quitting');
    expect(logText()).toContain('[APP] Exit requested - allowing application to exit');
    const saved = JSON.parse(readFileSync(join(dataDir(), '.window-state.json'), 'utf8'));
    expect(saved.main).toMatchObject({ x: 210, y: 130, visible: true, maximized: false, fullscreen: false });
    expect(Object.keys(saved.main).sort()).toEqual([
      'decorated',
      'fullscreen',
      'height',
      'maximized',
      'prev_x',
      'prev_y',
      'visible',
      'width',
      'x',
      'y',
    ]);
  });
});

describe('quit with a large pinned change still being written', () => {
  const COUNT = 10_000;
  const pinnedOnDisk = (): number => {
    const file = JSON.parse(readFileSync(join(dataDir(), 'app-store.json'), 'utf8')) as Record<string, unknown>;
    return (JSON.parse(String(file['session-clipboard-store'])) as { state: { entries: unknown[] } }).state.entries
      .length;
  };

  // Past the size whose record is written in slices; small enough to be written within the wait on a loaded machine.
  const SLICED = 2_500;
  const pinMany = (app: RunningApp) =>
    app.page.execute(
      `const [count] = arguments;
       const base = Date.now() - count;
       const pinned = Array.from({ length: count }, (_, i) => ({ id: 'quit-' + i, timestamp: base + i, content: 'pinned before quitting #' + i + ' ' + 'x'.repeat(100), contentType: 'text', pinned: true, sortOrder: i }));
       window.__E2E_STORES__.clipboard.setState({ entries: pinned });`,
      [SLICED],
    );

  /** Starts a fresh program, lets `end` end it, and waits until it has. */
  const runUntilEnded = async (end: (app: RunningApp, pid: number) => Promise<void>): Promise<void> => {
    await freshStart();
    const binary = realpathSync(BINARY);
    const app = await launch();
    try {
      await waitForReady(app);
      await waitForLog('[MAIN] Application startup complete', 20000);
      const [program] = processesOf(binary);
      await end(app, program!.pid);
      await waitUntil('the program to end', async () => processesOf(binary).length === 0, 30_000);
    } finally {
      await app.stop().catch(() => undefined);
    }
  };

  // The window manager's close binding (the close button's request), a logout's or a shutdown's
  // TERM, a Ctrl+C, a closed terminal's HUP.
  it.each([
    ['the close button', 'close'],
    ['SIGTERM', 'SIGTERM'],
    ['SIGINT', 'SIGINT'],
    ['SIGHUP', 'SIGHUP'],
  ] as const)('keeps the change when %s ends the program at once', async (_, how) => {
    await runUntilEnded(async (app, pid) => {
      if (how === 'close') {
        await focus((await mainWindow()).id);
        await pinMany(app);
        await xdotool('key', 'alt+F4');
      } else {
        await pinMany(app);
        process.kill(pid, how);
      }
    });
    expect(logText()).toContain('[APP] The page finished its store writes - exiting');
    expect(logText()).not.toContain('did not finish');
    if (how !== 'close') expect(logText()).toContain(`[APP] ${how} received - quitting`);
    expect(pinnedOnDisk()).toBe(SLICED);
  });

  // At a logout every process of the session gets the TERM at once; the page's may end first.
  it("ends at once when the page's process goes before it has answered the quit", async () => {
    await runUntilEnded(async (_, pid) => {
      const page = desktopProcess('WebKitWebProces');
      process.kill(page, 'SIGSTOP');
      process.kill(pid, 'SIGTERM');
      await waitForLog('[APP] Quitting - asking the page to finish its store writes');
      process.kill(page, 'SIGKILL');
    });
    expect(logText()).toContain('[APP] The page ended before it finished its store writes - exiting');
    expect(logText()).not.toContain('did not finish');
  });

  it("keeps the change when the tray's Quit comes at once", async () => {
    await freshStart();
    const binary = realpathSync(BINARY);
    let app: RunningApp | undefined = await launch();
    try {
      await waitForReady(app);
      await waitForLog('[MAIN] Application startup complete', 20000);
      // A list this long is serialised slice by slice, and its text takes a while to reach the host.
      await app.page.execute(
        `const [count] = arguments;
         const base = Date.now() - count;
         const pinned = Array.from({ length: count }, (_, i) => ({ id: 'quit-' + i, timestamp: base + i, content: 'pinned before quitting #' + i + ' ' + 'x'.repeat(100), contentType: 'text', pinned: true, sortOrder: i }));
         window.__E2E_STORES__.clipboard.setState({ entries: pinned });`,
        [COUNT],
      );
      await chooseTrayItem('Quit');
      await waitUntil('the program to end', async () => processesOf(binary).length === 0, 30_000);
      expect(logText()).toContain('[APP] Quitting - asking the page to finish its store writes');
      expect(logText()).toContain('[APP] The page finished its store writes - exiting');
      expect(pinnedOnDisk()).toBe(COUNT);
    } finally {
      await app.stop().catch(() => undefined);
    }

    app = await launch();
    try {
      await waitForReady(app);
      expect(
        await app.page.execute<number>(
          `return window.__E2E_STORES__.clipboard.getState().entries.filter((e) => e.pinned).length;`,
        ),
      ).toBe(COUNT);
    } finally {
      await app.stop();
    }
  });
});
