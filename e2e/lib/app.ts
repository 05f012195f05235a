// Starts the built program under WebDriver and gives the test its page and its files.
import { existsSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { endChildrenOf } from './processes';
import { Driver, type WebDriverSession } from './webdriver';

export const ROOT = resolve(new URL('../..', import.meta.url).pathname);
export const BINARY = process.env.QUILLORY_BINARY ?? join(ROOT, 'build-test', 'quillory');
export const IDENTIFIER = JSON.parse(readFileSync(join(ROOT, 'native/manifest/build-settings.json'), 'utf8')).APP_IDENTIFIER as string;

export function dataDir(): string {
  return join(process.env.XDG_DATA_HOME ?? join(process.env.HOME ?? '/tmp', '.local/share'), IDENTIFIER);
}
export function logDir(): string {
  return join(process.env.XDG_STATE_HOME ?? join(process.env.HOME ?? '/tmp', '.local/state'), IDENTIFIER, 'logs');
}

export interface RunningApp {
  driver: Driver;
  page: WebDriverSession;
  stop(): Promise<void>;
}

export async function launch(args: string[] = [], binary = BINARY): Promise<RunningApp> {
  if (!process.env.DISPLAY) throw new Error('end-to-end tests run inside scripts/with-desktop');
  if (!existsSync(binary)) throw new Error(`build the program first: ${binary}`);
  const driver = await Driver.start();
  const page = await driver.session(binary, args);
  await page.waitFor('return !!window.__QUILLORY_INTERNALS__ && document.readyState === "complete"');
  return {
    driver,
    page,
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
