// Start-up time of the interface: from the process start to the loading overlay being hidden,
// against the time the same shell needs to show an empty page. The ratio is the figure; both are
// measured alternately on the same virtual desktop so machine noise hits both alike.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { BINARY, ROOT } from '../lib/app';
import { processStartMs } from '../lib/processes';
import { appStartup, withSession } from './startup-timing';

const RUNS = Number(process.env.QUILLORY_BENCH_RUNS ?? 7);
const ARTIFACTS = join(ROOT, 'e2e', 'artifacts');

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
  run(['-S', ROOT, '-B', build, '-G', 'Ninja', `-DQUILLORY_WEB_DIST=${dist}`]);
  run(['--build', build, '--target', 'quillory_test_program']);
  return join(build, 'test', 'quillory');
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
  return sorted.length % 2 === 1
    ? (sorted[middle] as number)
    : ((sorted[middle - 1] as number) + (sorted[middle] as number)) / 2;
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
