// Looking at the program from the desktop: waiting for a condition, the tray menu's labels,
// another program's text field, xdotool keys and clicks, xclip copies, screenshots, and the main
// window as the window manager shows it.
import { execFile, spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { IDENTIFIER, launch, programConstantMs, ROOT, type RunningApp } from './app';
import { sleep } from './webdriver';

/** What a probe answers once it has answered: anything but a falsy value. */
export type Answered<T> = Exclude<T, false | null | undefined | 0 | ''>;

/**
 * Polls the probe until it answers something truthy and returns that. A probe that throws has
 * not answered yet; the last error or answer goes into the timeout's message.
 */
export async function waitUntil<T>(
  what: string,
  probe: () => T | Promise<T>,
  timeoutMs = 15_000,
): Promise<Answered<T>> {
  const end = Date.now() + timeoutMs;
  let last: unknown;
  for (;;) {
    try {
      last = await probe();
      if (last) return last as Answered<T>;
    } catch (error) {
      last = error;
    }
    if (Date.now() >= end) break;
    await sleep(100);
  }
  const shown = last instanceof Error ? String(last) : JSON.stringify(last);
  throw new Error(`timed out waiting for ${what} (last: ${shown})`);
}

export interface RunOptions {
  /** What the command reads on its standard input. */
  readonly input?: string | Buffer;
  /** Another desktop's display, for a second program on a desktop of its own. */
  readonly display?: string;
  readonly timeoutMs?: number;
}

function runRaw(
  command: string,
  args: string[],
  options: RunOptions,
  encoding: 'utf8' | 'buffer',
): Promise<string | Buffer> {
  const env = options.display ? { ...process.env, DISPLAY: options.display } : process.env;
  const timeout = options.timeoutMs ?? 10_000;
  return new Promise((resolve, reject) => {
    const child = execFile(command, args, { timeout, maxBuffer: 1 << 26, env, encoding }, (error, stdout, stderr) => {
      // A command ended by its time limit says so (execFile's message names neither).
      const limit =
        error?.killed && error.code !== 'ERR_CHILD_PROCESS_STDIO_MAXBUFFER'
          ? ` (ended by ${error.signal ?? 'a signal'} after the ${timeout} ms limit)`
          : '';
      if (error) reject(new Error(`${command} ${args.join(' ')}: ${error.message}${limit} ${String(stderr)}`));
      else resolve(stdout);
    });
    if (options.input !== undefined) child.stdin?.end(options.input);
  });
}

/** Runs a desktop tool and answers its output; a failure or non-zero exit rejects with its stderr. */
export async function run(command: string, args: string[], options: RunOptions = {}): Promise<string> {
  return (await runRaw(command, args, options, 'utf8')) as string;
}

/** xdotool with its output trimmed. */
export const xdotool = async (...args: string[]) => (await run('xdotool', args)).trim();

const TRAY_MENU = ['--dest', IDENTIFIER, '--object-path', '/org/ayatana/NotificationItem/quillory/Menu'];
const unescapeLabel = (label: string) =>
  label.replace(/\\u([0-9a-fA-F]{4})/g, (_, h: string) => String.fromCharCode(parseInt(h, 16)));

/** The tray menu's items (id and label), as the indicator exports them on the session bus. */
async function trayItems(): Promise<{ id: string; label: string }[]> {
  const stdout = await run('gdbus', [
    'call',
    '--session',
    ...TRAY_MENU,
    '--method',
    'com.canonical.dbusmenu.GetLayout',
    '--',
    '0',
    '-1',
    '[]',
  ]);
  return [...stdout.matchAll(/\((\d+), \{[^}]*?'label': <'((?:[^'\\]|\\.)*)'>/g)].map((m) => ({
    id: m[1]!,
    label: unescapeLabel(m[2]!),
  }));
}

/** The labels of the tray menu. */
export async function trayLabels(): Promise<string[]> {
  return (await trayItems()).map((item) => item.label);
}

/** Chooses the tray menu's item of that label, as a click in the desktop's panel does. */
export async function chooseTrayItem(label: string): Promise<void> {
  const item = (await trayItems()).find((i) => i.label === label);
  if (!item) throw new Error(`no tray item "${label}"`);
  await run('gdbus', [
    'call',
    '--session',
    ...TRAY_MENU,
    '--method',
    'com.canonical.dbusmenu.Event',
    '--',
    item.id,
    'clicked',
    '<0>',
    '0',
  ]);
}

