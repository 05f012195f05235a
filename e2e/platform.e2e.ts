// Platform services as the desktop sees them: window commands, dialogs, autostart entry, opener,
// OS information and log, deep links from a second launch, and store files that survive a kill.
import { execFileSync } from 'node:child_process';
import {
  chmodSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  realpathSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BINARY, dataDir, IDENTIFIER, launch, ROOT, startProgram, type RunningApp } from './lib/app';
import { keysToWindow, run, screenshot, waitUntil, windowOf, xdotool } from './lib/desktop';
import { programLogs as logText, waitForLog } from './lib/native-log';

const work = mkdtempSync(join(tmpdir(), 'quillory-platform-'));
const opened = join(work, 'opened-url');

/** The program instance this test started (through WebKitWebDriver). */
function appPid(): number {
  const target = realpathSync(BINARY);
  const parent = (pid: number): number => {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  };
  const ours: number[] = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (!readlinkSync(`/proc/${entry}/exe`).startsWith(target)) continue;
      for (let p = Number(entry); p > 1; p = parent(p)) {
        if (p === process.pid) {
          ours.push(Number(entry));
          break;
        }
      }
    } catch {
      /* gone meanwhile */
    }
  }
  if (ours.length !== 1) throw new Error(`expected one running program, found ${ours.length}`);
  return ours[0]!;
}

function alive(pid: number): boolean {
  try {
    process.kill(pid, 0);
    return !readFileSync(`/proc/${pid}/stat`, 'utf8').includes(') Z ');
  } catch {
    return false;
  }
}

/** A later launch of the program with `args`; resolves with its exit code. */
const secondLaunch = (args: string[]) => startProgram(args, { killAfterMs: 20000 }).exited;

/** Starts recording the payloads of a page event in window.__events[name]. */
async function record(app: RunningApp, event: string): Promise<void> {
  const r = await app.page.executeAsync<{ ok: boolean; error?: string }>(
    `const [event, done] = arguments;
     const host = window.__QUILLORY_INTERNALS__;
     window.__events = window.__events || {};
     window.__events[event] = [];
     const handler = host.registerCallback((data) => window.__events[event].push(data.payload));
     fetch(host.ipcBase + encodeURIComponent('plugin:event|listen'), { method: 'POST', headers: { 'Content-Type': 'application/json' },
       body: JSON.stringify({ event, target: { kind: 'Any' }, handler }) })
       .then((r) => done({ ok: r.ok })).catch((e) => done({ ok: false, error: String(e) }));`,
    [event],
  );
  expect(r.ok).toBe(true);
}

async function recorded<T = unknown>(app: RunningApp, event: string): Promise<T[]> {
  return app.page.execute<T[]>(`return (window.__events && window.__events[arguments[0]]) || [];`, [event]);
}

/** Sends a command from the page without waiting; its answer lands in window.__answers[id]. */
async function start(app: RunningApp, id: string, cmd: string, args: Record<string, unknown>): Promise<void> {
  await app.page.execute(
    `const [id, cmd, args] = arguments;
     const host = window.__QUILLORY_INTERNALS__;
     window.__answers = window.__answers || {};
     fetch(host.ipcBase + encodeURIComponent(cmd), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args) })
       .then(async (r) => { window.__answers[id] = { ok: r.ok, text: await r.text() }; });`,
    [id, cmd, args],
  );
}

async function answer(app: RunningApp, id: string): Promise<{ ok: boolean; text: string }> {
  return app.page.waitFor(`return (window.__answers || {})[${JSON.stringify(id)}];`, 10000);
}

/** Polls until the probe's answer passes the test, and answers it. */
const until = <T>(probe: () => Promise<T>, ok: (v: T) => boolean, timeoutMs = 5000) =>
  waitUntil(
    String(probe),
    async () => {
      const v = await probe();
      return ok(v) && { v };
    },
    timeoutMs,
  ).then((found) => found.v);

