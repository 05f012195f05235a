// The shipped build against the test build: the shipped program opens no inspector or automation
// socket whatever its command line and environment ask, and install refuses the test build.
import { execFile, spawn, type ChildProcess } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { BINARY, ROOT, logDir } from './lib/app';
import { freePort, sleep } from './lib/webdriver';

const exec = promisify(execFile);
const SHIPPED = process.env.QUILLORY_SHIPPED_BINARY ?? join(ROOT, 'build', 'quillory');
const logFile = () => join(logDir(), 'quillory.log');

function listening(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const s = connect({ host: '127.0.0.1', port });
    s.once('connect', () => {
      s.destroy();
      resolve(true);
    });
    s.once('error', () => resolve(false));
  });
}

/** Starts a program as WebDriver would, and tells whether its inspector socket came up once the page ran. */
async function opensInspector(binary: string): Promise<boolean> {
  const port = await freePort();
  const before = existsSync(logFile()) ? readFileSync(logFile(), 'utf8').length : 0;
  const child: ChildProcess = spawn(binary, ['--automation'], {
    stdio: 'ignore',
    env: { ...process.env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${port}` },
  });
  const exited = new Promise((r) => child.once('exit', r));
  try {
    const end = Date.now() + 30000;
    while (Date.now() < end) {
      if (await listening(port)) return true;
      const log = existsSync(logFile()) ? readFileSync(logFile(), 'utf8').slice(before) : '';
      // The page has started: any inspector would have been listening long before.
      if (log.includes('[APP_INIT] Loading overlay hidden')) return listening(port);
      await sleep(100);
    }
    throw new Error(`${binary} did not start its page`);
  } finally {
    child.kill('SIGTERM');
    await Promise.race([exited, sleep(5000)]);
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
}

describe.skipIf(!existsSync(SHIPPED))('shipped build', () => {
  it('ignores --automation and the inspector variables; the test build honours them', async () => {
    expect(await opensInspector(SHIPPED)).toBe(false);
    expect(await opensInspector(BINARY)).toBe(true);
  });

  it('passes the install check, which refuses the test build', async () => {
    await exec(join(ROOT, 'scripts/check-shippable'), [SHIPPED]);
    const refused = await exec(join(ROOT, 'scripts/check-shippable'), [BINARY]).then(
      () => '',
      (e: { stderr: string }) => e.stderr,
    );
    expect(refused).toContain('is a test build');
  });
});
