// Pasting into terminals: each gets the keystroke it pastes with (xterm its PRIMARY selection with
// Shift+Insert, the others Ctrl+Shift+V), the entry arrives whole and the next key is typed as it is.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, type RunningApp } from './lib/app';
import {
  copy,
  focus,
  mainWindowShown,
  showWithAltV,
  waitForReady,
  waitForRow,
  waitUntil,
  xdotool,
} from './lib/desktop';
import { programLogs } from './lib/native-log';

const ENTRY = `echo pasted ${Date.now().toString(36)}`;
const installed = (program: string) => spawnSync('sh', ['-c', `command -v ${program}`]).status === 0;

interface Terminal {
  readonly program: string;
  /** The instance name of its windows' class. */
  readonly instance: string;
  /** The command line that runs `script` in a new window. */
  command(script: string): string[];
}

const TERMINALS: Terminal[] = [
  { program: 'xterm', instance: 'xterm', command: (script) => ['xterm', '-e', 'sh', '-c', script] },
  {
    program: 'xfce4-terminal',
    instance: 'xfce4-terminal',
    command: (script) => ['xfce4-terminal', '--disable-server', '-x', 'sh', '-c', script],
  },
  {
    program: 'gnome-terminal',
    instance: 'gnome-terminal-server',
    command: (script) => ['gnome-terminal', '--wait', '--', 'sh', '-c', script],
  },
  { program: 'konsole', instance: 'konsole', command: (script) => ['konsole', '-e', 'sh', '-c', script] },
];

let app: RunningApp;
const started: ChildProcess[] = [];

const pasteCount = () =>
  programLogs()
    .split('\n')
    .filter((l) => l.includes('[HIDE_AND_PASTE] Paste triggered successfully')).length;

beforeAll(async () => {
  app = await launch();
  await waitForReady(app);
  await copy(ENTRY);
  await waitForRow(app, ENTRY);
  expect((await app.page.invoke('hide_app')).ok).toBe(true);
  await waitUntil('the window to hide', async () => !(await mainWindowShown()));
});

afterAll(async () => {
  for (const child of started) child.kill();
  await app?.stop();
});

describe('paste into a terminal', () => {
  // Those Debian has that install here (xterm always: the tests' packages hold it).
  const available = TERMINALS.filter((t) => installed(t.program));
  it.each(available.map((t) => [t.program, t] as const))(
    '%s: the entry arrives and the next key is its own',
    async (program, terminal) => {
      // The tty in non-canonical mode hands each byte on as it comes, so the pasted text is seen when it
      // arrives, without a Return that could overtake the terminal's clipboard request. A Ctrl+V that
      // reached the tty instead of a paste would arrive as its own byte (0x16) and the entry never would.
      const out = join(mkdtempSync(join(tmpdir(), 'quillory-term-')), 'bytes');
      const script = `stty -icanon -echo min 1; printf 'ready\\n' >> ${out}; exec cat >> ${out}`;
      const [command, ...args] = terminal.command(script);
      const before = (
        await xdotool('search', '--onlyvisible', '--classname', `^${terminal.instance}$`).catch(() => '')
      ).split('\n');
      const child = spawn(command!, args, { stdio: 'ignore', env: { ...process.env, LANG: 'C.UTF-8' } });
      started.push(child);
      const received = () => (existsSync(out) ? readFileSync(out, 'utf8') : '');
      await waitUntil(`${program} to start its shell`, () => received().startsWith('ready\n'), 30_000);
      const window = await waitUntil(`a window of ${program}`, async () => {
        const found = (
          await xdotool('search', '--onlyvisible', '--classname', `^${terminal.instance}$`).catch(() => '')
        ).split('\n');
        return found.filter((id) => id && !before.includes(id)).pop();
      });
      await focus(window);

      const pastes = pasteCount();
      await showWithAltV(app);
      await xdotool('key', 'Return');
      await waitUntil('the paste keystroke', () => pasteCount() > pastes, 30_000);
      await waitUntil(`${program} to have the focus again`, async () => (await xdotool('getactivewindow')) === window);
      await waitUntil('the pasted text', () => received().length > 'ready\n'.length, 30_000);
      await xdotool('type', 'typed after');
      await waitUntil(
        'the typed text',
        () => received().endsWith('typed after') || received().length > `ready\n${ENTRY}typed after`.length,
        30_000,
      );
      expect(JSON.stringify(received())).toBe(JSON.stringify(`ready\n${ENTRY}typed after`));
      child.kill();
    },
  );
});
