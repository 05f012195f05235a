// A person's side of a headless Wayland session (lib/wayland.ts starts it): their keyboard, a
// native Wayland window to paste into, the compositor's word on which window has the keyboard, and
// the program started on the session.
import { execFile, spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { promisify } from 'node:util';
import { BINARY, launch, ROOT, type RunningApp } from './app';
import { run, waitUntil } from './desktop';
import { programLogs, waitForLog } from './native-log';
import type { WaylandSession } from './wayland';

const has = (command: string) => spawnSync('sh', ['-c', `command -v ${command}`]).status === 0;
export const hasGtkPython = () =>
  spawnSync('/usr/bin/python3', ['-c', 'import gi; gi.require_version("Gtk", "3.0")']).status === 0;
export const runnable = has('sway') && has('wayland-scanner') && has('cc') && hasGtkPython();
const LIB = new URL('.', import.meta.url).pathname;
const TARGET = join(LIB, 'wayland-target.py');
const GNOME_KEYBOARD = join(LIB, 'gnome-keyboard.py');

export interface Target {
  readonly appId: string;
  readonly process: ChildProcess;
  readonly history: string[];
  readonly keys: string[];
}

// The session's environment for a program of the person's: the compositor's socket and XWayland.
export function sessionEnv(session: WaylandSession, extra: NodeJS.ProcessEnv = {}): NodeJS.ProcessEnv {
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    DISPLAY: session.display,
    WAYLAND_DISPLAY: session.waylandDisplay,
    ...(session.bus ? { DBUS_SESSION_BUS_ADDRESS: session.bus } : {}),
    ...extra,
  };
  delete env.GDK_BACKEND;
  return env;
}

// The targets' own word on the keyboard, by app id, while they run (read on KWin, see focusedWindow).
const targetFocus = new Map<string, boolean>();

export async function startTarget(session: WaylandSession, appId: string): Promise<Target> {
  // GTK's Wayland back end wants the session's runtime folder.
  const env = sessionEnv(session, { XDG_RUNTIME_DIR: dirname(session.waylandDisplay) });
  const child = spawn('/usr/bin/python3', [TARGET, appId], { stdio: ['ignore', 'pipe', 'inherit'], env });
  const history: string[] = [];
  const keys: string[] = [];
  let ready = false;
  let buffer = '';
  child.stdout?.on('data', (chunk: Buffer) => {
    buffer += chunk.toString('utf8');
    for (let newline = buffer.indexOf('\n'); newline >= 0; newline = buffer.indexOf('\n')) {
      const line = buffer.slice(0, newline);
      buffer = buffer.slice(newline + 1);
      if (line === 'READY') ready = true;
      else if (line === 'FOCUSED' || line === 'UNFOCUSED') targetFocus.set(appId, line === 'FOCUSED');
      else if (line.startsWith('TEXT:')) history.push(line.slice('TEXT:'.length));
      else if (line.startsWith('KEY:')) keys.push(line.slice('KEY:'.length));
    }
  });
  child.once('exit', () => targetFocus.delete(appId));
  await waitUntil('the Wayland paste target to start', () => {
    if (child.exitCode !== null) throw new Error(`the paste target ended (${child.exitCode})`);
    return ready;
  });
  await waitUntil('the Wayland paste target to have the keyboard', hasKeyboard(session, appId), 15_000);
  return { appId, process: child, history, keys };
}

// evdev key codes, and the modifier mask of Alt in the keyboard's US keymap.
const KEY_LEFTALT = 56;
const KEY_V = 47;
const KEY_ENTER = 28;
const ALT_MASK = 8;

/** The person's keyboard: lib/wayland-keyboard.c, built here against the compositor's library. */
export interface Keyboard {
  type(...commands: string[]): Promise<void>;
  stop(): void;
}

