// The input half of a Wayland session, on a headless sway and KWin: the paste keystroke reaches a
// native Wayland window through the compositor's virtual keyboard (sway) or fake input (KWin) after
// the hide has handed the keyboard back, Alt+V bound in sway to `quillory --toggle` shows and hides
// the window, and a compositor that lets no program type ends in the paste error, never in a success.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, type RunningApp } from './lib/app';
import { pastShortcutWindows, waitUntil } from './lib/desktop';
import { programLogs, waitForLog } from './lib/native-log';
import { hasKwin, startKwin, startSway, type WaylandSession } from './lib/wayland';
import {
  altV,
  enter,
  expectPasteRefused,
  hasKeyboard,
  hideAndPasteInto,
  installEntry,
  launchOn,
  quilloryShown,
  runnable,
  sessionEnv,
  startKeyboard,
  startTarget,
  type Keyboard,
} from './lib/wayland-input';

const hasWlCopy = spawnSync('sh', ['-c', 'command -v wl-copy']).status === 0;

interface Compositor {
  name: string;
  available: boolean;
  start(): Promise<WaylandSession>;
  // How the program types there.
  route: string;
  // Whether a key binding of the compositor's own toggles the window (sway's bindsym).
  bindsAltV: boolean;
}

// The binding a person makes for Alt+V. sway runs as a user of its own here, whose launch could not
// reach the tests' session bus: it notes the press, and the test launches `quillory --toggle` for it,
// as the person's own compositor would.
const swayWithBinding = () => startSway({ config: [`bindsym Mod1+v exec sh -c 'echo toggle >> "$HOME/bindings"'`] });

const compositors: Compositor[] = [
  {
    name: 'sway',
    available: runnable,
    start: swayWithBinding,
    route: 'zwp_virtual_keyboard_v1',
    bindsAltV: true,
  },
  {
    name: 'KWin',
    available: runnable && hasKwin,
    start: startKwin,
    route: 'org_kde_kwin_fake_input',
    bindsAltV: false,
  },
];

