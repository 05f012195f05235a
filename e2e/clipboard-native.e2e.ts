// The native clipboard seen from the page: the poller's event, the clipboard-manager commands with
// xclip as the other program, and hide_and_paste typing into another program's text field.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, ROOT, type RunningApp } from './lib/app';
import {
  clipboardBytes,
  copy,
  keysToWindow,
  png,
  screenshot,
  startPasteTarget,
  waitForWindowManagerFocus,
  waitUntil,
  windowOf,
  windowsNamed,
} from './lib/desktop';

// The system's Python, where the GTK bindings are installed.
const PYTHON = '/usr/bin/python3';
function hasGtkPython(): boolean {
  return existsSync(PYTHON) && spawnSync(PYTHON, ['-c', 'import gi; gi.require_version("Gtk", "3.0")']).status === 0;
}

const work = mkdtempSync(join(tmpdir(), 'quillory-clip-native-'));

interface Answer {
  ok: boolean;
  type: string;
  text?: string;
  bytes?: number[];
  /** Quillory-Error-Code, as far as the page may read it. */
  code?: string | null;
}

/** A command through the page's IPC, with an optional byte body; byte answers come back as numbers. */
async function call(app: RunningApp, cmd: string, args: Record<string, unknown> = {}, body?: Buffer): Promise<Answer> {
  return app.page.executeAsync<Answer>(
    `const [cmd, args, body, done] = arguments;
     const host = window.__QUILLORY_INTERNALS__;
     const headers = body ? { 'Content-Type': 'application/octet-stream', 'Quillory-Args': encodeURIComponent(JSON.stringify(args)) }
                          : { 'Content-Type': 'application/json' };
     fetch(host.ipcBase + encodeURIComponent(cmd), { method: 'POST', headers, body: body ? new Uint8Array(body) : JSON.stringify(args) })
       .then(async (r) => {
         const type = r.headers.get('Content-Type') || '';
         if (type.startsWith('application/octet-stream')) done({ ok: r.ok, type, bytes: Array.from(new Uint8Array(await r.arrayBuffer())) });
         else done({ ok: r.ok, type, text: await r.text(), code: r.headers.get('Quillory-Error-Code') });
       })
       .catch((e) => done({ ok: false, type: 'fetch', text: String(e) }));`,
    [cmd, args, body ? Array.from(body) : null],
  );
}

