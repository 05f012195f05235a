// Where the page's memory goes, by the engine's own tools: starts the test build with WebKit's
// inspector served over HTTP (WEBKIT_INSPECTOR_HTTP_SERVER, the library's own switch), then at rest
// and after N distinct images or texts copied with xclip (or N host events whose payloads differ)
// forces collections and takes a JavaScript heap snapshot and the engine's memory categories through
// the inspector protocol. Prints the live heap by class beside the web process's anonymous memory.
// A diagnostic, run by hand inside scripts/with-desktop:
//   node e2e/bench/page_heap.mjs [images|texts|events] [N]
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const ROOT = resolve(new URL('../..', import.meta.url).pathname);
const require = createRequire(join(ROOT, 'web', 'package.json'));
const WebSocket = require('ws');
const BINARY = resolve(process.env.QUILLORY_BINARY ?? join(ROOT, 'build', 'test', 'quillory'));
const KIND = process.argv[2] ?? 'images';
const COUNT = Number(process.argv[3] ?? 100);
const PORT = 20000 + (process.pid % 20000);
const folder = mkdtempSync(join(tmpdir(), 'quillory-heap-'));
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

async function waitFor(what, check, limitMs = 120_000) {
  const until = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) throw new Error(`gave up waiting for ${what}`);
    await sleep(200);
  }
}

/** The page target behind the inspector's HTTP server. */
async function connect() {
  const path = await waitFor('the inspector to list the page', async () => {
    try {
      const html = await (await fetch(`http://127.0.0.1:${PORT}/`)).text();
      return /\/socket\/\d+\/\d+\/WebPage/.exec(html)?.[0];
    } catch {
      return undefined;
    }
  });
  const socket = new WebSocket(`ws://127.0.0.1:${PORT}${path}`);
  await new Promise((done, fail) => {
    socket.once('open', done);
    socket.once('error', fail);
  });
  let next = 1;
  const pending = new Map();
  let target;
  socket.on('message', (data) => {
    const message = JSON.parse(String(data));
    if (process.env.QUILLORY_HEAP_TRACE) console.log(String(data).slice(0, 300));
    if (message.method === 'Target.targetCreated' && message.params.targetInfo.type === 'page')
      target = message.params.targetInfo.targetId;
    if (message.method === 'Target.dispatchMessageFromTarget') {
      const inner = JSON.parse(message.params.message);
      if (inner.method === 'Memory.trackingUpdate') inspector.lastTracking = inner.params.event;
      pending.get(inner.id)?.(inner);
    }
  });
  await waitFor('the page target', () => target);
  const inspector = {
    call(method, params = {}) {
      const id = next++;
      socket.send(
        JSON.stringify({
          id: next++,
          method: 'Target.sendMessageToTarget',
          params: { targetId: target, message: JSON.stringify({ id, method, params }) },
        }),
      );
      return new Promise((done, fail) =>
        pending.set(id, (answer) =>
          answer.error ? fail(new Error(JSON.stringify(answer.error))) : done(answer.result),
        ),
      );
    },
    close: () => socket.close(),
  };
  return inspector;
}

function webProcess(host) {
  const tree = JSON.parse(
    execFileSync('python3', [join(ROOT, 'e2e/bench/footprint_measure.py'), 'tree', String(host)], { encoding: 'utf8' }),
  );
  let best = { pid: 0, anonMb: 0 };
  for (const pid of tree) {
    try {
      if (!readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('WebKitWebProces')) continue;
      const kb = [...readFileSync(`/proc/${pid}/smaps`, 'utf8').matchAll(/^Anonymous:\s+(\d+)/gm)].reduce(
        (sum, m) => sum + Number(m[1]),
        0,
      );
      if (kb / 1024 > best.anonMb) best = { pid, anonMb: kb / 1024 };
    } catch {
      // ended while read
    }
  }
  return best;
}

/** The engine's own memory categories (javascript, images, layers, page, ...), in MB. */
async function categories(inspector) {
  inspector.lastTracking = undefined;
  await inspector.call('Memory.startTracking');
  await waitFor('a memory reading', () => inspector.lastTracking, 20_000);
  await inspector.call('Memory.stopTracking');
  const out = {};
  for (const c of inspector.lastTracking.categories) out[c.type] = c.size / 1048576;
  return out;
}

