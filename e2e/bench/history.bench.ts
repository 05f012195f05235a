// Speed of the clipboard history in the real webview: first render of 1,000 and 5,000 mixed
// entries, the re-render after one new entry (rows reused), filtering 5,000 entries per keystroke,
// a 10 MB text, and a 3840 x 2160 and an 8000 x 8000 image from `clipboard-changed` to their rows
// on screen (with the longest frame meanwhile).
// Figures are printed; goals are reported, never asserted as timings.
import { launch, type RunningApp } from '../lib/app';
import { copy, png } from '../lib/desktop';

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] as number;
const fmt = (ms: number) => `${ms.toFixed(1)} ms`;
const report: string[] = [];
function line(text: string): void {
  report.push(text);
  console.log(`[history bench] ${text}`);
}

// Page helpers, installed once: entry generator, settle, and a timed store change.
const PAGE_HELPERS = `
window.__bench = (() => {
  const stores = window.__E2E_STORES__;
  const clipboard = stores.clipboard, ui = stores.uiState;
  const canvas = document.createElement('canvas');
  canvas.width = 48; canvas.height = 32;
  const ctx = canvas.getContext('2d');
  const thumbs = ['#c33', '#3a6', '#36c', '#cc3'].map((colour) => {
    ctx.fillStyle = colour; ctx.fillRect(0, 0, 48, 32);
    ctx.fillStyle = '#fff'; ctx.fillRect(8, 8, 20, 12);
    return canvas.toDataURL('image/png');
  });
  const words = 'lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut labore'.split(' ');
  function entries(count) {
    const list = [];
    const base = Date.now();
    for (let i = 0; i < count; i++) {
      const image = i % 10 === 3;
      const pinned = i % 40 === 0;
      const length = 2 + ((i * 7) % 60);
      let text = 'entry ' + i + ':';
      for (let w = 0; w < length; w++) text += ' ' + words[(i + w * 3) % words.length];
      list.push({
        id: 'bench-' + i,
        timestamp: base - i,
        content: image ? thumbs[i % thumbs.length] : text,
        contentType: image ? 'image' : 'text',
        pinned,
        ...(pinned ? { sortOrder: i / 40 } : {}),
        metadata: image ? { imageWidth: 1920, imageHeight: 1080, mimeType: 'image/png', isThumbnail: true, thumbnailSize: 200, originalSize: 90000 } : {},
      });
    }
    return list;
  }
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
  async function settle() { await frame(); await frame(); await new Promise((r) => setTimeout(r, 30)); }
  function layout() { return document.getElementById('clipboard-content').getBoundingClientRect().height + document.body.offsetHeight; }
  // Runs a change at the start of a frame, as the page handles input before it draws, then forces
  // style and layout; answers the script+layout time and the time until that frame has been drawn
  // (a message posted during the frame is handled once its rendering is done). Within 16 ms, the
  // change is on screen in the frame it came in.
  async function timed(change) {
    await frame();
    return await new Promise((resolve) => requestAnimationFrame(() => {
      const start = performance.now();
      change();
      layout();
      const sync = performance.now() - start;
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve({ sync, frame: performance.now() - start });
      channel.port2.postMessage(null);
    }));
  }
  function rows() { return Array.from(document.querySelectorAll('#clipboard-content .clipboard-entry')); }
  // The entries the lists stand for: a long list draws only the rows near the viewport and gives
  // its whole size in aria-setsize; a short one draws every row.
  function shown() {
    let total = 0;
    for (const list of document.querySelectorAll('#clipboard-content [role="list"]')) {
      const drawn = list.querySelectorAll(':scope > .clipboard-entry');
      const size = drawn.length > 0 ? drawn[0].getAttribute('aria-setsize') : null;
      total += size ? Number(size) : drawn.length;
    }
    return total;
  }
  // Waits, frame by frame, until the list stands for the expected number of entries; answers the
  // time from the start and the longest frame on the way.
  async function complete(start, count) {
    let last = performance.now(), longest = 0;
    while (shown() < count) {
      await frame();
      const now = performance.now();
      longest = Math.max(longest, now - last);
      last = now;
      if (now - start > 60000) throw new Error('rows never completed: ' + shown());
    }
    return { all: performance.now() - start, longest };
  }
  return { clipboard, ui, entries, settle, timed, rows, complete };
})();
true;
`;