let clipFolder: string | undefined;
let clipCount = 0;

/**
 * Puts text or bytes on the CLIPBOARD selection, as another program copying them would; xclip
 * stays in the background as the owner. It reads a file and inherits no pipes. Its first process
 * exits before the one left behind has taken the selection, so this returns once the selection
 * answers with the data.
 */
export async function copy(data: string | Buffer, options: { type?: string; display?: string } = {}): Promise<void> {
  clipFolder ??= mkdtempSync(join(tmpdir(), 'quillory-clip-'));
  const file = join(clipFolder, `clip-${clipCount++}`);
  writeFileSync(file, data);
  const env = options.display ? { ...process.env, DISPLAY: options.display } : process.env;
  const args = ['-selection', 'clipboard', ...(options.type ? ['-t', options.type] : []), '-i', file];
  const code = await new Promise<number | null>((resolve, reject) => {
    const child = spawn('xclip', args, { stdio: 'ignore', env });
    child.once('error', reject);
    child.once('exit', resolve);
  });
  if (code !== 0) throw new Error(`xclip ${args.join(' ')} exited with ${code}`);
  const expected = Buffer.isBuffer(data) ? data : Buffer.from(data, 'utf8');
  const target = options.type ?? 'UTF8_STRING';
  await waitUntil(
    `the clipboard to hold the copied ${target}`,
    async () => {
      // A read of a large copy (10 MB goes in many increments) can take long on a loaded machine.
      const held = await runRaw(
        'xclip',
        ['-selection', 'clipboard', '-t', target, '-o'],
        { display: options.display, timeoutMs: 60_000 },
        'buffer',
      ).catch(() => Buffer.alloc(0));
      return expected.equals(held as Buffer);
    },
    120_000,
  );
}

/** What the CLIPBOARD selection holds in that target; empty when nobody owns it or it has none. */
export async function clipboardBytes(type = 'UTF8_STRING'): Promise<Buffer> {
  return (await runRaw('xclip', ['-selection', 'clipboard', '-t', type, '-o'], {}, 'buffer').catch(() =>
    Buffer.alloc(0),
  )) as Buffer;
}

export const clipboardText = async () => (await clipboardBytes()).toString('utf8');

/** A PNG from ImageMagick drawing commands, e.g. png(8, 8, 'xc:white', '-fill', 'red', '-draw', 'point 3,3'). */
export async function png(width: number, height: number, ...draw: string[]): Promise<Buffer> {
  return (await runRaw(
    'convert',
    ['-size', `${width}x${height}`, ...draw, 'png:-'],
    // A large picture takes ImageMagick over a minute on two busy cores.
    { timeoutMs: 120_000 },
    'buffer',
  )) as Buffer;
}

/**
 * A 16-bit RGBA PNG of 3840 x 2160 (a screenshot of a 4K screen at high depth), whole and cut short
 * as a program that dies while writing it leaves it: its last part, the end of the image data and
 * the end chunk, missing.
 */
export async function largeDeepPng(): Promise<{ whole: Buffer; cut: Buffer }> {
  const whole = (await runRaw(
    'convert',
    [
      '-size',
      '3840x2160',
      'gradient:#204060-#f0a030',
      '-fill',
      '#ffffff80',
      '-draw',
      'circle 1920,1080 1920,400',
      '-depth',
      '16',
      'png64:-',
    ],
    { timeoutMs: 120_000 },
    'buffer',
  )) as Buffer;
  return { whole, cut: whole.subarray(0, Math.floor(whole.length * 0.6)) };
}

/** Saves a picture of a window (the whole screen by default) for a person to look at. */
export async function screenshot(file: string, options: { window?: string; display?: string } = {}): Promise<string> {
  mkdirSync(dirname(file), { recursive: true });
  await run('import', ['-window', options.window ?? 'root', file], { display: options.display, timeoutMs: 30_000 });
  return file;
}