/** Collections, then a snapshot summed by class. */
async function snapshot(inspector) {
  await inspector.call('Heap.gc');
  await sleep(500);
  await inspector.call('Heap.gc');
  const memory = await categories(inspector).catch((e) => ({ unavailable: String(e) }));
  const { snapshotData } = await inspector.call('Heap.snapshot');
  const snap = JSON.parse(snapshotData);
  // JavaScriptCore's snapshot: nodes are flat [id, size, classNameIndex, flags] quadruples.
  const byClass = new Map();
  let total = 0;
  for (let i = 0; i < snap.nodes.length; i += 4) {
    const size = snap.nodes[i + 1];
    const name = snap.nodeClassNames[snap.nodes[i + 2]];
    const entry = byClass.get(name) ?? [0, 0];
    entry[0] += 1;
    entry[1] += size;
    byClass.set(name, entry);
    total += size;
  }
  return { total, byClass, memory, raw: snapshotData };
}

function difference(before, after) {
  const rows = [];
  for (const [name, [count, bytes]] of after.byClass) {
    const [c0, b0] = before.byClass.get(name) ?? [0, 0];
    if (Math.abs(bytes - b0) > 16 * 1024) rows.push([name, count - c0, bytes - b0]);
  }
  rows.sort((a, b) => Math.abs(b[2]) - Math.abs(a[2]));
  return rows
    .slice(0, 25)
    .map(([n, c, b]) => `  ${n.padEnd(36)} ${String(c).padStart(7)} objects ${(b / 1048576).toFixed(2).padStart(8)} MB`)
    .join('\n');
}

const IDENTIFIER = JSON.parse(readFileSync(join(ROOT, 'native/manifest/build-settings.json'), 'utf8')).APP_IDENTIFIER;
const TRAY_MENU = ['--dest', IDENTIFIER, '--object-path', '/org/ayatana/NotificationItem/quillory/Menu'];

