// Hostile requests against the real program's IPC entry: random and malformed bodies, headers,
// command names and argument types, deep nesting and oversize bodies. Every request must get an
// answer, the host must live on, and an ordinary command must still work afterwards.
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { dataDir, launch, VERSION, type RunningApp } from './lib/app';
import { programLogs, waitForLog } from './lib/native-log';

let app: RunningApp;

beforeAll(async () => {
  app = await launch();
});
afterAll(async () => {
  await app?.stop();
});

interface Answer {
  status: number;
  text: string;
}

/** Sends one raw request from the page and gives its status and text (status 0: the fetch failed). */
function send(
  command: string,
  init: { body?: string; headers?: Record<string, string>; bytes?: number },
): Promise<Answer> {
  return app.page.executeAsync<Answer>(
    `const [command, init, done] = arguments;
     const body = init.bytes !== undefined ? new Uint8Array(init.bytes) : init.body;
     fetch(window.__QUILLORY_INTERNALS__.ipcBase + encodeURIComponent(command),
           { method: 'POST', headers: init.headers || {}, body })
       .then(async (r) => done({ status: r.status, text: await r.text() }))
       .catch((e) => done({ status: 0, text: String(e) }));`,
    [command, init],
  );
}

const BODY_LIMIT = 256 * 1024 * 1024;

describe('limits of one request', () => {
  it.each([
    ['100,000 levels of arrays', '['.repeat(100000) + ']'.repeat(100000)],
    ['100,000 levels of objects', '{"a":'.repeat(100000) + '1' + '}'.repeat(100000)],
    ['65 levels', '{"v":' + '['.repeat(64) + ']'.repeat(64) + '}'],
  ])('refuses %s before anything runs', async (_, body) => {
    const r = await send('plugin:store|set', { body, headers: { 'Content-Type': 'application/json' } });
    expect(r).toEqual({
      status: 400,
      text: 'invalid IPC body for command plugin:store|set: values may nest at most 64 levels deep',
    });
  });

  it('takes values nested 64 levels deep', async () => {
    const r = await send('plugin:os|platform', {
      body: '{"v":' + '['.repeat(63) + ']'.repeat(63) + '}',
      headers: { 'Content-Type': 'application/json' },
    });
    expect(r).toEqual({ status: 200, text: '"linux"' });
  });

  it('refuses a deep arguments header of a bytes request', async () => {
    const args = encodeURIComponent('['.repeat(5000) + ']'.repeat(5000));
    const r = await send('plugin:clipboard-manager|write_image', {
      bytes: 8,
      headers: { 'Content-Type': 'application/octet-stream', 'Quillory-Args': args },
    });
    expect(r.status).toBe(400);
    expect(r.text).toContain('values may nest at most 64 levels deep');
  });

  // The page builds and sends 256 MiB for the second request: slow on a loaded machine.
  it('refuses an oversize arguments header and an oversize body with 413', { timeout: 180_000 }, async () => {
    const header = await send('plugin:clipboard-manager|write_image', {
      bytes: 8,
      headers: {
        'Content-Type': 'application/octet-stream',
        'Quillory-Args': encodeURIComponent(JSON.stringify({ x: 'a'.repeat(70000) })),
      },
    });
    expect(header.status).toBe(413);
    expect(header.text).toContain('the arguments header may hold at most 64 KiB');
    const body = await send('plugin:clipboard-manager|write_image', {
      bytes: BODY_LIMIT + 1,
      headers: { 'Content-Type': 'application/octet-stream' },
    });
    expect(body.status).toBe(413);
    expect(body.text).toBe(
      'IPC request for command plugin:clipboard-manager|write_image is too large: the body may hold at most 256 MiB',
    );
  });
});

