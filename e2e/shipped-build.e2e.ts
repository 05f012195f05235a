// The shipped build against the test build: the shipped program opens no inspector or automation
// socket whatever its command line and environment ask, and install refuses the test build.
import { existsSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';
import { BINARY, ROOT, startProgram } from './lib/app';
import { run, waitUntil } from './lib/desktop';
import { programLogs } from './lib/native-log';
import { freePort, sleep } from './lib/webdriver';

const SHIPPED = process.env.QUILLORY_SHIPPED_BINARY ?? join(ROOT, 'build', 'quillory');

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
  const before = programLogs().length;
  const { child, exited } = startProgram(['--automation'], {
    binary,
    env: { ...process.env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${port}` },
  });
  try {
    // Once the page has started, any inspector would have been listening long before.
    const seen = await waitUntil(
      `${binary} to start its page`,
      async () =>
        (await listening(port))
          ? 'listening'
          : programLogs().slice(before).includes('[APP_INIT] Loading overlay hidden') && 'started',
      30000,
    );
    return seen === 'listening' || (await listening(port));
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
    await run(join(ROOT, 'scripts/check-shippable'), [SHIPPED]);
    const refused = await run(join(ROOT, 'scripts/check-shippable'), [BINARY]).then(
      () => '',
      (e: Error) => e.message,
    );
    expect(refused).toContain('is a test build');
  });
});