export async function startKeyboard(session: WaylandSession): Promise<Keyboard> {
  if (session.compositor === 'mutter') return startKeyboardProcess(['/usr/bin/python3', GNOME_KEYBOARD], session);
  const build = mkdtempSync('/tmp/quillory-keyboard-');
  const xml = join(ROOT, 'native/protocols/virtual-keyboard-unstable-v1.xml');
  const exec = promisify(execFile);
  await exec('wayland-scanner', ['client-header', xml, join(build, 'virtual-keyboard-unstable-v1-client-protocol.h')]);
  await exec('wayland-scanner', ['private-code', xml, join(build, 'virtual-keyboard-unstable-v1-protocol.c')]);
  const binary = join(build, 'wayland-keyboard');
  await exec(
    'cc',
    [
      '-I',
      build,
      '-o',
      binary,
      join(LIB, 'wayland-keyboard.c'),
      join(build, 'virtual-keyboard-unstable-v1-protocol.c'),
      '-lwayland-client',
      '-lxkbcommon',
    ],
    { timeout: 60_000 },
  );
  return startKeyboardProcess([binary], session, () => rmSync(build, { recursive: true, force: true }));
}

async function startKeyboardProcess(
  command: string[],
  session: WaylandSession,
  cleanUp: () => void = () => {},
): Promise<Keyboard> {
  const child = spawn(command[0]!, command.slice(1), { stdio: ['pipe', 'pipe', 'inherit'], env: sessionEnv(session) });
  let output = '';
  child.stdout!.on('data', (chunk: Buffer) => (output += chunk.toString()));
  await waitUntil('the keyboard to join the seat', () => {
    if (child.exitCode !== null) throw new Error(`the keyboard ended (${child.exitCode})`);
    return output.includes('READY');
  });
  return {
    async type(...commands: string[]) {
      const answered = output.split('OK').length;
      child.stdin!.write(`${[...commands, 'sync'].join('\n')}\n`);
      await waitUntil('the compositor to take the keys', () => output.split('OK').length > answered);
    },
    stop() {
      child.kill();
      cleanUp();
    },
  };
}

export const enter = [`press ${KEY_ENTER}`, `release ${KEY_ENTER}`];

export const altV = [
  `press ${KEY_LEFTALT}`,
  `mods ${ALT_MASK}`,
  `press ${KEY_V}`,
  `release ${KEY_V}`,
  `release ${KEY_LEFTALT}`,
  'mods 0',
];

/**
 * The window that has the keyboard: its app id, or an XWayland window's title. sway tells it (a
 * client's own focus events are no guide there: on a compositor without a keyboard they come and go
 * with each virtual keyboard). KWin keeps its list to itself without a session bus: there the active
 * X11 window is XWayland's, and otherwise the Wayland target that last said it took the keyboard
 * (KWin's one seat keyboard stays put while programs type on it). mutter shows its list only to
 * gnome-shell: there too.
 */
export async function focusedWindow(session: WaylandSession): Promise<string | undefined> {
  if (session.compositor === 'kwin' || session.compositor === 'mutter') {
    const x11 = await run('xdotool', ['getactivewindow', 'getwindowname'], { display: session.display }).catch(
      () => '',
    );
    if (x11.trim()) return x11.trim();
    return [...targetFocus].find(([, focused]) => focused)?.[0];
  }
  const runtime = dirname(session.waylandDisplay);
  const socket = readdirSync(runtime).find((name) => name.startsWith('sway-ipc.'));
  if (!socket) throw new Error('sway has no IPC socket');
  const { stdout } = await promisify(execFile)('swaymsg', ['-s', join(runtime, socket), '-t', 'get_tree'], {
    timeout: 10_000,
  });
  interface Node {
    focused?: boolean;
    app_id?: string | null;
    name?: string | null;
    nodes?: Node[];
    floating_nodes?: Node[];
  }
  const find = (node: Node): Node | undefined =>
    node.focused ? node : [...(node.nodes ?? []), ...(node.floating_nodes ?? [])].map(find).find(Boolean);
  const focused = find(JSON.parse(stdout) as Node);
  return focused?.app_id ?? focused?.name ?? undefined;
}

export const hasKeyboard = (session: WaylandSession, appId: string) => async () =>
  (await focusedWindow(session)) === appId;

export async function quilloryShown(session: WaylandSession): Promise<boolean> {
  const found = await run('xdotool', ['search', '--onlyvisible', '--name', '^Quillory$'], {
    display: session.display,
  }).catch(() => '');
  return found.trim() !== '';
}

