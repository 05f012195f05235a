// Memory that comes back: the program's total resident memory (every process of it) at rest, with
// a history of 100 screenshot-sized images, and a minute after Clear History from the tray; each
// figure beside the resting state of the same run. Copies are made as a person makes them (xclip
// takes the clipboard, and each copy waits for its entry); Clear History is confirmed in its dialog.
// Figures are printed and written for run-bench's summary; nothing is asserted on them.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { BINARY, launch, ROOT, type RunningApp } from '../lib/app';
import { chooseTrayItem, keysToWindow, waitUntil } from '../lib/desktop';
import { processesOf, waitForExit } from '../lib/processes';
import { sleep } from '../lib/webdriver';

const IMAGES = Number(process.env.QUILLORY_BENCH_IMAGES ?? 100);
const ROUNDS = Number(process.env.QUILLORY_BENCH_MEMORY_ROUNDS ?? 2);
const SETTLE_MS = 10_000;
const AFTER_CLEAR_MS = 60_000;
const STEADY_READINGS = 5;
const STEADY_LIMIT_MS = 120_000;
const MEASURE = join(ROOT, 'e2e', 'bench', 'footprint_measure.py');
const SHOTS = join(ROOT, 'e2e', 'bench', 'screenshot_pngs.py');
const FIGURES = join(ROOT, 'e2e', 'artifacts', 'bench-figures');
const folder = mkdtempSync(join(tmpdir(), 'quillory-memory-'));

interface Row {
  figure: string;
  mb: number;
  /** The host process alone; the rest is the web processes'. */
  hostMb: number;
  /** The page's web process: its anonymous memory, and of that the C library's main heap. */
  webAnonMb: number;
  webHeapMb: number;
  /** Against the resting state of the run. */
  ratio?: number;
  /** With images in the history: the growth over rest against their encoded size. */
  perEncoded?: number;
  goal: string;
  met?: boolean;
}
const rows: Row[] = [];

function mainPid(): number {
  const [main] = processesOf(resolve(BINARY)).sort((a, b) => a.startedMs - b.startedMs);
  if (!main) throw new Error('Quillory is not running');
  return main.pid;
}

/** Resident memory of the program and every process below it (the web processes), in MB. */
function totalRssMb(): number {
  const { rssKb } = JSON.parse(
    execFileSync('python3', [MEASURE, 'memory', String(mainPid())], { encoding: 'utf8' }),
  ) as { rssKb: number };
  return rssKb / 1024;
}

let owner: ChildProcess | undefined;

function ended(p: ChildProcess): Promise<unknown> {
  return new Promise((done) => (p.exitCode !== null || p.signalCode !== null ? done(null) : p.once('exit', done)));
}

/** xclip takes the clipboard with the file and serves it until the next copy takes over. */
function copyImage(path: string): Promise<void> {
  const previous = owner;
  const started = spawn('xclip', ['-verbose', '-selection', 'clipboard', '-t', 'image/png', '-i', path], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  owner = started;
  return new Promise((done, reject) => {
    let said = '';
    started.stderr.on('data', (chunk: Buffer) => {
      said += chunk.toString();
      if (said.includes('Waiting for selection requests')) {
        // The earlier owner lost the clipboard to this one and ends on its own.
        if (previous) void ended(previous);
        done();
      }
    });
    started.once('exit', () => reject(new Error(`xclip ended before taking the clipboard: ${said}`)));
  });
}

async function emptyClipboard(): Promise<void> {
  const blank = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-i', '/dev/null'], { stdio: 'ignore' });
  await sleep(300);
  for (const p of [owner, blank]) {
    if (!p) continue;
    p.kill();
    await ended(p);
  }
  owner = undefined;
}

async function imageEntries(app: RunningApp): Promise<number> {
  return app.page.execute<number>(
    `return window.__E2E_STORES__.clipboard.getState().entries.filter((e) => e.contentType === 'image').length;`,
  );
}

function hostRssMb(): number {
  const rss = /^Rss:\s+(\d+)/m.exec(readFileSync(`/proc/${mainPid()}/smaps_rollup`, 'utf8'));
  return rss ? Number(rss[1]) / 1024 : 0;
}

interface Figure {
  mb: number;
  hostMb: number;
  webAnonMb: number;
  webHeapMb: number;
}

/** The page's web process (the largest WebKitWebProcess below the program) and what it holds. */
function webProcessMb(): { webAnonMb: number; webHeapMb: number } {
  const pids = (
    JSON.parse(execFileSync('python3', [MEASURE, 'tree', String(mainPid())], { encoding: 'utf8' })) as number[]
  ).filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('WebKitWebProces');
    } catch {
      return false;
    }
  });
  let best = { webAnonMb: 0, webHeapMb: 0 };
  for (const pid of pids) {
    let smaps: string;
    try {
      smaps = readFileSync(`/proc/${pid}/smaps`, 'utf8');
    } catch {
      continue;
    }
    let anon = 0;
    let heap = 0;
    let inHeap = false;
    for (const line of smaps.split('\n')) {
      if (/^[0-9a-f]+-[0-9a-f]+ /.test(line)) inHeap = line.endsWith('[heap]');
      else if (line.startsWith('Anonymous:')) {
        const kb = Number(line.split(/\s+/)[1]);
        anon += kb;
        if (inHeap) heap += kb;
      }
    }
    if (anon / 1024 > best.webAnonMb) best = { webAnonMb: anon / 1024, webHeapMb: heap / 1024 };
  }
  return best;
}

