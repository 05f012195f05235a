// Looking at the program from the desktop: waiting for a condition, and the tray menu's labels.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { IDENTIFIER } from './app';
import { sleep } from './webdriver';

export const exec = promisify(execFile);

/** Polls the probe until it answers something other than undefined or false. */
export async function until<T>(
  what: string,
  probe: () => Promise<T | undefined | false> | T | undefined | false,
  timeoutMs = 10000,
): Promise<T> {
  const end = Date.now() + timeoutMs;
  let last: unknown;
  while (Date.now() < end) {
    try {
      const value = await probe();
      if (value !== undefined && value !== false) return value as T;
    } catch (error) {
      last = error;
    }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}${last ? ` (${String(last)})` : ''}`);
}

/** The labels of the tray menu, as the indicator exports them on the session bus. */
export async function trayLabels(): Promise<string[]> {
  const { stdout } = await exec('gdbus', [
    'call', '--session', '--dest', IDENTIFIER, '--object-path', '/org/ayatana/NotificationItem/quillory/Menu',
    '--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]',
  ]);
  return [...stdout.matchAll(/'label': <'((?:[^'\\]|\\.)*)'>/g)].map((m) =>
    m[1]!.replace(/\\u([0-9a-fA-F]{4})/g, (_, h: string) => String.fromCharCode(parseInt(h, 16))),
  );
}
