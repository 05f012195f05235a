// A GNOME session, on a headless mutter with a session bus of its own: mutter offers no
// data-control and no virtual keyboard, and the program reaches the clipboard and types the paste
// keystroke through mutter's remote-desktop session instead. Where that service is missing, the
// clipboard is XWayland's and the paste ends in the paste error.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, type RunningApp } from './lib/app';
import { largeDeepPng, png, waitUntil } from './lib/desktop';
import { programLogs, waitForLog } from './lib/native-log';
import { hasMutter, startMutter, type WaylandSession } from './lib/wayland';
import {
  expectPasteRefused,
  hasGtkPython,
  hasKeyboard,
  hideAndPasteInto,
  launchOn,
  quilloryShown,
  sessionEnv,
  showOver,
  startKeyboard,
  startTarget,
  type Keyboard,
} from './lib/wayland-input';

const has = (tool: string) => spawnSync('sh', ['-c', `command -v ${tool}`]).status === 0;
const available = hasMutter && has('wl-copy') && has('wl-paste') && hasGtkPython();

const ROUTE = 'org.gnome.Mutter.RemoteDesktop';
const KEY_ENTER = 28;

/** The session's Wayland tools, as its programs run them, and the program's history. */
function tools(session: () => WaylandSession, app: () => RunningApp) {
  const env = () => sessionEnv(session(), { XDG_RUNTIME_DIR: session().runtime });
  const owners: ChildProcess[] = [];
  const paste = (type?: string) => {
    const r = spawnSync('wl-paste', ['--no-newline', ...(type ? ['--type', type] : [])], {
      env: env(),
      timeout: 5_000,
    });
    return r.status === 0 ? (r.stdout ?? Buffer.alloc(0)) : undefined;
  };
  /** A wl-copy that serves its copy until it is ended, as a program that copied. */
  async function wlCopy(data: string | Buffer, type?: string): Promise<ChildProcess> {
    const owner = spawn('wl-copy', ['--foreground', ...(type ? ['--type', type] : [])], {
      env: env(),
      stdio: ['pipe', 'ignore', 'inherit'],
    });
    owner.stdin!.end(data);
    owners.push(owner);
    await waitUntil('wl-copy to serve its copy', () => paste(type)?.equals(Buffer.from(data)) ?? false);
    return owner;
  }
  /** A wl-copy of `text`, once the program has it in its history. */
  async function copyToHistory(text: string): Promise<ChildProcess> {
    const owner = await wlCopy(text);
    await waitUntil(
      'the wl-copy text in the history',
      async () => (await app().ui.history.entries()).some((e) => e.content === text),
      30_000,
    );
    return owner;
  }
  const stop = () => owners.forEach((o) => o.kill());
  return { paste, wlCopy, copyToHistory, stop };
}

/**
 * wl-copy copies only once its window has the keyboard, which mutter does not give it while the
 * program's window has it: the program's window leaves the screen first, as after a paste.
 */
async function hideWindow(app: RunningApp, session: WaylandSession): Promise<void> {
  expect((await app.page.invoke('hide_app')).ok).toBe(true);
  await waitUntil('the window off the screen', async () => !(await quilloryShown(session)), 15_000);
}