/**
 * The program's desktop entry, installed in the session as a package installs it: KWin lets a
 * program use the restricted interfaces its entry names (X-KDE-Wayland-Interfaces) and no others.
 */
export function installEntry(session: WaylandSession): void {
  const home = session.folder;
  const installed = spawnSync(join(ROOT, 'scripts', 'install-desktop-entry'), [BINARY], {
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: join(home, '.local/share'),
      XDG_CONFIG_HOME: join(home, '.config'),
    },
    encoding: 'utf8',
    timeout: 60_000,
  });
  if (installed.status !== 0) throw new Error(`install-desktop-entry: ${installed.stderr}`);
}

// The program on the session, under WebDriver: its driver starts it with this process's environment.
export async function launchOn(session: WaylandSession, extra: NodeJS.ProcessEnv = {}): Promise<RunningApp> {
  const saved = { ...process.env };
  Object.assign(process.env, sessionEnv(session, extra));
  delete process.env.GDK_BACKEND;
  try {
    const app = await launch();
    await waitForLog('[MAIN] Application startup complete', 60_000);
    return app;
  } finally {
    for (const key of Object.keys(process.env)) if (!(key in saved)) delete process.env[key];
    Object.assign(process.env, saved);
  }
}

/** Shows the window over the one that has the keyboard, as the shortcut would, and waits until it has it. */
export async function showOver(session: WaylandSession, app: RunningApp): Promise<void> {
  const shown = await app.page.invoke('show_app');
  if (!shown.ok) throw new Error(`show_app: ${JSON.stringify(shown)}`);
  await waitUntil('the window to take the keyboard', hasKeyboard(session, 'Quillory'), 15_000);
}

/**
 * Shows the window over `into` (an app id, or an X11 window's title), writes a new entry and
 * hide-and-pastes it: the log names the route and the keys sent to `name`, and the keyboard goes
 * back to `into`. Gives the entry's text.
 */
export async function hideAndPasteInto(
  session: WaylandSession,
  app: RunningApp,
  into: string,
  sent: { route: string; name: string; keys: string },
): Promise<string> {
  await showOver(session, app);
  const text = `wayland paste ${Date.now()}`;
  const written = await app.page.invoke('plugin:clipboard-manager|write_text', { text });
  if (!written.ok) throw new Error(`write_text: ${JSON.stringify(written)}`);
  const pasted = await app.page.invoke('hide_and_paste');
  if (!pasted.ok) throw new Error(`hide_and_paste: ${JSON.stringify(pasted)}`);
  await waitForLog(
    `[NATIVE_PASTE] Wayland paste triggered successfully via ${sent.route} (${sent.keys} to ${sent.name})`,
    20_000,
  );
  await waitUntil('the keyboard back on the window the person was using', hasKeyboard(session, into), 15_000);
  return text;
}

/**
 * Hide-and-pastes a new entry from the window shown over `target` where the session lets no program
 * type: the page hears the paste error, the log has no success, and the target gets nothing.
 */
export async function expectPasteRefused(
  session: WaylandSession,
  app: RunningApp,
  target: Target,
  refusal = /^Failed to send the paste keystroke: the Wayland compositor offers no virtual keyboard and no fake input, /,
): Promise<void> {
  await showOver(session, app);
  const text = `no keyboard ${Date.now()}`;
  expect((await app.page.invoke('plugin:clipboard-manager|write_text', { text })).ok).toBe(true);
  const successes = programLogs().split('Paste triggered successfully').length;
  expect(await app.page.invoke('hide_and_paste')).toEqual({ ok: true, value: null });
  const errors = await waitUntil(
    'the paste error',
    async () => {
      const payloads = await app.ui.heard('paste-error');
      return payloads.length > 0 && payloads;
    },
    20_000,
  );
  expect(errors).toEqual([expect.stringMatching(refusal)]);
  await waitForLog('[HIDE_AND_PASTE] Paste failed: Failed to send the paste keystroke');
  expect(programLogs().split('Paste triggered successfully').length).toBe(successes);
  expect(target.history).not.toContain(text);
}
