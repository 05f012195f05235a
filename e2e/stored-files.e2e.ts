// The program's own files as a start finds them: store files it cannot read (a FIFO, a link to a
// device, a file beyond any real size, a record that is not valid), links planted where it writes,
// and temporary copies a killed write left behind.
import { execFileSync } from 'node:child_process';
import {
  existsSync,
  lstatSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  symlinkSync,
  truncateSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { dataDir, IDENTIFIER, launch, logDir, startProgram, type RunningApp } from './lib/app';
import { focus, windowOf, windowsNamed, xdotool } from './lib/desktop';
import { programLogs, waitForLog } from './lib/native-log';

const STORE_FILE = () => join(dataDir(), 'app-store.json');
const RESET_TITLE = 'Some saved data was reset';

function resetData(): void {
  rmSync(dataDir(), { recursive: true, force: true });
  rmSync(logDir(), { recursive: true, force: true });
  mkdirSync(dataDir(), { recursive: true, mode: 0o700 });
}

async function ready(app: RunningApp): Promise<void> {
  await app.ui.loaded(30000);
}

/** Waits for the reset notice, closes it with Enter and answers the text the page showed. */
async function dismissResetNotice(): Promise<string> {
  const dialog = await windowOf(RESET_TITLE, 20000);
  const log = await waitForLog('[STORAGE] Told the person which stored data was reset');
  await focus(dialog);
  await xdotool('key', 'Return');
  return log;
}

const storedKeys = () => Object.keys(JSON.parse(readFileSync(STORE_FILE(), 'utf8')) as Record<string, unknown>);

describe('store files that cannot be read', () => {
  it.each<[string, (file: string) => void, string, (path: string) => boolean]>([
    ['a FIFO', (f) => execFileSync('mkfifo', ['-m', '600', f]), 'it is a FIFO', (p) => lstatSync(p).isFIFO()],
    [
      'a link to /dev/zero',
      (f) => symlinkSync('/dev/zero', f),
      'it is a symbolic link',
      (p) => lstatSync(p).isSymbolicLink(),
    ],
  ])(
    '%s: the window comes, the file is set aside unread and the person is told where it went',
    async (_name, make, reason, kept) => {
      resetData();
      make(STORE_FILE());
      const app = await launch();
      try {
        await ready(app);
        await dismissResetNotice();
        const log = await waitForLog(
          `[STORE] Store file app-store.json cannot be read (${reason}); moved it aside to app-store.json.corrupt-`,
        );
        const moved = readdirSync(dataDir()).filter((name) => name.startsWith('app-store.json.corrupt-'));
        expect(moved).toHaveLength(1);
        expect(kept(join(dataDir(), moved[0]!))).toBe(true);
        expect(log).not.toContain('Application Error');
        // The program goes on with an empty store (the default prompts are seeded into it) and
        // writes a regular file of its own.
        await expectRegularStoreWithKey('prompts-store-v4');
      } finally {
        await app.stop();
      }
    },
  );

  it('a file beyond the size limit: it is removed, not kept, and the person is told so', async () => {
    resetData();
    writeFileSync(STORE_FILE(), '');
    truncateSync(STORE_FILE(), 256 * 2 ** 20 + 1); // sparse: no room taken on disk
    const app = await launch();
    try {
      await ready(app);
      await dismissResetNotice();
      await waitForLog(
        '[STORE] Store file app-store.json cannot be read (it is larger than 256 MiB); removed it, a copy that large is not kept',
      );
      expect(readdirSync(dataDir()).filter((name) => name.startsWith('app-store.json.corrupt-'))).toEqual([]);
      await expectRegularStoreWithKey('prompts-store-v4');
    } finally {
      await app.stop();
    }
  });

  it('copies set aside by one bad start after another: only the three newest stay', async () => {
    resetData();
    const copies = () =>
      readdirSync(dataDir())
        .filter((name) => name.startsWith('app-store.json.corrupt-'))
        .sort();
    const contents: string[] = [];
    for (let start = 0; start < 5; start++) {
      const before = copies();
      contents.push(`{"broken": ${start}`);
      writeFileSync(STORE_FILE(), contents.at(-1)!, { mode: 0o600 });
      const app = await launch();
      try {
        await ready(app);
        await dismissResetNotice();
        await expectRegularStoreWithKey('prompts-store-v4');
      } finally {
        await app.stop();
      }
      if (before.length === 3)
        await waitForLog(`[STORE] Removed ${before[0]}: only the 3 newest set-aside copies of app-store.json are kept`);
      expect(copies().map((name) => readFileSync(join(dataDir(), name), 'utf8'))).toEqual(contents.slice(-3));
    }
  });

  it('a record that is not valid: the launch goes on with the defaults, keeps the record and tells the person once', async () => {
    resetData();
    const broken = '{"state": {"language": "es", "pollingInterval": ';
    const pinned = JSON.stringify({ state: { entries: [] }, version: 0 });
    writeFileSync(
      STORE_FILE(),
      JSON.stringify({ 'settings-store': broken, 'session-clipboard-store': pinned }, null, 2),
      { mode: 0o600 },
    );
    let app = await launch();
    try {
      await ready(app);
      const log = await dismissResetNotice();
      expect(log).not.toContain('[MAIN] Fatal error');
      expect(await windowsNamed('Application Error')).toEqual([]);
      expect(await app.page.execute('return document.documentElement.lang')).toBe('en');
      const stored = JSON.parse(readFileSync(STORE_FILE(), 'utf8')) as Record<string, string>;
      const kept = Object.entries(stored).filter(([key]) => key.startsWith('settings-store.unreadable-'));
      expect(kept.map(([, value]) => value)).toEqual([broken]);
      expect(stored['session-clipboard-store']).toBe(pinned);
    } finally {
      await app.stop();
    }
    // Told once: the next start has nothing to tell.
    app = await launch();
    try {
      await ready(app);
      await waitForLog('[APP_INIT] Application initialization complete');
      expect(programLogs().match(/Told the person which stored data was reset/g)).toHaveLength(1);
      expect(await windowsNamed(RESET_TITLE)).toEqual([]);
    } finally {
      await app.stop();
    }
  });
});

/** The store file on disk is a regular file holding the key (it is written within a second). */
async function expectRegularStoreWithKey(key: string): Promise<void> {
  const end = Date.now() + 15000;
  for (;;) {
    try {
      if (lstatSync(STORE_FILE()).isFile() && storedKeys().includes(key)) return;
    } catch {
      // not written yet
    }
    if (Date.now() > end) throw new Error(`app-store.json never held ${key}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

describe("links planted in the program's own folders", () => {
  it('are replaced, never written through: the log file, the webview folder and the tray folder', async () => {
    resetData();
    const outside = mkdtempSync(join(tmpdir(), 'quillory-planted-'));
    try {
      const target = join(outside, 'target.txt');
      writeFileSync(target, 'theirs\n');
      mkdirSync(logDir(), { recursive: true, mode: 0o700 });
      symlinkSync(target, join(logDir(), 'quillory.log'));
      const webviewTarget = join(outside, 'webview');
      mkdirSync(webviewTarget);
      symlinkSync(webviewTarget, join(dataDir(), 'webview'));
      const runtime = join(process.env.XDG_RUNTIME_DIR ?? join(process.env.HOME ?? '/tmp', '.cache'), IDENTIFIER);
      rmSync(runtime, { recursive: true, force: true });
      mkdirSync(runtime, { recursive: true, mode: 0o700 });
      const trayTarget = join(outside, 'tray');
      mkdirSync(trayTarget);
      symlinkSync(trayTarget, join(runtime, 'tray'));

      const app = await launch();
      try {
        await ready(app);
        await waitForLog('[STARTUP] Removed quillory.log from the log folder: it was not a regular file');
        await waitForLog('[APP_INIT] Application initialization complete');
      } finally {
        await app.stop();
      }
      expect(readFileSync(target, 'utf8')).toBe('theirs\n');
      expect(lstatSync(join(logDir(), 'quillory.log')).isFile()).toBe(true);
      for (const [dir, planted] of [
        [join(dataDir(), 'webview'), webviewTarget],
        [join(runtime, 'tray'), trayTarget],
      ] as const) {
        expect(lstatSync(dir).isDirectory(), dir).toBe(true);
        expect(readdirSync(planted), planted).toEqual([]);
      }
      expect(readdirSync(join(runtime, 'tray')).some((name) => name.endsWith('.png'))).toBe(true);
    } finally {
      rmSync(outside, { recursive: true, force: true });
    }
  });
});

describe('a data folder that is a symbolic link', () => {
  it('stops the start with the reason in an "Application Error" box and in the log file', async () => {
    resetData();
    const outside = mkdtempSync(join(tmpdir(), 'quillory-linked-data-'));
    rmSync(dataDir(), { recursive: true, force: true });
    symlinkSync(outside, dataDir());
    const program = startProgram([], { killAfterMs: 120_000 });
    try {
      const box = await windowOf('Application Error', 60_000);
      const log = await waitForLog(
        `[SENTRY] Failed to build the application: the data folder ${dataDir()} cannot be used: it is a symbolic link`,
      );
      expect(log).not.toContain('[MAIN] Application startup complete');
      await focus(box);
      await xdotool('key', 'Return');
      expect(await program.exited).toBe(101);
      expect(readdirSync(outside)).toEqual([]); // nothing was written through the link
    } finally {
      if (program.child.exitCode === null) program.child.kill('SIGKILL');
      rmSync(dataDir(), { force: true });
      rmSync(outside, { recursive: true, force: true });
      resetData();
    }
  });
});

describe('temporary copies a killed write left behind', () => {
  it('are removed at start, before anything reads the folder, and the store files stay', async () => {
    resetData();
    const record = JSON.stringify({ state: { entries: [] }, version: 0 });
    writeFileSync(STORE_FILE(), JSON.stringify({ 'session-clipboard-store': record }, null, 2), { mode: 0o600 });
    // What the atomic writer leaves when it is killed between writing its copy and renaming it.
    const leftovers = ['.quillory-Ab12Cd', '.quillory-zZ9yX8'];
    for (const name of leftovers)
      writeFileSync(join(dataDir(), name), '{"quillory-auth-token": "session"}', { mode: 0o600 });
    const app = await launch();
    try {
      await ready(app);
      await waitForLog('[STARTUP] Removed 2 temporary file(s) left by an interrupted write');
      for (const name of leftovers) expect(existsSync(join(dataDir(), name)), name).toBe(false);
      expect(JSON.parse(readFileSync(STORE_FILE(), 'utf8'))['session-clipboard-store']).toBe(record);
    } finally {
      await app.stop();
    }
  });
});
