// A keystroke in the search field of a long history, beside CopyQ in the same run: from the key
// press, sent through XTEST, to the repaint that shows the filtered rows, as the X server sees the
// window (x-keys.c), and to the first repaint of all (the field's). The query is typed a letter at a
// time into 5,000 and 20,000 entries of search-history.js, each letter narrowing the matches; CopyQ
// gets the same texts and keys in a window of the same size, on a desktop of its own
// (copyq-responsiveness.py). CopyQ keeps at most 10,000 items in a tab, so beside 20,000 it runs
// with 10,000. Printed and written for run-bench's summary; nothing is asserted.
import { execFile, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, ROOT, type RunningApp } from '../lib/app';
import { focus, mainWindow, mainWindowShown, waitForReady, waitUntil, xdotool } from '../lib/desktop';

const ROUNDS = Number(process.env.QUILLORY_BENCH_SEARCH_ROUNDS ?? 2);
const WITH_COPYQ = process.env.QUILLORY_BENCH_COPYQ !== '0';
const SIZES = [5000, 20000];
const COPYQ_MOST = 10_000;
const FIGURES = join(ROOT, 'e2e', 'artifacts', 'bench-figures');
const HISTORY = readFileSync(join(ROOT, 'e2e', 'bench', 'search-history.js'), 'utf8');
const QUERY = /var SEARCH_QUERY = '([^']+)'/.exec(HISTORY)?.[1] ?? '';
const folder = mkdtempSync(join(tmpdir(), 'quillory-search-bench-'));
const keysTool = join(folder, 'x-keys');

// Untimed: a letter that opens the search and Escape that empties it, the field keeping the focus;
// then rounds of the query typed letter by letter, each emptied again by Escape.
const KEYS = ['-' + QUERY[0], '-Escape'];
for (let round = 0; round < ROUNDS; round++) KEYS.push(...QUERY.split(''), '-Escape');

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const fmt = (ms: number | undefined) => (ms === undefined ? '—' : ms.toFixed(1));

interface Keys {
  /** Key press to the repaint that shows the filtered rows, per timed key. */
  shownMs: number[];
  /** Key press to the first repaint of the window, per timed key. */
  firstMs: number[];
  /** Timed keys whose rows never changed (none expected: each letter narrows the matches). */
  unchanged: number;
}

function keys(out: string): Keys {
  const lines = out
    .trim()
    .split('\n')
    .filter((line) => line.length > 0)
    .map((line) => line.split(' ').slice(1).map(Number) as [number, number]);
  return {
    shownMs: lines.map(([shown]) => shown).filter((ms) => ms >= 0),
    firstMs: lines.map(([, first]) => first).filter((ms) => ms >= 0),
    unchanged: lines.filter(([shown]) => shown < 0).length,
  };
}

function run(command: string, args: string[], timeoutMs: number): Promise<string> {
  return new Promise((resolvePromise, reject) => {
    execFile(command, args, { timeout: timeoutMs, maxBuffer: 1 << 24 }, (error, stdout, stderr) =>
      error ? reject(new Error(`${command}: ${error.message} ${stderr}`)) : resolvePromise(stdout),
    );
  });
}

beforeAll(() => {
  execFileSync('cc', [
    '-O1',
    '-Wall',
    '-o',
    keysTool,
    join(ROOT, 'e2e', 'bench', 'x-keys.c'),
    '-lX11',
    '-lXdamage',
    '-lXfixes',
    '-lXext',
    '-lXtst',
  ]);
});

const figures: Record<string, unknown> = {};
const report: string[] = [];

afterAll(() => {
  rmSync(folder, { recursive: true, force: true });
  mkdirSync(FIGURES, { recursive: true });
  writeFileSync(join(FIGURES, 'search.json'), `${JSON.stringify(figures, null, 2)}\n`);
  console.log(
    `\n[search bench] a keystroke in the search field, median of ${ROUNDS * QUERY.length} keys (ms from the key press)\n` +
      `  entries        Quillory rows shown / first repaint   CopyQ rows shown / first repaint\n` +
      `${report.join('\n')}\n` +
      '  (goal: Quillory\'s "rows shown" at most CopyQ\'s in the same run)\n',
  );
});

