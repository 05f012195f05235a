// The program's processes as /proc shows them, for tests and benchmarks that start it again and
// again. Test files run side by side, each on a desktop of its own: only the processes of this
// desktop (by their DISPLAY) count, so one file never waits for or ends another file's program.
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';
import { sleep } from './webdriver';

const CLOCK_TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());
// The boot time from the uptime, to its hundredth of a second: /proc/stat's btime is cut to whole
// seconds, which put every process start up to a second too early.
const BOOT_TIME_MS = Date.now() - Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]) * 1000;

interface RunningProcess {
  readonly pid: number;
  readonly parent: number;
  /** Wall-clock start, 10 ms resolution. */
  readonly startedMs: number;
}

function onThisDesktop(pid: string, display = process.env.DISPLAY): boolean {
  return readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`DISPLAY=${display}`);
}

/** The running processes of that executable on this desktop. */
export function processesOf(binary: string): RunningProcess[] {
  const found: RunningProcess[] = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`) !== binary || !onThisDesktop(entry)) continue;
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      // Fields after the command name, which is in parentheses and may hold blanks.
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (fields[0] === 'Z') continue;
      found.push({
        pid: Number(entry),
        parent: Number(fields[1]),
        startedMs: BOOT_TIME_MS + (Number(fields[19]) / CLOCK_TICKS) * 1000,
      });
    } catch {
      // The process ended while we looked.
    }
  }
  return found;
}

/** The process of this desktop with that command name (as /proc/PID/comm has it). */
export function desktopProcess(command: string): number {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readFileSync(`/proc/${entry}/comm`, 'utf8').trim() === command && onThisDesktop(entry)) return Number(entry);
    } catch {
      // The process ended while we looked.
    }
  }
  throw new Error(`no ${command} on this desktop`);
}

export function processStartMs(binary: string): number {
  const newest = processesOf(binary).sort((a, b) => b.startedMs - a.startedMs)[0];
  if (!newest) throw new Error(`no running process of ${binary}`);
  return newest.startedMs;
}

// A second instance would hand over to a first one still closing and exit, so each run waits
// until the last one is gone (and ends it if it lingers).
export async function waitForExit(binary: string): Promise<void> {
  for (let i = 0; i < 100; i++) {
    if (processesOf(binary).length === 0) return;
    await sleep(100);
  }
  for (const { pid } of processesOf(binary)) process.kill(pid, 'SIGKILL');
  for (let i = 0; i < 50 && processesOf(binary).length > 0; i++) await sleep(100);
}

// Ends what a driver started: the program normally leaves when its session closes; one that lingers
// (a busy machine) is ended so that the next launch does not hand over to it.
export async function endChildrenOf(parent: number, binary: string): Promise<void> {
  const mine = () => processesOf(binary).filter((p) => p.parent === parent);
  for (let i = 0; i < 100 && mine().length > 0; i++) await sleep(100);
  for (const signal of ['SIGTERM', 'SIGKILL'] as const) {
    for (const { pid } of mine()) {
      try {
        process.kill(pid, signal);
      } catch {
        // already gone
      }
    }
    for (let i = 0; i < 30 && mine().length > 0; i++) await sleep(100);
  }
}
