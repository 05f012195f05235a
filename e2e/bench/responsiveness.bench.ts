// Alt+V to a painted window, as the X server sees it (x-timing.c): from the key press sent through
// XTEST to the window's map and to the first drawing into it, the median of many shows of a
// started, hidden window; then the same while an owner that would hold the program up (a million
// targets, a transfer that never goes on) has the clipboard and the program is reading from it.
// Printed and written for run-bench's summary; nothing is asserted.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { BINARY, launch, ROOT } from '../lib/app';
import { copyWithTargets, copyStalled, emptyClipboard, type ClipboardProgram } from '../lib/clipboard-helper';
import { mainWindowShown, waitForReady, waitUntil, xdotool } from '../lib/desktop';
import { waitForExit } from '../lib/processes';
import { sleep } from '../lib/webdriver';

const SHOWS = Number(process.env.QUILLORY_BENCH_SHOWS ?? 12);
const HOSTILE_SHOWS = Number(process.env.QUILLORY_BENCH_HOSTILE_SHOWS ?? 6);
const FIGURES = join(ROOT, 'e2e', 'artifacts', 'bench-figures');
const folder = mkdtempSync(join(tmpdir(), 'quillory-responsiveness-'));

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] as number;

afterAll(() => rmSync(folder, { recursive: true, force: true }));

it('Alt+V to the window painted', async () => {
  const timing = join(folder, 'x-timing');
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
  const app = await launch();
  try {
    await waitForReady(app);
    // A first start shows the window; the figure is for a hidden one.
    if (await mainWindowShown()) {
      await sleep(400);
      await xdotool('key', 'alt+v');
      await waitUntil('the window to hide', async () => !(await mainWindowShown()), 30_000);
    }
    // The page settles after its start (its first store writes, the first capture).
    await sleep(5000);
    const shows = (count: number) =>
      execFileSync(timing, ['Quillory', String(count)], { encoding: 'utf8', timeout: count * 30_000 })
        .trim()
        .split('\n')
        .map((line) => line.split(' ').map(Number) as [number, number]);
    const summary = (runs: [number, number][]) => {
      const mapped = runs.map(([map]) => map).filter((ms) => ms >= 0);
      const painted = runs.map(([, paint]) => paint).filter((ms) => ms >= 0);
      return {
        shows: runs.length,
        mapMs: mapped.length ? median(mapped) : undefined,
        paintedMs: painted.length ? median(painted) : undefined,
        slowestPaintedMs: painted.length ? Math.max(...painted) : undefined,
        // A show that never painted within x-timing's ten seconds.
        missed: runs.length - painted.length,
        runs,
      };
    };
    const line = (what: string, f: ReturnType<typeof summary>) =>
      `${what}, median of ${f.shows}: mapped after ${f.mapMs?.toFixed(0) ?? '—'} ms, first paint after ` +
      `${f.paintedMs?.toFixed(0) ?? '—'} ms, slowest ${f.slowestPaintedMs?.toFixed(0) ?? '—'} ms` +
      (f.missed ? `, ${f.missed} never painted` : '');
    const figures = {
      ...summary(shows(SHOWS)),
      goal: 'painted ≤ 50 ms at the median, at most one frame after the map; the same while a hostile owner holds the clipboard',
      hostile: {} as Record<string, ReturnType<typeof summary>>,
    };
    const lines = [line('Alt+V', figures)];
    const owners: { name: string; asked: string; start: () => Promise<ClipboardProgram> }[] = [
      { name: 'a million targets', asked: 'TARGETS', start: () => copyWithTargets(1_000_000, `targets ${Date.now()}`) },
      { name: 'a stalled transfer', asked: 'STALLED', start: () => copyStalled(`stalled ${Date.now()}`) },
    ];
    for (const { name, asked, start } of owners) {
      const owner = await start();
      try {
        await waitUntil(`the program to ask the owner (${asked})`, () => owner.lines.includes(asked), 60_000);
        const hostile = summary(shows(HOSTILE_SHOWS));
        figures.hostile[name] = hostile;
        lines.push(line(`Alt+V while an owner offers ${name}`, hostile));
      } finally {
        await owner.quit();
      }
      emptyClipboard();
      await sleep(2000);
    }
    console.log(`\n[responsiveness bench] ${lines.join('\n[responsiveness bench] ')} (${figures.goal})\n`);
    mkdirSync(FIGURES, { recursive: true });
    writeFileSync(join(FIGURES, 'responsiveness.json'), `${JSON.stringify(figures, null, 2)}\n`);
  } finally {
    await app.stop();
    await waitForExit(resolve(BINARY));
  }
});