describe.runIf(available)('a GNOME session on a headless mutter', () => {
  let session: WaylandSession;
  let app: RunningApp | undefined;
  let keyboard: Keyboard | undefined;
  const { paste, wlCopy, copyToHistory, stop } = tools(
    () => session,
    () => app!,
  );

  beforeAll(async () => {
    session = await startMutter();
    // The person's keyboard: mutter's seat has none until one types.
    keyboard = await startKeyboard(session);
    app = await launchOn(session);
    await app.ui.listen('paste-error');
    await hideWindow(app, session);
  }, 120_000);

  afterAll(async () => {
    stop();
    keyboard?.stop();
    await app?.stop();
    await session?.stop();
  });

  it("captures Wayland copies and writes what Wayland programs paste, through mutter's remote-desktop session", async () => {
    await waitForLog(`[CLIPBOARD] Clipboard back end: Wayland ${ROUTE} session`);
    const stamp = Date.now();
    await copyToHistory(`copied with wl-copy on GNOME ${stamp}`);

    const image = await png(24, 10, 'xc:#2a9d8f', '-fill', 'white', '-draw', `point ${stamp % 24},4`);
    const images = async () => (await app!.ui.history.entries()).filter((e) => e.contentType === 'image').length;
    const imagesBefore = await images();
    await wlCopy(image, 'image/png');
    await waitUntil('the PNG to be captured', async () => (await images()) === imagesBefore + 1, 30_000);

    const written = `written by the program on GNOME ${stamp} \u00e9t\u00e9 \u2713`;
    expect(await app!.page.invoke('plugin:clipboard-manager|write_text', { text: written })).toEqual({
      ok: true,
      value: null,
    });
    await waitUntil('wl-paste to read the text', () => paste()?.toString('utf8') === written);
    for (const type of ['text/plain;charset=utf-8', 'UTF8_STRING', 'text/plain'])
      expect(paste(type)?.toString('utf8')).toBe(written);
    expect(paste('STRING')).toEqual(Buffer.from(`written by the program on GNOME ${stamp} \u00e9t\u00e9 ?`, 'latin1'));
    // The program reads its own write back as it wrote it.
    expect(await app!.page.invoke('plugin:clipboard-manager|read_text')).toEqual({ ok: true, value: written });

    const picture = await png(20, 6, 'xc:#264653', '-fill', 'yellow', '-draw', `point ${stamp % 20},2`);
    expect(await app!.ui.writeImage(picture)).toBe(true);
    await waitUntil('wl-paste to read the PNG', () => paste('image/png')?.equals(picture) ?? false);
  });

  it('captures a 16-bit 3840 x 2160 PNG, and skips one cut short with a log line', async () => {
    const { whole, cut } = await largeDeepPng();
    const images = async () => (await app!.ui.history.entries()).filter((e) => e.contentType === 'image').length;
    const before = await images();
    await wlCopy(whole, 'image/png');
    await waitUntil('the large PNG to be captured', async () => (await images()) === before + 1, 90_000);

    await copyToHistory(`before the cut PNG ${Date.now()}`);
    const entries = (await app!.ui.history.entries()).length;
    const changes = programLogs().split('Clipboard changed! Emitting event').length;
    await wlCopy(cut, 'image/png');
    await waitForLog('Skipping a clipboard image that cannot be read: ', 60_000);
    // The poll that said so sent the page no change, so nothing can become an entry.
    expect(programLogs().split('Clipboard changed! Emitting event').length).toBe(changes);
    expect((await app!.ui.history.entries()).length).toBe(entries);
  }, 240_000);

  it('keeps a copy on the clipboard when its owner quits', async () => {
    const text = `kept on GNOME ${Date.now()}`;
    const owner = await copyToHistory(text);
    const exited = new Promise((done) => owner.once('exit', done));
    owner.kill();
    await exited;
    // mutter keeps a quitting owner's text itself too, and whichever of the two takes the clipboard
    // first serves it: the copy must be there, by either; the put-back's own rules are unit-tested.
    await waitUntil('the copy to be on the clipboard again', () => paste()?.toString('utf8') === text);
  });

  it('pastes the first entry into a native Wayland window for Enter, and hands the keyboard back', async () => {
    const target = await startTarget(session, 'quillory-paste-target');
    try {
      const text = `pasted on GNOME ${Date.now()}`;
      await copyToHistory(text);
      expect((await app!.ui.history.entries())[0]?.content).toBe(text);
      await showOver(session, app!);
      await app!.page.execute('document.activeElement?.blur();');
      await keyboard!.type(`press ${KEY_ENTER}`, `release ${KEY_ENTER}`);
      await waitForLog(
        `[NATIVE_PASTE] Wayland paste triggered successfully via ${ROUTE} (Ctrl+V to a window without a class)`,
        20_000,
      );
      await waitUntil('the pasted text in the Wayland window', () => target.history.includes(text), 15_000);
      await waitUntil('the keyboard back on the Wayland window', hasKeyboard(session, target.appId), 15_000);
      expect(await quilloryShown(session)).toBe(false);
      expect(await app!.ui.heard('paste-error')).toEqual([]);
    } finally {
      target.process.kill();
    }
  });
  it.runIf(has('xterm'))("types an X11 terminal's chord: Shift+Insert into xterm on XWayland", async () => {
    const out = join(mkdtempSync(join(tmpdir(), 'quillory-term-')), 'bytes');
    // Each byte as it comes: the pasted text arrives without a Return.
    const script = `stty -icanon -echo min 1; printf 'ready\\n' >> ${out}; exec cat >> ${out}`;
    const terminal = spawn('xterm', ['-T', 'xterm', '-e', 'sh', '-c', script], {
      stdio: 'ignore',
      env: { ...sessionEnv(session), LANG: 'C.UTF-8' },
    });
    const received = () => (existsSync(out) ? readFileSync(out, 'utf8') : '');
    try {
      await waitUntil('xterm to start its shell', () => received().startsWith('ready\n'), 30_000);
      await waitUntil('xterm to have the keyboard', hasKeyboard(session, 'xterm'), 15_000);
      const text = await hideAndPasteInto(session, app!, 'xterm', {
        route: ROUTE,
        name: 'XTerm',
        keys: 'Shift+Insert',
      });
      await waitUntil('the pasted text in xterm', () => received().includes(text), 15_000);
    } finally {
      terminal.kill();
    }
  });
});

