// In a Wayland session the program watches and writes the compositor's clipboard through its
// data-control protocol, while its own window stays on XWayland: copies made in native Wayland
// programs are captured while a Wayland window has the focus, what it writes is what Wayland
// programs paste, and a copy outlives the program it came from. On sway (wlroots) and KWin, each
// headless in a folder of its own.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { join } from 'node:path';
import { launch, ROOT, type RunningApp } from './lib/app';
import { copySecret } from './lib/clipboard-helper';
import { largeDeepPng, png, run, waitForReady, waitUntil } from './lib/desktop';
import { programLogs, waitForLog } from './lib/native-log';
import type { HistoryEntry } from './lib/pages';
import { hasKwin, startKwin, startSway, type WaylandSession } from './lib/wayland';

const has = (tool: string) => spawnSync('sh', ['-c', `command -v ${tool}`]).status === 0;
const tools = has('sway') && has('wl-copy') && has('wl-paste') && has('wtype');

const KEPT_LINE = "[CLIPBOARD] The clipboard's owner went away; its content stays on the clipboard";
const EMPTY_LINE = 'Clipboard is now empty, resetting hash';
const CHANGED_LINE = 'Clipboard changed! Emitting event';
const SKIPPED_LINE = 'Clipboard content marked secret by its owner, skipped';
const count = (text: string) => programLogs().split(text).length - 1;

async function waitForEntry(
  app: RunningApp,
  what: string,
  pick: (e: HistoryEntry) => boolean,
): Promise<HistoryEntry[]> {
  return waitUntil(
    `the history to hold ${what}`,
    async () => {
      const entries = await app.ui.history.entries();
      return entries.some(pick) && entries;
    },
    30_000,
  );
}

interface Compositor {
  name: string;
  available: boolean;
  start(): Promise<WaylandSession>;
  // How a GTK program there gets the right to copy: sway wants the serial of an input event, KWin
  // the keyboard focus (and offers no virtual keyboard).
  gtkCopy: 'key' | 'signal';
  // Whether an X11 program's copy reaches Wayland programs only while an X11 window has the focus.
  x11CopyNeedsFocus: boolean;
}

const compositors: Compositor[] = [
  { name: 'sway', available: tools, start: startSway, gtkCopy: 'key', x11CopyNeedsFocus: false },
  { name: 'KWin', available: tools && hasKwin, start: startKwin, gtkCopy: 'signal', x11CopyNeedsFocus: true },
];

