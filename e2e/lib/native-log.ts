// Reading the program's native log files from end-to-end tests and benchmarks.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { logDir } from './app';

/** The time of the first native log line holding the text, as wall-clock milliseconds. */
export function logLineTimeMs(text: string): number | undefined {
  if (!existsSync(logDir())) return undefined;
  for (const file of readdirSync(logDir())) {
    for (const line of readFileSync(join(logDir(), file), 'utf8').split('\n')) {
      if (!line.includes(text)) continue;
      const stamp = /^\[(\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d\.\d{3})\]/.exec(line);
      if (stamp) return new Date(`${stamp[1]}T${stamp[2]}`).getTime();
    }
  }
  return undefined;
}

/** Everything the program has logged so far. */
export function programLogs(): string {
  if (!existsSync(logDir())) return '';
  return readdirSync(logDir())
    .map((name) => readFileSync(join(logDir(), name), 'utf8'))
    .join('\n');
}
