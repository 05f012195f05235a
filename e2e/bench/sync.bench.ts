// Cloud sync between two running programs on the backend stand-in: a pin on one to its row on the
// other (median of 20), and switching sync on with 5,000 cloud rows and 5,000 local pinned entries
// (time, the page's longest stall meanwhile, memory of the page's process before and after).
// Figures are printed; goals are reported, never asserted as timings.
import { mkdtempSync, readFileSync, readdirSync, readlinkSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { startBackend, type Backend, type GatewayHandle } from '../../backend/kit.ts';
import type { RunningApp } from '../lib/app';
import { launchOnOwnDesktop, launchSignedIn, signedInStore, SYNC_ON, type RemoteApp } from '../lib/sync-desktops';

const EMAIL = 'bench@quillory.test';
const RUNS = 20;
const ROWS = 5000;
/** How long the page is still watched after sync runs. */
const AFTER_ENABLED_MS = 1000;
const work = mkdtempSync(join(tmpdir(), 'quillory-sync-bench-'));
const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] as number;
const report: string[] = [];
function line(text: string): void {
  report.push(text);
  console.log(`[sync bench] ${text}`);
}

/** Resident memory of the web processes on this desktop (the page of the first program). */
function webProcessRssKb(): number {
  let total = 0;
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (!readlinkSync(`/proc/${entry}/exe`).endsWith('WebKitWebProcess')) continue;
      const env = readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0');
      if (!env.includes(`DISPLAY=${process.env.DISPLAY}`)) continue;
      total += Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${entry}/status`, 'utf8'))?.[1] ?? 0);
    } catch {
      // Ended while we looked, or not ours to read.
    }
  }
  return total;
}

let backend: Backend;
let second: GatewayHandle;
let a: RunningApp;
let b: RemoteApp;

beforeAll(async () => {
  backend = await startBackend();
  second = await backend.addGateway();
  a = await launchSignedIn(backend, EMAIL);
  b = await launchOnOwnDesktop(second, backend.anonKey, await signedInStore(backend, EMAIL), work);
  await a.page.waitFor(SYNC_ON, 60000);
  await b.page.waitFor(SYNC_ON, 60000);
});

afterAll(async () => {
  await a?.stop();
  await b?.stop();
  await backend?.stop();
  console.log(['', '== sync benchmark', ...report].join('\n'));
});

test('a pin on one program to its row on the other', async () => {
  const times: number[] = [];
  for (let run = 0; run < RUNS; run++) {
    const text = `bench pin ${run}`;
    const arrival = b.page.executeAsync<number>(
      `const [text, done] = arguments;
       const store = window.__E2E_STORES__.clipboard;
       const seen = () => store.getState().getPinnedEntries().some((e) => e.content === text);
       if (seen()) { done(Date.now()); return; }
       const off = store.subscribe(() => { if (seen()) { off(); done(Date.now()); } });`,
      [text],
    );
    const pinnedAt = await a.page.execute<number>(
      `const [text] = arguments;
       const at = Date.now();
       window.__E2E_STORES__.clipboard.getState().addEntry(text, 'text', undefined, { pinned: true });
       return at;`,
      [text],
    );
    times.push((await arrival) - pinnedAt);
  }
  line(
    `pin → row on the other program: median ${median(times).toFixed(0)} ms, max ${Math.max(...times).toFixed(0)} ms over ${RUNS} (goal < 1000 ms)`,
  );
});

test('reconnect after 100 offline changes on each program to both converged', async () => {
  const CHANGES = 100;
  const pinned = (page: typeof b.page) =>
    page.execute<string[]>(
      'return window.__E2E_STORES__.clipboard.getState().getSortedEntries().filter((e) => e.pinned).map((e) => e.id)',
    );
  backend.control.setOffline(true);
  second.control.setOffline(true);
  await a.page.waitFor('return window.__E2E_SYNC__.getStatus().enabled === false || undefined', 60000);
  await b.page.waitFor('return window.__E2E_SYNC__.getStatus().enabled === false || undefined', 60000);
  // Each side pins entries of its own and reorders what both had: changes on both sides of shared items too.
  const offline = `const [name, count] = arguments;
    const store = window.__E2E_STORES__.clipboard.getState();
    const ids = [];
    for (let i = 0; i < count - 1; i++) ids.push(store.addEntry(name + ' offline ' + i, 'text', undefined, { pinned: true }).id);
    const all = window.__E2E_STORES__.clipboard.getState().getSortedEntries().filter((e) => e.pinned).map((e) => e.id);
    window.__E2E_STORES__.clipboard.getState().reorderPinnedEntries([...all].reverse());
    return ids;`;
  const mine = [
    ...(await a.page.execute<string[]>(offline, ['first', CHANGES])),
    ...(await b.page.execute<string[]>(offline, ['second', CHANGES])),
  ];
  const started = Date.now();
  backend.control.setOffline(false);
  second.control.setOffline(false);
  let converged = 0;
  let feedsBack: number | undefined;
  const running = (page: typeof b.page) => page.execute<boolean>('return window.__E2E_SYNC__.getStatus().enabled');
  for (;;) {
    if (feedsBack === undefined && (await running(a.page)) && (await running(b.page))) feedsBack = Date.now() - started;
    const [left, right] = [await pinned(a.page), await pinned(b.page)];
    if (JSON.stringify(left) === JSON.stringify(right) && mine.every((id) => left.includes(id))) {
      converged = Date.now() - started;
      break;
    }
    if (Date.now() - started > 120000) throw new Error('the two programs did not converge');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  line(
    `reconnect after ${CHANGES} offline changes on each → both converged: ${converged} ms (goal < 2000 ms); ` +
      `of it waiting for the feeds' reconnect attempts: ${feedsBack ?? converged} ms`,
  );
});