function figure(): Figure {
  return { mb: totalRssMb(), hostMb: hostRssMb(), ...webProcessMb() };
}

/** The totals once the program has had time to settle. */
async function settled(ms = SETTLE_MS): Promise<Figure> {
  await sleep(ms);
  return figure();
}

/**
 * The totals once they stopped moving: a program just started (or just given work) goes on
 * growing for a while (code paged in, caches filled, the page's first collections), and a figure
 * taken during that would be beside the wrong baseline. Read every 2 s after the settling time,
 * until the last readings lie within 1 % of each other.
 */
async function steady(): Promise<Figure> {
  await sleep(SETTLE_MS);
  const readings = [figure()];
  const until = Date.now() + STEADY_LIMIT_MS;
  for (;;) {
    const last = readings.slice(-STEADY_READINGS);
    const spread = Math.max(...last.map((r) => r.mb)) - Math.min(...last.map((r) => r.mb));
    if ((last.length === STEADY_READINGS && spread <= last[last.length - 1]!.mb * 0.01) || Date.now() > until) {
      return readings[readings.length - 1]!;
    }
    await sleep(2_000);
    readings.push(figure());
  }
}

function row(figure: string, at: Figure, rest: number, goal: string, limit?: number, encodedMb?: number): void {
  rows.push({
    figure,
    ...at,
    ratio: at.mb / rest,
    ...(encodedMb === undefined ? {} : { perEncoded: (at.mb - rest) / encodedMb }),
    goal,
    ...(limit === undefined ? {} : { met: at.mb <= limit }),
  });
}

function printTable(): void {
  const lines = [
    [
      'figure',
      'all processes, RSS',
      'host process',
      'web process anon (main heap)',
      'against rest',
      'growth ÷ encoded',
      'goal',
      'met',
    ],
  ];
  for (const r of rows) {
    lines.push([
      r.figure,
      `${r.mb.toFixed(0)} MB`,
      `${r.hostMb.toFixed(0)} MB`,
      `${r.webAnonMb.toFixed(0)} MB (${r.webHeapMb.toFixed(0)} MB)`,
      r.ratio === undefined ? '—' : `${r.ratio.toFixed(2)} ×`,
      r.perEncoded === undefined ? '—' : `${r.perEncoded.toFixed(2)} ×`,
      r.goal,
      r.met === undefined ? '—' : r.met ? 'yes' : 'no',
    ]);
  }
  const widths = lines[0]!.map((_, i) => Math.max(...lines.map((l) => l[i]!.length)));
  console.log(`\n[memory bench]\n${lines.map((l) => l.map((c, i) => c.padEnd(widths[i]!)).join(' | ')).join('\n')}\n`);
  mkdirSync(FIGURES, { recursive: true });
  writeFileSync(join(FIGURES, 'memory.json'), `${JSON.stringify(rows, null, 2)}\n`);
}

afterAll(async () => {
  await emptyClipboard();
  printTable();
  rmSync(folder, { recursive: true, force: true });
});

it('gives back the memory of a history of images once it is cleared', async () => {
  const shots = join(folder, 'shots');
  execFileSync('python3', [SHOTS, shots, String(IMAGES * ROUNDS)], { encoding: 'utf8' });
  const files = readdirSync(shots)
    .sort((a, b) => Number(/\d+/.exec(a)![0]) - Number(/\d+/.exec(b)![0]))
    .map((f) => join(shots, f));
  await emptyClipboard();
  const app = await launch();
  try {
    await app.page.waitFor(`return !!window.__E2E_STORES__ && !document.getElementById('loading-overlay');`, 60_000);
    const resting = await steady();
    const rest = resting.mb;
    rows.push({ figure: 'at rest', ...resting, goal: '' });
    for (let round = 0; round < ROUNDS; round++) {
      const batch = files.slice(round * IMAGES, (round + 1) * IMAGES);
      const encodedMb = batch.reduce((sum, f) => sum + statSync(f).size, 0) / (1 << 20);
      for (const [n, file] of batch.entries()) {
        await copyImage(file);
        await waitUntil(
          `image ${n + 1} of round ${round + 1} in the history`,
          async () => (await imageEntries(app)) >= n + 1,
          120_000,
        );
      }
      const full = await steady();
      row(
        `round ${round + 1}: ${IMAGES} images in the history (${encodedMb.toFixed(0)} MB encoded)`,
        full,
        rest,
        `growth ≤ encoded + 20 % (${(rest + encodedMb * 1.2).toFixed(0)} MB)`,
        rest + encodedMb * 1.2,
        encodedMb,
      );
      await chooseTrayItem('Clear History');
      // No is the question's default: Tab reaches Yes.
      await keysToWindow('Clear history', ['key', 'Tab'], ['key', 'Return']);
      await waitUntil('the history to be cleared', async () => (await imageEntries(app)) === 0, 60_000);
      await emptyClipboard();
      const cleared = await settled(AFTER_CLEAR_MS);
      row(
        `round ${round + 1}: ${AFTER_CLEAR_MS / 1000} s after Clear History`,
        cleared,
        rest,
        'within 10 % of rest',
        rest * 1.1,
      );
    }
  } finally {
    await app.stop();
    await waitForExit(resolve(BINARY));
  }
});
