// A small WebDriver client for WebKitWebDriver, enough to drive the program's own webview.
import { spawn, type ChildProcess } from 'node:child_process';
import { createServer } from 'node:net';

export async function freePort(): Promise<number> {
  return await new Promise((resolve, reject) => {
    const srv = createServer();
    srv.listen(0, '127.0.0.1', () => {
      const addr = srv.address();
      const port = typeof addr === 'object' && addr ? addr.port : 0;
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';
export const ENTER_KEY = '\uE007';

export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** How long one script may run in the page before the driver gives up on it. */
const SCRIPT_TIMEOUT_MS = 600_000;
/** A program on a loaded machine starts within this; one that has not by then will not. */
const SESSION_START_TIMEOUT_MS = 180_000;

export class WebDriverSession {
  constructor(
    private readonly base: string,
    readonly id: string,
  ) {}

  private async call(method: string, path: string, body?: unknown): Promise<any> {
    const res = await fetch(`${this.base}/session/${this.id}${path}`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json: any = await res.json().catch(() => ({}));
    if (!res.ok) throw new Error(`WebDriver ${method} ${path}: ${JSON.stringify(json.value ?? json)}`);
    return json.value;
  }

  /** Runs an async script in the page; the script's last argument is the completion callback. */
  async executeAsync<T = unknown>(script: string, args: unknown[] = []): Promise<T> {
    return await this.call('POST', '/execute/async', { script, args });
  }

  async execute<T = unknown>(script: string, args: unknown[] = []): Promise<T> {
    return await this.call('POST', '/execute/sync', { script, args });
  }

  /** Calls a host command from the page; resolves {ok, value} or {ok:false, error}. */
  async invoke(cmd: string, args: Record<string, unknown> = {}): Promise<{ ok: boolean; value?: any; error?: string }> {
    return await this.executeAsync(
      `const [cmd, args, done] = arguments;
       const host = window.__QUILLORY_INTERNALS__;
       if (!host) { done({ ok: false, error: 'not in app' }); return; }
       fetch(host.ipcBase + encodeURIComponent(cmd), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args) })
         .then(async (r) => { const t = await r.text(); done(r.ok ? { ok: true, value: t ? JSON.parse(t) : null } : { ok: false, error: t }); })
         .catch((e) => done({ ok: false, error: 'fetch failed: ' + e }));`,
      [cmd, args],
    );
  }

  /** The WebDriver reference of the first element matching the CSS selector. */
  async element(css: string): Promise<string> {
    const found = await this.call('POST', '/element', { using: 'css selector', value: css });
    const id = found?.[ELEMENT_KEY];
    if (typeof id !== 'string') throw new Error(`no element for ${css}: ${JSON.stringify(found)}`);
    return id;
  }

  // The page scrolls smoothly, which the driver's own scrolling does not wait for: bring the element
  // into view at once first.
  private async inView(css: string): Promise<string> {
    // An option has no box of its own: its list is scrolled to.
    await this.execute(
      `const el = document.querySelector(arguments[0]);
       (el?.closest('select') ?? el)?.scrollIntoView({ block: 'center', behavior: 'instant' });`,
      [css],
    );
    return this.element(css);
  }

  /** Clicks the element as the user would (pointer events at its centre). */
  async click(css: string): Promise<void> {
    await this.call('POST', `/element/${await this.inView(css)}/click`, {});
  }

  /** Types into the element; "\uE007" is Enter. */
  async type(css: string, text: string): Promise<void> {
    await this.call('POST', `/element/${await this.inView(css)}/value`, { text });
  }

  async clear(css: string): Promise<void> {
    await this.call('POST', `/element/${await this.element(css)}/clear`, {});
  }

  async url(): Promise<string> {
    return await this.call('GET', '/url');
  }

  async navigate(url: string): Promise<void> {
    await this.call('POST', '/url', { url });
  }

  async setScriptTimeout(ms: number): Promise<void> {
    await this.call('POST', '/timeouts', { script: ms });
  }

  /** Resolves once the page has drawn two frames: what it changed before is laid out and on the screen. */
  async painted(): Promise<void> {
    await this.executeAsync(
      'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));',
    );
  }

  async waitFor<T>(script: string, timeoutMs = 15000): Promise<T> {
    const end = Date.now() + timeoutMs;
    let last: unknown;
    while (Date.now() < end) {
      try {
        last = await this.execute<T>(script);
        if (last) return last as T;
      } catch (e) {
        last = e;
      }
      await sleep(100);
    }
    throw new Error(`timed out waiting for: ${script} (last: ${String(last)})`);
  }

  async delete(): Promise<void> {
    await fetch(`${this.base}/session/${this.id}`, { method: 'DELETE' }).catch(() => undefined);
  }
}

export class Driver {
  // The driver's standard error, which the program it starts writes to as well: read as it comes (a
  // full pipe would stop the writer), its last part kept to say why a start failed.
  private stderr = '';

  private constructor(
    private readonly proc: ChildProcess,
    readonly base: string,
  ) {
    proc.stderr?.setEncoding('utf8');
    proc.stderr?.on('data', (chunk: string) => {
      this.stderr = (this.stderr + chunk).slice(-16_384);
    });
  }

  /** The last lines the driver and the program wrote to standard error. */
  stderrTail(lines = 40): string {
    return this.stderr.split('\n').slice(-lines).join('\n');
  }

  static async start(): Promise<Driver> {
    const port = await freePort();
    const proc = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: ['ignore', 'ignore', 'pipe'] });
    const base = `http://127.0.0.1:${port}`;
    for (let i = 0; i < 100; i++) {
      try {
        const r = await fetch(`${base}/status`);
        if (r.ok) return new Driver(proc, base);
      } catch {
        /* not up yet */
      }
      await sleep(50);
    }
    proc.kill();
    throw new Error('WebKitWebDriver did not start');
  }

  async session(binary: string, args: string[]): Promise<WebDriverSession> {
    // The driver answers once the program's page has connected; a program that ended or hangs on its
    // way there is told with its last words rather than a bare timeout of the request.
    const failed = (why: string) =>
      new Error(`cannot start a session: ${why}\nthe program's last words on standard error:\n${this.stderrTail()}`);
    let res: Response;
    try {
      res = await fetch(`${this.base}/session`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({
          capabilities: {
            alwaysMatch: {
              'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] },
            },
          },
        }),
        signal: AbortSignal.timeout(SESSION_START_TIMEOUT_MS),
      });
    } catch (error) {
      throw failed(String(error));
    }
    const json: any = await res.json();
    if (!res.ok) throw failed(JSON.stringify(json));
    const session = new WebDriverSession(this.base, json.value.sessionId);
    // A script may run as long as its test lets it: the driver's own limit of 30 s is passed on a
    // loaded machine by a 256 MiB request from the page; vitest's limit of each test still applies.
    await session.setScriptTimeout(SCRIPT_TIMEOUT_MS);
    return session;
  }

  get pid(): number {
    return this.proc.pid ?? -1;
  }

  stop(): void {
    this.proc.kill();
  }
}
