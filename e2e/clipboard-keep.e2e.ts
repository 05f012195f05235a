// The clipboard outlives the program that copied: when its owner quits, the program keeps serving
// what it captured, without a new history entry; a deliberate clear and a password manager's copy
// are left alone; at its own exit it hands its content to the desktop's clipboard manager.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, realpathSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BINARY, launch, type RunningApp } from './lib/app';
import { copySecret, emptyClipboard, startClipboardManager } from './lib/clipboard-helper';
import { chooseTrayItem, clipboardBytes, copy, png, waitForReady, waitUntil } from './lib/desktop';
import { programLogs, waitForLog } from './lib/native-log';
import { processesOf } from './lib/processes';

const work = mkdtempSync(join(tmpdir(), 'quillory-clip-keep-'));
const KEPT_LINE = "[CLIPBOARD] The clipboard's owner went away; its content stays on the clipboard";
const EMPTY_LINE = 'Clipboard is now empty, resetting hash';
const CHANGED_LINE = 'Clipboard changed! Emitting event';

interface Entry {
  content: string;
  contentType: string;
  timestamp: number;
}

async function history(app: RunningApp): Promise<Entry[]> {
  return app.page.execute<Entry[]>(
    `return window.__E2E_STORES__.clipboard.getState().entries.map((e) => ({ content: e.content, contentType: e.contentType, timestamp: e.timestamp }));`,
  );
}

/** Waits until the history holds an entry the predicate picks, and answers the whole history then. */
async function waitForEntry(app: RunningApp, what: string, pick: (e: Entry) => boolean): Promise<Entry[]> {
  return waitUntil(`the history to hold ${what}`, async () => {
    const entries = await history(app);
    return entries.some(pick) && entries;
  });
}

/** An owner that serves one file until it is ended, as a program that copied and then quits. */
async function quietOwner(data: string | Buffer, type?: string): Promise<ChildProcess> {
  const file = join(work, `owned-${Date.now()}-${Math.random()}`);
  writeFileSync(file, data);
  const owner = spawn('xclip', ['-quiet', '-selection', 'clipboard', ...(type ? ['-t', type] : []), '-i', file], {
    stdio: 'ignore',
  });
  const expected = typeof data === 'string' ? Buffer.from(data) : data;
  await waitUntil('the owner to serve its copy', async () => (await clipboardBytes(type)).equals(expected));
  return owner;
}

async function quit(owner: ChildProcess): Promise<void> {
  const exited = new Promise((done) =>
    owner.exitCode !== null || owner.signalCode !== null ? done(null) : owner.once('exit', done),
  );
  owner.kill();
  await exited;
}

const count = (text: string) => programLogs().split(text).length - 1;

/** The page's own read of the clipboard text, through the same service the poller reads with. */
async function pageReadsText(app: RunningApp): Promise<{ ok: boolean; value?: unknown; error?: unknown }> {
  return app.page.invoke('plugin:clipboard-manager|read_text');
}