let app: RunningApp;

beforeAll(async () => {
  app = await launch();
  await app.page.waitFor(
    `return !!window.__E2E_STORES__ && !document.getElementById('loading-overlay') && !document.querySelector('#clipboard-content .loading-pulse');`,
    30_000,
  );
  await app.page.execute(PAGE_HELPERS);
});

afterAll(async () => {
  console.log(`\n[history bench] summary\n${report.map((text) => `  ${text}`).join('\n')}\n`);
  await app?.stop();
});

async function page<T>(body: string, args: unknown[] = []): Promise<T> {
  return await app.page.executeAsync<T>(
    `const done = arguments[arguments.length - 1]; const args = Array.from(arguments).slice(0, -1);
     (async () => { const b = window.__bench; ${body} })().then(done, (e) => done({ error: String(e && e.stack || e) }));`,
    args,
  );
}

function check<T>(value: T): T {
  const error = (value as { error?: string } | null)?.error;
  if (error) throw new Error(error);
  return value;
}

interface Timing {
  sync: number;
  frame: number;
}

interface Filled extends Timing {
  all: number;
  longest: number;
}

describe('clipboard history in the webview', () => {
  const firstRender: Record<number, number> = {};
  const firstComplete: Record<number, number> = {};

  it.each([1000, 5000])('first render of %i mixed entries', async (count) => {
    const runs = check(
      await page<Filled[]>(
        `const list = b.entries(args[0]); const out = [];
         for (let i = 0; i < 5; i++) {
           b.clipboard.setState({ entries: [] }); await b.settle();
           const start = performance.now();
           const timing = await b.timed(() => b.clipboard.setState({ entries: list }));
           out.push({ ...timing, ...(await b.complete(start, list.length)) });
           await b.settle();
         }
         return out;`,
        [count],
      ),
    );
    firstRender[count] = median(runs.map((r) => r.sync));
    firstComplete[count] = median(runs.map((r) => r.all));
    line(
      `first render, ${count} entries: ${fmt(firstRender[count])} (script + layout), ${fmt(median(runs.map((r) => r.frame)))} to the first painted frame, ` +
        `complete list in ${fmt(median(runs.map((r) => r.all)))}, longest frame meanwhile ${fmt(median(runs.map((r) => r.longest)))}`,
    );
    expect(runs).toHaveLength(5);
  });

  it('re-render after one new entry, 5,000 entries', async () => {
    const result = check(
      await page<{ runs: Timing[]; reused: number[]; total: number; rebuilt: string[] }>(
        `b.clipboard.setState({ entries: b.entries(5000) }); await b.complete(performance.now(), 5000); await b.settle();
         const runs = [], reused = [];
         for (let i = 0; i < 7; i++) {
           const before = new Set(b.rows());
           runs.push(await b.timed(() => b.clipboard.getState().addEntry('a fresh copy ' + i + ' ' + Math.random())));
           reused.push(b.rows().length - b.rows().filter((row) => before.has(row)).length);
           if (i === 0) window.__benchRebuilt = b.rows().filter((row) => !before.has(row)).map((row) => row.id + ' ' + row.className);
           await b.settle();
         }
         return { runs, reused, total: b.rows().length, rebuilt: window.__benchRebuilt };`,
      ),
    );
    const time = median(result.runs.map((r) => r.sync));
    const rebuilt = Math.max(...result.reused);
    const full = firstComplete[5000] ?? Number.NaN;
    line(
      `one new entry over 5,000: ${fmt(time)} (script + layout), ${fmt(median(result.runs.map((r) => r.frame)))} to the painted frame; ` +
        `at most ${rebuilt} rows built anew per render (the new one and the one that stopped being current); ` +
        `${(time / full).toFixed(3)} of the complete first render (${fmt(full)}; goal < 0.1; goal within one 16 ms frame to the painted frame)`,
    );
    line(`rows built anew by the first new entry: ${result.rebuilt.join('; ')}`);
    // Every row but the new one and the one that stopped being current keeps its element.
    expect(rebuilt).toBeLessThanOrEqual(2);
  });

  it('the paint floor: a whole-window repaint with next to no script, 5,000 entries and none', async () => {
    // The page's colour changes and changes back: style and paint only. What a change costs beyond
    // this is its own; this much every change that moves all visible rows pays.
    const result = check(
      await page<{ full: Timing[]; empty: Timing[] }>(
        `const recolour = (i) => () => { document.body.style.color = i % 2 ? '' : 'rgb(1, 2, 3)'; };
         const runs = async () => { const out = []; for (let i = 0; i < 9; i++) { out.push(await b.timed(recolour(i))); await b.settle(); } return out; };
         b.clipboard.setState({ entries: b.entries(5000) }); await b.complete(performance.now(), 5000); await b.settle();
         const full = await runs();
         b.clipboard.setState({ entries: [] }); await b.settle();
         return { full, empty: await runs() };`,
      ),
    );
    for (const [label, runs] of [
      ['5,000 entries', result.full],
      ['no entries', result.empty],
    ] as const) {
      line(
        `paint floor, ${label}: ${fmt(median(runs.map((r) => r.sync)))} (script + style), ${fmt(median(runs.map((r) => r.frame)))} to the painted frame`,
      );
    }
    expect(result.full).toHaveLength(9);
  });

  it('filtering 5,000 entries per keystroke', async () => {
    const result = check(
      await page<{ query: string; sync: number; frame: number; shown: number }[]>(
        `b.clipboard.setState({ entries: b.entries(5000) }); await b.complete(performance.now(), 5000);
         b.ui.getState().setSearchVisible(true); await b.complete(performance.now(), 5000); await b.settle();
         const out = [];
         let typed = '';
         for (const ch of args[0]) {
           typed += ch;
           const input = document.querySelector('#clipboard-content input[data-inline-search-input]');
           const timing = await b.timed(() => { input.value = typed; input.dispatchEvent(new Event('input', { bubbles: true })); });
           const list = document.querySelector('#clipboard-content [data-search-results]');
           out.push({ query: typed, ...timing, shown: Number(list ? list.dataset.searchResults : -1) });
           await b.settle(); await b.settle();
         }
         b.ui.getState().setSearchVisible(false); await b.settle();
         return out;`,
        ['tempor 12'],
      ),
    );
    for (const key of result)
      line(
        `keystroke "${key.query}": ${fmt(key.sync)} (script + layout), ${fmt(key.frame)} to the frame, ${key.shown} results`,
      );
    const narrow = result.filter((key) => key.shown <= 500);
    line(
      `keystrokes: median ${fmt(median(result.map((key) => key.sync)))} (script + layout), ${fmt(median(result.map((key) => key.frame)))} to the painted frame, ` +
        `slowest ${fmt(Math.max(...result.map((key) => key.frame)))}; with at most 500 results median ${fmt(median(narrow.map((key) => key.sync)))} (goal: within one 16 ms frame to the painted frame)`,
    );
    expect(result.length).toBe(9);
  });

  it('a 10 MB text among 5,000 entries', async () => {
    const result = check(
      await page<{ add: Timing; key: Timing; preview: number; version: number }>(
        `b.clipboard.setState({ entries: b.entries(5000) }); await b.settle();
         const huge = 'x'.repeat(10 * 1024 * 1024 - 6) + 'needle';
         const add = await b.timed(() => b.clipboard.getState().addEntry(huge));
         await b.settle();
         const row = b.rows().find((r) => r.classList.contains('selected'));
         const preview = row.querySelector('.entry-body').textContent.length;
         const version = (row.dataset.version || '').length;
         b.ui.getState().setSearchVisible(true); await b.settle();
         const input = document.querySelector('#clipboard-content input[data-inline-search-input]');
         const key = await b.timed(() => { input.value = 'needle'; input.dispatchEvent(new Event('input', { bubbles: true })); });
         await b.settle();
         b.ui.getState().setSearchVisible(false); await b.settle();
         return { add, key, preview, version };`,
      ),
    );
    line(
      `10 MB text: added and drawn in ${fmt(result.add.sync)} (${fmt(result.add.frame)} to the frame); ` +
        `search keystroke ${fmt(result.key.sync)}; preview ${result.preview} characters, version string ${result.version} characters`,
    );
    expect(result.preview).toBe(200);
  });

  // From clipboard-changed to the image's row on screen, and the longest frame meanwhile (the
  // page's thread must stay free while the pixels arrive and are encoded).
  async function imageToRow(width: number, height: number, draw: string[]) {
    const image = await png(width, height, ...draw);
    check(
      await page<boolean>(
        `b.clipboard.setState({ entries: b.entries(1000) }); await b.settle();
         const host = window.__QUILLORY_INTERNALS__;
         const mark = window.__benchImage = { changed: 0, stored: 0, shown: 0, longest: 0 };
         const handler = host.registerCallback(() => { if (!mark.changed) mark.changed = performance.now(); });
         await fetch(host.ipcBase + encodeURIComponent('plugin:event|listen'), { method: 'POST', headers: { 'Content-Type': 'application/json' },
           body: JSON.stringify({ event: 'clipboard-changed', target: { kind: 'Any' }, handler }) });
         const big = () => b.clipboard.getState().entries.find((e) => e.contentType === 'image' && e.metadata && e.metadata.imageWidth === args[0]);
         const unsubscribe = b.clipboard.subscribe(() => { if (!mark.stored && big()) mark.stored = performance.now(); });
         let last = 0;
         const watch = (now) => {
           if (mark.changed && last) mark.longest = Math.max(mark.longest, now - last);
           last = now;
           const entry = big();
           const row = entry && document.getElementById('entry-' + entry.id);
           const img = row && row.querySelector('img');
           if (img && img.complete && img.naturalWidth > 0) {
             requestAnimationFrame(() => requestAnimationFrame(() => { mark.shown = performance.now(); unsubscribe(); }));
             return;
           }
           requestAnimationFrame(watch);
         };
         requestAnimationFrame(watch);
         return true;`,
        [width],
      ),
    );
    await copy(image, { type: 'image/png' });
    const timing = await app.page.waitFor<{ changed: number; stored: number; shown: number; longest: number }>(
      `const m = window.__benchImage; return m && m.changed && m.shown ? m : null;`,
      120_000,
    );
    const size = await app.page.execute<{ width: number; height: number }>(
      `const e = window.__bench.clipboard.getState().entries[0]; return { width: e.metadata.imageWidth, height: e.metadata.imageHeight };`,
    );
    return { ...timing, size };
  }

  it.each([
    [3840, 2160, ['plasma:fractal', '-seed', '7']],
    [8000, 8000, ['gradient:navy-orange']],
  ])('a %i x %i image from clipboard-changed to its row on screen', async (width, height, draw) => {
    const timing = await imageToRow(width, height, draw);
    line(
      `${width} x ${height} image: ${fmt(timing.shown - timing.changed)} from clipboard-changed to its row on screen ` +
        `(${fmt(timing.stored - timing.changed)} reading and processing until it is in the history, ${fmt(timing.shown - timing.stored)} from there to the painted row); ` +
        `longest frame meanwhile ${fmt(timing.longest)}`,
    );
    expect(timing.size).toEqual({ width, height });
  });
});