test(`switching sync on with ${ROWS} cloud rows and ${ROWS} local pinned entries`, async () => {
  const [user] = await backend.sql<{ id: string }>('select id::text from auth.users where email = $1', [EMAIL]);
  const rowCount = async () =>
    Number(
      (
        await backend.sql<{ n: string }>('select count(*)::text as n from public.synced_items where user_id = $1', [
          user!.id,
        ])
      )[0]!.n,
    );
  // The figures before leave pinned entries here and rows in the cloud: they are deleted (sync still
  // on), so the case starts from exactly the rows and entries it names.
  await a.page.execute('window.__E2E_STORES__.clipboard.setState({ entries: [] })');
  const cleared = Date.now();
  while ((await rowCount()) > 0) {
    if (Date.now() - cleared > 120000) throw new Error("the earlier figures' rows were not deleted");
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  await a.page.execute('window.__E2E_STORES__.settings.getState().setSyncEnabled(false)');
  await a.page.waitFor('return window.__E2E_SYNC__.getStatus().enabled === false || undefined');
  const rows = Array.from({ length: ROWS }, (_, i) => {
    const id = `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`;
    return { id, content: JSON.stringify({ id, content: `cloud row ${i}`, contentType: 'text', pinned: true }) };
  });
  await backend.sql(
    `insert into public.synced_items (id, user_id, device_id, type, content)
     select r->>'id', $1, 'elsewhere', 'pinned-clip', r->>'content' from jsonb_array_elements($2::jsonb) r`,
    [user!.id, JSON.stringify(rows)],
  );
  await a.page.execute(
    `const [count] = arguments;
     const store = window.__E2E_STORES__.clipboard;
     const base = Date.now() - count;
     const local = Array.from({ length: count }, (_, i) => ({ id: crypto.randomUUID(), timestamp: base + i, content: 'local pinned ' + i, contentType: 'text', pinned: true }));
     store.setState({ entries: local });`,
    [ROWS],
  );
  await new Promise((resolve) => setTimeout(resolve, 2000));
  const before = webProcessRssKb();
  // The page is watched from inside (a 5 ms ticker) and polled from here, so a busy page cannot
  // time the script out. The ticker goes on for a second after sync runs: the merged list is drawn
  // and the merge's pushes start then.
  await a.page.execute(
    `const [afterMs] = arguments;
     const bench = (window.__syncBench = { longest: 0, over: 0, longestAfter: 0, overAfter: 0, started: performance.now(), ms: undefined, done: false });
     let last = performance.now();
     bench.tick = setInterval(() => {
       const now = performance.now();
       const stall = now - last;
       last = now;
       if (bench.ms === undefined) {
         bench.longest = Math.max(bench.longest, stall);
         if (stall > 50) bench.over++;
         if (window.__E2E_SYNC__.getStatus().enabled) bench.ms = now - bench.started;
         return;
       }
       bench.longestAfter = Math.max(bench.longestAfter, stall);
       if (stall > 50) bench.overAfter++;
       if (now - bench.started - bench.ms >= afterMs) {
         bench.done = true;
         clearInterval(bench.tick);
       }
     }, 5);
     window.__E2E_STORES__.settings.getState().setSyncEnabled(true);`,
    [AFTER_ENABLED_MS],
  );
  const result = await a.page.waitFor<{
    ms: number;
    longestStall: number;
    over: number;
    longestAfter: number;
    overAfter: number;
  }>(
    'const b = window.__syncBench; return b.done ? { ms: b.ms, longestStall: b.longest, over: b.over, longestAfter: b.longestAfter, overAfter: b.overAfter } : undefined',
    300000,
  );
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const after = webProcessRssKb();
  const pinned = await a.page.execute<number>(
    'return window.__E2E_STORES__.clipboard.getState().getPinnedEntries().length',
  );
  line(
    `enabling with ${ROWS} cloud + ${ROWS} local: ${result.ms.toFixed(0)} ms (goal < 5000 ms), longest stall ${result.longestStall.toFixed(0)} ms (goal ≤ 50 ms), ${result.over} stalls over 50 ms, ${pinned} pinned entries after; in the ${AFTER_ENABLED_MS} ms after: longest stall ${result.longestAfter.toFixed(0)} ms, ${result.overAfter} over 50 ms; load average ${loadavg()[0]!.toFixed(1)}`,
  );
  line(`page memory: ${(before / 1024).toFixed(0)} MiB before, ${(after / 1024).toFixed(0)} MiB after the merge`);
  // The local entries reach the cloud after enabling, paced to the hosted realtime rate (each row is one
  // message for each of the account's two devices).
  const count = rowCount;
  const drainStarted = Date.now();
  const startCount = await count();
  let rowsNow = startCount;
  while (rowsNow < 2 * ROWS && Date.now() - drainStarted < 600000) {
    await new Promise((resolve) => setTimeout(resolve, 1000));
    rowsNow = await count();
  }
  const seconds = (Date.now() - drainStarted) / 1000;
  line(
    `local entries written after enabling: ${rowsNow - startCount} rows in ${seconds.toFixed(0)} s more ` +
      `(${((rowsNow - startCount) / seconds).toFixed(0)} rows/s, ${((2 * (rowsNow - startCount)) / seconds).toFixed(0)} realtime messages/s for two devices; hosted limit 100/s)`,
  );
});