// Commands a fuzzer must not call: they end the program, type into other windows, open modal
// dialogs that wait for a person, or start a pointer grab.
const EXCLUDED = new Set([
  'exit_app',
  'tray_quit_app',
  'hide_and_paste',
  'save_png_image_file',
  'plugin:window|close',
  'plugin:window|destroy',
  'plugin:window|start_dragging',
  'plugin:dialog|ask',
  'plugin:dialog|message',
  'plugin:opener|open_url',
  'plugin:updater|download_and_install',
  'plugin:updater|install',
  'plugin:updater|download',
]);
const KNOWN = [
  'show_app',
  'hide_app',
  'set_stay_on_top',
  'set_dock_icon_visibility',
  'update_tray_language',
  'set_polling_interval',
  'check_accessibility_permissions',
  'request_accessibility_permissions',
  'handle_tray_toggle_window',
  'tray_clear_history',
  'take_pending_deep_links',
  'open_auth_session',
  'native_sign_in_with_apple',
  'plugin:app|version',
  'plugin:app|name',
  'plugin:app|default_window_icon',
  'plugin:event|listen',
  'plugin:event|unlisten',
  'plugin:event|emit',
  'plugin:window|is_visible',
  'plugin:window|set_focus',
  'plugin:window|set_always_on_top',
  'plugin:window|inner_size',
  'plugin:store|load',
  'plugin:store|get',
  'plugin:store|set',
  'plugin:store|keys',
  'plugin:store|save',
  'plugin:clipboard-manager|read_text',
  'plugin:clipboard-manager|write_text',
  'plugin:clipboard-manager|write_image',
  'plugin:clipboard-manager|read_image',
  'plugin:log|log',
  'plugin:log|log_batch',
  'plugin:os|platform',
  'plugin:deep-link|get_current',
  'plugin:global-shortcut|is_registered',
  'plugin:window-state|filename',
  'plugin:autostart|is_enabled',
  'plugin:menu|new',
  'plugin:window|maximize',
].filter((c) => !EXCLUDED.has(c));

// The generator runs in the page, seeded, so a failure can be replayed from its seed.
const FUZZ_BATCH = `
const [seed, count, known, excluded, done] = arguments;
let s = seed >>> 0;
const rnd = () => { s = (s + 0x6d2b79f5) >>> 0; let t = s; t = Math.imul(t ^ (t >>> 15), t | 1); t ^= t + Math.imul(t ^ (t >>> 7), t | 61); return ((t ^ (t >>> 14)) >>> 0) / 4294967296; };
const pick = (a) => a[Math.floor(rnd() * a.length)];
const int = (n) => Math.floor(rnd() * n);
const text = (n) => { let o = ''; const len = int(n); for (let i = 0; i < len; i++) o += String.fromCharCode(int(rnd() < 0.9 ? 128 : 0x3000)); return o; };
const value = (depth) => {
  switch (int(depth > 3 ? 6 : 9)) {
    case 0: return null; case 1: return rnd() < 0.5; case 2: return int(1e9) - 5e8; case 3: return rnd() * 1e300;
    case 4: return text(40); case 5: return -1;
    case 6: { const a = []; for (let i = int(5); i > 0; i--) a.push(value(depth + 1)); return a; }
    default: { const o = {}; for (let i = int(5); i > 0; i--) o[pick(['label', 'value', 'key', 'rid', 'path', 'text', 'event', 'handler', 'enabled', 'language', 'intervalMs', 'url', text(8)])] = value(depth + 1); return o; }
  }
};
const command = () => {
  const base = pick(known);
  switch (int(8)) {
    case 0: return base.toUpperCase();
    case 1: return base + text(4);
    case 2: return 'plugin:' + text(10) + '|' + text(10);
    case 3: return text(30);
    case 4: return 'x'.repeat(int(5000));
    default: return base;
  }
};
const body = () => {
  switch (int(9)) {
    case 0: return undefined;
    case 1: return '';
    case 2: return text(200);
    case 3: { const j = JSON.stringify(value(0)); return j.slice(0, int(j.length + 1)); }
    case 4: return '['.repeat(200 + int(5000));
    case 5: { const b = new Uint8Array(int(4096)); crypto.getRandomValues(b); return b; }
    case 6: return JSON.stringify(value(0));
    default: return JSON.stringify(value(1) ?? {});
  }
};
const headers = () => {
  const h = {};
  const type = pick(['application/json', 'application/octet-stream', 'text/plain', 'application/json; charset=utf-8', null, text(10)]);
  if (type !== null) h['Content-Type'] = type.replace(/[^\\x20-\\x7e]/g, '');
  if (rnd() < 0.4) h['Quillory-Args'] = pick([encodeURIComponent(JSON.stringify(value(0))), '%E0%A4%A', '%%%', encodeURIComponent('{'.repeat(300)), encodeURIComponent('[]')]);
  if (rnd() < 0.2) h['Quillory-Window'] = pick(['main', 'other', '']);
  return h;
};
const pending = [];
const stats = { sent: 0, answered: 0, failed: 0, statuses: {} };
for (let i = 0; i < count; i++) {
  let cmd = command();
  if (excluded.includes(cmd)) cmd = 'plugin:os|platform';
  stats.sent++;
  pending.push(fetch(window.__QUILLORY_INTERNALS__.ipcBase + encodeURIComponent(cmd), { method: 'POST', headers: headers(), body: body() })
    .then(async (r) => { await r.arrayBuffer(); stats.answered++; stats.statuses[r.status] = (stats.statuses[r.status] || 0) + 1; })
    .catch(() => { stats.failed++; }));
}
Promise.all(pending).then(() => done(stats));
`;