async function clearHistory() {
  const layout = execFileSync(
    'gdbus',
    ['call', '--session', ...TRAY_MENU, '--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]'],
    { encoding: 'utf8' },
  );
  const item = [...layout.matchAll(/\((\d+), \{[^}]*?'label': <'([^']*)'>/g)].find((m) => m[2] === 'Clear History');
  if (!item) throw new Error('no tray item Clear History');
  execFileSync('gdbus', [
    'call',
    '--session',
    ...TRAY_MENU,
    '--method',
    'com.canonical.dbusmenu.Event',
    '--',
    item[1],
    'clicked',
    '<0>',
    '0',
  ]);
  const dialog = await waitFor('the Clear history dialog', () => {
    try {
      return execFileSync('xdotool', ['search', '--name', '^Clear history$'], { encoding: 'utf8' })
        .trim()
        .split('\n')
        .pop();
    } catch {
      return undefined;
    }
  });
  execFileSync('xdotool', ['windowactivate', '--sync', dialog]);
  await sleep(300);
  execFileSync('xdotool', ['key', 'Return']);
}

let owner;
function copy(file, type) {
  const previous = owner;
  const started = spawn('xclip', ['-verbose', '-selection', 'clipboard', '-t', type, '-i', file], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  owner = started;
  return new Promise((done, fail) => {
    let said = '';
    started.stderr.on('data', (chunk) => {
      said += chunk;
      if (said.includes('Waiting for selection requests')) {
        previous?.kill();
        done();
      }
    });
    started.once('exit', () => fail(new Error(`xclip ended: ${said}`)));
  });
}

const program = spawn(BINARY, [], {
  stdio: 'ignore',
  env: { ...process.env, WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${PORT}` },
});
try {
  const inspector = await connect();
  const evaluate = async (expression) =>
    (await inspector.call('Runtime.evaluate', { expression, returnByValue: true })).result.value;
  await waitFor('the page', async () => (await evaluate('document.readyState')) === 'complete');
  await sleep(15_000);
  // Counted by the rows' set size: a long list draws only the rows near the viewport.
  const countEntries = () =>
    evaluate(`Math.max(document.querySelectorAll('[data-entry-type]').length,
      ...[...document.querySelectorAll('[aria-setsize]')].map((row) => Number(row.getAttribute('aria-setsize'))))`);
  const rest = await snapshot(inspector);
  const restAnon = webProcess(program.pid).anonMb;
  const files = [];
  if (KIND === 'images') {
    execFileSync('python3', [join(ROOT, 'e2e/bench/screenshot_pngs.py'), folder, String(COUNT)]);
    for (const f of readdirSync(folder).sort((a, b) => Number(/\d+/.exec(a)) - Number(/\d+/.exec(b))))
      files.push(join(folder, f));
  } else if (KIND === 'texts') {
    for (let n = 0; n < COUNT; n++) {
      const file = join(folder, `t${n}.txt`);
      writeFileSync(file, `entry ${n} `.repeat(40));
      files.push(file);
    }
  }
  if (KIND === 'events') {
    // Host events whose payloads differ, as a window resized pixel by pixel sends them: the page
    // listens and asks the host to emit them, and each comes back through the host's delivery.
    await inspector.call('Runtime.evaluate', {
      awaitPromise: true,
      expression: `(async () => {
        const host = window.__QUILLORY_INTERNALS__;
        window.__probeCount = 0;
        const handler = host.registerCallback(() => window.__probeCount++);
        const call = (cmd, args) => fetch(host.ipcBase + encodeURIComponent(cmd), {
          method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args) });
        await call('plugin:event|listen', { event: 'memory-probe', handler });
        for (let n = 0; n < ${COUNT}; n++)
          await call('plugin:event|emit', { event: 'memory-probe', payload: { width: 700 + n, height: 500 } });
      })()`,
    });
    await waitFor('every event', async () => (await evaluate('window.__probeCount')) === COUNT);
  } else {
    const baseEntries = await countEntries();
    for (const [n, file] of files.entries()) {
      await copy(file, KIND === 'images' ? 'image/png' : 'UTF8_STRING');
      await waitFor(`entry ${n + 1}`, async () => (await countEntries()) >= baseEntries + n + 1);
    }
  }
  await sleep(15_000);
  const full = await snapshot(inspector);
  const fullAnon = webProcess(program.pid).anonMb;
  console.log(`[page heap] ${KIND} × ${COUNT}`);
  console.log(
    `  JS heap (live, after a collection): ${(rest.total / 1048576).toFixed(1)} → ${(full.total / 1048576).toFixed(1)} MB`,
  );
  console.log(`  web process anonymous memory:      ${restAnon.toFixed(1)} → ${fullAnon.toFixed(1)} MB`);
  for (const [name, mb] of Object.entries(full.memory))
    console.log(`  engine's ${name.padEnd(12)} ${(rest.memory[name] ?? 0).toFixed?.(1)} → ${mb.toFixed?.(1) ?? mb} MB`);
  console.log(difference(rest, full));
  if (KIND === 'images') {
    // Clear History from the tray, confirmed in its dialog; then the page as the collector left it
    // a minute later, and after forced collections.
    await clearHistory();
    await waitFor('an empty history', async () => (await countEntries()) === 0);
    owner?.kill();
    await sleep(60_000);
    const idle = webProcess(program.pid).anonMb;
    const cleared = await snapshot(inspector);
    const collected = webProcess(program.pid).anonMb;
    console.log(
      `  60 s after Clear History: web process ${idle.toFixed(1)} MB; after collections ${collected.toFixed(1)} MB, ` +
        `JS heap ${(cleared.total / 1048576).toFixed(1)} MB`,
    );
  }
  if (process.env.QUILLORY_HEAP_KEEP) {
    writeFileSync(join(process.env.QUILLORY_HEAP_KEEP, 'rest.heapsnapshot'), rest.raw);
    writeFileSync(join(process.env.QUILLORY_HEAP_KEEP, 'full.heapsnapshot'), full.raw);
  }
  inspector.close();
} finally {
  owner?.kill();
  program.kill();
  rmSync(folder, { recursive: true, force: true });
}
