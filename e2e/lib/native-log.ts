// Reading the program's native log files from end-to-end tests and benchmarks.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { logDir } from './app';
import { waitUntil } from './desktop';

/** The time of the first native log line holding the text, as wall-clock milliseconds. */
export function logLineTimeMs(text: string): number | undefined {
  for (const line of programLogs().split('\n')) {
    if (!line.includes(text)) continue;
    const stamp = /^\[(\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d\.\d{3})\]/.exec(line);
    if (stamp) return new Date(`${stamp[1]}T${stamp[2]}`).getTime();
  }
  return undefined;
}

/** Everything the program has logged so far, rotated files included. */
export function programLogs(): string {
  if (!existsSync(logDir())) return '';
  return readdirSync(logDir())
    .sort()
    .map((name) => readFileSync(join(logDir(), name), 'utf8'))
    .join('\n');
}

/** Waits for a log line holding the text; answers the whole log at that moment. */
export async function waitForLog(text: string, timeoutMs = 10_000): Promise<string> {
  return await waitUntil(
    `the log line "${text}"`,
    () => {
      const log = programLogs();
      return log.includes(text) && log;
    },
    timeoutMs,
  );
}

/** How many native log lines hold the text. */
export function logCount(text: string): number {
  return programLogs()
    .split('\n')
    .filter((line) => line.includes(text)).length;
}

/** Waits until more log lines than `before` hold the text. */
export async function waitForLogCount(text: string, before: number, timeoutMs = 10_000): Promise<number> {
  return await waitUntil(
    `a log line "${text}" after the first ${before}`,
    () => logCount(text) > before && logCount(text),
    timeoutMs,
  );
}