describe('platform services', () => {
  let app: RunningApp;
  const win = (cmd: string, args: Record<string, unknown> = {}) =>
    app.page.invoke(`plugin:window|${cmd}`, { label: 'main', ...args });
  /** Waits until the window's query answers `value`. */
  const winAnswers = (query: string, value: boolean) =>
    until(
      () => win(query),
      (r) => r.value === value,
    );

  beforeAll(async () => {
    // A stand-in browser: the desktop's https handler writes the address it was given (after any
    // it was given before).
    const apps = join(process.env.XDG_DATA_HOME!, 'applications');
    mkdirSync(apps, { recursive: true });
    const handler = join(work, 'fake-browser');
    writeFileSync(handler, `#!/bin/sh\nprintf '%s' "$1" >> '${opened}'\n`);
    chmodSync(handler, 0o755);
    writeFileSync(
      join(apps, 'e2e-fake-browser.desktop'),
      `[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=${handler} %u\nMimeType=x-scheme-handler/https;\n`,
    );
    execFileSync('gio', ['mime', 'x-scheme-handler/https', 'e2e-fake-browser.desktop']);
    app = await launch();
    await app.ui.loaded(30000).catch(() => undefined);
  });
  afterAll(async () => {
    await app?.stop().catch(() => undefined);
  });

  it('answers the window commands the page uses, with focus and resize events', async () => {
    await record(app, 'window-focus-changed');
    await record(app, 'window-resized');
    expect(await win('hide')).toEqual({ ok: true, value: null });
    expect(await win('is_visible')).toEqual({ ok: true, value: false });
    expect(await win('show')).toEqual({ ok: true, value: null });
    expect(await win('set_focus')).toEqual({ ok: true, value: null });
    expect(await win('is_visible')).toEqual({ ok: true, value: true });
    await winAnswers('is_focused', true);

    expect(await win('minimize')).toEqual({ ok: true, value: null });
    await winAnswers('is_minimized', true);
    expect(await win('unminimize')).toEqual({ ok: true, value: null });
    await winAnswers('is_minimized', false);
    await win('set_focus');
    const focus = await until(
      () => recorded<boolean>(app, 'window-focus-changed'),
      (v) => v.includes(false) && v.at(-1) === true,
    );
    expect(focus).toContain(false);
    expect(focus.at(-1)).toBe(true);

    const before = (await win('inner_size')).value;
    expect(await win('toggle_maximize')).toEqual({ ok: true, value: null });
    await winAnswers('is_maximized', true);
    const resized = await until(
      () => recorded<{ width: number; height: number }>(app, 'window-resized'),
      (v) => v.length > 0,
    );
    expect(resized.at(-1)!.width).toBeGreaterThan(before.width);
    await win('toggle_maximize');
    await winAnswers('is_maximized', false);
    // Centred on the size it has: wait until the window manager has given the old size back.
    await until(
      () => win('inner_size'),
      (r) => Math.abs(r.value.width - before.width) <= 4 && Math.abs(r.value.height - before.height) <= 4,
      30000,
    );

    expect(await win('center')).toEqual({ ok: true, value: null });
    const pos = (
      await until(
        () => win('outer_position'),
        (r) => Math.abs(r.value.x - (1280 - before.width) / 2) < 60,
      )
    ).value;
    expect(Math.abs(pos.x - (1280 - before.width) / 2)).toBeLessThan(60);

    const id = await windowOf('Quillory', 10000);
    const state = () => run('xprop', ['-id', id, '_NET_WM_STATE']);
    expect(await win('set_always_on_top', { value: true })).toEqual({ ok: true, value: null });
    expect(await until(state, (s) => s.includes('_NET_WM_STATE_ABOVE'))).toContain('_NET_WM_STATE_ABOVE');
    await win('set_always_on_top', { value: false });
    expect(await until(state, (s) => !s.includes('_NET_WM_STATE_ABOVE'))).not.toContain('_NET_WM_STATE_ABOVE');
    expect((await win('set_always_on_top', {})).error).toBe(
      'invalid args `value` for command `set_always_on_top`: expected a boolean',
    );
  });

  it('moves the window when its title bar is dragged', async () => {
    const id = await windowOf('Quillory', 10000);
    const start = (await win('outer_position')).value;
    const bar = await app.page.execute<{ x: number; y: number }>(
      `const r = document.querySelector('[data-app-drag-region]').getBoundingClientRect(); return { x: Math.round(r.left + 40), y: Math.round(r.top + r.height / 2) };`,
    );
    await xdotool('mousemove', '--window', id, String(bar.x), String(bar.y));
    await xdotool('mousedown', '1');
    try {
      // The page asks the window manager to move the window, which then takes the pointer: until
      // the window follows, the pointer is nudged on.
      await until(
        async () => {
          await xdotool('mousemove_relative', '--', '2', '1');
          return win('outer_position');
        },
        (r) => r.value.x !== start.x || r.value.y !== start.y,
      );
      await xdotool('mousemove_relative', '--', '60', '40');
      await xdotool('mousemove_relative', '--', '40', '30');
    } finally {
      await xdotool('mouseup', '1');
    }
    const moved = (
      await until(
        () => win('outer_position'),
        (r) => r.value.x - start.x > 50 && r.value.y - start.y > 30,
      )
    ).value;
    expect(moved.x - start.x).toBeGreaterThan(50);
    expect(moved.y - start.y).toBeGreaterThan(30);
  });

  it('asks with the page’s labels and kind without freezing the window', async () => {
    await start(app, 'ask-yes', 'plugin:dialog|ask', {
      message: 'Delete every entry?',
      title: 'E2E Confirm',
      kind: 'warning',
      okLabel: 'Delete',
      cancelLabel: 'Keep',
    });
    await windowOf('E2E Confirm', 10000);
    // The event loop goes on while the dialog waits.
    expect(await app.page.invoke('plugin:os|platform')).toEqual({ ok: true, value: 'linux' });
    await screenshot(join(work, 'ask-dialog.png'));
    await keysToWindow('E2E Confirm', ['key', 'Return']);
    expect(await answer(app, 'ask-yes')).toEqual({ ok: true, text: 'true' });

    await start(app, 'ask-no', 'plugin:dialog|ask', { message: 'Really?', title: 'E2E Second' });
    await keysToWindow('E2E Second', ['key', 'Escape']);
    expect(await answer(app, 'ask-no')).toEqual({ ok: true, text: 'false' });

    await start(app, 'message', 'plugin:dialog|message', { message: 'Saved.', title: 'E2E Message', kind: 'error' });
    await keysToWindow('E2E Message', ['key', 'Return']);
    expect(await answer(app, 'message')).toEqual({ ok: true, text: 'null' });
  });

  it('writes and removes the autostart entry with exactly the autostart flag', async () => {
    const entry = join(process.env.XDG_CONFIG_HOME!, 'autostart', `${IDENTIFIER}.desktop`);
    expect(await app.page.invoke('plugin:autostart|enable')).toEqual({ ok: true, value: null });
    expect(await app.page.invoke('plugin:autostart|is_enabled')).toEqual({ ok: true, value: true });
    const exec = readFileSync(entry, 'utf8')
      .split('\n')
      .find((l) => l.startsWith('Exec='));
    expect(exec).toBe(`Exec=${realpathSync(BINARY)} --quillory-autostart`);
    writeFileSync(entry, readFileSync(entry, 'utf8') + 'Hidden=true\n');
    expect(await app.page.invoke('plugin:autostart|is_enabled')).toEqual({ ok: true, value: false });
    expect(await app.page.invoke('plugin:autostart|disable')).toEqual({ ok: true, value: null });
    expect(existsSync(entry)).toBe(false);
  });

  it('opens granted addresses with the desktop’s handler and refuses the rest', async () => {
    const site = JSON.parse(readFileSync(join(ROOT, 'native/manifest/build-settings.json'), 'utf8'))
      .APP_WEBSITE_URL as string;
    const url = `${site}/download?from=e2e`;
    expect(await app.page.invoke('plugin:opener|open_url', { url })).toEqual({ ok: true, value: null });
    await until(
      async () => existsSync(opened),
      (v) => v,
      10000,
    );
    expect(readFileSync(opened, 'utf8')).toBe(url);
    expect(await app.page.invoke('plugin:opener|open_url', { url: 'https://elsewhere.example/' })).toEqual({
      ok: false,
      error: 'Not allowed to open url https://elsewhere.example/',
    });
  });

  it('turns outside links of the page into open requests', async () => {
    const site = JSON.parse(readFileSync(join(ROOT, 'native/manifest/build-settings.json'), 'utf8'))
      .APP_WEBSITE_URL as string;
    const click = (href: string, target: string, ctrl: boolean) =>
      app.page.execute(
        `const [href, target, ctrl] = arguments;
         const a = document.createElement('a');
         a.href = href; a.target = target; a.textContent = 'link';
         document.body.appendChild(a);
         a.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ctrlKey: ctrl }));
         a.remove();`,
        [href, target, ctrl],
      );
    rmSync(opened, { force: true });
    await click(`${site}/help`, '_blank', false);
    await until(
      async () => existsSync(opened),
      (v) => v,
      10000,
    );
    expect(readFileSync(opened, 'utf8')).toBe(`${site}/help`);
    rmSync(opened, { force: true });
    await click(`${site}/account`, '', true);
    await until(
      async () => existsSync(opened),
      (v) => v,
      10000,
    );
    expect(readFileSync(opened, 'utf8')).toBe(`${site}/account`);
    // A plain click on a same-window link, and a link of the program's own origin, open nothing.
    rmSync(opened, { force: true });
    await click(`${site}/plain`, '', false);
    await click('quillory-app://localhost/index.html#x', '_blank', false);
    // A link clicked after them that does open: by the time it has, they have had their turn.
    await click(`${site}/after`, '_blank', false);
    await until(
      async () => (existsSync(opened) ? readFileSync(opened, 'utf8') : ''),
      (v) => v.includes(`${site}/after`),
      10000,
    );
    expect(readFileSync(opened, 'utf8')).toBe(`${site}/after`);
    expect(await app.page.url()).toBe('quillory-app://localhost/index.html');
  });

  it('makes itself the handler of quillory: links on first run', async () => {
    const entry = join(process.env.XDG_DATA_HOME!, 'applications', `${IDENTIFIER}.desktop`);
    const text = readFileSync(entry, 'utf8');
    expect(text).toContain(`Exec=${realpathSync(BINARY)} %u\n`);
    expect(text).toContain('MimeType=x-scheme-handler/quillory;\n');
    expect(execFileSync('gio', ['mime', 'x-scheme-handler/quillory'], { encoding: 'utf8' })).toContain(
      `${IDENTIFIER}.desktop`,
    );
  });

  it('answers OS information and writes page records under webview', async () => {
    expect(await app.page.invoke('plugin:os|platform')).toEqual({ ok: true, value: 'linux' });
    const host = await app.page.invoke('plugin:os|hostname');
    expect(host.value).toBe(execFileSync('hostname', { encoding: 'utf8' }).trim());
    expect(
      await app.page.invoke('plugin:log|log', { level: 5, message: '[E2E] page record', location: 'e2e.ts:1:1' }),
    ).toEqual({
      ok: true,
      value: null,
    });
    expect(await waitForLog('[webview] [error] [E2E] page record (e2e.ts:1:1)')).toContain('[E2E] page record');
    const batch = [
      { level: 3, message: '[E2E] batch record 1', location: 'e2e.ts:2:1' },
      { level: 4, message: '[E2E] batch record 2' },
    ];
    expect(await app.page.invoke('plugin:log|log_batch', { records: batch })).toEqual({ ok: true, value: null });
    const log = await waitForLog('[webview] [warning] [E2E] batch record 2');
    const first = log.indexOf('[webview] [info] [E2E] batch record 1 (e2e.ts:2:1)');
    expect(first).toBeGreaterThanOrEqual(0);
    expect(log.indexOf('[E2E] batch record 2')).toBeGreaterThan(first);
  });

  it('hands a second launch’s deep link to the running instance', async () => {
    await record(app, 'deep-link');
    expect(await win('hide')).toEqual({ ok: true, value: null });
    // Links the page has not collected yet would mix in.
    await app.page.invoke('take_pending_deep_links');

    expect(await secondLaunch(['quillory://auth/callback?code=E2ESECRET1'])).toBe(0);
    const events = await until(
      () => recorded<string>(app, 'deep-link'),
      (v) => v.length > 0,
    );
    expect(events).toEqual(['quillory://auth/callback?code=E2ESECRET1']);
    await winAnswers('is_visible', true);
    const pending = await app.page.invoke('take_pending_deep_links');
    expect(pending).toEqual({ ok: true, value: ['quillory://auth/callback?code=E2ESECRET1'] });
    expect(await app.page.invoke('take_pending_deep_links')).toEqual({ ok: true, value: [] });
    const log = await waitForLog(
      '[DEEP_LINK] Forwarding deep link from single-instance launch: quillory://auth/callback [token:false, refresh:false, code:true]',
    );
    expect(log).not.toContain('E2ESECRET1');

    // The way a browser hands a link over: the desktop starts the registered entry.
    execFileSync('gio', ['open', 'quillory://auth/callback?code=E2ESECRET4']);
    expect(
      await until(
        () => recorded<string>(app, 'deep-link'),
        (v) => v.length > 1,
      ),
    ).toEqual(['quillory://auth/callback?code=E2ESECRET1', 'quillory://auth/callback?code=E2ESECRET4']);
    expect(await app.page.invoke('take_pending_deep_links')).toEqual({
      ok: true,
      value: ['quillory://auth/callback?code=E2ESECRET4'],
    });
    expect(logText()).not.toContain('E2ESECRET4');

    // Another scheme, no link at all, an unparsable argument: shown, nothing forwarded.
    await win('hide');
    expect(await secondLaunch(['https://quillory.example/?code=E2ESECRET2', 'not a url', '--whatever'])).toBe(0);
    await winAnswers('is_visible', true);
    // An event sent after the launch was handled reaches the page after anything it forwarded.
    await record(app, 'e2e-after-launch');
    await app.page.invoke('plugin:event|emit', { event: 'e2e-after-launch', payload: 'marker' });
    await until(
      () => recorded<string>(app, 'e2e-after-launch'),
      (v) => v.length > 0,
    );
    expect(await recorded(app, 'deep-link')).toHaveLength(2);
    expect(await app.page.invoke('take_pending_deep_links')).toEqual({ ok: true, value: [] });
    expect(logText()).not.toContain('E2ESECRET2');
  });

  it('forwards the deep-link service event and ignores a payload that is not a list of URLs', async () => {
    const emit = (payload: unknown) => app.page.invoke('plugin:event|emit', { event: 'deep-link://new-url', payload });
    await emit(['quillory://auth/otp?token=E2ESECRET3', 'quillory://auth/callback']);
    await emit(['quillory://ok', 'not a url']);
    await emit('quillory://a');
    const events = await until(
      () => recorded<string>(app, 'deep-link'),
      (v) => v.length >= 4,
    );
    expect(events.slice(2)).toEqual(['quillory://auth/otp?token=E2ESECRET3', 'quillory://auth/callback']);
    expect(await app.page.invoke('take_pending_deep_links')).toEqual({
      ok: true,
      value: ['quillory://auth/otp?token=E2ESECRET3', 'quillory://auth/callback'],
    });
    const log = await waitForLog(
      '[DEEP_LINK] Received deep link URLs: ["quillory://auth/otp [token:true, refresh:false, code:false]", ',
    );
    expect(log).not.toContain('E2ESECRET3');
  });

  it('closes through the same path as the window manager’s close button, writing pending store changes', async () => {
    const pid = appPid();
    const load = await app.page.invoke('plugin:store|load', { path: 'app-store.json' });
    await app.page.invoke('plugin:store|set', { rid: load.value, key: 'e2e-exit-probe', value: 'written at exit' });
    await app.page.invoke('plugin:window|close', { label: 'main' }).catch(() => undefined);
    await until(
      async () => alive(pid),
      (v) => !v,
      10000,
    );
    expect(alive(pid)).toBe(false);
    expect(JSON.parse(readFileSync(join(dataDir(), 'app-store.json'), 'utf8'))['e2e-exit-probe']).toBe(
      'written at exit',
    );
  });
});