describe('the clipboard after its owner quits', () => {
  let app: RunningApp;

  beforeAll(async () => {
    app = await launch();
    await waitForReady(app);
  });
  afterAll(async () => {
    await app?.stop();
  });

  it.each([
    ['text', 'text'],
    ['an image', 'image'],
  ])('keeps %s on the clipboard, with no new entry and no empty clipboard', async (_, kind) => {
    const stamp = `${Date.now()}`;
    const data =
      kind === 'text'
        ? `kept after its owner quit ${stamp}`
        : await png(30, 12, 'xc:#3366cc', '-fill', 'red', '-draw', `point ${Number(stamp) % 30},3`);
    const type = kind === 'text' ? undefined : 'image/png';
    const owner = await quietOwner(data, type);
    // The only image copied in this file.
    const before = await waitForEntry(app, `the ${kind} copy`, (e) =>
      kind === 'text' ? e.content === data : e.contentType === 'image',
    );
    const changedBefore = count(CHANGED_LINE);
    const emptyBefore = count(EMPTY_LINE);
    const keptBefore = count(KEPT_LINE);

    await quit(owner);
    // Another program still pastes it.
    const expected = typeof data === 'string' ? Buffer.from(data) : data;
    await waitUntil('the copy to be on the clipboard again', async () => (await clipboardBytes(type)).equals(expected));
    expect(count(KEPT_LINE)).toBe(keptBefore + 1);

    // The next copy is the only change the poller saw since.
    const marker = `copied next ${stamp}`;
    await copy(marker);
    const after = await waitForEntry(app, 'the next copy', (e) => e.content === marker);
    expect(count(CHANGED_LINE)).toBe(changedBefore + 1);
    expect(count(EMPTY_LINE)).toBe(emptyBefore);
    expect(after.length).toBe(before.length + 1);
    // The kept entry is where it was: not added again, not moved to the top.
    expect(after.filter((e) => e.content !== marker)).toEqual(before);
  });

  const leavesItEmpty = async (_: string, how: 'clear' | 'blank') => {
    const text = `soon emptied ${Date.now()} ${how}`;
    const owner = await quietOwner(text);
    await waitForEntry(app, 'the copy', (e) => e.content === text);
    const keptBefore = count(KEPT_LINE);
    let blank: ChildProcess | undefined;
    if (how === 'clear') {
      // Returns once the server has taken the clear, so the owner below quits as a former owner.
      emptyClipboard();
    } else {
      blank = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-i', '/dev/null'], { stdio: 'ignore' });
    }
    // The program's reads find the clipboard emptied (by then it has taken note of the change).
    await waitUntil('the program to find the clipboard emptied', async () => {
      const read = await pageReadsText(app);
      return !read.ok || read.value === '';
    });
    await quit(owner);
    if (blank) await quit(blank);
    // Reading it now settles what the program makes of the quits: nothing comes back.
    const read = await pageReadsText(app);
    expect(read.ok).toBe(false);
    expect((await clipboardBytes()).length).toBe(0);
    expect(count(KEPT_LINE)).toBe(keptBefore);
  };
  it.each([
    ['takes it and offers nothing', 'blank'],
    ['empties it on purpose', 'clear'],
  ] as const)('leaves the clipboard empty when a program %s', leavesItEmpty);

  it('neither keeps nor puts back a copy marked secret', async () => {
    const before = `before the password ${Date.now()}`;
    const owner = await quietOwner(before);
    await waitForEntry(app, 'the copy before the password', (e) => e.content === before);
    const entries = await history(app);
    const keptBefore = count(KEPT_LINE);
    const secret = `hunter2-${Date.now()}`;
    const passwords = await copySecret(secret);
    try {
      await waitForLog('Clipboard content marked secret by its owner, skipped');
      // The earlier owner quits while the password is on the clipboard: it is not the owner any more.
      await quit(owner);
      expect((await clipboardBytes()).toString('utf8')).toBe(secret);
      const secretRead = await pageReadsText(app);
      expect(secretRead.ok).toBe(false);
    } finally {
      await passwords.quit();
    }
    // Nothing is put back: neither the password nor the copy before it.
    const read = await pageReadsText(app);
    expect(read.ok).toBe(false);
    expect((await clipboardBytes()).length).toBe(0);
    expect(count(KEPT_LINE)).toBe(keptBefore);
    expect(await history(app)).toEqual(entries);
    expect(programLogs()).not.toContain(secret);
  });
});

describe('the clipboard at the program exit', () => {
  it("hands the program's content to the desktop's clipboard manager", async () => {
    const binary = realpathSync(BINARY);
    // The program of the cases above may still be on its way out, and would hand its own content over.
    await waitUntil('the earlier program to end', async () => processesOf(binary).length === 0, 30_000);
    const manager = await startClipboardManager();
    const app = await launch();
    try {
      await waitForReady(app);
      const text = `handed over at exit ${Date.now()} \u00e9`;
      expect(await app.page.invoke('plugin:clipboard-manager|write_text', { text })).toEqual({ ok: true, value: null });
      await chooseTrayItem('Quit');
      await waitUntil('the program to end', async () => processesOf(binary).length === 0, 20_000);
      await waitUntil('the manager to take the clipboard', () => manager.lines.includes('STORED'));
      expect(manager.lines).toContain(`SAVED UTF8_STRING ${Buffer.byteLength(text)}`);
      expect((await clipboardBytes()).toString('utf8')).toBe(text);
      expect(programLogs()).toContain(
        "[CLIPBOARD] Handed the clipboard content over to the desktop's clipboard manager",
      );
    } finally {
      await app.stop().catch(() => undefined);
      await manager.quit();
    }
  });
});