describe('native clipboard', () => {
  let app: RunningApp;

  beforeAll(async () => {
    app = await launch();
    await app.ui.listen('clipboard-changed');
    await app.ui.listen('paste-error');
  });
  afterAll(async () => {
    await app?.stop();
  });

  it('tells the page about a copy and reads the copied text', async () => {
    const before = (await app.ui.heard('clipboard-changed')).length;
    const text = `copied by xclip ${Date.now()} \u00e9\u2713`;
    await copy(text);
    await app.page.waitFor(
      `return (window.__heard || []).filter((e) => e.event === 'clipboard-changed').length > ${before};`,
      15000,
    );
    const event = await app.page.execute<{ payload: unknown }>(
      `return window.__heard.filter((e) => e.event === 'clipboard-changed').pop();`,
    );
    expect(event.payload).toBeNull();
    expect(await app.page.invoke('plugin:clipboard-manager|read_text')).toEqual({ ok: true, value: text });
    const image = await call(app, 'plugin:clipboard-manager|read_image');
    expect(image.ok).toBe(false);
    expect(image.text).toContain('requested format');
    expect(image.code).toBe('no_format');
  });

  it('reads an image as size header and straight RGBA bytes', async () => {
    await copy(await png(3, 2, 'xc:#ff000080'), { type: 'image/png' });
    const a = await call(app, 'plugin:clipboard-manager|read_image');
    expect(a.ok, a.text).toBe(true);
    const bytes = a.bytes!;
    expect(bytes.slice(0, 8)).toEqual([3, 0, 0, 0, 2, 0, 0, 0]);
    expect(bytes.length).toBe(8 + 3 * 2 * 4);
    expect(bytes.slice(8, 12)).toEqual([255, 0, 0, 128]);
  });

  it('writes text and PNG images that other programs read back unchanged', async () => {
    const text = `written by the page ${Date.now()}`;
    expect(await app.page.invoke('plugin:clipboard-manager|write_text', { text })).toEqual({ ok: true, value: null });
    expect((await clipboardBytes()).toString('utf8')).toBe(text);

    const image = await png(40, 20, 'xc:blue');
    const w = await call(app, 'plugin:clipboard-manager|write_image', {}, image);
    expect(w.ok, w.text).toBe(true);
    expect((await clipboardBytes('image/png')).equals(image)).toBe(true);

    const notPng = await call(app, 'plugin:clipboard-manager|write_image', {}, Buffer.from('plain text'));
    expect(notPng.ok).toBe(false);
    expect(notPng.code).toBe('failed');

    expect(await app.page.invoke('plugin:clipboard-manager|clear')).toEqual({ ok: true, value: null });
    const r = await call(app, 'plugin:clipboard-manager|read_text');
    expect(r.ok).toBe(false);
    expect(r.text).toContain('clipboard is empty');
    expect(r.code).toBe('clipboard_empty');
  });

  it('stays responsive while the clipboard owner never answers', async (ctx) => {
    if (!hasGtkPython()) ctx.skip();
    // Claims CLIPBOARD, then blocks its own loop so no request is ever answered.
    const owner = spawn(
      PYTHON,
      [
        '-c',
        `import gi, time
gi.require_version('Gtk', '3.0')
gi.require_version('Gdk', '3.0')
from gi.repository import Gtk, Gdk
w = Gtk.Window()
w.realize()
ok = Gdk.selection_owner_set(w.get_window(), Gdk.atom_intern('CLIPBOARD', False), Gdk.CURRENT_TIME, False)
Gdk.flush()
print('OWNER' if ok else 'NOT OWNER', flush=True)
time.sleep(60)`,
      ],
      { stdio: ['ignore', 'pipe', 'inherit'] },
    );
    let output = '';
    owner.stdout!.on('data', (d) => (output += d.toString()));
    try {
      await waitUntil('the owner to claim the clipboard', () => output.includes('OWNER'), 10000);
      expect(output).toContain('OWNER');
      const r = await app.page.executeAsync<{ versionMs: number; readMs: number; readOk: boolean; readText: string }>(
        `const done = arguments[0];
         const host = window.__QUILLORY_INTERNALS__;
         const post = (cmd) => fetch(host.ipcBase + encodeURIComponent(cmd), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
         const t0 = performance.now();
         let versionMs = -1;
         const read = post('plugin:clipboard-manager|read_text');
         setTimeout(() => post('plugin:app|version').then(() => { versionMs = performance.now() - t0; }), 200);
         read.then(async (res) => done({ versionMs, readMs: performance.now() - t0, readOk: res.ok, readText: await res.text() }));`,
      );
      expect(r.readOk).toBe(false);
      expect(r.readText).toContain('did not answer within');
      // It gives up long before the owner, which holds out for a minute (each of its target reads
      // has a time limit of its own).
      expect(r.readMs).toBeLessThan(30_000);
      // The event loop answered another command while the read waited.
      expect(r.versionMs).toBeGreaterThan(0);
      expect(r.versionMs).toBeLessThan(r.readMs);
    } finally {
      owner.kill();
    }
  });

  it('hides the window and pastes into the program that had the focus', async (ctx) => {
    if (!hasGtkPython()) ctx.skip();

    const text = `pasted ${Date.now()}`;
    expect((await app.page.invoke('plugin:clipboard-manager|write_text', { text })).ok).toBe(true);

    const target = await startPasteTarget();
    try {
      await waitUntil('the paste target to have the focus', () => target.focused(), 10000);

      // Bring Quillory to the front over the target, as the shortcut would.
      expect(await app.page.invoke('show_app')).toEqual({ ok: true, value: null });
      await waitForWindowManagerFocus();
      expect(await app.page.invoke('hide_and_paste')).toEqual({ ok: true, value: null });

      await waitUntil('the pasted text', () => target.history.includes(text), 10000);
      expect((await app.ui.heard('paste-error')).length).toBe(0);
    } finally {
      target.process.kill();
    }
  });

  it('saves a PNG through the save dialog, and refuses data that is not a PNG without one', async () => {
    const image = await png(16, 8, 'xc:green');
    const notPng = await app.page.invoke('save_png_image_file', {
      defaultFilename: 'x.png',
      pngBytes: Array.from(Buffer.from('GIF89a not a png')),
    });
    expect(notPng).toEqual({ ok: false, error: 'Image data is not a PNG' });
    expect(await windowsNamed('Save image to file')).toEqual([]);

    // Answers the dialog as a person would: type a name (or press Escape) and confirm. Asynchronous,
    // so the page's pending command keeps going meanwhile.
    const answerDialog = (keys: string[][]) => keysToWindow('Save image to file', ...keys);

    const cancelled = app.page.invoke('save_png_image_file', {
      defaultFilename: 'clipboard-cancel.png',
      pngBytes: Array.from(image),
    });
    await answerDialog([['key', 'Escape']]);
    expect(await cancelled).toEqual({ ok: true, value: false });

    const target = join(work, 'saved.png');
    const saved = app.page.invoke('save_png_image_file', {
      defaultFilename: 'clipboard-test.png',
      pngBytes: Array.from(image),
    });
    await answerDialog([
      ['key', 'ctrl+a'],
      ['type', '--delay', '15', target],
      ['key', 'Return'],
    ]);
    expect(await saved).toEqual({ ok: true, value: true });
    expect(readFileSync(target).equals(image)).toBe(true);

    const jpg = app.page.invoke('save_png_image_file', {
      defaultFilename: 'clipboard-test.png',
      pngBytes: Array.from(image),
    });
    await answerDialog([
      ['key', 'ctrl+a'],
      ['type', '--delay', '15', join(work, 'saved.jpg')],
      ['key', 'Return'],
    ]);
    expect(await jpg).toEqual({ ok: false, error: 'Save path must use a .png extension' });
    expect(existsSync(join(work, 'saved.jpg'))).toBe(false);

    // In the program's language, whatever the desktop's.
    expect(await app.page.invoke('update_tray_language', { language: 'es' })).toEqual({ ok: true, value: null });
    try {
      const spanish = app.page.invoke('save_png_image_file', {
        defaultFilename: 'clipboard-es.png',
        pngBytes: Array.from(image),
      });
      await windowOf('Guardar la imagen en un archivo');
      await screenshot(join(ROOT, 'e2e', 'artifacts', 'save-dialog-spanish.png'));
      await keysToWindow('Guardar la imagen en un archivo', ['key', 'Escape']);
      expect(await spanish).toEqual({ ok: true, value: false });
    } finally {
      await app.page.invoke('update_tray_language', { language: 'en' });
    }
  });
});