/** The program with `count` entries, its window shown with the focus on it and the pointer away from it. */
async function withHistory(app: RunningApp, count: number): Promise<void> {
  await waitForReady(app);
  if (!(await mainWindowShown())) await app.page.invoke('show_app');
  await waitUntil('the window to show', () => mainWindowShown(), 30_000);
  await app.page.execute(
    `${HISTORY}
     const base = Date.now();
     const entries = [];
     for (let i = 0; i < arguments[0]; i++)
       entries.push({ id: 'search-' + i, timestamp: base - i, content: searchHistoryText(i), contentType: 'text', pinned: false });
     window.__E2E_STORES__.clipboard.setState({ entries });`,
    [count],
  );
  await app.page.waitFor(
    `const row = document.querySelector('#clipboard-content .clipboard-entry');
     return !!row && row.getAttribute('aria-setsize') === '${count}';`,
    60_000,
  );
  await focus((await mainWindow()).id);
  await app.ui.focused(10_000);
  await xdotool('mousemove', '0', '0');
}

/** Where the rows are in the window: below the title row with the search field, left of the scroll bar. */
async function rowsArea(app: RunningApp): Promise<{ top: number; right: number }> {
  return await app.page.execute<{ top: number; right: number }>(
    `const title = document.querySelector('#clipboard-content .list-title-row').getBoundingClientRect();
     const list = document.querySelector('#clipboard-content .entries-list').getBoundingClientRect();
     const scale = window.devicePixelRatio || 1;
     return { top: Math.ceil(title.bottom * scale) + 2, right: Math.ceil((window.innerWidth - list.right) * scale) + 2 };`,
  );
}

describe('a keystroke in the search field of a long history, beside CopyQ', () => {
  it.each(SIZES)('%i entries', async (count) => {
    const app = await launch();
    let ours: Keys;
    let window: { width: number; height: number };
    try {
      await withHistory(app, count);
      const area = await rowsArea(app);
      window = await mainWindow();
      ours = keys(
        await run(keysTool, ['Quillory', String(area.top), String(area.right), ...KEYS], KEYS.length * 30_000),
      );
    } finally {
      await app.stop();
    }
    const theirCount = Math.min(count, COPYQ_MOST);
    let theirs: Keys | undefined;
    if (WITH_COPYQ) {
      try {
        theirs = keys(
          await run(
            join(ROOT, 'scripts', 'with-desktop'),
            [
              'python3',
              join(ROOT, 'e2e', 'bench', 'copyq-responsiveness.py'),
              'search',
              keysTool,
              String(theirCount),
              String(window.width),
              String(window.height),
              ...KEYS,
            ],
            KEYS.length * 30_000 + 600_000,
          ),
        );
      } catch (error) {
        console.log(`[search bench] CopyQ's figure stays empty: ${String(error)}`);
      }
    }
    figures[String(count)] = {
      keys: ROUNDS * QUERY.length,
      window: { width: window.width, height: window.height },
      quillory: { ...ours, shownMedianMs: median(ours.shownMs), firstMedianMs: median(ours.firstMs) },
      copyq: theirs && {
        entries: theirCount,
        ...theirs,
        shownMedianMs: median(theirs.shownMs),
        firstMedianMs: median(theirs.firstMs),
      },
      goal: "Quillory's rows shown ≤ CopyQ's, at the median",
    };
    report.push(
      `  ${count.toLocaleString('en').padEnd(14)} ${fmt(median(ours.shownMs)).padStart(16)} / ${fmt(median(ours.firstMs)).padEnd(19)}` +
        `${fmt(theirs && median(theirs.shownMs)).padStart(16)} / ${fmt(theirs && median(theirs.firstMs))}` +
        (theirCount !== count ? ` (CopyQ with ${theirCount.toLocaleString('en')}, its most)` : '') +
        (ours.unchanged || theirs?.unchanged
          ? `; keys that changed no row: Quillory ${ours.unchanged}, CopyQ ${theirs?.unchanged ?? '—'}`
          : ''),
    );
    console.log(`[search bench] ${count} entries: ${report[report.length - 1]?.trim()}`);
    expect(ours.shownMs.length + ours.unchanged).toBe(ROUNDS * QUERY.length);
  });
});
