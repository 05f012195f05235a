// Alt+V to a painted window, as the X server sees it (x-timing.c): from the key press sent through
// XTEST to the window's map and to the first drawing into it, the median of many shows of a
// started, hidden window. Printed and written for run-bench's summary; nothing is asserted.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { BINARY, launch, ROOT } from '../lib/app';
import { mainWindowShown, waitForReady, waitUntil, xdotool } from '../lib/desktop';
import { waitForExit } from '../lib/processes';
import { sleep } from '../lib/webdriver';

const SHOWS = Number(process.env.QUILLORY_BENCH_SHOWS ?? 12);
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
    const out = execFileSync(timing, ['Quillory', String(SHOWS)], { encoding: 'utf8', timeout: SHOWS * 30_000 });
    const runs = out
      .trim()
      .split('\n')
      .map((line) => line.split(' ').map(Number) as [number, number]);
    const mapped = runs.map(([map]) => map).filter((ms) => ms >= 0);
    const painted = runs.map(([, paint]) => paint).filter((ms) => ms >= 0);
    const figures = {
      shows: runs.length,
      mapMs: mapped.length ? median(mapped) : undefined,
      paintedMs: painted.length ? median(painted) : undefined,
      goal: 'painted ≤ 50 ms at the median, at most one frame after the map',
      runs,
    };
    console.log(
      `\n[responsiveness bench] Alt+V, median of ${runs.length}: mapped after ${figures.mapMs?.toFixed(0) ?? '—'} ms, ` +
        `first paint after ${figures.paintedMs?.toFixed(0) ?? '—'} ms (${figures.goal})\n`,
    );
    mkdirSync(FIGURES, { recursive: true });
    writeFileSync(join(FIGURES, 'responsiveness.json'), `${JSON.stringify(figures, null, 2)}\n`);
  } finally {
    await app.stop();
    await waitForExit(resolve(BINARY));
  }
});
