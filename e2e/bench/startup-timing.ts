// Start-up timed from outside: from the process start (as /proc records it) to the native log's
// line that the loading overlay is hidden, each run with fresh data and log folders.
import { rmSync } from 'node:fs';
import { dataDir, logDir } from '../lib/app';
import { logLineTimeMs } from '../lib/native-log';
import { processStartMs, waitForExit } from '../lib/processes';
import { waitUntil } from '../lib/desktop';
import { Driver, type WebDriverSession } from '../lib/webdriver';

const OVERLAY_HIDDEN = '[APP_INIT] Loading overlay hidden';

export async function withSession<T>(binary: string, body: (page: WebDriverSession) => Promise<T>): Promise<T> {
  rmSync(dataDir(), { recursive: true, force: true });
  rmSync(logDir(), { recursive: true, force: true });
  const driver = await Driver.start();
  try {
    const page = await driver.session(binary, []);
    try {
      return await body(page);
    } finally {
      await page.delete();
    }
  } finally {
    driver.stop();
    await waitForExit(binary);
  }
}

export async function appStartup(binary: string): Promise<number> {
  return withSession(binary, async (page) => {
    await page.waitFor('return !document.getElementById("loading-overlay")', 30000);
    const started = processStartMs(binary);
    return (await waitUntil('the overlay being hidden in the log', () => logLineTimeMs(OVERLAY_HIDDEN), 5000)) - started;
  });
}

