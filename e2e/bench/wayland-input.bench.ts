// Alt+V → window on the screen, and hide-and-paste → text in the other program, on a headless sway
// (a native Wayland window, the virtual keyboard, Alt+V as the compositor's binding of a --toggle
// launch) beside the same on the X11 test desktop (XTest, the X11 key grab), in one run. Medians are
// printed with the ratio Wayland / X11 (the goal is 1.2 or below); nothing is asserted.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { launch, startProgram, type RunningApp } from '../lib/app';
import { mainWindowShown, startPasteTarget, waitUntil, windowsNamed, xdotool } from '../lib/desktop';
import { programLogs } from '../lib/native-log';
import { startSway, type WaylandSession } from '../lib/wayland';
import { sleep } from '../lib/webdriver';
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
} from '../lib/wayland-input';

const ROUNDS = 8;
const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] as number;
const fmt = (ms: number) => `${ms.toFixed(0)} ms`;

interface Figures {
  toggle: number[];
  paste: number[];
}

// The program drops an Alt+V that follows the last one by less than 200 ms (a key's bounce). A
// round of hide and Alt+V can take less than that: each press waits, before its time is taken, until
// the last one is that far back.
const PRESS_SPACING_MS = 250;
let lastPress = 0;
async function spaceFromLastPress(): Promise<void> {
  await sleep(Math.max(0, lastPress + PRESS_SPACING_MS - performance.now()));
  lastPress = performance.now();
}

/** The hide waits of the pastes the program logged between two times. */
const hideWaits = (since: number, until = Infinity) =>
  programLogs()
    .split('\n')
    .flatMap((line) => {
      const logged = /^\[(\S+) (\S+)\].*\[HIDE_AND_PASTE\] Window confirmed hidden after (\d+)ms/.exec(line);
      const at = logged ? new Date(`${logged[1]}T${logged[2]}`).getTime() : NaN;
      return at >= since && at < until ? [Number(logged![3])] : [];
    });

// A second launch's life against the running program: a plain one, which forwards its command line
// once the whole program has started, beside a --toggle one, which forwards before anything starts.
async function launchFigures(env: NodeJS.ProcessEnv): Promise<{ plain: number[]; toggle: number[] }> {
  const figures = { plain: [] as number[], toggle: [] as number[] };
  const life = async (args: string[]) => {
    const start = performance.now();
    const code = await startProgram(args, { env, killAfterMs: 60_000 }).exited;
    if (code !== 0) throw new Error(`a second launch ${args.join(' ')} ended with ${code}`);
    return performance.now() - start;
  };
  for (let i = 0; i < ROUNDS; i++) {
    figures.plain.push(await life([]));
    figures.toggle.push(await life(['--toggle']));
  }
  return figures;
}

// A step's end is looked for this often: the wait between two looks counts into the figure, so an end
// reached just after a look costs up to a whole wait more. Looks that only read what the test holds
// already (the target's text) are cheap and go much more often than those that ask the desktop.
const LOOK_MS = 100;
const CHEAP_LOOK_MS = 2;

async function timed(
  what: () => Promise<unknown>,
  until: () => Promise<boolean> | boolean,
  step = 'the measured step',
  lookMs = LOOK_MS,
): Promise<number> {
  const start = performance.now();
  await what();
  // A look that fails (a desktop tool that did not answer) counts as "not yet".
  const ended = async () => {
    try {
      return Boolean(await until());
    } catch {
      return false;
    }
  };
  for (const end = start + 20_000; !(await ended()); await sleep(lookMs)) {
    if (performance.now() < end) continue;
    const log = programLogs()
      .split('\n')
      .filter((line) => /PASTE|SHORTCUT|WINDOW\]/.test(line));
    throw new Error(`timed out waiting for the end of ${step}\n${log.slice(-12).join('\n')}`);
  }
  return performance.now() - start;
}

// Rounds of hide-and-paste from the window shown over the target, then rounds of Alt+V on the hidden window.
async function x11Figures(): Promise<Figures> {
  const app = await launch();
  const target = await startPasteTarget();
  const figures: Figures = { toggle: [], paste: [] };
  try {
    await waitUntil('the target to have the focus', () => target.focused(), 15_000);
    // The paste as the everyday tests make it: the window shown over the target, the entry written.
    for (let i = 0; i < ROUNDS; i++) {
      await app.page.invoke('show_app');
      await waitUntil(
        'the window to have the focus',
        async () => (await windowsNamed('Quillory')).includes(await xdotool('getactivewindow')),
        15_000,
      );
      const text = `x11 bench ${i} ${Date.now()}`;
      await app.page.invoke('plugin:clipboard-manager|write_text', { text });
      figures.paste.push(
        await timed(
          () => app.page.invoke('hide_and_paste'),
          () => target.history.some((held) => held.includes(text)),
          `X11 paste ${i}`,
          CHEAP_LOOK_MS,
        ),
      );
    }
    for (let i = 0; i < ROUNDS; i++) {
      if (await mainWindowShown()) await app.page.invoke('hide_app');
      await waitUntil('the window hidden', async () => !(await mainWindowShown()), 15_000);
      await spaceFromLastPress();
      figures.toggle.push(await timed(() => xdotool('key', 'alt+v'), mainWindowShown, `X11 Alt+V ${i}`));
    }
  } finally {
    target.process.kill();
    await app.stop();
  }
  return figures;
}

