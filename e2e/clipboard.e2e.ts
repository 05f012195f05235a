// The clipboard history as a user meets it: copies made with xclip appear as entries, a pinned
// entry survives a restart, the tray clears the rest, an image saves as a PNG file through the
// save dialog.
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { dataDir, launch, logDir, type RunningApp } from './lib/app';
import { clipboardBytes, clipboardText, copy, keysToWindow, largeDeepPng, png, run, waitUntil } from './lib/desktop';
import { logCount, waitForLogCount } from './lib/native-log';
import { sleep } from './lib/webdriver';

/** How long the page's reads after a change may take to turn into a row. */
const PAGE_READS_GRACE_MS = 1000;

const work = mkdtempSync(join(tmpdir(), 'quillory-history-'));

interface Row {
  id: string;
  type: string;
  text: string;
  pinned: boolean;
  elements: number;
  thumbnail: string | null;
}

const ROWS = `Array.from(document.querySelectorAll('#clipboard-content .clipboard-entry')).map((row) => {
  const body = row.querySelector('.entry-body');
  return { id: row.dataset.entryId, type: row.dataset.entryType, text: body?.textContent ?? '',
    pinned: row.classList.contains('pinned'), elements: body ? body.querySelectorAll('*').length : 0,
    thumbnail: body?.querySelector('img')?.getAttribute('src') ?? null };
})`;

async function rows(app: RunningApp): Promise<Row[]> {
  return app.page.execute<Row[]>(`return ${ROWS};`);
}

/** Waits until the rows satisfy the test (a JavaScript expression over `rows`). */
async function waitForRows(app: RunningApp, test: string, timeoutMs = 30000): Promise<Row[]> {
  return app.page.waitFor<Row[]>(`const rows = ${ROWS}; return (${test}) ? rows : null;`, timeoutMs);
}

/** Opens a row's action sheet the way a right-click does and presses one of its buttons. */
async function sheetAction(app: RunningApp, entryId: string, action: string): Promise<void> {
  await app.page.execute(
    `const row = document.getElementById('entry-' + arguments[0]);
     row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2 }));`,
    [entryId],
  );
  await app.page.waitFor(`return document.getElementById('entry-actions-modal').open`);
  await app.page.execute(
    `document.querySelector('#entry-actions-modal button[data-action="' + arguments[0] + '"]').click();`,
    [action],
  );
}

async function startApp(): Promise<RunningApp> {
  const app = await launch();
  await app.page.waitFor(
    `return document.readyState === 'complete' && !document.getElementById('loading-overlay')`,
    30000,
  );
  return app;
}