describe.runIf(available)('a GNOME session whose remote-desktop service is missing', () => {
  let session: WaylandSession;
  let app: RunningApp | undefined;
  let keyboard: Keyboard | undefined;
  const { copyToHistory, stop } = tools(
    () => session,
    () => app!,
  );

  beforeAll(async () => {
    session = await startMutter();
    keyboard = await startKeyboard(session);
    app = await launchOn(session, { QUILLORY_TEST_WAYLAND_WITHOUT: ROUTE });
    await app.ui.listen('paste-error');
    await hideWindow(app, session);
  }, 120_000);

  afterAll(async () => {
    stop();
    keyboard?.stop();
    await app?.stop();
    await session?.stop();
  });

  it('captures through XWayland, which mutter bridges, and ends a paste in the paste error', async () => {
    await waitForLog(
      `[CLIPBOARD] Clipboard back end: X11 through XWayland (The compositor offers no data-control protocol; the session bus has no ${ROUTE})`,
    );
    await copyToHistory(`bridged to XWayland ${Date.now()}`);

    const target = await startTarget(session, 'quillory-paste-target');
    try {
      await expectPasteRefused(session, app!, target);
    } finally {
      target.process.kill();
    }
  });
});

describe.runIf(available)('the program on GNOME, its remote-desktop session open', () => {
  let session: WaylandSession | undefined;
  afterAll(async () => {
    await session?.stop();
  });

  it('ends with 0 on TERM', async () => {
    session = await startMutter();
    const logged = programLogs().split(`[CLIPBOARD] Clipboard back end: Wayland ${ROUTE} session`).length;
    const program = startProgram([], { env: sessionEnv(session), killAfterMs: 120_000 });
    try {
      await waitUntil(
        'the remote-desktop clipboard',
        () => {
          if (program.child.exitCode !== null) throw new Error(`the program ended (${program.child.exitCode})`);
          return programLogs().split(`[CLIPBOARD] Clipboard back end: Wayland ${ROUTE} session`).length > logged;
        },
        60_000,
      );
      await waitForLog('[MAIN] Application startup complete', 60_000);
      program.child.kill('SIGTERM');
      expect(await program.exited).toBe(0);
    } finally {
      if (program.child.exitCode === null) program.child.kill('SIGKILL');
    }
  });
});