/**
 * Sets the size of the X screen, as a person changing monitors does: the desktop's framebuffer
 * allows up to 1600 x 1000 (scripts/with-desktop). Returns once the window manager's work area has
 * followed.
 */
export async function setScreenSize(width: number, height: number): Promise<void> {
  const name = `${width}x${height}`;
  const listing = await run('xrandr', []);
  const output = /^(\S+) connected/m.exec(listing)?.[1];
  if (!output) throw new Error(`xrandr names no connected output:\n${listing}`);
  if (!new RegExp(`^\\s+${name}\\s`, 'm').test(listing)) {
    const h = [width, width + 1, width + 2, width + 3].map(String);
    const v = [height, height + 1, height + 2, height + 3].map(String);
    await run('xrandr', ['--newmode', name, '60', ...h, ...v]).catch(() => undefined); // made before, not added
    await run('xrandr', ['--addmode', output, name]);
  }
  await run('xrandr', ['--output', output, '--mode', name, '--fb', name]);
  await waitUntil(`the work area to be ${name}`, async () => {
    const area = await run('xprop', ['-root', '_NET_WORKAREA']);
    const [x, y, w, h] = (/=\s*(\d+), (\d+), (\d+), (\d+)/.exec(area) ?? []).slice(1).map(Number);
    return x === 0 && y === 0 && w === width && h === height;
  });
}

/** The visible windows with exactly that title, oldest first (xdotool's search ignores case). */
export async function windowsNamed(title: string): Promise<string[]> {
  const pattern = `^${title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`;
  const found = await xdotool('search', '--onlyvisible', '--name', pattern).catch(() => '');
  const ids = found === '' ? [] : found.split('\n');
  const names = await Promise.all(ids.map((id) => xdotool('getwindowname', id).catch(() => '')));
  return ids.filter((_, i) => names[i] === title);
}

/** Waits for a visible window with exactly that title and answers the newest one. */
export async function windowOf(title: string, timeoutMs = 15_000): Promise<string> {
  const ids = await waitUntil(
    `a window named ${title}`,
    async () => {
      const found = await windowsNamed(title);
      return found.length > 0 && found;
    },
    timeoutMs,
  );
  return ids[ids.length - 1] as string;
}

/** Gives the window the focus and waits until the window manager says it has it. */
export async function focus(id: string): Promise<void> {
  await xdotool('windowactivate', '--sync', id).catch(() => undefined);
  await waitUntil(`window ${id} to have the focus`, async () => (await xdotool('getactivewindow')) === id, 5_000);
}

/** Waits for a window with that title, focuses it and sends it xdotool commands, one by one. */
export async function keysToWindow(title: string, ...commands: string[][]): Promise<void> {
  await focus(await windowOf(title, 30_000));
  for (const command of commands) await xdotool(...command);
}

// A GTK window with one text field that prints its text on every change and says when it has the
// focus.
const PASTE_TARGET = `
import gi, sys
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk
window = Gtk.Window(title='Paste target')
window.set_default_size(420, 80)
entry = Gtk.Entry()
entry.connect('changed', lambda e: (print('TEXT:' + e.get_text(), flush=True)))
window.add(entry)
window.connect('destroy', Gtk.main_quit)
window.connect('focus-in-event', lambda *a: print('FOCUSED', flush=True))
window.show_all()
entry.grab_focus()
print('READY', flush=True)
Gtk.main()
`;

export interface PasteTarget {
  readonly process: ChildProcess;
  text(): string;
  /** Whether the window has had the focus since it started. */
  focused(): boolean;
  /** Every text the field has held, in order. */
  readonly history: string[];
}

export async function startPasteTarget(): Promise<PasteTarget> {
  const child = spawn('/usr/bin/python3', ['-c', PASTE_TARGET], { stdio: ['ignore', 'pipe', 'inherit'] });
  let text = '';
  let ready = false;
  let focused = false;
  let buffer = '';
  const history: string[] = [];
  child.stdout?.on('data', (chunk: Buffer) => {
    buffer += chunk.toString('utf8');
    let newline: number;
    while ((newline = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, newline);
      buffer = buffer.slice(newline + 1);
      if (line === 'READY') ready = true;
      else if (line === 'FOCUSED') focused = true;
      else if (line.startsWith('TEXT:')) {
        text = line.slice('TEXT:'.length);
        history.push(text);
      }
    }
  });
  await waitUntil('the paste target to start', () => ready);
  return { process: child, text: () => text, focused: () => focused, history };
}

