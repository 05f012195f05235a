// The shell: embedded page with its policy, the IPC, the grant, and what the page may not do.
import { launch, VERSION, type RunningApp } from './lib/app';
import { logCount, waitForLogCount } from './lib/native-log';

let app: RunningApp;

beforeAll(async () => {
  app = await launch();
});
afterAll(async () => {
  await app?.stop();
});

describe('shell', () => {
  it('serves the page from the embedded table with its policy header', async () => {
    const url = await app.page.url();
    expect(url).toBe('quillory-app://localhost/index.html');
    const result = await app.page.executeAsync<{ csp: string | null; status: number }>(
      `const done = arguments[0];
       fetch('/').then(r => done({ csp: r.headers.get('Content-Security-Policy'), status: r.status }))
         .catch(e => done({ csp: null, status: -1, e: String(e) }));`,
    );
    expect(result.status).toBe(200);
    expect(result.csp).toMatch(
      /^default-src 'none'; connect-src 'self' ipc: ipc:\/\/localhost [^;*]*; img-src [^;]*; style-src 'self'; worker-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'; script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+$/,
    );
  });

  it('sends the same policy with every response of the page origin, scripts and workers included', async () => {
    const policies = await app.page.executeAsync<(string | null)[]>(
      `const done = arguments[0];
       const scripts = [...document.querySelectorAll('script[src]')].map((s) => s.src);
       const workers = performance.getEntriesByType('resource').map((e) => e.name).filter((n) => n.includes('worker'));
       Promise.all(['/', '/index.html', ...scripts, ...workers].map((u) => fetch(u).then((r) => r.headers.get('Content-Security-Policy'))))
         .then(done);`,
    );
    expect(policies.length).toBeGreaterThan(2);
    for (const p of policies) expect(p).toMatch(/^default-src 'none'; .*; object-src 'none'; .*; script-src 'self'/);
  });

  it('lets the inline theme script run under the policy and is a secure context', async () => {
    // The served policy must carry the hash of the inline theme script exactly as written in the page.
    const check = await app.page.executeAsync<{ listed: boolean; hash: string; secure: boolean; uuid: string }>(
      `const done = arguments[0];
       (async () => {
         const r = await fetch('/');
         const html = await r.text();
         const body = html.match(/<script>([\\s\\S]*?)<\\/script>/)[1];
         const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(body)));
         const hash = "'sha256-" + btoa(String.fromCharCode(...digest)) + "'";
         done({ listed: (r.headers.get('Content-Security-Policy') || '').includes(hash), hash,
                secure: window.isSecureContext, uuid: crypto.randomUUID() });
       })().catch((e) => done({ listed: false, hash: String(e), secure: false, uuid: '' }));`,
    );
    expect(check.listed, check.hash).toBe(true);
    expect(check.secure).toBe(true);
    expect(check.uuid).toMatch(/^[0-9a-f-]{36}$/);
  });

  it('answers malformed requests with a clear error', async () => {
    const result = await app.page.executeAsync<{ status: number; text: string }>(
      `const done = arguments[0];
       fetch(window.__QUILLORY_INTERNALS__.ipcBase + encodeURIComponent('plugin:app|version'),
             { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{not json' })
         .then(async (r) => done({ status: r.status, text: await r.text() }));`,
    );
    expect(result.status).toBe(400);
    expect(result.text).toBe('invalid IPC body for command plugin:app|version: not valid JSON');
  });

  it('answers the app module and refuses what the grant leaves out', async () => {
    expect(await app.page.invoke('plugin:app|version')).toEqual({ ok: true, value: VERSION });
    expect(await app.page.invoke('plugin:window|maximize', { label: 'main' })).toEqual({
      ok: false,
      error: 'Command plugin:window|maximize not allowed by ACL',
    });
    expect(await app.page.invoke('no_such_command')).toEqual({ ok: false, error: 'Command no_such_command not found' });
  });

  it('blocks fetches to unlisted origins and inline scripts with unknown hashes', async () => {
    const fetched = await app.page.executeAsync<string>(
      `const done = arguments[0];
       fetch('https://unlisted.invalid/x').then(() => done('loaded')).catch(() => done('blocked'));`,
    );
    expect(fetched).toBe('blocked');
    const ran = await app.page.executeAsync<boolean>(
      `const done = arguments[0];
       window.__inlineRan = false;
       const s = document.createElement('script');
       s.textContent = 'window.__inlineRan = true;';
       // A script the policy lets run runs as it is inserted; one it blocks is reported.
       document.addEventListener('securitypolicyviolation', () => done(window.__inlineRan), { once: true });
       document.head.appendChild(s);
       if (window.__inlineRan) done(true);`,
    );
    expect(ran).toBe(false);
  });

  it('refuses to navigate the view to an outside address', async () => {
    const refused = logCount('[WINDOW] Navigation to another origin refused');
    await app.page.execute(`location.href = 'https://example.invalid/';`).catch(() => undefined);
    await waitForLogCount('[WINDOW] Navigation to another origin refused', refused);
    expect(await app.page.url()).toBe('quillory-app://localhost/index.html');
  });
});
