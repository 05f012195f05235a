// Where a person feels the speed, each figure beside CopyQ's in the same run (CopyQ on a virtual
// desktop of its own, its Alt+V bound to its toggle(): copyq-responsiveness.py):
// - Alt+V to a painted window, as the X server sees it (x-timing.c): from the key press sent
//   through XTEST to the window's map and to the first drawing into it, the median of many shows of
//   a started, hidden window; once as it stands and once with a copy made behind the hidden window
//   before each show (the history changed while nobody looked, the everyday case); then the same
//   while an owner that would hold the program up (a million targets, a transfer that never goes
//   on) has the clipboard and the program is reading from it;
// - the first start in a new home folder against a warm start (the same folder, its data kept);
// - start-up to ready with every core kept busy (stress-ng), as at a login;
// - the CPU a warm start takes, process by process, beside the bare WebKitGTK page (webkit-floor.cpp)
//   and CopyQ (startup-cpu.py): a loaded machine stretches a start's wall time by the CPU it needs,
//   so these say what the loaded figure can come to.
// Printed and written for run-bench's summary; nothing is asserted.
import { execFile, execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { BINARY, launch, ROOT } from '../lib/app';
import { copyWithTargets, copyStalled, emptyClipboard, type ClipboardProgram } from '../lib/clipboard-helper';
import { mainWindowShown, waitForReady, waitUntil, xdotool } from '../lib/desktop';
import { waitForExit } from '../lib/processes';
import { sleep } from '../lib/webdriver';
import { appStartup, appStartupMarks, buildWebKitFloor, type StartupMarks } from './startup-timing';

const SHOWS = Number(process.env.QUILLORY_BENCH_SHOWS ?? 12);
const HOSTILE_SHOWS = Number(process.env.QUILLORY_BENCH_HOSTILE_SHOWS ?? 6);
const RUNS = Number(process.env.QUILLORY_BENCH_RUNS ?? 5);
const WITH_COPYQ = process.env.QUILLORY_BENCH_COPYQ !== '0';
// The load beside the start-ups: one busy worker a core.
const LOAD_WORKERS = Number(
  process.env.QUILLORY_BENCH_LOAD_WORKERS ?? execFileSync('nproc', { encoding: 'utf8' }).trim(),
);
const FIGURES = join(ROOT, 'e2e', 'artifacts', 'bench-figures');
const COPYQ = join(ROOT, 'e2e', 'bench', 'copyq-responsiveness.py');
const STARTUP_CPU = join(ROOT, 'e2e', 'bench', 'startup-cpu.py');
// The start a person makes: the shipped build where there is one (the test build's extras stay out).
const SHIPPED = process.env.QUILLORY_SHIPPED_BINARY ?? BINARY;
const folder = mkdtempSync(join(tmpdir(), 'quillory-responsiveness-'));
const timing = join(folder, 'x-timing');
// Run before a show: a new text on the clipboard, for the program to take while its window is hidden.
const COPY_BEFORE = ['sh', '-c', 'printf "copied behind the window %s" "$(date +%s%N)" | xclip -selection clipboard'];

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

interface Shows {
  mapMs: number | undefined;
  paintedMs: number | undefined;
  runs: [number, number][];
}

function shows(out: string): Shows {
  const runs = out
    .trim()
    .split('\n')
    .filter((line) => line.length > 0)
    .map((line) => line.split(' ').map(Number) as [number, number]);
  return {
    mapMs: median(runs.map(([map]) => map).filter((ms) => ms >= 0)),
    paintedMs: median(runs.map(([, paint]) => paint).filter((ms) => ms >= 0)),
    runs,
  };
}

function run(command: string, args: string[], timeoutMs: number): Promise<string> {
  return new Promise((resolvePromise, reject) => {
    execFile(command, args, { timeout: timeoutMs, maxBuffer: 1 << 24 }, (error, stdout, stderr) =>
      error ? reject(new Error(`${command}: ${error.message} ${stderr}`)) : resolvePromise(stdout),
    );
  });
}

/** CopyQ's figure by copyq-responsiveness.py on a desktop of its own; undefined when it cannot run. */
async function copyq(args: string[], timeoutMs: number): Promise<string | undefined> {
  if (!WITH_COPYQ) return undefined;
  try {
    return await run(join(ROOT, 'scripts', 'with-desktop'), ['python3', COPYQ, ...args], timeoutMs);
  } catch (error) {
    console.log(`[responsiveness bench] CopyQ's figure stays empty: ${String(error)}`);
    return undefined;
  }
}

const fmt = (ms: number | undefined) => (ms === undefined ? '—' : ms.toFixed(0));
const figures: Record<string, unknown> = {};

beforeAll(() => {
  execFileSync('cc', [
    '-O1',
    '-Wall',
    '-o',
    timing,
    join(ROOT, 'e2e', 'bench', 'x-timing.c'),
    '-lX11',
    '-lXdamage',
    '-lXtst',
  ]);
});

afterAll(() => {
  rmSync(folder, { recursive: true, force: true });
  mkdirSync(FIGURES, { recursive: true });
  writeFileSync(join(FIGURES, 'responsiveness.json'), `${JSON.stringify(figures, null, 2)}\n`);
});

/** A started program, its window hidden (a first start shows it; the figures are for a hidden one). */
async function readyAndHidden(app: Awaited<ReturnType<typeof launch>>): Promise<void> {
  await waitForReady(app);
  if (await mainWindowShown()) {
    await sleep(400);
    await xdotool('key', 'alt+v');
    await waitUntil('the window to hide', async () => !(await mainWindowShown()), 30_000);
  }
  // The page settles after its start (its first store writes, the first capture).
  await sleep(5000);
}

it('Alt+V to the window painted, beside CopyQ', async () => {
  const app = await launch();
  let plain: Shows;
  let afterCopy: Shows;
  try {
    await readyAndHidden(app);
    const limit = SHOWS * 30_000;
    plain = shows(await run(timing, ['Quillory', String(SHOWS)], limit));
    afterCopy = shows(await run(timing, ['Quillory', String(SHOWS), ...COPY_BEFORE], limit));
  } finally {
    await app.stop();
    await waitForExit(resolve(BINARY));
  }
  const copyqPlain = await copyq(['toggle', timing, String(SHOWS)], SHOWS * 60_000);
  const copyqAfterCopy = await copyq(['toggle', timing, String(SHOWS), ...COPY_BEFORE], SHOWS * 60_000);
  const theirs = {
    plain: copyqPlain ? shows(copyqPlain) : undefined,
    afterCopy: copyqAfterCopy ? shows(copyqAfterCopy) : undefined,
  };
  figures.altV = {
    shows: SHOWS,
    goal: 'painted ≤ 50 ms at the median, at most one frame after the map',
    quillory: { plain, afterCopy },
    copyq: theirs,
  };
  console.log(
    `\n[responsiveness bench] Alt+V, median of ${SHOWS} (ms from the key press; goal: painted ≤ 50 ms)\n` +
      `  figure                       Quillory map / painted   CopyQ map / painted\n` +
      `  hidden window                ${fmt(plain.mapMs).padStart(8)} / ${fmt(plain.paintedMs).padEnd(13)}` +
      `${fmt(theirs.plain?.mapMs).padStart(6)} / ${fmt(theirs.plain?.paintedMs)}\n` +
      `  after a copy while hidden    ${fmt(afterCopy.mapMs).padStart(8)} / ${fmt(afterCopy.paintedMs).padEnd(13)}` +
      `${fmt(theirs.afterCopy?.mapMs).padStart(6)} / ${fmt(theirs.afterCopy?.paintedMs)}\n`,
  );
});

it('Alt+V to the window painted while a hostile owner holds the clipboard', async () => {
  const app = await launch();
  const hostile: Record<string, Shows & { slowestPaintedMs: number | undefined }> = {};
  try {
    await readyAndHidden(app);
    const owners: { name: string; asked: string; start: () => Promise<ClipboardProgram> }[] = [
      { name: 'a million targets', asked: 'TARGETS', start: () => copyWithTargets(1_000_000, `targets ${Date.now()}`) },
      { name: 'a stalled transfer', asked: 'STALLED', start: () => copyStalled(`stalled ${Date.now()}`) },
    ];
    for (const { name, asked, start } of owners) {
      const owner = await start();
      try {
        await waitUntil(`the program to ask the owner (${asked})`, () => owner.lines.includes(asked), 60_000);
        const f = shows(await run(timing, ['Quillory', String(HOSTILE_SHOWS)], HOSTILE_SHOWS * 30_000));
        const painted = f.runs.map(([, paint]) => paint).filter((ms) => ms >= 0);
        hostile[name] = { ...f, slowestPaintedMs: painted.length ? Math.max(...painted) : undefined };
      } finally {
        await owner.quit();
      }
      emptyClipboard();
      await sleep(2000);
    }
  } finally {
    await app.stop();
    await waitForExit(resolve(BINARY));
  }
  figures.altVHostile = { shows: HOSTILE_SHOWS, goal: 'the usual Alt+V time whatever the owner does', hostile };
  console.log(
    `\n[responsiveness bench] Alt+V while a hostile owner holds the clipboard, median of ${HOSTILE_SHOWS} (ms)\n` +
      Object.entries(hostile)
        .map(
          ([name, f]) =>
            `  ${name.padEnd(28)} mapped ${fmt(f.mapMs)}, painted ${fmt(f.paintedMs)}, slowest ${fmt(f.slowestPaintedMs)}`,
        )
        .join('\n') +
      '\n',
  );
});

/** Runs `body` with a new, empty home folder and XDG folders in it, as a new user's first start has. */
async function inNewHome<T>(body: () => Promise<T>): Promise<T> {
  const names = ['HOME', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_STATE_HOME', 'XDG_CACHE_HOME'] as const;
  const saved = names.map((name) => process.env[name]);
  const home = mkdtempSync(join(folder, 'home-'));
  const dirs = {
    HOME: home,
    XDG_CONFIG_HOME: '.config',
    XDG_DATA_HOME: '.local/share',
    XDG_STATE_HOME: '.local/state',
    XDG_CACHE_HOME: '.cache',
  };
  for (const name of names) {
    const dir = name === 'HOME' ? home : join(home, dirs[name]);
    mkdirSync(dir, { recursive: true });
    process.env[name] = dir;
  }
  try {
    return await body();
  } finally {
    names.forEach((name, i) => (saved[i] === undefined ? delete process.env[name] : (process.env[name] = saved[i])));
  }
}

it('the first start in a new home folder against a warm start', async () => {
  const app = resolve(BINARY);
  await appStartup(app); // unmeasured: the disk cache; then the data a warm start finds
  await appStartup(app, true);
  const first: number[] = [];
  const warm: number[] = [];
  for (let i = 0; i < RUNS; i++) {
    first.push(await inNewHome(() => appStartup(app)));
    warm.push(await appStartup(app, true));
  }
  const firstMs = median(first);
  const warmMs = median(warm);
  figures.firstStart = {
    load: Number((loadavg()[0] ?? 0).toFixed(1)),
    firstMs: first.map(Math.round),
    warmMs: warm.map(Math.round),
    firstMedianMs: firstMs === undefined ? undefined : Math.round(firstMs),
    warmMedianMs: warmMs === undefined ? undefined : Math.round(warmMs),
    goal: 'first ≤ 1.3 × warm',
  };
  console.log(
    `\n[responsiveness bench] start to ready, median of ${RUNS}: first start in a new home ${fmt(firstMs)} ms, ` +
      `warm start ${fmt(warmMs)} ms` +
      (firstMs !== undefined && warmMs ? `, ratio ${(firstMs / warmMs).toFixed(2)} (goal ≤ 1.3)` : '') +
      '\n',
  );
});

// A start's steps, each the median of its span over the runs: the program loaded (the dynamic
// loader, static set-up); the host's set-up (GTK, the sandbox probe, the web context and view, the
// plugins); the web process's boot until it asks for the page; the document parsed and its script
// fetched, compiled and run; the window controls to the page's first phase; the page's phases.
const STEPS: readonly [string, (marks: StartupMarks) => number | undefined][] = [
  ['program loaded', (marks) => marks.native],
  ['host set-up', (marks) => span(marks.native, marks.setup)],
  ['web process boot', (marks) => span(marks.setup, marks.navigation)],
  ['document and script', (marks) => span(marks.navigation, marks.script)],
  ['to the first phase', (marks) => span(marks.script, marks.page)],
  ["page's phases", (marks) => span(marks.page, marks.total)],
  ['start to ready', (marks) => marks.total],
];

function span(from: number | undefined, to: number | undefined): number | undefined {
  return from === undefined || to === undefined ? undefined : to - from;
}

function splitOf(runs: StartupMarks[]): Record<string, number | undefined> {
  return Object.fromEntries(
    STEPS.map(([name, of]) => {
      const values = runs.map(of).filter((ms): ms is number => ms !== undefined);
      const ms = values.length ? median(values) : undefined;
      return [name, ms === undefined ? undefined : Math.round(ms)];
    }),
  );
}

function splitTable(idle: Record<string, number | undefined>, loaded: Record<string, number | undefined>): string {
  const rows = STEPS.map(([name]) => {
    const [a, b] = [idle[name], loaded[name]];
    const ratio = a && b !== undefined ? `${(b / a).toFixed(1)} ×` : '—';
    return `  ${name.padEnd(26)} ${fmt(a).padStart(7)} ${fmt(b).padStart(9)} ${ratio.padStart(8)}`;
  });
  return `  step (median ms)              idle    loaded    growth\n${rows.join('\n')}\n`;
}

it(`start-up to ready with ${LOAD_WORKERS} busy CPU workers, beside CopyQ`, async () => {
  const app = resolve(BINARY);
  await appStartup(app); // unmeasured: the disk cache
  // The same starts without the load: which step grows under contention shows in the split.
  const idle: StartupMarks[] = [];
  for (let i = 0; i < RUNS; i++) idle.push(await appStartupMarks(app));
  const stress = spawn('stress-ng', ['--cpu', String(LOAD_WORKERS), '--timeout', '1800s', '--quiet'], {
    stdio: 'ignore',
  });
  try {
    await sleep(3000);
    const loadBefore = loadavg()[0] ?? 0;
    const loaded: StartupMarks[] = [];
    for (let i = 0; i < RUNS; i++) loaded.push(await appStartupMarks(app));
    const quillory = loaded.map((marks) => marks.total);
    const theirs = await copyq(['start', String(RUNS)], RUNS * 120_000);
    const copyqMs = theirs
      ?.trim()
      .split('\n')
      .filter((line) => line.length > 0)
      .map(Number);
    const loadAfter = loadavg()[0] ?? 0;
    const ours = median(quillory);
    const copyqMedian = copyqMs?.length ? median(copyqMs) : undefined;
    figures.underLoad = {
      workers: LOAD_WORKERS,
      load: [Number(loadBefore.toFixed(1)), Number(loadAfter.toFixed(1))],
      quilloryMs: quillory.map(Math.round),
      copyqMs: copyqMs?.map(Math.round),
      quilloryMedianMs: ours === undefined ? undefined : Math.round(ours),
      copyqMedianMs: copyqMedian === undefined ? undefined : Math.round(copyqMedian),
      goal: 'Quillory ≤ 2 × CopyQ',
      split: { idle: splitOf(idle), loaded: splitOf(loaded) },
    };
    console.log(
      `\n[responsiveness bench] start-up to ready under ${LOAD_WORKERS} busy workers (load ${loadBefore.toFixed(1)} → ${loadAfter.toFixed(1)}), ` +
        `median of ${RUNS}: Quillory ${fmt(ours)} ms, CopyQ ${fmt(copyqMedian)} ms` +
        (ours !== undefined && copyqMedian ? `, ratio ${(ours / copyqMedian).toFixed(2)} (goal ≤ 2)` : '') +
        '\n' +
        splitTable(splitOf(idle), splitOf(loaded)),
    );
  } finally {
    stress.kill();
    await new Promise((done) => (stress.exitCode === null ? stress.once('exit', done) : done(undefined)));
  }
});

interface CpuStart {
  name: string;
  wall: number;
  load: number;
  cpu: Record<string, number>;
  cpu_total: number;
}

it('the CPU of a warm start, process by process, beside the WebKit floor and CopyQ', async () => {
  let floor: string;
  try {
    floor = buildWebKitFloor(folder);
  } catch (error) {
    console.log(`[responsiveness bench] the WebKit floor could not be built, no CPU figures: ${String(error)}`);
    return;
  }
  const programs = [`quillory=quillory:${resolve(SHIPPED)}`, `floor=floor:${floor}`];
  if (WITH_COPYQ) programs.push('copyq=copyq');
  const out = await run(
    join(ROOT, 'scripts', 'with-desktop'),
    ['python3', STARTUP_CPU, String(RUNS), ...programs],
    RUNS * programs.length * 120_000,
  );
  const starts = out
    .trim()
    .split('\n')
    .filter((line) => line.startsWith('{'))
    .map((line) => JSON.parse(line) as CpuStart);
  const of = (name: string) => starts.filter((start) => start.name === name);
  const names = [...new Set(starts.flatMap((start) => Object.keys(start.cpu)))].sort();
  const summary = Object.fromEntries(
    ['quillory', 'floor', 'copyq'].map((name) => {
      const runs = of(name);
      if (runs.length === 0) return [name, undefined];
      return [
        name,
        {
          cpuMs: median(runs.map((r) => r.cpu_total)),
          wallMs: median(runs.map((r) => r.wall)),
          processes: Object.fromEntries(names.map((p) => [p, median(runs.map((r) => r.cpu[p] ?? 0))])),
        },
      ];
    }),
  ) as Record<string, { cpuMs: number; wallMs: number; processes: Record<string, number> } | undefined>;
  const loads = starts.map((start) => start.load);
  figures.startCpu = {
    runs: RUNS,
    load: [Math.min(...loads), Math.max(...loads)].map((l) => Number(l.toFixed(1))),
    summary,
  };
  const ratio = (a: number | undefined, b: number | undefined) => (a && b ? (a / b).toFixed(2) : '—');
  const q = summary.quillory;
  const f = summary.floor;
  const c = summary.copyq;
  const rows = names.map(
    (p) =>
      `  ${p.padEnd(18)} ${fmt(q?.processes[p]).padStart(9)} ${fmt(f?.processes[p]).padStart(7)} ${fmt(c?.processes[p]).padStart(7)}`,
  );
  console.log(
    `\n[responsiveness bench] a warm start's CPU (user + system, ms, median of ${RUNS}; load ${Math.min(...loads).toFixed(1)}–${Math.max(...loads).toFixed(1)})\n` +
      `  process             Quillory   floor   CopyQ\n${rows.join('\n')}\n` +
      `  ${'all'.padEnd(18)} ${fmt(q?.cpuMs).padStart(9)} ${fmt(f?.cpuMs).padStart(7)} ${fmt(c?.cpuMs).padStart(7)}\n` +
      `  ${'wall to ready'.padEnd(18)} ${fmt(q?.wallMs).padStart(9)} ${fmt(f?.wallMs).padStart(7)} ${fmt(c?.wallMs).padStart(7)}\n` +
      `  CPU ratio to CopyQ: Quillory ${ratio(q?.cpuMs, c?.cpuMs)}, the floor alone ${ratio(f?.cpuMs, c?.cpuMs)}; ` +
      `Quillory above the floor: ${fmt(q && f ? q.cpuMs - f.cpuMs : undefined)} ms CPU, ${fmt(q && f ? q.wallMs - f.wallMs : undefined)} ms wall`,
  );
});