export interface Geometry {
  readonly id: string;
  readonly x: number;
  readonly y: number;
  readonly width: number;
  readonly height: number;
}

export async function geometry(id: string): Promise<Geometry> {
  const shell = await run('xdotool', ['getwindowgeometry', '--shell', id]);
  const values = Object.fromEntries(
    shell
      .trim()
      .split('\n')
      .map((line) => line.split('=') as [string, string]),
  );
  return { id, x: Number(values.X), y: Number(values.Y), width: Number(values.WIDTH), height: Number(values.HEIGHT) };
}

/** The main window: the largest visible window of that name (its tooltips carry the name too). */
export async function mainWindow(timeoutMs = 10_000): Promise<Geometry> {
  // A search can come back empty while another window comes or goes (xdotool stops at the X error),
  // and a window can go between the search and its geometry: look again until one answers whole.
  return await waitUntil(
    'the main window',
    async () => {
      const ids = await windowsNamed('Quillory');
      const windows = await Promise.all(ids.map((id) => geometry(id).catch(() => undefined)));
      const found = windows.filter((w): w is Geometry => w !== undefined);
      return found.length > 0 && found.sort((a, b) => b.width * b.height - a.width * a.height)[0];
    },
    timeoutMs,
  );
}

/** A picture of the window as the screen shows it, for a person to look at: e2e/artifacts/NAME.png. */
export async function windowShot(name: string, window?: Geometry): Promise<void> {
  const where = window ?? (await mainWindow());
  const folder = join(ROOT, 'e2e', 'artifacts');
  mkdirSync(folder, { recursive: true });
  await run(
    'import',
    ['-window', 'root', '-crop', `${where.width}x${where.height}+${where.x}+${where.y}`, join(folder, `${name}.png`)],
    { timeoutMs: 30_000 },
  );
}

/** Whether the main window is on the screen, as the X server says (its tooltips are small). */
export async function mainWindowShown(): Promise<boolean> {
  const ids = await windowsNamed('Quillory');
  const windows = await Promise.all(ids.map((id) => geometry(id).catch(() => undefined)));
  return windows.some((w) => w !== undefined && w.width >= 200 && w.height >= 200);
}

export async function waitForReady(app: RunningApp): Promise<void> {
  await app.page.waitFor(
    `return !document.getElementById('loading-overlay') && !!document.querySelector('#clipboard-content .list-title-row') && !document.querySelector('#clipboard-content .loading-pulse');`,
    20_000,
  );
}

export async function waitForRow(app: RunningApp, text: string): Promise<void> {
  await app.page.waitFor(
    `return Array.from(document.querySelectorAll('#clipboard-content .clipboard-entry')).some((row) => row.textContent.includes(${JSON.stringify(text)}));`,
    15_000,
  );
}

/** Waits until the window manager's active window is the program's. */
export async function waitForWindowManagerFocus(): Promise<void> {
  await waitUntil(
    'the window manager to focus the window',
    async () => (await windowsNamed('Quillory')).includes(await xdotool('getactivewindow')),
    10_000,
  );
}

/** The shortcut drops a press that follows the last accepted one by less than this. */
export const SHORTCUT_DEBOUNCE_MS = programConstantMs('native/src/lib/shortcut.hpp', 'kShortcutDebounceMs');
/** A toggle this soon after a show leaves the window shown (it was only just raised). */
export const RECENT_SHOW_MS = programConstantMs('native/src/lib/window_visibility.hpp', 'kRecentShowMs');
/**
 * Past both: an Alt+V this long after the last accepted one (or after the show the test has seen)
 * is taken as a toggle. Both are measured by the program's clock from before the test sees their
 * outcome, so load only makes more of the time pass.
 */
export const PAST_SHORTCUT_WINDOWS_MS = Math.max(SHORTCUT_DEBOUNCE_MS, RECENT_SHOW_MS) + 100;

/** Lets the shortcut's debounce and the recent-show window pass: the next press toggles. */
export async function pastShortcutWindows(): Promise<void> {
  await sleep(PAST_SHORTCUT_WINDOWS_MS);
}

