// Starts the built program under WebDriver and gives the test its page and its files, or starts it
// again beside that one, as the desktop would.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, readFileSync, realpathSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { AppPage } from './pages';
import { endChildrenOf, waitForExit } from './processes';
import { Driver, type WebDriverSession } from './webdriver';

export const ROOT = resolve(new URL('../..', import.meta.url).pathname);
export const BINARY = process.env.QUILLORY_BINARY ?? join(ROOT, 'build', 'test', 'quillory');
export const IDENTIFIER = JSON.parse(readFileSync(join(ROOT, 'native/manifest/build-settings.json'), 'utf8'))
  .APP_IDENTIFIER as string;
/** The program's version, from the one place it is written: project(... VERSION ...) in CMakeLists.txt. */
export const VERSION = /project\(\s*quillory\s+VERSION\s+([0-9][0-9.]*)/.exec(
  readFileSync(join(ROOT, 'CMakeLists.txt'), 'utf8'),
)![1]!;

/**
 * A millisecond constant as the program's source declares it (`kName = 200;` or `kName{200}`),
 * so that a test that must let the program's own time pass waits exactly as long as the program counts.
 */
export function programConstantMs(header: string, name: string): number {
  const source = readFileSync(join(ROOT, header), 'utf8');
  const found = new RegExp(`\\b${name}\\s*(?:=\\s*|\\{)(\\d+)`).exec(source);
  if (!found) throw new Error(`no ${name} in ${header}`);
  return Number(found[1]);
}

export function dataDir(): string {
  return join(process.env.XDG_DATA_HOME ?? join(process.env.HOME ?? '/tmp', '.local/share'), IDENTIFIER);
}
export function logDir(): string {
  return join(process.env.XDG_STATE_HOME ?? join(process.env.HOME ?? '/tmp', '.local/state'), IDENTIFIER, 'logs');
}

export interface RunningApp {
  driver: Driver;
  page: WebDriverSession;
  /** The page's state as tests ask for it (lib/pages). */
  ui: AppPage;
  stop(): Promise<void>;
}

export async function launch(args: string[] = [], binary = BINARY): Promise<RunningApp> {
  if (!process.env.DISPLAY) throw new Error('end-to-end tests run inside scripts/with-desktop');
  if (!existsSync(binary)) throw new Error(`build the program first: ${binary}`);
  const driver = await Driver.start();
  const page = await driver.session(binary, args);
  try {
    await page.waitFor('return !!window.__QUILLORY_INTERNALS__ && document.readyState === "complete"');
  } catch (error) {
    const tail = driver.stderrTail();
    await endChildrenOf(driver.pid, binary);
    driver.stop();
    throw new Error(`${String(error)}\nthe program's last words on standard error:\n${tail}`);
  }
  return {
    driver,
    page,
    ui: new AppPage(page),
    async stop() {
      try {
        await page.delete();
      } finally {
        await endChildrenOf(driver.pid, binary);
        driver.stop();
      }
    },
  };
}

/**
 * The one program a test file runs at a time: `start` launches it and waits until it is `ready`
 * (by default its page loaded), `stop` ends it and waits until its process has gone, since a new
 * start would hand over to a program still closing.
 */
export function oneProgramAtATime(ready: (app: RunningApp) => Promise<unknown> = (app) => app.ui.loaded(30000)): {
  start(args?: string[]): Promise<RunningApp>;
  stop(): Promise<void>;
} {
  let app: RunningApp | undefined;
  return {
    async start(args: string[] = []) {
      app = await launch(args);
      await ready(app);
      return app;
    },
    async stop() {
      await app?.stop();
      app = undefined;
      await waitForExit(realpathSync(BINARY));
    },
  };
}

export interface StartedProgram {
  readonly child: ChildProcess;
  /** Its exit code (null when a signal ended it). */
  readonly exited: Promise<number | null>;
}

/**
 * Starts the program outside WebDriver, the way a person, the desktop or a link does: a second
 * launch hands its command line to the running instance. Killed if it outlives `killAfterMs`.
 */
export function startProgram(
  args: string[] = [],
  options: { binary?: string; env?: NodeJS.ProcessEnv; killAfterMs?: number } = {},
): StartedProgram {
  const child = spawn(options.binary ?? BINARY, args, { stdio: 'ignore', env: options.env ?? process.env });
  const timer =
    options.killAfterMs === undefined ? undefined : setTimeout(() => child.kill('SIGKILL'), options.killAfterMs);
  const exited = new Promise<number | null>((resolve) =>
    child.once('exit', (code) => {
      clearTimeout(timer);
      resolve(code);
    }),
  );
  return { child, exited };
}