async function waylandFigures(): Promise<Figures & { launches: { plain: number[]; toggle: number[] } }> {
  const session: WaylandSession = await startSway({
    config: [`bindsym Mod1+v exec sh -c 'echo toggle >> "$HOME/bindings"'`],
  });
  let keyboard: Keyboard | undefined;
  let app: RunningApp | undefined;
  // The person's binding, launched for the compositor's user (see wayland-input.e2e.ts).
  let launches = 0;
  const bindings = join(session.folder, 'bindings');
  const relay = setInterval(() => {
    const pressed = existsSync(bindings) ? readFileSync(bindings, 'utf8').split('\n').filter(Boolean).length : 0;
    for (; launches < pressed; launches++)
      startProgram(['--toggle'], { env: sessionEnv(session), killAfterMs: 60_000 });
  }, 10);
  const figures = {
    toggle: [] as number[],
    paste: [] as number[],
    launches: { plain: [] as number[], toggle: [] as number[] },
  };
  try {
    keyboard = await startKeyboard(session);
    app = await launchOn(session);
    const target = await startTarget(session, 'quillory-paste-target');
    try {
      for (let i = 0; i < ROUNDS; i++) {
        await app.page.invoke('show_app');
        await waitUntil('the window to have the keyboard', hasKeyboard(session, 'Quillory'), 15_000);
        const text = `wayland bench ${i} ${Date.now()}`;
        await app.page.invoke('plugin:clipboard-manager|write_text', { text });
        figures.paste.push(
          await timed(
            () => app!.page.invoke('hide_and_paste'),
            () => target.history.some((held) => held.includes(text)),
            `sway paste ${i}`,
            CHEAP_LOOK_MS,
          ),
        );
        await waitUntil('the target to have the keyboard', hasKeyboard(session, target.appId), 15_000);
      }
      for (let i = 0; i < ROUNDS; i++) {
        if (await quilloryShown(session)) await app.page.invoke('hide_app');
        await waitUntil('the window hidden', async () => !(await quilloryShown(session)), 15_000);
        await waitUntil('the target to have the keyboard', hasKeyboard(session, target.appId), 15_000);
        await spaceFromLastPress();
        figures.toggle.push(
          await timed(
            () => keyboard!.type(...altV),
            () => quilloryShown(session),
            `sway Alt+V ${i}`,
          ),
        );
      }
      figures.launches = await launchFigures(sessionEnv(session));
    } finally {
      target.process.kill();
    }
  } finally {
    clearInterval(relay);
    keyboard?.stop();
    await app?.stop();
    await session.stop();
  }
  return figures;
}

describe.skipIf(!runnable)('Wayland input beside X11', () => {
  it('Alt+V to the window on the screen, and hide-and-paste to the text in the other program', async () => {
    const start = Date.now();
    const x11 = await x11Figures();
    const waylandStart = Date.now();
    const x11Waits = hideWaits(start, waylandStart);
    const wayland = await waylandFigures();
    const waylandWaits = hideWaits(waylandStart);
    const row = (name: string, a: number[], b: number[]) =>
      `${name}: X11 ${fmt(median(a))}, sway ${fmt(median(b))}, ratio ${(median(b) / median(a)).toFixed(2)}`;
    const { plain, toggle } = wayland.launches;
    const lines = [
      row('Alt+V → window on the screen', x11.toggle, wayland.toggle),
      row('hide-and-paste → text in the target', x11.paste, wayland.paste),
      row("of it the hide wait (the program's log)", x11Waits, waylandWaits),
      `sway, a second launch to its end: plain ${fmt(median(plain))}, --toggle ${fmt(median(toggle))}, ` +
        `ratio ${(median(toggle) / median(plain)).toFixed(2)}`,
    ];
    console.log(`\n[wayland input bench] (median of ${ROUNDS})\n${lines.map((text) => `  ${text}`).join('\n')}\n`);
  });
});