/**
 * Alt+V from another program: waits until the page has the focus and, since keys go where the
 * window manager puts the focus, which can trail the page's own view of it, the window manager's.
 */
export async function showWithAltV(app: RunningApp): Promise<void> {
  await xdotool('key', 'alt+v');
  await app.ui.focused(10_000);
  await waitForWindowManagerFocus();
}

/**
 * Where a paste from the history starts: the program with `texts` copied in that order (each one
 * waited for in the list), its window hidden, and the paste target started, with the focus.
 */
export async function launchBesidePasteTarget(
  texts: readonly string[],
): Promise<{ app: RunningApp; target: PasteTarget }> {
  const app = await launch();
  let target: PasteTarget | undefined;
  try {
    await waitForReady(app);
    for (const text of texts) {
      await copy(text);
      await waitForRow(app, text);
    }
    const hidden = await app.page.invoke('hide_app');
    if (!hidden.ok) throw new Error(`hide_app failed: ${hidden.error ?? ''}`);
    await waitUntil('the window to hide', async () => !(await mainWindowShown()));
    target = await startPasteTarget();
    await focus(await windowOf('Paste target'));
    const started = target;
    await waitUntil('the paste target to have the focus', () => started.focused());
    return { app, target };
  } catch (error) {
    target?.process.kill();
    await app.stop();
    throw error;
  }
}

/** Screen position of the centre of the first row holding the text. */
export async function rowCentre(
  app: RunningApp,
  window: Geometry,
  text: string,
): Promise<{ x: number; y: number; height: number }> {
  const rect = await app.page.execute<{ x: number; y: number; height: number }>(
    `const row = Array.from(document.querySelectorAll('#clipboard-content .clipboard-entry')).find((r) => r.textContent.includes(arguments[0]));
     row.scrollIntoView({ block: 'center' });
     const box = row.getBoundingClientRect();
     return { x: box.left + box.width / 2, y: box.top + box.height / 2, height: box.height };`,
    [text],
  );
  return { x: window.x + Math.round(rect.x), y: window.y + Math.round(rect.y), height: rect.height };
}

export async function rowTexts(app: RunningApp, selector: string): Promise<string[]> {
  return await app.page.execute<string[]>(
    `return Array.from(document.querySelectorAll(arguments[0])).map((row) => row.querySelector('.entry-body')?.textContent ?? '');`,
    [selector],
  );
}

/** Pins the row holding the text through its action sheet. */
export async function pin(app: RunningApp, text: string): Promise<void> {
  await app.page.execute(
    `const row = Array.from(document.querySelectorAll('#clipboard-content .clipboard-entry')).find((r) => r.textContent.includes(arguments[0]));
     row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2 }));`,
    [text],
  );
  await app.page.waitFor(`return !!document.querySelector('#entry-actions-modal[open] [data-action="toggle-pin"]');`);
  await app.page.execute(`document.querySelector('#entry-actions-modal [data-action="toggle-pin"]').click();`);
  await app.page.waitFor(
    `return Array.from(document.querySelectorAll('#clipboard-content .clipboard-entry.pinned')).some((r) => r.textContent.includes(${JSON.stringify(text)}));`,
  );
}

/**
 * Drags with the left button from `from` down or up to `toY` in `steps` moves, each one seen by the
 * page (it has drawn a frame since), as a hand does; drops once the page script `dropReady` answers
 * true (the list shows the row where it is to land), and resolves when the page has ended the drag.
 */
export async function dragInList(
  app: RunningApp,
  from: { x: number; y: number },
  toY: number,
  steps: number,
  dropReady: string,
): Promise<void> {
  await xdotool('mousemove', '--sync', String(from.x), String(from.y));
  await xdotool('mousedown', '1');
  try {
    for (let step = 1; step <= steps; step++) {
      await xdotool('mousemove', String(from.x), String(Math.round(from.y + ((toY - from.y) * step) / steps)));
      await app.page.painted();
    }
    await app.page.waitFor(dropReady, 15_000);
  } finally {
    await xdotool('mouseup', '1');
  }
  await app.page.waitFor(`return !document.querySelector('.sortable-fallback, .sortable-chosen');`, 15_000);
}
