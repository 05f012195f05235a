// The input half of a Wayland session, on a headless sway: the paste keystroke reaches a native
// Wayland window through the compositor's virtual keyboard after the hide has handed the keyboard
// back, Alt+V bound in the compositor to `quillory --toggle` shows and hides the window, and a
// compositor that lets no program type ends in the paste error, never in a success.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, type RunningApp } from './lib/app';
import { waitUntil } from './lib/desktop';
import { programLogs, waitForLog } from './lib/native-log';
import { startSway, type WaylandSession } from './lib/wayland';
import {
  altV,
  hasKeyboard,
  launchOn,
  quilloryShown,
  runnable,
  sessionEnv,
  startKeyboard,
  startTarget,
  type Keyboard,
  type Target,
} from './lib/wayland-input';

// Shows the window over the target, as the shortcut would, and waits until it has the keyboard.
async function showOver(session: WaylandSession, app: RunningApp): Promise<void> {
  expect(await app.page.invoke('show_app')).toEqual({ ok: true, value: null });
  await waitUntil('the window to take the keyboard', hasKeyboard(session, 'Quillory'), 15_000);
}

describe.skipIf(!runnable)('the paste keystroke and Alt+V in a Wayland session', () => {
  let session: WaylandSession;
  let app: RunningApp | undefined;
  let keyboard: Keyboard | undefined;
  let relay: NodeJS.Timeout | undefined;
  const bindings = () => join(session.folder, 'bindings');

  beforeAll(async () => {
    // The binding a person makes for Alt+V. The compositor runs as a user of its own here, whose
    // launch could not reach the tests' session bus: it notes the press, and the test launches
    // `quillory --toggle` for it, as the person's own compositor would.
    session = await startSway({ config: [`bindsym Mod1+v exec sh -c 'echo toggle >> "$HOME/bindings"'`] });
    keyboard = await startKeyboard(session);
    app = await launchOn(session);
    await app.ui.listen('paste-error');
  }, 120_000);

  afterAll(async () => {
    if (relay) clearInterval(relay);
    keyboard?.stop();
    await app?.stop();
    await session?.stop();
  });

  // Shows the window over `into`, writes a new entry, and hide-and-pastes it with the keys `into` takes.
  async function pasteInto(into: Target, name: string, keys: string): Promise<string> {
    await showOver(session, app!);
    const text = `wayland paste ${Date.now()}`;
    expect((await app!.page.invoke('plugin:clipboard-manager|write_text', { text })).ok).toBe(true);
    expect(await app!.page.invoke('hide_and_paste')).toEqual({ ok: true, value: null });
    await waitForLog(
      `[NATIVE_PASTE] Wayland paste triggered successfully via zwp_virtual_keyboard_v1 (${keys} to ${name})`,
      20_000,
    );
    await waitUntil('the keyboard back on the window the person was using', hasKeyboard(session, into.appId), 15_000);
    return text;
  }

  it('hides, hands the keyboard back to the Wayland window and pastes there through the virtual keyboard', async () => {
    const target = await startTarget(session, 'quillory-paste-target');
    // A terminal by its app id, which takes the terminals' chord.
    const terminal = await startTarget(session, 'foot');
    try {
      await pasteInto(terminal, 'foot', 'Ctrl+Shift+V');
      await waitUntil("the terminal's paste chord", () => terminal.keys.includes('ctrl+shift+v'), 15_000);
      terminal.process.kill();
      await waitUntil('the text field to have the keyboard again', hasKeyboard(session, target.appId), 15_000);

      const text = await pasteInto(target, 'quillory-paste-target', 'Ctrl+V');
      await waitUntil('the pasted text in the Wayland window', () => target.history.includes(text), 15_000);
      expect(await quilloryShown(session)).toBe(false);
      expect(await app!.ui.heard('paste-error')).toEqual([]);
    } finally {
      target.process.kill();
      terminal.process.kill();
    }
  });

  it('toggles the window with Alt+V bound in the compositor to a --toggle launch', async () => {
    const target = await startTarget(session, 'quillory-paste-target');
    let launches = 0;
    const ran: Promise<number | null>[] = [];
    relay = setInterval(() => {
      const pressed = existsSync(bindings()) ? readFileSync(bindings(), 'utf8').split('\n').filter(Boolean).length : 0;
      for (; launches < pressed; launches++)
        ran.push(startProgram(['--toggle'], { env: sessionEnv(session), killAfterMs: 60_000 }).exited);
    }, 50);
    const toggles = () => programLogs().split('Toggle requested by a launch with --toggle').length - 1;
    try {
      const before = toggles();
      await keyboard!.type(...altV);
      await waitUntil('the window on the screen', () => quilloryShown(session), 20_000);
      await waitUntil('the window to have the keyboard', hasKeyboard(session, 'Quillory'), 15_000);
      expect(toggles()).toBe(before + 1);
      // The second press is a toggle, not a rapid repeat of the first, which the program drops.
      await waitForLog('[SHORTCUT] Show/hide toggle dispatched');
      await new Promise((resolve) => setTimeout(resolve, 250));
      await keyboard!.type(...altV);
      await waitUntil('the window off the screen', async () => !(await quilloryShown(session)), 20_000);
      await waitUntil('the keyboard back on the Wayland window', hasKeyboard(session, target.appId), 15_000);
      expect(toggles()).toBe(before + 2);
      // The launches handed over and ended; none became a second program.
      expect(await Promise.all(ran)).toEqual([0, 0]);
    } finally {
      clearInterval(relay);
      relay = undefined;
      target.process.kill();
    }
  });
});

describe.skipIf(!runnable)('a Wayland compositor that lets no program type', () => {
  let session: WaylandSession;
  let app: RunningApp | undefined;

  let keyboard: Keyboard | undefined;

  beforeAll(async () => {
    session = await startSway();
    keyboard = await startKeyboard(session);
    app = await launchOn(session, {
      QUILLORY_TEST_WAYLAND_WITHOUT: 'zwp_virtual_keyboard_manager_v1,org_kde_kwin_fake_input',
    });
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
      await showOver(session, app!);
      const text = `no keyboard ${Date.now()}`;
      expect((await app!.page.invoke('plugin:clipboard-manager|write_text', { text })).ok).toBe(true);
      const successes = programLogs().split('Paste triggered successfully').length;
      expect(await app!.page.invoke('hide_and_paste')).toEqual({ ok: true, value: null });
      const errors = await waitUntil(
        'the paste error',
        async () => {
          const payloads = await app!.ui.heard('paste-error');
          return payloads.length > 0 && payloads;
        },
        20_000,
      );
      expect(errors).toEqual([
        expect.stringMatching(
          /^Failed to send the paste keystroke: the Wayland compositor offers no virtual keyboard and no fake input, /,
        ),
      ]);
      await waitForLog('[HIDE_AND_PASTE] Paste failed: Failed to send the paste keystroke');
      expect(programLogs().split('Paste triggered successfully').length).toBe(successes);
      expect(target.history).not.toContain(text);
    } finally {
      target.process.kill();
    }
  });
});
