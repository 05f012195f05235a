// Alt+V in a KDE Plasma session: KWin with a session bus of its own serves the desktop's global
// shortcuts there (org.kde.kglobalaccel). The program registers Alt+V with it, whatever window has
// the keyboard, and each press the service reports toggles the window; the settings page then has
// no word about a binding of the person's own. Held back, the program keeps the X11 key grab.
import { spawnSync } from 'node:child_process';
import { IDENTIFIER, type RunningApp } from './lib/app';
import { pastShortcutWindows, waitUntil } from './lib/desktop';
import { programLogs, waitForLog } from './lib/native-log';
import { hasKwin, startKwin, type WaylandSession } from './lib/wayland';
import { hasKeyboard, installEntry, launchOn, quilloryShown, runnable, startTarget } from './lib/wayland-input';

const available =
  runnable && hasKwin && spawnSync('sh', ['-c', 'command -v dbus-daemon && command -v gdbus']).status === 0;

// Alt+V as a Qt key code: Qt::ALT | Qt::Key_V.
const ALT_V = 0x08000000 | 0x56;

function gdbus(session: WaylandSession, args: string[]): string {
  const done = spawnSync('gdbus', ['call', '--session', '--dest', 'org.kde.kglobalaccel', ...args], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: session.bus! },
    encoding: 'utf8',
    timeout: 20_000,
  });
  if (done.status !== 0) throw new Error(`gdbus ${args.join(' ')}: ${done.stderr}`);
  return done.stdout.trim();
}

// What a press of the person's Alt+V makes the service do: the action's pressed signal.
function pressAltV(session: WaylandSession): void {
  const path = /objectpath '([^']+)'/.exec(
    gdbus(session, ['--object-path', '/kglobalaccel', '--method', 'org.kde.KGlobalAccel.getComponent', IDENTIFIER]),
  )![1]!;
  gdbus(session, ['--object-path', path, '--method', 'org.kde.kglobalaccel.Component.invokeShortcut', 'Alt+V']);
}

// The log since `mark` (a length of the whole log) holds the text.
const loggedSince = (mark: number, text: string) =>
  waitUntil(`the log line "${text}"`, () => programLogs().slice(mark).includes(text));

const toggleByBinding = (app: RunningApp) =>
  app.page.execute<boolean>('return window.__QUILLORY_INTERNALS__.toggleByBinding === true;');

describe.skipIf(!available)('Alt+V through KDE global shortcuts on KWin', () => {
  let session: WaylandSession;
  let app: RunningApp | undefined;

  beforeAll(async () => {
    session = await startKwin({ bus: true });
    installEntry(session);
    app = await launchOn(session);
  }, 120_000);

  afterAll(async () => {
    await app?.stop();
    await session?.stop();
  });

  it('registers Alt+V with the service, and each press it reports toggles the window', async () => {
    await waitForLog('[SHORTCUT] Alt+V is a global shortcut of org.kde.kglobalaccel');
    await waitForLog('[SHORTCUT] \u2705 Successfully registered alt+v');
    expect(programLogs()).not.toContain('Global shortcuts through X11 key grabs');
    expect(
      gdbus(session, [
        '--object-path',
        '/kglobalaccel',
        '--method',
        'org.kde.KGlobalAccel.shortcut',
        `['${IDENTIFIER}', 'Alt+V', '', '']`,
      ]),
    ).toBe(`([${ALT_V}],)`);
    expect(await toggleByBinding(app!)).toBe(false);

    const target = await startTarget(session, 'quillory-paste-target');
    try {
      const triggered = () => programLogs().split('[SHORTCUT] \u26A1 Global shortcut triggered').length - 1;
      // The window shows at the start: off the screen first, the keyboard on the Wayland window.
      expect((await app!.page.invoke('hide_app')).ok).toBe(true);
      await waitUntil('the window off the screen', async () => !(await quilloryShown(session)), 20_000);
      await waitUntil('the keyboard on the Wayland window', hasKeyboard(session, target.appId), 15_000);
      const before = triggered();
      pressAltV(session);
      await waitUntil('the window on the screen', () => quilloryShown(session), 20_000);
      await waitUntil('the window to have the keyboard', hasKeyboard(session, 'Quillory'), 15_000);
      expect(triggered()).toBe(before + 1);
      // The second press is a toggle, not a rapid repeat of the first, which the program drops.
      await waitForLog('[SHORTCUT] Show/hide toggle dispatched');
      await pastShortcutWindows();
      pressAltV(session);
      await waitUntil('the window off the screen', async () => !(await quilloryShown(session)), 20_000);
      await waitUntil('the keyboard back on the Wayland window', hasKeyboard(session, target.appId), 15_000);
      expect(triggered()).toBe(before + 2);
    } finally {
      target.process.kill();
    }
  });
});

describe.skipIf(!available)('KWin with its global shortcuts held back', () => {
  let session: WaylandSession;
  let app: RunningApp | undefined;
  let mark = 0;

  beforeAll(async () => {
    session = await startKwin({ bus: true });
    mark = programLogs().length;
    app = await launchOn(session, { QUILLORY_TEST_WAYLAND_WITHOUT: 'org.kde.kglobalaccel' });
  }, 120_000);

  afterAll(async () => {
    await app?.stop();
    await session?.stop();
  });

  it('keeps the X11 key grab and tells the person to bind Alt+V themselves', async () => {
    await loggedSince(mark, '[SHORTCUT] Global shortcuts through X11 key grabs on XWayland');
    await loggedSince(mark, '[SHORTCUT] \u2705 Successfully registered alt+v');
    expect(programLogs().slice(mark)).not.toContain('is a global shortcut of org.kde.kglobalaccel');
    expect(await toggleByBinding(app!)).toBe(true);
  });
});