describe('a launch with a deep link and a store write before a kill -9', () => {
  let app: RunningApp | undefined;

  afterAll(async () => {
    await app?.stop().catch(() => undefined);
  });

  it('delivers a second launch made while the first one is still starting', async () => {
    const starting = launch(['quillory://auth/callback?code=E2ESTART']);
    // As soon as the first instance owns its name on the session bus, launch again.
    const owned = () => {
      try {
        return execFileSync(
          'dbus-send',
          [
            '--session',
            '--print-reply',
            '--dest=org.freedesktop.DBus',
            '/org/freedesktop/DBus',
            'org.freedesktop.DBus.NameHasOwner',
            `string:${IDENTIFIER}`,
          ],
          { encoding: 'utf8' },
        ).includes('boolean true');
      } catch {
        return false;
      }
    };
    await waitUntil('the first instance to own its name', owned, 30000).catch(() => undefined);
    const second = secondLaunch(['quillory://auth/callback?code=E2EEARLY']);
    app = await starting;
    expect(await second).toBe(0);

    expect(await app.page.invoke('plugin:deep-link|get_current')).toEqual({
      ok: true,
      value: ['quillory://auth/callback?code=E2ESTART'],
    });
    const log = await waitForLog(
      '[DEEP_LINK] Forwarding deep link from single-instance launch: quillory://auth/callback',
    );
    expect(log).toContain(
      '[DEEP_LINK] App started via deep link: ["quillory://auth/callback [token:false, refresh:false, code:true]"]',
    );
    expect(log).not.toContain('E2ESTART');
    expect(log).not.toContain('E2EEARLY');
    // Both links wait in the pending list unless the page collected them already at start-up.
    const pending = await app.page.invoke('take_pending_deep_links');
    expect(pending.ok).toBe(true);
    for (const link of pending.value as string[])
      expect(['quillory://auth/callback?code=E2ESTART', 'quillory://auth/callback?code=E2EEARLY']).toContain(link);
  });

  it('leaves a parseable app-store.json with the value after kill -9', async () => {
    const load = await app!.page.invoke('plugin:store|load', { path: 'app-store.json' });
    expect(load.ok).toBe(true);
    const value = JSON.stringify({ state: { probe: 'survives' }, version: 0 });
    expect(await app!.page.invoke('plugin:store|set', { rid: load.value, key: 'e2e-kill-probe', value })).toEqual({
      ok: true,
      value: null,
    });
    // Written after a delay of 100 ms: the file holds the value before the program is killed.
    const stored = () => {
      try {
        return JSON.parse(readFileSync(join(dataDir(), 'app-store.json'), 'utf8'))['e2e-kill-probe'] as
          string | undefined;
      } catch {
        return undefined;
      }
    };
    await until(
      async () => stored(),
      (v) => v === value,
      10000,
    );
    const pid = appPid();
    process.kill(pid, 'SIGKILL');
    await until(
      async () => alive(pid),
      (v) => !v,
      5000,
    );
    const file = JSON.parse(readFileSync(join(dataDir(), 'app-store.json'), 'utf8'));
    expect(file['e2e-kill-probe']).toBe(value);
    // Nothing half-written is left behind.
    expect(readdirSync(dataDir()).filter((f) => f.includes('.tmp-'))).toEqual([]);
  });
});
