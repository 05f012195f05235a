// Start-up time of the interface: from the process start to the loading overlay being hidden,
// against the time the same shell needs to show an empty page. The ratio is the figure; both are
// measured alternately on the same virtual desktop so machine noise hits both alike.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { Driver, sleep, type WebDriverSession } from '../lib/webdriver';
import { BINARY, dataDir, logDir, ROOT } from '../lib/app';

const RUNS = Number(process.env.QUILLORY_BENCH_RUNS ?? 7);
const ARTIFACTS = join(ROOT, 'e2e', 'artifacts');
const OVERLAY_HIDDEN = '[APP_INIT] Loading overlay hidden';

const EMPTY_PAGE = `<!doctype html>
<html lang="en"><head><meta charset="UTF-8" /><title>Quillory</title></head><body></body></html>
`;

/** The same shell with an empty page: its own web folder and build folder beside the program's. */
function emptyPageBinary(): string {
  const given = process.env.QUILLORY_EMPTY_PAGE_BINARY;
  if (given) return resolve(given);
  const base = join(dirname(resolve(BINARY)), 'bench-empty-page');
  const dist = join(base, 'dist');
  const build = join(base, 'build');
  mkdirSync(dist, { recursive: true });
  const index = join(dist, 'index.html');
  if (!existsSync(index) || readFileSync(index, 'utf8') !== EMPTY_PAGE) writeFileSync(index, EMPTY_PAGE);
  const run = (args: string[]) => execFileSync('cmake', args, { stdio: ['ignore', 'ignore', 'inherit'] });
  run(['-S', ROOT, '-B', build, '-G', 'Ninja', `-DQUILLORY_WEB_DIST=${dist}`, '-DQUILLORY_TEST_BUILD=ON']);
  run(['--build', build, '--target', 'quillory']);
  return join(build, 'quillory');
}

const CLOCK_TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());
const BOOT_TIME_MS = Number(/^btime (\d+)$/m.exec(readFileSync('/proc/stat', 'utf8'))?.[1]) * 1000;

interface RunningProcess {
  readonly pid: number;
  /** Wall-clock start, 10 ms resolution. */
  readonly startedMs: number;
}

function processesOf(binary: string): RunningProcess[] {
  const found: RunningProcess[] = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`) !== binary) continue;
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      // Fields after the command name, which is in parentheses and may hold blanks.
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (fields[0] === 'Z') continue;
      found.push({ pid: Number(entry), startedMs: BOOT_TIME_MS + (Number(fields[19]) / CLOCK_TICKS) * 1000 });
    } catch {
      // The process ended while we looked.
    }
  }
  return found;
}

function processStartMs(binary: string): number {
  const newest = processesOf(binary).sort((a, b) => b.startedMs - a.startedMs)[0];
  if (!newest) throw new Error(`no running process of ${binary}`);
  return newest.startedMs;
}

// A second instance would hand over to a first one still closing and exit, so each run waits
// until the last one is gone (and ends it if it lingers).
async function waitForExit(binary: string): Promise<void> {
  for (let i = 0; i < 100; i++) {
    if (processesOf(binary).length === 0) return;
    await sleep(100);
  }
  for (const { pid } of processesOf(binary)) process.kill(pid, 'SIGKILL');
  await sleep(200);
}

/** The time of the first native log line holding the text, as wall-clock milliseconds. */
function logLineTimeMs(text: string): number | undefined {
  if (!existsSync(logDir())) return undefined;
  for (const file of readdirSync(logDir())) {
    for (const line of readFileSync(join(logDir(), file), 'utf8').split('\n')) {
      if (!line.includes(text)) continue;
      const stamp = /^\[(\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d\.\d{3})\]/.exec(line);
      if (stamp) return new Date(`${stamp[1]}T${stamp[2]}`).getTime();
    }
  }
  return undefined;
}

async function withSession<T>(binary: string, body: (page: WebDriverSession) => Promise<T>): Promise<T> {
  rmSync(dataDir(), { recursive: true, force: true });
  rmSync(logDir(), { recursive: true, force: true });
  const driver = await Driver.start();
  try {
    const page = await driver.session(binary, []);
    try {
      return await body(page);
    } finally {
      await page.delete();
    }
  } finally {
    driver.stop();
    await waitForExit(binary);
  }
}

async function appStartup(binary: string): Promise<number> {
  return withSession(binary, async (page) => {
    await page.waitFor('return !document.getElementById("loading-overlay")', 30000);
    const started = processStartMs(binary);
    for (let i = 0; i < 50; i++) {
      const hidden = logLineTimeMs(OVERLAY_HIDDEN);
      if (hidden !== undefined) return hidden - started;
      await sleep(100);
    }
    throw new Error('the native log never showed the overlay being hidden');
  });
}

async function emptyPageStartup(binary: string): Promise<number> {
  return withSession(binary, async (page) => {
    const loaded = await page.waitFor<number>(
      `const entry = performance.getEntriesByType('navigation')[0];
       return document.readyState === 'complete' && entry && entry.loadEventEnd > 0
         ? performance.timeOrigin + entry.loadEventEnd : 0;`,
      30000,
    );
    return loaded - processStartMs(binary);
  });
}

function median(values: readonly number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 === 1 ? (sorted[middle] as number) : ((sorted[middle - 1] as number) + (sorted[middle] as number)) / 2;
}

describe('start-up time', () => {
  it(`process start to overlay hidden against an empty page, ${RUNS} runs each`, async () => {
    const app = resolve(BINARY);
    const empty = emptyPageBinary();
    // One unmeasured start of each warms the disk cache and the font cache.
    await appStartup(app);
    await emptyPageStartup(empty);

    const appMs: number[] = [];
    const emptyMs: number[] = [];
    for (let i = 0; i < RUNS; i++) {
      appMs.push(await appStartup(app));
      emptyMs.push(await emptyPageStartup(empty));
    }
    const result = {
      runs: RUNS,
      appMedianMs: Math.round(median(appMs)),
      emptyPageMedianMs: Math.round(median(emptyMs)),
      ratio: Number((median(appMs) / median(emptyMs)).toFixed(2)),
      appMs: appMs.map(Math.round),
      emptyPageMs: emptyMs.map(Math.round),
    };
    mkdirSync(ARTIFACTS, { recursive: true });
    writeFileSync(join(ARTIFACTS, 'startup-bench.json'), `${JSON.stringify(result, null, 2)}\n`);
    console.log(
      `start-up: overlay hidden after ${result.appMedianMs} ms (median), empty page after ${result.emptyPageMedianMs} ms; ratio ${result.ratio}`,
    );
    expect(appMs.every((ms) => ms > 0)).toBe(true);
  });
});