describe.each(compositors.filter((c) => c.available))(
  'the paste keystroke and Alt+V in a Wayland session on $name',
  (compositor) => {
    let session: WaylandSession;
    let app: RunningApp | undefined;
    let keyboard: Keyboard | undefined;
    let relay: NodeJS.Timeout | undefined;
    const bindings = () => join(session.folder, 'bindings');

    beforeAll(async () => {
      session = await compositor.start();
      // The person's keyboard is a virtual one, which KWin does not offer; only the binding's test types.
      if (compositor.bindsAltV) keyboard = await startKeyboard(session);
      // As the package installs it: KWin reads which interfaces the program may use from it.
      installEntry(session);
      app = await launchOn(session);
      await app.ui.listen('paste-error');
    }, 120_000);

    afterAll(async () => {
      if (relay) clearInterval(relay);
      keyboard?.stop();
      await app?.stop();
      await session?.stop();
    });

    it(`hides, hands the keyboard back to the Wayland window and pastes there through ${compositor.route}`, async () => {
      const target = await startTarget(session, 'quillory-paste-target');
      // A terminal by its app id (sway's window list, KWin's to a program its desktop entry names),
      // which takes the terminals' chord.
      const terminal = await startTarget(session, 'foot');
      const route = compositor.route;
      try {
        await hideAndPasteInto(session, app!, terminal.appId, { route, name: 'foot', keys: 'Ctrl+Shift+V' });
        await waitUntil("the terminal's paste chord", () => terminal.keys.includes('ctrl+shift+v'), 15_000);
        terminal.process.kill();
        await waitUntil('the text field to have the keyboard again', hasKeyboard(session, target.appId), 15_000);

        const text = await hideAndPasteInto(session, app!, target.appId, {
          route,
          name: 'quillory-paste-target',
          keys: 'Ctrl+V',
        });
        await waitUntil('the pasted text in the Wayland window', () => target.history.includes(text), 15_000);
        expect(await quilloryShown(session)).toBe(false);
        expect(await app!.ui.heard('paste-error')).toEqual([]);
      } finally {
        target.process.kill();
        terminal.process.kill();
      }
    });

    /** Launches `quillory --toggle` for every Alt+V the compositor noted; answers the launches' exits. */
    const relayBindings = (): Promise<number | null>[] => {
      let launches = existsSync(bindings()) ? readFileSync(bindings(), 'utf8').split('\n').filter(Boolean).length : 0;
      const ran: Promise<number | null>[] = [];
      relay = setInterval(() => {
        const pressed = existsSync(bindings())
          ? readFileSync(bindings(), 'utf8').split('\n').filter(Boolean).length
          : 0;
        for (; launches < pressed; launches++)
          ran.push(startProgram(['--toggle'], { env: sessionEnv(session), killAfterMs: 60_000 }).exited);
      }, 50);
      return ran;
    };
    const stopRelay = () => {
      clearInterval(relay);
      relay = undefined;
    };

    it.runIf(compositor.bindsAltV)(
      'toggles the window with Alt+V bound in the compositor to a --toggle launch',
      async () => {
        const target = await startTarget(session, 'quillory-paste-target');
        const ran = relayBindings();
        const toggles = () => programLogs().split('Toggle requested by a launch with --toggle').length - 1;
        try {
          const before = toggles();
          await keyboard!.type(...altV);
          await waitUntil('the window on the screen', () => quilloryShown(session), 20_000);
          await waitUntil('the window to have the keyboard', hasKeyboard(session, 'Quillory'), 15_000);
          expect(toggles()).toBe(before + 1);
          // The second press is a toggle, not a rapid repeat of the first, which the program drops.
          await waitForLog('[SHORTCUT] Show/hide toggle dispatched');
          await pastShortcutWindows();
          await keyboard!.type(...altV);
          await waitUntil('the window off the screen', async () => !(await quilloryShown(session)), 20_000);
          await waitUntil('the keyboard back on the Wayland window', hasKeyboard(session, target.appId), 15_000);
          expect(toggles()).toBe(before + 2);
          // The launches handed over and ended; none became a second program.
          expect(await Promise.all(ran)).toEqual([0, 0]);
        } finally {
          stopRelay();
          target.process.kill();
        }
      },
    );

    it.runIf(compositor.bindsAltV && hasWlCopy)(
      'pastes the entry copied last with Alt+V and Enter, also after a paste from the list',
      async () => {
        const target = await startTarget(session, 'quillory-paste-target');
        relayBindings();
        const stamp = Date.now().toString(36);
        const first = `first ${stamp}`;
        const second = `second ${stamp}`;
        /** Alt+V, Enter as the person types them: the window shows, takes the keys and pastes. */
        const altVEnter = async (expected: string) => {
          await keyboard!.type(...altV);
          await waitUntil('the window to have the keyboard', hasKeyboard(session, 'Quillory'), 20_000);
          await app!.ui.focused();
          await keyboard!.type(...enter);
          await waitUntil(
            `the target to read ${JSON.stringify(expected)}`,
            () => target.history.at(-1) === expected,
            20_000,
          );
          await waitUntil('the keyboard back on the target', hasKeyboard(session, target.appId), 15_000);
          await pastShortcutWindows();
        };
        // Copied in a Wayland program of the session, which serves its copy until it ends.
        const owners: ChildProcess[] = [];
        const wlCopy = async (text: string) => {
          const env = { ...sessionEnv(session), XDG_RUNTIME_DIR: session.runtime };
          const owner = spawn('wl-copy', ['--foreground'], { env, stdio: ['pipe', 'ignore', 'inherit'] });
          owner.stdin!.end(text);
          owners.push(owner);
          await app!.ui.history.hasCurrent(text, 30_000);
        };
        try {
          // Put away, as the person left it.
          if (await quilloryShown(session)) {
            expect((await app!.page.invoke('hide_app')).ok).toBe(true);
            await waitUntil('the window off the screen', async () => !(await quilloryShown(session)), 20_000);
            await waitUntil('the keyboard on the target', hasKeyboard(session, target.appId), 15_000);
          }
          await wlCopy(first);
          await altVEnter(first);
          await wlCopy(second);
          await altVEnter(first + second);
        } finally {
          stopRelay();
          target.process.kill();
          for (const owner of owners) owner.kill();
        }
      },
    );
  },
);

const refusals = [
  {
    name: 'sway, its virtual keyboard held back',
    available: runnable,
    start: () => startSway(),
    keyboard: true,
    env: { QUILLORY_TEST_WAYLAND_WITHOUT: 'zwp_virtual_keyboard_manager_v1,org_kde_kwin_fake_input' },
  },
  // KWin keeps its fake input from a program whose desktop entry does not ask for it.
  {
    name: 'KWin, the desktop entry not installed',
    available: runnable && hasKwin,
    start: startKwin,
    keyboard: false,
    env: {},
    // What is missing, and how to mend it.
    refusal: new RegExp(
      '^Failed to send the paste keystroke: KWin lets a program type only when .*desktop entry.*' +
        'X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input.*Install the desktop entry \\(make install, or install the package\\)',
    ),
  },
];

describe.each(refusals.filter((r) => r.available))(
  'a Wayland compositor that lets no program type: $name',
  (refusal) => {
    let session: WaylandSession;
    let app: RunningApp | undefined;

    let keyboard: Keyboard | undefined;

    beforeAll(async () => {
      session = await refusal.start();
      if (refusal.keyboard) keyboard = await startKeyboard(session);
      app = await launchOn(session, refusal.env);
      await app.ui.listen('paste-error');
    }, 120_000);

    afterAll(async () => {
      keyboard?.stop();
      await app?.stop();
      await session?.stop();
    });

    it('answers the paste error and sends nothing', async () => {
      const target = await startTarget(session, 'quillory-paste-target');
      try {
        await expectPasteRefused(session, app!, target, refusal.refusal);
      } finally {
        target.process.kill();
      }
    });
  },
);
