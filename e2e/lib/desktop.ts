// Looking at the program from the desktop: waiting for a condition, the tray menu's labels,
// another program's text field, xdotool keys and clicks, xclip copies, and the main window as
// the window manager shows it.
import { execFile, spawn, type ChildProcess } from 'node:child_process';
import { promisify } from 'node:util';
import { IDENTIFIER, type RunningApp } from './app';
import { sleep } from './webdriver';

export const exec = promisify(execFile);

/** Polls the probe until it answers something other than undefined or false. */
export async function until<T>(
  what: string,
  probe: () => Promise<T | undefined | false> | T | undefined | false,
  timeoutMs = 10000,
): Promise<T> {
  const end = Date.now() + timeoutMs;
  let last: unknown;
  while (Date.now() < end) {
    try {
      const value = await probe();
      if (value !== undefined && value !== false) return value as T;
    } catch (error) {
      last = error;
    }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}${last ? ` (${String(last)})` : ''}`);
}

/** The labels of the tray menu, as the indicator exports them on the session bus. */
export async function trayLabels(): Promise<string[]> {
  const { stdout } = await exec('gdbus', [
    'call', '--session', '--dest', IDENTIFIER, '--object-path', '/org/ayatana/NotificationItem/quillory/Menu',
    '--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]',
  ]);
  return [...stdout.matchAll(/'label': <'((?:[^'\\]|\\.)*)'>/g)].map((m) =>
    m[1]!.replace(/\\u([0-9a-fA-F]{4})/g, (_, h: string) => String.fromCharCode(parseInt(h, 16))),
  );
}

export function run(command: string, args: string[], input?: string): Promise<string> {
  return new Promise((resolve, reject) => {
    const child = execFile(command, args, { timeout: 10_000 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`${command} ${args.join(' ')}: ${error.message} ${stderr}`));
      else resolve(stdout);
    });
    if (input !== undefined) child.stdin?.end(input);
  });
}

export const copy = (text: string) => run('xclip', ['-selection', 'clipboard', '-i'], text);
export const xdotool = (...args: string[]) => run('xdotool', args);

export async function waitUntil<T>(what: string, probe: () => T | Promise<T>, timeoutMs = 15_000): Promise<NonNullable<T>> {
  const end = Date.now() + timeoutMs;
  let last: T | undefined;
  while (Date.now() < end) {
    last = await probe();
    if (last) return last as NonNullable<T>;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
}

// A GTK window with one text field that prints its text on every change.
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
window.show_all()
entry.grab_focus()
print('READY', flush=True)
Gtk.main()
`;

export interface PasteTarget {
  readonly process: ChildProcess;
  text(): string;
  /** Every text the field has held, in order. */
  readonly history: string[];
}

export async function startPasteTarget(): Promise<PasteTarget> {
  const child = spawn('/usr/bin/python3', ['-c', PASTE_TARGET], { stdio: ['ignore', 'pipe', 'inherit'] });
  let text = '';
  let ready = false;
  let buffer = '';
  const history: string[] = [];
  child.stdout?.on('data', (chunk: Buffer) => {
    buffer += chunk.toString('utf8');
    let newline: number;
    while ((newline = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, newline);
      buffer = buffer.slice(newline + 1);
      if (line === 'READY') ready = true;
      else if (line.startsWith('TEXT:')) {
        text = line.slice('TEXT:'.length);
        history.push(text);
      }
    }
  });
  await waitUntil('the paste target to start', () => ready);
  return { process: child, text: () => text, history };
}

export async function windowOf(name: string): Promise<string> {
  const ids = await waitUntil(`a window named ${name}`, async () =>
    (await run('xdotool', ['search', '--onlyvisible', '--name', `^${name}$`]).catch(() => '')).trim(),
  );
  return ids.split('\n')[0] as string;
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
  const values = Object.fromEntries(shell.trim().split('\n').map((line) => line.split('=') as [string, string]));
  return { id, x: Number(values.X), y: Number(values.Y), width: Number(values.WIDTH), height: Number(values.HEIGHT) };
}

/** The main window: the largest visible window of that name (its tooltips carry the name too). */
export async function mainWindow(): Promise<Geometry> {
  const ids = (await run('xdotool', ['search', '--onlyvisible', '--name', '^Quillory$'])).trim().split('\n');
  const windows = await Promise.all(ids.map(geometry));
  return windows.sort((a, b) => b.width * b.height - a.width * a.height)[0] as Geometry;
}

/** Whether the main window is on the screen, as the X server says (its tooltips are small). */
export async function mainWindowShown(): Promise<boolean> {
  const ids = (await run('xdotool', ['search', '--onlyvisible', '--name', '^Quillory$']).catch(() => '')).trim();
  if (ids === '') return false;
  const windows = await Promise.all(ids.split('\n').map((id) => geometry(id).catch(() => undefined)));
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

/** Screen position of the centre of the first row holding the text. */
export async function rowCentre(app: RunningApp, window: Geometry, text: string): Promise<{ x: number; y: number; height: number }> {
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
