// The page's logger. Every line leaves an error-report breadcrumb (unless it is sensitive) and,
// inside the app, goes to the native log under the target `webview`. Outside the app nothing
// else happens: the page console stays quiet.
//
// The native log gets the lines in batches, one request for the lines gathered so far, in their
// order, and one request at a time: lines written in one run of the page's code go together, and
// lines written while a batch is on its way go with the next. While a hold is open (the start-up
// holds them) lines gather for at most HELD_LINES_MS before they go. An error line and what came
// before it go at once, hold or not; `flushLog` sends everything and answers when it is written
// (before the program ends), and the page going away sends what is left.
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

// Control characters, the C1 range and the Unicode line and paragraph separators.
// eslint-disable-next-line no-control-regex
const CONTROL_CHARACTERS = /[\u0000-\u001f\u007f-\u009f\u2028\u2029]/g;
const NAMED_ESCAPES: Readonly<Record<string, string>> = { '\n': '\\n', '\r': '\\r', '\t': '\\t' };

/**
 * The text with every control character written out (a line break as `\n`, ESC as `\x1b`, U+2028 as
 * `\u2028`): what a line quotes from the page, the backend or the clipboard never starts a log line
 * of its own. The native log does the same; doing it here keeps the page's lines whole on their way.
 */
export function escapeControlCharacters(text: string): string {
  return text.replace(CONTROL_CHARACTERS, (c) => {
    const named = NAMED_ESCAPES[c];
    if (named) return named;
    const code = c.charCodeAt(0);
    return code < 0x20 || code === 0x7f
      ? `\\x${code.toString(16).padStart(2, '0')}`
      : `\\u${code.toString(16).padStart(4, '0')}`;
  });
}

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

/** How long a line may wait for others while a hold is open. */
export const HELD_LINES_MS = 250;

const queued: nativeLog.NativeLogRecord[] = [];
let onItsWay: Promise<void> | undefined;
let holds = 0;
// An error line waits, or a held line has waited long enough: the next batch goes without delay.
let due = false;
let heldTimer: ReturnType<typeof setTimeout> | undefined;
let sendQueuedSoon = false;

function sendQueued(): void {
  if (onItsWay || queued.length === 0) return;
  clearTimeout(heldTimer);
  heldTimer = undefined;
  due = false;
  // A failing native log must never reach a caller; its lines are given up.
  onItsWay = nativeLog
    .writeLogBatch(queued.splice(0))
    .catch(() => undefined)
    .then(() => {
      onItsWay = undefined;
      schedule();
    });
}

function schedule(): void {
  // The batch on its way schedules what is left when it is answered.
  if (onItsWay || queued.length === 0) return;
  if (due || holds === 0) {
    if (sendQueuedSoon) return;
    sendQueuedSoon = true;
    queueMicrotask(() => {
      sendQueuedSoon = false;
      sendQueued();
    });
    return;
  }
  heldTimer ??= setTimeout(() => {
    heldTimer = undefined;
    due = true;
    sendQueued();
  }, HELD_LINES_MS);
}

function write(level: LogLevel, message: string, context: unknown): void {
  addLogBreadcrumb(BREADCRUMB_LEVELS[level], message, context);
  if (!nativeLog.isAppShellAvailable()) return;
  if ((level === 'trace' || level === 'debug') && !isDevelopmentBuild) return;
  const location = callerLocation();
  const line = escapeControlCharacters(formatLogLine(message, context));
  queued.push(
    location === undefined
      ? { level, message: line }
      : { level, message: line, location: escapeControlCharacters(location) },
  );
  if (level === 'error') due = true;
  schedule();
}

/**
 * Lets lines gather (for at most HELD_LINES_MS) until the answered release; start-up holds them.
 * Holds may overlap; the last release sends what gathered.
 */
export function holdLogLines(): () => void {
  holds += 1;
  let released = false;
  return () => {
    if (released) return;
    released = true;
    holds -= 1;
    schedule();
  };
}

/** Sends every line written so far; answers once the native log has them (or gave up on them). */
export async function flushLog(): Promise<void> {
  while (onItsWay || queued.length > 0) {
    if (!onItsWay) sendQueued();
    await onItsWay;
  }
}

export const logger: Logger = {
  trace: (message, context) => write('trace', message, context),
  debug: (message, context) => write('debug', message, context),
  info: (message, context) => write('info', message, context),
  warn: (message, context) => write('warn', message, context),
  error: (message, context) => write('error', message, context),
};

if (nativeLog.isAppShellAvailable()) {
  window.addEventListener('pagehide', () => void flushLog());
  nativeLog.attachConsole().catch((error: unknown) => {
    console.error('Failed to attach console:', error);
  });
}
