// Start-up timed from outside: from the process start (as /proc records it) to the native log's
// line that the loading overlay is hidden, each run with fresh data and log folders.
import { execFileSync } from 'node:child_process';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { dataDir, logDir, ROOT } from '../lib/app';
import { logLineTimeMs } from '../lib/native-log';
import { processStartMs, waitForExit } from '../lib/processes';
import { waitUntil } from '../lib/desktop';
import { Driver, type WebDriverSession } from '../lib/webdriver';

const OVERLAY_HIDDEN = '[APP_INIT] Loading overlay hidden';

/** `keepData`: a start with the data of the starts before (a warm start), not with none. */
export async function withSession<T>(
  binary: string,
  body: (page: WebDriverSession) => Promise<T>,
  keepData = false,
): Promise<T> {
  if (!keepData) rmSync(dataDir(), { recursive: true, force: true });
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

/** Where a start-up's time went: each mark's log line, from the process start. */
export interface StartupMarks {
  /** The overlay hidden: the start-up figure. */
  total: number;
  /** The program's first line: the dynamic loader and static set-up are behind it. */
  native: number | undefined;
  /** The host's set-up begins: GTK, the sandbox probe, the web context and the view are made. */
  setup: number | undefined;
  /** The web process asks for the page: it has booted (navigation timing's time origin). */
  navigation: number | undefined;
  /** The document is parsed and its module script fetched, compiled and run (DOMContentLoaded's end). */
  script: number | undefined;
  /** The page's start-up phases begin: the web process has booted and the page's modules ran. */
  page: number | undefined;
}

// The page's own clock read as wall-clock milliseconds: its time origin, when DOMContentLoaded ended,
// and the mark the page sets at its first phase (its log lines reach the log in batches, later).
const NAVIGATION_TIMING = `const n = performance.getEntriesByType('navigation')[0];
const p = performance.getEntriesByName('quillory:startup-phases', 'mark')[0];
return [performance.timeOrigin, n ? performance.timeOrigin + n.domContentLoadedEventEnd : null,
  p ? performance.timeOrigin + p.startTime : null];`;

const MARKS: Readonly<Record<'native' | 'setup' | 'page', string>> = {
  native: '[quillory_lib] [info] Starting application',
  setup: '[STARTUP] === APP SETUP STARTED ===',
  page: '[APP_INIT] Running in:',
};

export async function appStartupMarks(binary: string, keepData = false): Promise<StartupMarks> {
  return withSession(
    binary,
    async (page) => {
      await page.waitFor('return !document.getElementById("loading-overlay")', 30000);
      const started = processStartMs(binary);
      const total =
        (await waitUntil('the overlay being hidden in the log', () => logLineTimeMs(OVERLAY_HIDDEN), 5000)) - started;
      const at = (text: string) => {
        const ms = logLineTimeMs(text);
        return ms === undefined ? undefined : ms - started;
      };
      const [origin, parsed, phases] = await page.execute<[number, number | null, number | null]>(NAVIGATION_TIMING);
      return {
        total,
        native: at(MARKS.native),
        setup: at(MARKS.setup),
        navigation: origin - started,
        script: parsed === null ? undefined : parsed - started,
        page: phases === null ? at(MARKS.page) : phases - started,
      };
    },
    keepData,
  );
}

export async function appStartup(binary: string, keepData = false): Promise<number> {
  return (await appStartupMarks(binary, keepData)).total;
}

/** Builds the bare WebKitGTK page (webkit-floor.cpp) into the folder; answers its path. */
export function buildWebKitFloor(folder: string): string {
  const binary = join(folder, 'webkit-floor');
  const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'webkit2gtk-4.1'], { encoding: 'utf8' })
    .trim()
    .split(/\s+/);
  const sources = [
    join(ROOT, 'e2e', 'bench', 'webkit-floor.cpp'),
    join(ROOT, 'native', 'src', 'shell', 'gtk', 'web_memory.cpp'),
  ];
  execFileSync('c++', ['-std=c++20', '-O2', `-I${join(ROOT, 'native', 'src')}`, '-o', binary, ...sources, ...flags]);
  return binary;
}
