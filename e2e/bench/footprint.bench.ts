// Footprint and speed side by side with CopyQ (Debian's, installed by scripts/run-bench), which
// serves only as a measuring stick: it runs on a virtual desktop of its own and is timed from
// outside through its command line. Every figure starts from the state it names: the clipboard is
// emptied (its owner ended) and the program ended between figures.
// Figures are printed in one table and written for run-bench's summary; nothing is asserted on them.
import { execFile, execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { BINARY, launch, ROOT, type RunningApp } from '../lib/app';
import { processesOf, waitForExit } from '../lib/processes';
import { sleep } from '../lib/webdriver';
import { appStartup, appStartupMarks, buildWebKitFloor, type StartupMarks } from './startup-timing';

const RUNS = Number(process.env.QUILLORY_BENCH_RUNS ?? 5);
// QUILLORY_BENCH_ONLY=capture: only the image figures (copy to row, memory and CPU after it);
// QUILLORY_BENCH_COPYQ=0 leaves CopyQ out (its column stays empty), for a quick look.
const ONLY_CAPTURE = process.env.QUILLORY_BENCH_ONLY === 'capture';
const WITH_COPYQ = process.env.QUILLORY_BENCH_COPYQ !== '0';
const IDLE_MS = 10_000;
const MEASURE = join(ROOT, 'e2e', 'bench', 'footprint_measure.py');
const FIGURES = join(ROOT, 'e2e', 'artifacts', 'bench-figures');
const folder = mkdtempSync(join(tmpdir(), 'quillory-footprint-'));

interface Memory {
  pssKb: number;
  rssKb: number;
}

interface Row {
  figure: string;
  quillory: number | undefined;
  copyq: number | undefined;
  /** The same figure for a bare WebKitGTK page (webkit-floor.cpp), where one is taken. */
  floor?: number | undefined;
  unit: 'MB' | 'ms' | '%';
  /** Quillory / CopyQ at most this much; or, without a ratio, Quillory at most `limit`. */
  maxRatio?: number;
  limit?: number;
  goal: string;
}

const rows: Row[] = [];

function measure(what: 'memory' | 'cpu' | 'files', pid: number): string {
  return execFileSync('python3', [MEASURE, what, String(pid)], { encoding: 'utf8' });
}
const memoryOf = (pid: number): Memory => JSON.parse(measure('memory', pid)) as Memory;
const cpuSecondsOf = (pid: number): number => (JSON.parse(measure('cpu', pid)) as { seconds: number }).seconds;

function evict(files: string): void {
  execFileSync('python3', [MEASURE, 'evict'], { input: files });
}

function mainPid(): number {
  const [main] = processesOf(resolve(BINARY)).sort((a, b) => a.startedMs - b.startedMs);
  if (!main) throw new Error('Quillory is not running');
  return main.pid;
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] as number;
const mb = (kb: number) => kb / 1024;

function run(command: string, args: string[], timeoutMs = 120_000): Promise<string> {
  return new Promise((resolvePromise, reject) => {
    execFile(command, args, { timeout: timeoutMs, maxBuffer: 1 << 24 }, (error, stdout, stderr) =>
      error ? reject(new Error(`${command}: ${error.message} ${stderr}`)) : resolvePromise(stdout),
    );
  });
}

/** The owner of the copy being measured; clearClipboard empties the clipboard and ends it. */
let owner: ChildProcess | undefined;

async function serveImage(path: string): Promise<void> {
  await clearClipboard();
  await startOwner(path);
}

/**
 * Copies the image: xclip reads the file, takes the clipboard and serves it. Resolves with the
 * moment it took the clipboard (it says so on stderr right after): reading a file of tens of
 * megabytes first is xclip's cost, not part of the copy.
 */
function startOwner(path: string): Promise<number> {
  const started = spawn('xclip', ['-verbose', '-selection', 'clipboard', '-t', 'image/png', '-i', path], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  owner = started;
  return new Promise((resolvePromise, reject) => {
    let said = '';
    started.stderr.on('data', (chunk: Buffer) => {
      if (said.includes('Waiting for selection requests')) return;
      said += chunk.toString();
      if (said.includes('Waiting for selection requests')) resolvePromise(Date.now());
    });
    started.once('exit', () => reject(new Error(`xclip ended before taking the clipboard: ${said}`)));
  });
}

async function clearClipboard(): Promise<void> {
  // Emptied on purpose: an owner that offers nothing takes over from the copy's (which then ends)
  // and ends in turn. Ending the copy's owner alone would leave the copy on the clipboard, served
  // by the program, which keeps what it captured from an owner that quits.
  const copied = owner;
  const blank = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-i', '/dev/null'], { stdio: 'ignore' });
  await sleep(300);
  const ended = (p: ChildProcess) =>
    new Promise((done) => (p.exitCode !== null || p.signalCode !== null ? done(null) : p.once('exit', done)));
  if (copied) {
    copied.kill();
    await ended(copied);
  }
  blank.kill();
  await ended(blank);
  owner = undefined;
  await sleep(200);
}

async function makeImages(): Promise<{ uhd: string; huge: string }> {
  const uhd = join(folder, 'uhd.png');
  const huge = join(folder, 'huge.png');
  await run('convert', ['-size', '3840x2160', 'plasma:fractal', '-seed', '7', uhd]);
  await run('convert', ['-size', '8000x8000', 'gradient:navy-orange', huge]);
  return { uhd, huge };
}

interface CopyQFigures {
  warmMs: number;
  coldMs: number;
  rest: Memory;
  images: { path: string; listedMs: number | null; idle: Memory }[];
}

async function copyqFigures(images: string[]): Promise<CopyQFigures | undefined> {
  try {
    execFileSync('copyq', ['--version'], { stdio: 'ignore' });
  } catch {
    console.log('[footprint bench] CopyQ is not installed (scripts/run-bench installs it): its column stays empty');
    return undefined;
  }
  // Its own desktop: the two programs never see each other's clipboard.
  const out = await run(
    join(ROOT, 'scripts', 'with-desktop'),
    [
      'env',
      `PYTHONPATH=${join(ROOT, 'e2e', 'bench')}`,
      'python3',
      join(ROOT, 'e2e', 'bench', 'copyq-figures.py'),
      String(RUNS),
      ...images,
    ],
    20 * 60_000,
  );
  return JSON.parse(out.trim().split('\n').pop() as string) as CopyQFigures;
}

interface FloorFigures {
  warmMs: number;
  rest: Memory;
}

/** Start of the bare page until it has loaded, from the spawn (the process start) to its line. */
function floorStart(binary: string, args: string[]): Promise<{ pid: number; ms: number }> {
  return new Promise((resolvePromise, reject) => {
    const from = Date.now();
    const child = spawn(binary, args, { stdio: ['ignore', 'pipe', 'ignore'] });
    child.stdout.on('data', (data: Buffer) => {
      if (data.toString().includes('loaded')) resolvePromise({ pid: child.pid as number, ms: Date.now() - from });
    });
    child.once('exit', (code) => reject(new Error(`the WebKit floor ended (${code}) before its page loaded`)));
  });
}

/** The floor any WebKitGTK program pays here, set up the way the program sets up its own view. */
async function floorFigures(): Promise<FloorFigures | undefined> {
  let binary: string;
  try {
    binary = buildWebKitFloor(folder);
  } catch (error) {
    console.log(`[footprint bench] the WebKit floor could not be built, its column stays empty: ${String(error)}`);
    return undefined;
  }
  const times: number[] = [];
  for (let i = 0; i < RUNS; i++) {
    times.push((await floorStart(binary, ['--once'])).ms);
    await waitForExit(binary);
  }
  const { pid } = await floorStart(binary, ['--stay']);
  await sleep(IDLE_MS);
  const rest = memoryOf(pid);
  process.kill(pid);
  await waitForExit(binary);
  return { warmMs: median(times), rest };
}

async function started(): Promise<RunningApp> {
  const app = await launch();
  await app.page.waitFor(
    `return !!window.__E2E_STORES__ && !document.getElementById('loading-overlay') && !document.querySelector('#clipboard-content .loading-pulse');`,
    60_000,
  );
  return app;
}

async function stopped(app: RunningApp): Promise<void> {
  await app.stop();
  await waitForExit(resolve(BINARY));
}

/** Copy to the image's row on screen, measured on the page's clock (wall time on both sides). */
async function copyToRow(app: RunningApp, path: string, width: number) {
  await app.page.executeAsync(
    `const done = arguments[arguments.length - 1]; const width = arguments[0];
     const stores = window.__E2E_STORES__;
     const mark = window.__benchImage = { shown: 0, longest: 0, stored: 0 };
     const big = () => stores.clipboard.getState().entries.find((e) => e.contentType === 'image' && e.metadata && e.metadata.imageWidth === width);
     let last = 0;
     const watch = (now) => {
       if (last) mark.longest = Math.max(mark.longest, now - last);
       last = now;
       const entry = big();
       if (entry && !mark.stored) mark.stored = performance.timeOrigin + performance.now();
       const img = entry && document.querySelector('#entry-' + CSS.escape(entry.id) + ' img');
       if (img && img.complete && img.naturalWidth > 0) {
         requestAnimationFrame(() => requestAnimationFrame(() => { mark.shown = performance.timeOrigin + performance.now(); }));
         return;
       }
       requestAnimationFrame(watch);
     };
     requestAnimationFrame(watch);
     done(true);`,
    [width],
  );
  // The copy is the moment its owner took the clipboard, not the clearing before it.
  await clearClipboard();
  const spawned = Date.now();
  const copied = await startOwner(path);
  const mark = await app.page.waitFor<{ shown: number; stored: number; longest: number }>(
    `const m = window.__benchImage; return m && m.shown ? m : null;`,
    120_000,
  );
  return {
    toRow: mark.shown - copied,
    toStore: mark.stored - copied,
    longest: mark.longest,
    ownerReady: copied - spawned,
  };
}

async function setPollingInterval(app: RunningApp, ms: number): Promise<void> {
  await app.page.execute(`window.__E2E_STORES__.settings.getState().setPollingInterval(${ms}); return true;`);
  // The new interval starts after the sleep under way (at most the 2 s default).
  await sleep(2500);
}

/** Where start-up's time goes, each mark's median: what is left to win lies in the widest step. */
function printStartupMarks(cache: string, marks: StartupMarks[]): void {
  const at = (pick: (m: StartupMarks) => number | undefined) => {
    const values = marks.map(pick).filter((v): v is number => v !== undefined);
    return values.length ? `${median(values).toFixed(0)} ms` : '—';
  };
  console.log(
    `[footprint bench] start-up, ${cache} cache (medians from the process start): program's first line ${at((m) => m.native)}, ` +
      `host set-up ${at((m) => m.setup)}, page start-up phases ${at((m) => m.page)}, history visible ${at((m) => m.total)}`,
  );
}

function printTable(): void {
  const cell = (value: number | undefined, unit: string) =>
    value === undefined
      ? '—'
      : unit === '%'
        ? `${value.toFixed(2)} %`
        : unit === 'MB'
          ? `${value.toFixed(0)} MB`
          : `${value.toFixed(0)} ms`;
  const lines = [['figure', 'Quillory', 'WebKit floor', 'CopyQ', 'ratio', 'goal', 'met']];
  for (const row of rows) {
    const ratio = row.quillory !== undefined && row.copyq ? row.quillory / row.copyq : undefined;
    const met =
      row.quillory === undefined
        ? '—'
        : row.maxRatio !== undefined
          ? ratio === undefined
            ? '—'
            : ratio <= row.maxRatio
              ? 'yes'
              : 'no'
          : row.limit !== undefined
            ? row.quillory <= row.limit
              ? 'yes'
              : 'no'
            : '—';
    lines.push([
      row.figure,
      cell(row.quillory, row.unit),
      cell(row.floor, row.unit),
      cell(row.copyq, row.unit),
      ratio === undefined ? '—' : ratio.toFixed(2),
      row.goal,
      met,
    ]);
  }
  const widths = lines[0]!.map((_, i) => Math.max(...lines.map((l) => l[i]!.length)));
  const text = lines.map((l) => l.map((c, i) => c.padEnd(widths[i]!)).join(' | ')).join('\n');
  console.log(`\n[footprint bench] Quillory against CopyQ\n${text}\n`);
  mkdirSync(FIGURES, { recursive: true });
  writeFileSync(join(FIGURES, 'footprint.json'), `${JSON.stringify(rows, null, 2)}\n`);
}

afterAll(async () => {
  if (owner) await clearClipboard();
  printTable();
  rmSync(folder, { recursive: true, force: true });
});

/** Start-up (empty clipboard, warm and cold; with an image) and memory at rest. */
async function startupAndRestFigures(
  binary: string,
  images: { uhd: string },
  copyq: CopyQFigures | undefined,
): Promise<void> {
  // Start-up with an empty clipboard, warm and cold (the program's files dropped from the cache).
  await clearClipboard();
  await appStartup(binary);
  const warm: number[] = [];
  const cold: number[] = [];
  const withImage: number[] = [];
  let files = '';
  {
    const app = await started();
    files = measure('files', mainPid());
    await stopped(app);
  }
  const floor = await floorFigures();
  const warmMarks: StartupMarks[] = [];
  const coldMarks: StartupMarks[] = [];
  for (let i = 0; i < RUNS; i++) {
    warmMarks.push(await appStartupMarks(binary));
    evict(files);
    coldMarks.push(await appStartupMarks(binary));
  }
  warm.push(...warmMarks.map((m) => m.total));
  cold.push(...coldMarks.map((m) => m.total));
  printStartupMarks('warm', warmMarks);
  printStartupMarks('cold', coldMarks);
  // Start-up with a 3840 x 2160 image already on the clipboard, its own figure.
  await serveImage(images.uhd);
  for (let i = 0; i < RUNS; i++) withImage.push(await appStartup(binary));
  await clearClipboard();
  rows.push(
    {
      figure: 'start to history visible, warm cache',
      quillory: median(warm),
      floor: floor?.warmMs,
      copyq: copyq?.warmMs,
      unit: 'ms',
      maxRatio: 2,
      goal: '≤ 2 × CopyQ',
    },
    {
      figure: 'start to history visible, cold cache',
      quillory: median(cold),
      copyq: copyq?.coldMs,
      unit: 'ms',
      maxRatio: 2,
      goal: '≤ 2 × CopyQ',
    },
    {
      figure: 'start with a 3840 x 2160 image on the clipboard, more than empty',
      quillory: median(withImage) - median(warm),
      copyq: undefined,
      unit: 'ms',
      limit: 300,
      goal: '≤ 300 ms',
    },
  );

  // At rest: empty history, empty clipboard, idle.
  {
    const app = await started();
    await sleep(IDLE_MS);
    const rest = memoryOf(mainPid());
    rows.push(
      {
        figure: 'memory at rest, empty history (PSS, all processes)',
        quillory: mb(rest.pssKb),
        floor: floor && mb(floor.rest.pssKb),
        copyq: copyq && mb(copyq.rest.pssKb),
        unit: 'MB',
        maxRatio: 3,
        goal: '≤ 3 × CopyQ',
      },
      {
        figure: 'memory at rest, empty history (RSS, all processes)',
        quillory: mb(rest.rssKb),
        floor: floor && mb(floor.rest.rssKb),
        copyq: copyq && mb(copyq.rest.rssKb),
        unit: 'MB',
        goal: '—',
      },
    );
    await stopped(app);
  }
}

describe('footprint and speed against CopyQ', () => {
  it('measures each figure from the state it names', async () => {
    const binary = resolve(BINARY);
    const images = await makeImages();
    const copyq = WITH_COPYQ ? await copyqFigures([images.uhd, images.huge]) : undefined;
    const [copyqUhd, copyqHuge] = copyq?.images ?? [];

    if (!ONLY_CAPTURE) await startupAndRestFigures(binary, images, copyq);

    // Each image: copy to its row at the fastest polling interval, then idle.
    for (const [path, width, height, theirs] of [
      [images.uhd, 3840, 2160, copyqUhd],
      [images.huge, 8000, 8000, copyqHuge],
    ] as const) {
      const app = await started();
      await setPollingInterval(app, 500);
      const timing = await copyToRow(app, path, width);
      const label = `${width} x ${height}`;
      rows.push({
        figure: `${label} image: copy to its row on screen (polling 500 ms)`,
        quillory: timing.toRow,
        copyq: theirs?.listedMs ?? undefined,
        unit: 'ms',
        limit: width === 3840 ? 300 : 2000,
        goal: width === 3840 ? '≤ 300 ms' : '≤ 2000 ms',
      });
      rows.push({
        figure: `${label} image: longest frame meanwhile`,
        quillory: timing.longest,
        copyq: undefined,
        unit: 'ms',
        limit: 50,
        goal: '≤ 50 ms',
      });
      console.log(
        `[footprint bench] ${label}: xclip took the clipboard ${timing.ownerReady.toFixed(0)} ms after it started; from then, ` +
          `in the history after ${timing.toStore.toFixed(0)} ms, on screen after ${timing.toRow.toFixed(0)} ms`,
      );
      await sleep(IDLE_MS);
      const idle = memoryOf(mainPid());
      if (width === 3840) {
        rows.push({
          figure: `resident set, one ${label} image captured, idle 10 s`,
          quillory: mb(idle.rssKb),
          copyq: theirs && mb(theirs.idle.rssKb),
          unit: 'MB',
          maxRatio: 1,
          goal: '≤ CopyQ',
        });
        // The image stays on the clipboard, unchanged, polled every 500 ms.
        const pid = mainPid();
        const before = cpuSecondsOf(pid);
        const from = Date.now();
        await sleep(IDLE_MS);
        const share = ((cpuSecondsOf(pid) - before) / ((Date.now() - from) / 1000)) * 100;
        rows.push({
          figure: `CPU, unchanged ${label} image, polling 500 ms (% of one core)`,
          quillory: share,
          copyq: undefined,
          unit: '%',
          limit: 1,
          goal: '< 1 %',
        });
      } else {
        rows.push({
          figure: `resident set, one ${label} image captured, idle 10 s`,
          quillory: mb(idle.rssKb),
          copyq: theirs && mb(theirs.idle.rssKb),
          unit: 'MB',
          goal: '—',
        });
      }
      await stopped(app);
      await clearClipboard();
    }
    expect(rows.length).toBeGreaterThan(0);
  });
});