describe('what the page reaches', () => {
  it("opens only the program's own store files and moves nothing else of the data folder", async () => {
    expect(existsSync(join(dataDir(), 'webview'))).toBe(true); // the web engine's live data
    // A save under way has its temporary file beside the store (`.quillory-` and six characters).
    const listing = () =>
      readdirSync(dataDir())
        .filter((name) => !/^\.quillory-[A-Za-z0-9]{6}$/.test(name))
        .sort();
    const before = listing();
    for (const path of ['webview', '.window-state.json', 'app-store.json.corrupt-20250101T000000.000', 'x.json', '']) {
      const answer = await app.page.invoke('plugin:store|load', { path });
      expect(answer.ok, path).toBe(false);
      expect(answer.error, path).toMatch(/^store path refused: ".*" is not a store file of this program \(/);
    }
    expect(listing()).toEqual(before);
    expect(programLogs()).not.toContain('moved it aside');
    for (const path of ['app-store.json', 'sync.json'])
      expect((await app.page.invoke('plugin:store|load', { path })).ok, path).toBe(true);
  });

  it('writes a page log message with line breaks and other control characters as one line', async () => {
    const forged = 'forged line';
    const records = [
      { level: 3, message: `probe-single\n[2026-01-01 00:00:00.000] [webview] [error] [ERROR] ${forged}` },
      { level: 3, message: `probe-batch\r\n[ERROR] ${forged}\u001b[31m\u2028`, location: 'x.js:1:2\n[ERROR] forged' },
    ];
    expect(await app.page.invoke('plugin:log|log', records[0]!)).toEqual({ ok: true, value: null });
    expect(await app.page.invoke('plugin:log|log_batch', { records: [records[1]] })).toEqual({ ok: true, value: null });
    await waitForLog('probe-batch');
    const lines = programLogs().split('\n');
    expect(lines.filter((line) => line.includes(forged) && !/\[webview\] \[info\] probe-/.test(line))).toEqual([]);
    expect(lines.find((line) => line.includes('probe-single'))).toMatch(/probe-single\\n\[2026-01-01 00:00:00\.000\]/);
    expect(lines.find((line) => line.includes('probe-batch'))).toContain(
      `probe-batch\\r\\n[ERROR] ${forged}\\x1b[31m\\u2028 (x.js:1:2\\n[ERROR] forged)`,
    );
  });
});

describe('fuzzing the IPC entry', () => {
  it('answers every random and malformed request, stays up and still serves a valid command', async () => {
    let sent = 0;
    let answered = 0;
    const statuses: Record<string, number> = {};
    for (let batch = 0; batch < 12; batch++) {
      const stats = await app.page.executeAsync<{
        sent: number;
        answered: number;
        failed: number;
        statuses: Record<string, number>;
      }>(FUZZ_BATCH, [0x5eed + batch, 250, KNOWN, [...EXCLUDED]]);
      sent += stats.sent;
      answered += stats.answered;
      for (const [k, v] of Object.entries(stats.statuses)) statuses[k] = (statuses[k] ?? 0) + v;
      expect(stats.failed, `batch ${batch}: requests that got no answer`).toBe(0);
    }
    console.log(`IPC fuzz: ${sent} requests sent, ${answered} answered; statuses ${JSON.stringify(statuses)}`);
    expect(answered).toBe(sent);
    expect(await app.page.invoke('plugin:app|version')).toEqual({ ok: true, value: VERSION });
    await app.page.invoke('show_app');
    expect(await app.page.invoke('plugin:window|is_visible', { label: 'main' })).toEqual({ ok: true, value: true });
  });
});
