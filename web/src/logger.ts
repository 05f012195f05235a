// The page's logger. Every line leaves an error-report breadcrumb (unless it is sensitive) and,
// inside the app, goes to the native log under the target `webview`. Outside the app nothing
// else happens: the page console stays quiet.
import * as nativeLog from './lib/backend-bridge/runtime';
import { isDevelopmentBuild } from './config';
import { addLogBreadcrumb, type BreadcrumbLevel } from './lib/sentry';

export type LogLevel = 'trace' | 'debug' | 'info' | 'warn' | 'error';

export interface Logger {
  trace(message: string, context?: unknown): void;
  debug(message: string, context?: unknown): void;
  info(message: string, context?: unknown): void;
  warn(message: string, context?: unknown): void;
  error(message: string, context?: unknown): void;
}

const BREADCRUMB_LEVELS: Readonly<Record<LogLevel, BreadcrumbLevel>> = {
  trace: 'debug',
  debug: 'debug',
  info: 'info',
  warn: 'warning',
  error: 'error',
};

/** The text of a native log line: the message, then the context when there is one. */
export function formatLogLine(message: string, context?: unknown): string {
  if (context === undefined) return message;
  if (context instanceof Error) return `${message} ${context.message}`;
  if (typeof context === 'string') return `${message} ${context}`;
  let text: string | undefined;
  try {
    text = JSON.stringify(context);
  } catch {
    text = undefined;
  }
  return `${message} ${text ?? String(context)}`;
}

// Frames: this function, write, the logger method, then the caller.
const CALLER_FRAME = 3;
const FRAME_LOCATION = /(\S+:\d+:\d+)\)?\s*$/;

function callerLocation(): string | undefined {
  const stack = new Error().stack;
  if (!stack) return undefined;
  const frames = stack
    .split('\n')
    .map((line) => FRAME_LOCATION.exec(line)?.[1])
    .filter((location): location is string => location !== undefined);
  const location = frames[CALLER_FRAME];
  return location?.replace(/^\(/, '').replace(/^.*@/, '');
}

function write(level: LogLevel, message: string, context: unknown): void {
  addLogBreadcrumb(BREADCRUMB_LEVELS[level], message, context);
  if (!nativeLog.isAppShellAvailable()) return;
  if ((level === 'trace' || level === 'debug') && !isDevelopmentBuild) return;
  const line = formatLogLine(message, context);
  // Not awaited: a failing native log must never reach the caller.
  nativeLog[level](line, { location: callerLocation() }).catch(() => undefined);
}

export const logger: Logger = {
  trace: (message, context) => write('trace', message, context),
  debug: (message, context) => write('debug', message, context),
  info: (message, context) => write('info', message, context),
  warn: (message, context) => write('warn', message, context),
  error: (message, context) => write('error', message, context),
};

if (nativeLog.isAppShellAvailable()) {
  nativeLog.attachConsole().catch((error: unknown) => {
    console.error('Failed to attach console:', error);
  });
}
