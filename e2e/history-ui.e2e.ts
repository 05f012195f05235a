// The clipboard history as a person uses it: a text copied in another program shows up, Alt+V
// brings the window, typing filters, Enter pastes the entry into the other program's text field,
// and dragging pinned entries changes their order for good.
import { execFile, spawn, type ChildProcess } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { dataDir, launch, type RunningApp } from './lib/app';
import { sleep } from './lib/webdriver';

function run(command: string, args: string[], input?: string): Promise<string> {
  return new Promise((resolve, reject) => {
    const child = execFile(command, args, { timeout: 10_000 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`${command} ${args.join(' ')}: ${error.message} ${stderr}`));
      else resolve(stdout);
    });
    if (input !== undefined) child.stdin?.end(input);
  });
}

const copy = (text: string) => run('xclip', ['-selection', 'clipboard', '-i'], text);
const xdotool = (...args: string[]) => run('xdotool', args);

async function waitUntil<T>(what: string, probe: () => T | Promise<T>, timeoutMs = 15_000): Promise<NonNullable<T>> {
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

interface PasteTarget {
  readonly process: ChildProcess;
  text(): string;
}

async function startPasteTarget(): Promise<PasteTarget> {
  const child = spawn('/usr/bin/python3', ['-c', PASTE_TARGET], { stdio: ['ignore', 'pipe', 'inherit'] });
  let text = '';
  let ready = false;
  let buffer = '';
  child.stdout?.on('data', (chunk: Buffer) => {
    buffer += chunk.toString('utf8');
    let newline: number;
    while ((newline = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, newline);
      buffer = buffer.slice(newline + 1);
      if (line === 'READY') ready = true;
      else if (line.startsWith('TEXT:')) text = line.slice('TEXT:'.length);
    }
  });
  await waitUntil('the paste target to start', () => ready);
  return { process: child, text: () => text };
}

async function windowOf(name: string): Promise<string> {
  const ids = await waitUntil(`a window named ${name}`, async () =>
    (await run('xdotool', ['search', '--onlyvisible', '--name', `^${name}$`]).catch(() => '')).trim(),
  );
  return ids.split('\n')[0] as string;
}

async function rowTexts(app: RunningApp, selector: string): Promise<string[]> {
  return await app.page.execute<string[]>(
    `return Array.from(document.querySelectorAll(arguments[0])).map((row) => row.querySelector('.entry-body')?.textContent ?? '');`,
    [selector],
  );
}

async function waitForRow(app: RunningApp, text: string): Promise<void> {
  await app.page.waitFor(
    `return Array.from(document.querySelectorAll('#clipboard-content .clipboard-entry')).some((row) => row.textContent.includes(${JSON.stringify(text)}));`,
    15_000,
  );
}

async function waitForReady(app: RunningApp): Promise<void> {
  await app.page.waitFor(
    `return !document.getElementById('loading-overlay') && !!document.querySelector('#clipboard-content .list-title-row') && !document.querySelector('#clipboard-content .loading-pulse');`,
    20_000,
  );
}

async function pin(app: RunningApp, text: string): Promise<void> {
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

interface Geometry {
  readonly id: string;
  readonly x: number;
  readonly y: number;
  readonly width: number;
  readonly height: number;
}

async function geometry(id: string): Promise<Geometry> {
  const shell = await run('xdotool', ['getwindowgeometry', '--shell', id]);
  const values = Object.fromEntries(shell.trim().split('\n').map((line) => line.split('=') as [string, string]));
  return { id, x: Number(values.X), y: Number(values.Y), width: Number(values.WIDTH), height: Number(values.HEIGHT) };
}

/** The main window: the largest visible window of that name (its tooltips carry the name too). */
async function mainWindow(): Promise<Geometry> {
  const ids = (await run('xdotool', ['search', '--onlyvisible', '--name', '^Quillory$'])).trim().split('\n');
  const windows = await Promise.all(ids.map(geometry));
  return windows.sort((a, b) => b.width * b.height - a.width * a.height)[0] as Geometry;
}

/** Screen position of the centre of the first row holding the text. */
async function rowCentre(app: RunningApp, window: Geometry, text: string): Promise<{ x: number; y: number; height: number }> {
  const rect = await app.page.execute<{ x: number; y: number; height: number }>(
    `const row = Array.from(document.querySelectorAll('#clipboard-content .clipboard-entry')).find((r) => r.textContent.includes(arguments[0]));
     row.scrollIntoView({ block: 'center' });
     const box = row.getBoundingClientRect();
     return { x: box.left + box.width / 2, y: box.top + box.height / 2, height: box.height };`,
    [text],
  );
  return { x: window.x + Math.round(rect.x), y: window.y + Math.round(rect.y), height: rect.height };
}

function storedPinnedOrder(): string[] {
  const file = JSON.parse(readFileSync(join(dataDir(), 'app-store.json'), 'utf8')) as Record<string, unknown>;
  const record = JSON.parse(String(file['session-clipboard-store'])) as {
    state: { entries: { content: string; sortOrder?: number }[] };
  };
  return [...record.state.entries].sort((a, b) => (a.sortOrder ?? 1e9) - (b.sortOrder ?? 1e9)).map((entry) => entry.content);
}

let app: RunningApp | undefined;
let target: PasteTarget | undefined;
const token = `road-${Date.now().toString(36)}`;

afterAll(async () => {
  target?.process.kill();
  await app?.stop();
});

describe('clipboard history', () => {
  it('pastes an entry found by typing into the text field of another program', async () => {
    app = await launch();
    await waitForReady(app);
    const copied = `Quillory ${token} <b>&amp;</b>`;
    await copy('something else entirely');
    await waitForRow(app, 'something else entirely');
    await copy(copied);
    await waitForRow(app, copied);
    // Markup characters are shown as typed.
    expect(await app.page.execute<boolean>(`return !document.querySelector('#clipboard-content .entry-body b');`)).toBe(true);
    // Another text on the clipboard, so the paste must come from the history.
    await copy('the latest copy');
    await waitForRow(app, 'the latest copy');

    expect((await app.page.invoke('hide_app')).ok).toBe(true);
    await sleep(500);
    target = await startPasteTarget();
    const targetWindow = await windowOf('Paste target');
    await xdotool('windowactivate', '--sync', targetWindow);
    await sleep(300);

    await xdotool('key', 'alt+v');
    await app.page.waitFor(`return document.hasFocus();`, 10_000);
    await sleep(300);
    await xdotool('type', '--delay', '80', token);
    await app.page.waitFor(
      `return document.querySelector('#clipboard-content input[data-inline-search-input]')?.value === ${JSON.stringify(token)};`,
    );
    expect(await rowTexts(app, '#clipboard-content .clipboard-entry')).toEqual([copied]);

    await xdotool('key', 'Return');
    await waitUntil('the pasted text', () => target?.text() === copied, 15_000);
    expect(target.text()).toBe(copied);
    // The search closes after the row was chosen.
    await app.page.waitFor(`return !document.querySelector('#clipboard-content [data-search-active]');`);
  });

  it('keeps the order of pinned entries set by dragging, across a restart', async () => {
    if (!app) throw new Error('the first test starts the program');
    target?.process.kill();
    target = undefined;
    expect((await app.page.invoke('show_app')).ok).toBe(true);
    for (const text of ['pin first', 'pin second']) {
      await copy(text);
      await waitForRow(app, text);
      await pin(app, text);
    }
    // Newest first until an order is set by hand.
    expect(await rowTexts(app, '#clipboard-content .clipboard-entry.pinned')).toEqual(['pin second', 'pin first']);

    const window = await mainWindow();
    await xdotool('windowactivate', '--sync', window.id).catch(() => undefined);
    const from = await rowCentre(app, window, 'pin second');
    const to = await rowCentre(app, window, 'pin first');
    await xdotool('mousemove', '--sync', String(from.x), String(from.y));
    await xdotool('mousedown', '1');
    // Small steps, so the library sees a drag that passes its start distance.
    const steps = 12;
    const endY = to.y + Math.round(to.height / 2) - 2;
    for (let step = 1; step <= steps; step++) {
      await xdotool('mousemove', String(from.x), String(Math.round(from.y + ((endY - from.y) * step) / steps)));
      await sleep(40);
    }
    await sleep(200);
    await xdotool('mouseup', '1');
    await app.page.waitFor(
      `return Array.from(document.querySelectorAll('#clipboard-content .clipboard-entry.pinned')).map((r) => r.textContent).join('|').indexOf('pin first') <
              Array.from(document.querySelectorAll('#clipboard-content .clipboard-entry.pinned')).map((r) => r.textContent).join('|').indexOf('pin second');`,
    );
    // A drop opens nothing and pastes nothing.
    expect(await app.page.execute<boolean>(`return !document.querySelector('#entry-actions-modal[open]');`)).toBe(true);

    await waitUntil('the stored order', () => storedPinnedOrder().join('|') === 'pin first|pin second', 10_000);

    await app.stop();
    app = await launch();
    await waitForReady(app);
    expect(await rowTexts(app, '#clipboard-content .clipboard-entry.pinned')).toEqual(['pin first', 'pin second']);
  });
});