describe('clipboard history', () => {
  let app: RunningApp;

  beforeAll(async () => {
    await copy('first text');
    app = await startApp();
  });
  afterAll(async () => {
    await app?.stop();
  });

  it('takes what is on the clipboard at start, then each new text and image', async () => {
    await waitForRows(app, `rows.length === 1 && rows[0].text === 'first text'`);
    await copy(await png(300, 100, 'xc:red'), { type: 'image/png' });
    const [image] = await waitForRows(app, `rows.length === 2 && rows[0].type === 'image'`);
    const size = await app.page.executeAsync<{ width: number; height: number }>(
      `const done = arguments[1]; const img = new Image();
       img.onload = () => done({ width: img.naturalWidth, height: img.naturalHeight }); img.src = arguments[0];`,
      [image!.thumbnail],
    );
    expect(size).toEqual({ width: 450, height: 150 });
    await copy('second text');
    const after = await waitForRows(app, `rows.length === 3 && rows[0].text === 'second text'`);
    expect(after.map((row) => row.type)).toEqual(['text', 'image', 'text']);
  });

  it('keeps a new image whose thumbnail looks like the one before', async () => {
    // One pixel apart: the 150-pixel thumbnails are alike, the images are not.
    const white = await png(1500, 1500, 'xc:white');
    await copy(white, { type: 'image/png' });
    const before = await waitForRows(app, `rows[0].type === 'image' && rows.length === 4`);
    const dotted = await png(1500, 1500, 'xc:white', '-fill', '#fefefe', '-draw', 'point 700,700');
    await copy(dotted, { type: 'image/png' });
    const after = await waitForRows(app, `rows[0].type === 'image' && rows.length === 5`);
    expect(after[0]!.thumbnail).toBe(after[1]!.thumbnail);
    expect(after[0]!.id).not.toBe(before[0]!.id);
    expect(after[1]!.id).toBe(before[0]!.id);
    // Each goes back to the clipboard as the very file its owner served (the host kept it).
    for (const [row, file] of [
      [after[1]!, white],
      [after[0]!, dotted],
    ] as const) {
      await sheetAction(app, row.id, 'copy-to-clipboard-only');
      await app.page.waitFor(`return !document.getElementById('entry-actions-modal').open`);
      await waitUntil('the entry on the clipboard', async () => (await clipboardBytes('image/png')).equals(file));
    }
    expect((await rows(app)).map((row) => row.id)).toEqual(after.map((row) => row.id));
  });

  it('shows text with markup as it was typed', async () => {
    const typed = '<img src=x onerror="document.title=\'owned\'"> <b>bold</b> &amp;';
    await copy(typed);
    const [row] = await waitForRows(app, `rows[0].text.startsWith('<img')`);
    expect(row).toMatchObject({ text: typed, elements: 1 });
    expect(await app.page.execute(`return document.title`)).not.toBe('owned');
  });

  it('takes a 10 MB text and an 8000 x 8000 image', async () => {
    const big = `big text ${'0123456789'.repeat(1024 * 1024)}`;
    await copy(big);
    const [text] = await waitForRows(app, `rows[0].text.startsWith('big text')`, 60000);
    expect(text!.text).toBe(big.slice(0, 200));
    expect(await app.page.execute<number>(`return 6 * 7`)).toBe(42);

    // One column of the gradient scaled out: the same picture for about half the work.
    await copy(await png(1, 8000, 'gradient:navy-orange', '-scale', '8000x8000!'), { type: 'image/png' });
    const [image] = await waitForRows(app, `rows[0].type === 'image' && rows.length === 8`, 90000);
    expect(image!.thumbnail).toMatch(/^data:image\/png;base64,/);
    // The host made the thumbnail and kept the owner's file; nothing failed on the way.
    const log = readFileSync(join(logDir(), 'quillory.log'), 'utf8');
    expect(log).not.toMatch(/Failed to process image|Error reading\/processing image/);
  }, 240_000); // making and serving an 8000 x 8000 PNG alone takes most of a minute on a busy machine

  it('skips a 16-bit 3840 x 2160 PNG cut short, with a log line', async () => {
    const { cut } = await largeDeepPng();
    await copy('before the cut PNG');
    await waitForRows(app, `rows[0].text === 'before the cut PNG'`);
    const before = await rows(app);
    const changes = logCount('Clipboard changed! Emitting event');
    await copy(cut, { type: 'image/png' });
    await waitUntil(
      'the line for the cut PNG',
      () => logCount('Skipping a clipboard image that cannot be read: ') > 0,
      60_000,
    );
    // The poll that said so sent the page no change, so nothing can become an entry.
    expect(logCount('Clipboard changed! Emitting event')).toBe(changes);
    expect((await rows(app)).map((row) => row.id)).toEqual(before.map((row) => row.id));
  }, 180_000);

  it('writes an entry back with "Copy only" and adds nothing for it', async () => {
    const before = await rows(app);
    const first = before.find((row) => row.text === 'first text')!;
    await app.ui.listen('clipboard-changed');
    const changes = logCount('Clipboard changed! Emitting event');
    await sheetAction(app, first.id, 'copy-to-clipboard-only');
    await app.page.waitFor(`return !document.getElementById('entry-actions-modal').open`);
    expect(await clipboardText()).toBe('first text');
    // The poller has seen the write and told the page, and the page has started on it.
    await waitForLogCount('Clipboard changed! Emitting event', changes);
    await waitUntil('the page to hear of the change', async () => (await app.ui.heard('clipboard-changed')).length > 0);
    // Its reads of the clipboard, which leave no mark when they find nothing new: time for them.
    await sleep(PAGE_READS_GRACE_MS);
    expect((await rows(app)).map((row) => row.id)).toEqual(before.map((row) => row.id));
  });

  it('saves an image as a PNG file through the save dialog', async () => {
    const image = (await rows(app)).find((row) => row.type === 'image' && row.thumbnail !== null)!;
    const target = join(work, 'saved.png');
    await sheetAction(app, image.id, 'save-image-as-file');
    await keysToWindow('Save image to file', ['key', 'ctrl+a'], ['type', '--delay', '20', target], ['key', 'Return']);
    await app.page.waitFor(`return !document.getElementById('entry-actions-modal').open`, 30000);
    expect(existsSync(target)).toBe(true);
    const saved = readFileSync(target);
    expect(saved.subarray(0, 8)).toEqual(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
    // The full-size image, not its thumbnail.
    // Its header is enough here: decoding 8000 x 8000 pixels can take longer than a command's time
    // limit on a loaded machine, and the file is written whole or not at all.
    expect(await run('identify', ['-ping', '-format', '%wx%h', target], { timeoutMs: 60_000 })).toBe('8000x8000');
  });

  it('keeps a pinned entry across a restart and clears the rest from the tray', async () => {
    const second = (await rows(app)).find((row) => row.text === 'second text')!;
    await sheetAction(app, second.id, 'toggle-pin');
    await waitForRows(app, `rows[0].id === '${second.id}' && rows[0].pinned`);
    const storeFile = join(dataDir(), 'app-store.json');
    await waitUntil(
      'the pin on disk',
      () => existsSync(storeFile) && readFileSync(storeFile, 'utf8').includes(second.id),
      10000,
    ).catch(() => undefined);
    const record = JSON.parse(JSON.parse(readFileSync(storeFile, 'utf8'))['session-clipboard-store']);
    expect(record).toMatchObject({
      version: 0,
      state: { entries: [{ id: second.id, content: 'second text', pinned: true }] },
    });

    await app.stop();
    await copy('after restart');
    app = await startApp();
    const restored = await waitForRows(app, `rows.length === 2`);
    expect(restored.map((row) => [row.id, row.text, row.pinned])).toEqual([
      [second.id, 'second text', true],
      [expect.any(String), 'after restart', false],
    ]);

    await copy('one more');
    await waitForRows(app, `rows.length === 3`);
    expect(await app.page.invoke('tray_clear_history')).toEqual({ ok: true, value: null });
    // No is the question's default: Tab reaches Yes.
    await keysToWindow('Clear history', ['key', 'Tab'], ['key', 'Return']);
    const cleared = await waitForRows(app, `rows.length === 1`);
    expect(cleared[0]).toMatchObject({ id: second.id, pinned: true });
  });
});
