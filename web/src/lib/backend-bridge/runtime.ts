// The bridge's foundation: the running-in-app test, commands, events and the native log.
// Kept apart from the rest of the bridge so the logger can use it without an import cycle.
import { invoke } from '../host-commands';
import * as host from '../host-runtime';

export type { EventCallback, HostEvent, HostEventTarget, InvokeArgs, ListenOptions, UnlistenFn } from '../host-runtime';
export { HostError, HostErrorCodes, hostErrorCode } from '../host-runtime';

/** OS platform names as the shell reports them. */
export type Platform =
  'linux' | 'windows' | 'macos' | 'ios' | 'android' | 'freebsd' | 'dragonfly' | 'netbsd' | 'openbsd' | 'solaris';

/** True inside the application shell, false in a plain browser (development server, automation page). */
export function isAppShellAvailable(): boolean {
  return host.isInApp();
}

/** Calls a command of the contract (../host-commands); argument keys are camelCase. Rejects with the host's error text. */
export { invoke } from '../host-commands';

/** Subscribes to a named event sent by the native side. */
export const listen = host.listen;

/** Sends an app-wide event, to native listeners and the page's alike. */
export const emit = host.emit;

/** Like listen, but the handler runs at most once. */
export const once = host.once;

/** The OS platform name the shell placed in the page at load; null in a plain browser. */
export function getOsPlatform(): Platform | null {
  if (!isAppShellAvailable()) return null;
  return (host.hostPlatform() as Platform | undefined) ?? null;
}

/** True in a session that gives programs no global shortcut (a Wayland session): the person binds Alt+V to `quillory --toggle`. */
export function toggleByBinding(): boolean {
  return isAppShellAvailable() && host.hostTogglesByBinding();
}

/** Label of the window this page is shown in ("main"). */
export function currentWindowLabel(): string {
  return host.currentWindowLabel() ?? 'main';
}

// Native log records; levels as the log service numbers them.
const LogLevel = { trace: 1, debug: 2, info: 3, warn: 4, error: 5 } as const;

/** One native log record as the batch form takes it. */
export interface NativeLogRecord {
  readonly level: LogLevelName;
  readonly message: string;
  readonly location?: string;
}

export type LogLevelName = keyof typeof LogLevel;

/** Writes several records in one request, in their order. */
export function writeLogBatch(records: readonly NativeLogRecord[]): Promise<void> {
  return invoke('plugin:log|log_batch', {
    records: records.map((record) => ({
      level: LogLevel[record.level],
      message: record.message,
      location: record.location,
    })),
  }).then(() => undefined);
}

/** A native log record forwarded to the page (event `log://log`). */
export interface LogRecord {
  readonly level: number;
  readonly message: string;
}

// Terminal colour codes the native formatter may leave in a line.
const ANSI_ESCAPES = /\u001b\[[0-9;]*m/g;

function consoleWriter(level: number): (text: string) => void {
  switch (level) {
    case LogLevel.trace:
      return (text) => console.log(text);
    case LogLevel.debug:
      return (text) => console.debug(text);
    case LogLevel.info:
      return (text) => console.info(text);
    case LogLevel.warn:
      return (text) => console.warn(text);
    default:
      return (text) => console.error(text);
  }
}

/** Mirrors the native log records the log service forwards to the page into the page console. */
export function attachConsole(): Promise<host.UnlistenFn> {
  return host.listen<LogRecord>('log://log', (event) => {
    const record = event.payload;
    if (!record || typeof record.message !== 'string') return;
    consoleWriter(record.level)(record.message.replace(ANSI_ESCAPES, ''));
  });
}