describe.each(compositors.filter((c) => c.available))('the clipboard of a Wayland session on $name', (compositor) => {
  let session: WaylandSession;
  let app: RunningApp;
  const saved = { DISPLAY: process.env.DISPLAY, WAYLAND_DISPLAY: process.env.WAYLAND_DISPLAY };
  const owners: ChildProcess[] = [];
  // The session's Wayland tools, as its programs run.
  const waylandEnv = () => ({
    ...process.env,
    WAYLAND_DISPLAY: session.waylandDisplay,
    XDG_RUNTIME_DIR: session.runtime,
  });

  /** Runs a Wayland tool; answers its output as bytes. */
  const tool = (command: string, args: string[], input?: Buffer | string, timeout = 10_000) => {
    const r = spawnSync(command, args, { env: waylandEnv(), input, timeout });
    return { ok: r.status === 0, out: r.stdout ?? Buffer.alloc(0), err: String(r.stderr ?? '') };
  };
  const paste = (type?: string) => tool('wl-paste', ['--no-newline', ...(type ? ['--type', type] : [])]);
  // wl-paste on KWin waits on an empty clipboard instead of saying so: not answering soon means empty.
  const pastesNothing = () => !tool('wl-paste', ['--no-newline'], undefined, 2_000).ok;

  /** A wl-copy that serves its copy until it is ended, as a program that copied. */
  async function wlCopy(data: string | Buffer, type?: string): Promise<ChildProcess> {
    const owner = spawn('wl-copy', ['--foreground', ...(type ? ['--type', type] : [])], {
      env: waylandEnv(),
      stdio: ['pipe', 'ignore', 'inherit'],
    });
    owner.stdin!.end(data);
    owners.push(owner);
    const expected = Buffer.from(data);
    await waitUntil('wl-copy to serve its copy', () => {
      // A probe that is not answered soon is asked again (KWin's wl-paste waits while nothing is copied).
      const p = tool('wl-paste', ['--no-newline', ...(type ? ['--type', type] : [])], undefined, 2_000);
      return p.ok && p.out.equals(expected);
    });
    return owner;
  }

  async function quit(owner: ChildProcess): Promise<void> {
    if (owner.exitCode !== null || owner.signalCode !== null) return;
    const exited = new Promise((done) => owner.once('exit', done));
    owner.kill();
    await exited;
  }

  beforeAll(async () => {
    session = await compositor.start();
    // A Wayland login: Wayland clients find the compositor, X11 ones (the program's window) its XWayland.
    process.env.DISPLAY = session.display;
    process.env.WAYLAND_DISPLAY = session.waylandDisplay;
    app = await launch();
    await waitForReady(app);
  }, 120_000);
  afterAll(async () => {
    for (const owner of owners) await quit(owner);
    await app?.stop();
    process.env.DISPLAY = saved.DISPLAY;
    if (saved.WAYLAND_DISPLAY === undefined) delete process.env.WAYLAND_DISPLAY;
    else process.env.WAYLAND_DISPLAY = saved.WAYLAND_DISPLAY;
    await session?.stop();
  }, 60_000);

  it('watches the clipboard through data-control', async () => {
    await waitForLog('[CLIPBOARD] Clipboard back end: Wayland wlr-data-control');
  });

  it('captures a wl-copy text, a PNG and a GTK copy while a Wayland window has the focus', async () => {
    const stamp = `${Date.now()}`;
    // A native Wayland window takes the focus first, so XWayland (the program's window) has none.
    const gtkText = `copied in a Wayland GTK window ${stamp}`;
    const copier = spawn(
      '/usr/bin/python3',
      [join(ROOT, 'e2e/lib/wayland-copier.py'), gtkText, ...(compositor.gtkCopy === 'signal' ? ['--on-signal'] : [])],
      {
        env: { ...waylandEnv(), GDK_BACKEND: 'wayland' },
        stdio: ['ignore', 'pipe', 'inherit'],
      },
    );
    owners.push(copier);
    let said = '';
    copier.stdout!.on('data', (chunk: Buffer) => (said += chunk.toString()));
    await waitUntil('the GTK window to be shown', () => said.includes('shown'), 30_000);

    const text = `copied with wl-copy ${stamp}`;
    await wlCopy(text);
    await waitForEntry(app, 'the wl-copy text', (e) => e.content === text);

    const image = await png(24, 10, 'xc:#2a9d8f', '-fill', 'white', '-draw', `point ${Number(stamp) % 24},4`);
    const imagesBefore = (await app.ui.history.entries()).filter((e) => e.contentType === 'image').length;
    await wlCopy(image, 'image/png');
    await waitUntil(
      'the PNG to be captured',
      async () => (await app.ui.history.entries()).filter((e) => e.contentType === 'image').length === imagesBefore + 1,
      30_000,
    );

    await waitUntil(
      'the GTK window to copy',
      () => {
        if (said.includes('copied')) return true;
        // The key reaches the focused GTK window, whose copy then carries the key's serial. The first
        // key of wtype's fresh keyboard may come before the window has taken the keyboard's focus.
        if (compositor.gtkCopy === 'key') expect(tool('wtype', ['-k', 'Return']).ok).toBe(true);
        else if (said.includes('focused')) copier.kill('SIGUSR1');
        return false;
      },
      30_000,
    );
    await waitForEntry(app, 'the GTK copy', (e) => e.content === gtkText);
    await quit(copier);
  });

  it('captures a 16-bit 3840 x 2160 PNG, and skips one cut short with a log line', async () => {
    const { whole, cut } = await largeDeepPng();
    const images = async () => (await app.ui.history.entries()).filter((e) => e.contentType === 'image').length;
    const before = await images();
    await wlCopy(whole, 'image/png');
    await waitUntil('the large PNG to be captured', async () => (await images()) === before + 1, 90_000);

    const marker = `before the cut PNG ${Date.now()}`;
    await wlCopy(marker);
    await waitForEntry(app, 'the marker', (e) => e.content === marker);
    const entries = (await app.ui.history.entries()).length;
    const changes = count(CHANGED_LINE);
    await wlCopy(cut, 'image/png');
    await waitForLog('Skipping a clipboard image that cannot be read: ', 60_000);
    // The poll that said so sent the page no change, so nothing can become an entry.
    expect(count(CHANGED_LINE)).toBe(changes);
    expect((await app.ui.history.entries()).length).toBe(entries);
  }, 240_000);

  it('writes what Wayland programs paste: every text type and a PNG', async () => {
    const stamp = Date.now();
    const text = `written by the program ${stamp} \u00e9t\u00e9 \u2713`;
    expect(await app.page.invoke('plugin:clipboard-manager|write_text', { text })).toEqual({ ok: true, value: null });
    await waitUntil('wl-paste to read the text', () => paste().out.toString('utf8') === text);
    for (const type of ['text/plain;charset=utf-8', 'UTF8_STRING', 'text/plain'])
      expect(paste(type).out.toString('utf8')).toBe(text);
    // Latin-1 readers get what Latin-1 has of it.
    expect(paste('STRING').out).toEqual(Buffer.from(`written by the program ${stamp} \u00e9t\u00e9 ?`, 'latin1'));
    // The program reads its own write back as it wrote it.
    expect(await app.page.invoke('plugin:clipboard-manager|read_text')).toEqual({ ok: true, value: text });

    const image = await png(20, 6, 'xc:#264653', '-fill', 'yellow', '-draw', `point ${stamp % 20},2`);
    expect(await app.ui.writeImage(image)).toBe(true);
    await waitUntil('wl-paste to read the PNG', () => paste('image/png').out.equals(image));
  });

  it('keeps a copy on the clipboard when its owner quits, without a new entry; a clear afterwards stays', async () => {
    const text = `kept after wl-copy quit ${Date.now()}`;
    const owner = await wlCopy(text);
    const before = await waitForEntry(app, 'the copy', (e) => e.content === text);
    const changedBefore = count(CHANGED_LINE);
    const emptyBefore = count(EMPTY_LINE);
    const keptBefore = count(KEPT_LINE);

    await quit(owner);
    await waitUntil('the copy to be on the clipboard again', () => paste().out.toString('utf8') === text);
    await waitUntil('the put-back to be logged', () => count(KEPT_LINE) === keptBefore + 1);
    // The program's own reads of what it put back change nothing.
    expect(await app.page.invoke('plugin:clipboard-manager|read_text')).toEqual({ ok: true, value: text });
    expect(count(CHANGED_LINE)).toBe(changedBefore);
    expect(count(EMPTY_LINE)).toBe(emptyBefore);
    expect(await app.ui.history.entries()).toEqual(before);

    // Emptied while the program serves it: it stays empty (nothing of its own is put back).
    expect(tool('wl-copy', ['--clear']).ok).toBe(true);
    await waitUntil('the clipboard to be empty', pastesNothing);
    await waitUntil('the poller to see it empty', () => count(EMPTY_LINE) === emptyBefore + 1);
    expect(pastesNothing()).toBe(true);
    expect(count(KEPT_LINE)).toBe(keptBefore + 1);
  });

  it("neither captures nor puts back a password manager's copy made on XWayland", async () => {
    const before = `before the password ${Date.now()}`;
    const owner = await wlCopy(before);
    await waitForEntry(app, 'the copy before the password', (e) => e.content === before);
    const entries = await app.ui.history.entries();
    const keptBefore = count(KEPT_LINE);
    const skippedBefore = count(SKIPPED_LINE);
    const secret = `hunter2-${Date.now()}`;
    if (compositor.x11CopyNeedsFocus) {
      // KWin takes an X11 copy over to Wayland while an X11 window is active: the program's own is one.
      const window = (await run('xdotool', ['search', '--onlyvisible', '--name', '^Quillory$'])).trim().split('\n')[0]!;
      await run('xdotool', ['windowactivate', window]);
    }
    // An X11 password manager on the session's XWayland (DISPLAY): its mark is an X11 target.
    const passwords = await copySecret(secret);
    try {
      await waitUntil('Wayland programs to paste the password', () => paste().out.toString('utf8') === secret);
      await waitUntil('the copy to be skipped', () => count(SKIPPED_LINE) > skippedBefore, 30_000);
      // The earlier owner quits while the password is on the clipboard: it is not the owner any more.
      await quit(owner);
    } finally {
      await passwords.quit();
    }
    await waitUntil(
      'the password to leave the clipboard',
      () => tool('wl-paste', ['--no-newline'], undefined, 2_000).out.toString('utf8') !== secret,
    );
    // A read settles what the program makes of the quit: nothing comes back.
    expect((await app.page.invoke('plugin:clipboard-manager|read_text')).ok).toBe(false);
    expect(pastesNothing()).toBe(true);
    expect(count(KEPT_LINE)).toBe(keptBefore);
    expect(await app.ui.history.entries()).toEqual(entries);
    expect(programLogs()).not.toContain(secret);
  });

  it("captures a Wayland copy made while an X11 password manager's copy came before it", async () => {
    const secret = `hunter3-${Date.now()}`;
    if (compositor.x11CopyNeedsFocus) {
      const window = (await run('xdotool', ['search', '--onlyvisible', '--name', '^Quillory$'])).trim().split('\n')[0]!;
      await run('xdotool', ['windowactivate', window]);
    }
    const passwords = await copySecret(secret);
    try {
      await waitUntil('Wayland programs to paste the password', () => paste().out.toString('utf8') === secret);
      // A Wayland window takes the focus: KWin then leaves the password manager the X11 clipboard's
      // owner after a Wayland copy, and its mark is not this copy's.
      const window = spawn('/usr/bin/python3', [join(ROOT, 'e2e/lib/wayland-copier.py'), 'never copied'], {
        env: { ...waylandEnv(), GDK_BACKEND: 'wayland' },
        stdio: ['ignore', 'pipe', 'inherit'],
      });
      owners.push(window);
      let said = '';
      window.stdout!.on('data', (chunk: Buffer) => (said += chunk.toString()));
      await waitUntil('the Wayland window to be shown', () => said.includes('shown'), 30_000);
      if (compositor.x11CopyNeedsFocus)
        await waitUntil('the Wayland window to have the focus', () => said.includes('focused'), 30_000);
      const text = `copied after the password ${Date.now()}`;
      const owner = await wlCopy(text);
      await waitForEntry(app, 'the copy after the password', (e) => e.content === text);
      await quit(owner);
      await quit(window);
    } finally {
      await passwords.quit();
    }
    expect(programLogs()).not.toContain(secret);
  });

  it('puts an image back as image/png when its owner quits', async () => {
    const image = await png(16, 16, 'xc:#e76f51', '-fill', 'black', '-draw', `point ${Date.now() % 16},8`);
    const imagesBefore = (await app.ui.history.entries()).filter((e) => e.contentType === 'image').length;
    const owner = await wlCopy(image, 'image/png');
    await waitUntil(
      'the PNG to be captured',
      async () => (await app.ui.history.entries()).filter((e) => e.contentType === 'image').length === imagesBefore + 1,
      30_000,
    );
    const keptBefore = count(KEPT_LINE);
    await quit(owner);
    await waitUntil('the image to be on the clipboard again', () => paste('image/png').out.equals(image));
    await waitUntil('the put-back to be logged', () => count(KEPT_LINE) === keptBefore + 1);
  });
});
