// Other programs on the clipboard that xclip cannot play (clipboard-helper.c): a desktop clipboard
// manager, a password manager's marked copy, and a program that empties the clipboard on purpose.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ROOT } from './app';
import { waitUntil } from './desktop';

let built: string | undefined;

function helper(): string {
  if (!built) {
    const binary = join(mkdtempSync(join(tmpdir(), 'quillory-clip-helper-')), 'clipboard-helper');
    execFileSync('cc', ['-O1', '-Wall', '-o', binary, join(ROOT, 'e2e', 'lib', 'clipboard-helper.c'), '-lxcb'], {
      stdio: 'inherit',
    });
    built = binary;
  }
  return built;
}

export interface ClipboardProgram {
  readonly process: ChildProcess;
  /** Every line it printed so far. */
  readonly lines: string[];
  /** Ends it, as a program that quits; resolves once it is gone. */
  quit(): Promise<void>;
}

function start(args: string[], readyLine: string): Promise<ClipboardProgram> {
  const child = spawn(helper(), args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines: string[] = [];
  let buffer = '';
  child.stdout!.on('data', (chunk: Buffer) => {
    buffer += chunk.toString('utf8');
    let newline: number;
    while ((newline = buffer.indexOf('\n')) >= 0) {
      lines.push(buffer.slice(0, newline));
      buffer = buffer.slice(newline + 1);
    }
  });
  const exited = new Promise<void>((done) => child.once('exit', () => done()));
  const program: ClipboardProgram = {
    process: child,
    lines,
    async quit() {
      if (child.exitCode === null && child.signalCode === null) child.kill();
      await exited;
    },
  };
  return waitUntil(`the clipboard helper to print ${readyLine}`, () => lines.includes(readyLine) && program, 15_000);
}

/** A desktop clipboard manager holding CLIPBOARD_MANAGER; it takes the clipboard over when asked to save it. */
export const startClipboardManager = () => start(['manager'], 'READY');

/** A password manager's copy of `text`, marked secret, owned until it quits. */
export const copySecret = (text: string) => start(['secret', text], 'OWNER');

/** An owner of `text` whose TARGETS list has `count` entries. */
export const copyWithTargets = (count: number, text: string) => start(['targets', String(count), text], 'OWNER');

/** An owner whose text transfer starts and never goes on. */
export const copyStalled = (text: string) => start(['stall', text], 'OWNER');

/** Empties the clipboard on purpose: afterwards nobody owns it. */
export function emptyClipboard(): void {
  execFileSync(helper(), ['clear']);
}
