// The page side of the IPC with the native host. This is the only module that touches what the
// shell injects into the page; everything else goes through src/lib/backend-bridge.
import { pauseForPage } from './time-slices';

export type InvokeArgs = Record<string, unknown>;

export interface InvokeOptions {
  /** Raw bytes sent as the request body; the named arguments then travel in a header. */
  readonly body?: Uint8Array;
}

export type EventCallback<T = unknown> = (event: HostEvent<T>) => void;

export interface HostEvent<T = unknown> {
  readonly event: string;
  readonly id: number;
  readonly payload: T;
}

export type UnlistenFn = () => Promise<void>;

/**
 * Which emits a listener hears: `Any` hears every emit; a window target hears app-wide emits and
 * the emits sent to that window only.
 */
export type HostEventTarget = { readonly kind: 'Any' } | { readonly kind: 'WebviewWindow'; readonly label: string };

export interface ListenOptions {
  readonly target?: HostEventTarget;
}

interface HostInternals {
  readonly platform: string;
  readonly ipcBase: string;
  readonly windowLabel: string;
  /** The session has no global shortcut for programs: Alt+V is the person's binding of `quillory --toggle`. */
  readonly toggleByBinding?: boolean;
  registerCallback(fn: (data: unknown) => void): number;
  unregisterCallback(id: number): void;
}

declare global {
  interface Window {
    __QUILLORY_INTERNALS__?: HostInternals;
  }
}

function internals(): HostInternals | undefined {
  return typeof window === 'undefined' ? undefined : window.__QUILLORY_INTERNALS__;
}

/** True when the page runs inside the Quillory window (not in a plain browser). */
export function isInApp(): boolean {
  return internals() !== undefined;
}

/** The host the page is connected to, for what is asked of it once; undefined in a plain browser. */
export function currentHost(): object | undefined {
  return internals();
}

/** The host's platform name ("linux" here), or undefined in a plain browser. */
export function hostPlatform(): string | undefined {
  return internals()?.platform;
}

/** Whether Alt+V reaches the program only through a binding the person makes in the compositor. */
export function hostTogglesByBinding(): boolean {
  return internals()?.toggleByBinding === true;
}

export function currentWindowLabel(): string | undefined {
  return internals()?.windowLabel;
}

export class NotInAppError extends Error {
  constructor(cmd: string) {
    super(`Not running inside the app: ${cmd}`);
    this.name = 'NotInAppError';
  }
}

/**
 * A byte answer, read piece by piece into one buffer of the announced length. The webview hands a
 * custom-scheme body over in small pieces; collecting a large one with arrayBuffer() (an image of
 * hundreds of MB) holds up the page for seconds, and needs a second buffer of its size.
 */
async function readBytes(response: Response): Promise<Uint8Array<ArrayBuffer>> {
  const announced = Number(response.headers.get('Content-Length') ?? Number.NaN);
  if (!response.body || !Number.isSafeInteger(announced) || announced < 0) {
    return new Uint8Array(await response.arrayBuffer());
  }
  const out = new Uint8Array(announced);
  const beyond: Uint8Array[] = [];
  let filled = 0;
  const reader = response.body.getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    const fits = Math.min(value.byteLength, out.byteLength - filled);
    out.set(fits === value.byteLength ? value : value.subarray(0, fits), filled);
    filled += fits;
    if (fits < value.byteLength) beyond.push(value.slice(fits));
  }
  if (beyond.length === 0) return filled === out.byteLength ? out : out.slice(0, filled);
  // More than announced: nothing is dropped.
  const whole = new Uint8Array(filled + beyond.reduce((sum, part) => sum + part.byteLength, 0));
  whole.set(out);
  let offset = filled;
  for (const part of beyond) {
    whole.set(part, offset);
    offset += part.byteLength;
  }
  return whole;
}

/** The codes of host errors that some caller tells apart; any other failure is "failed". */
export const HostErrorCodes = {
  failed: 'failed',
  noFormat: 'no_format',
  clipboardEmpty: 'clipboard_empty',
} as const;

/**
 * A failed native command: the host's text as it sent it (shown to people as it stands), and its
 * code, which is what callers branch on.
 */
export class HostError extends Error {
  readonly code: string;

  constructor(message: string, code: string = HostErrorCodes.failed) {
    super(message);
    this.name = 'HostError';
    this.code = code;
  }

  /** The text alone, as when the host's rejections were plain texts. */
  override toString(): string {
    return this.message;
  }
}

/** The host's code of a failure, or undefined when it did not come from the host. */
export function hostErrorCode(error: unknown): string | undefined {
  return error instanceof HostError ? error.code : undefined;
}

/** Texts longer than this are encoded slice by slice, and their request starts in a task of its own. */
export const LONG_TEXT_CHARS = 256 * 1024;

/** `JSON.stringify(text)`, built a slice at a time with pauses between: a long text holds the page for a while. */
async function jsonTextInSlices(text: string): Promise<string> {
  const pieces = ['"'];
  for (let start = 0; start < text.length;) {
    let end = Math.min(start + LONG_TEXT_CHARS, text.length);
    // A surrogate pair stays in one slice: apart, each half would be escaped as a lone one.
    const last = text.charCodeAt(end - 1);
    if (end < text.length && last >= 0xd800 && last <= 0xdbff) end--;
    pieces.push(JSON.stringify(text.slice(start, end)).slice(1, -1));
    start = end;
    if (start < text.length) await pauseForPage();
  }
  pieces.push('"');
  return pieces.join('');
}

const isLongText = (value: unknown): value is string => typeof value === 'string' && value.length > LONG_TEXT_CHARS;

/** `JSON.stringify(args)`, with each long text among them (a store record) encoded in slices. */
export async function encodeArgsInSlices(args: InvokeArgs): Promise<string> {
  const members: string[] = [];
  for (const [key, value] of Object.entries(args)) {
    const text = isLongText(value) ? await jsonTextInSlices(value) : JSON.stringify(value);
    // Members JSON leaves out (undefined, functions) are left out here too.
    if (text !== undefined) members.push(`${JSON.stringify(key)}:${text}`);
  }
  return `{${members.join(',')}}`;
}

/**
 * Sends a command as it stands (the page calls `invoke` of ./host-commands). Resolves with the JSON answer or, for byte answers, a Uint8Array;
 * rejects with a HostError: the host's error text and its `Quillory-Error-Code`.
 */
export async function invoke(cmd: string, args: InvokeArgs = {}, options: InvokeOptions = {}): Promise<unknown> {
  const host = internals();
  if (!host) throw new NotInAppError(cmd);
  const headers: Record<string, string> = { 'Quillory-Window': host.windowLabel };
  let body: BodyInit;
  if (options.body) {
    headers['Content-Type'] = 'application/octet-stream';
    headers['Quillory-Args'] = encodeURIComponent(JSON.stringify(args));
    body = options.body as Uint8Array<ArrayBuffer>;
  } else {
    headers['Content-Type'] = 'application/json';
    if (Object.values(args).some(isLongText)) {
      body = await encodeArgsInSlices(args);
      await pauseForPage();
    } else {
      // Short arguments: the request starts before this call returns.
      body = JSON.stringify(args);
    }
  }
  let response: Response;
  try {
    response = await fetch(host.ipcBase + encodeURIComponent(cmd), { method: 'POST', headers, body });
  } catch (error) {
    throw new HostError(`IPC request failed for ${cmd}: ${String(error)}`);
  }
  const type = response.headers.get('Content-Type') ?? '';
  if (!response.ok) {
    const code = response.headers.get('Quillory-Error-Code') ?? HostErrorCodes.failed;
    throw new HostError(await response.text(), code);
  }
  if (type.startsWith('application/octet-stream')) {
    return await readBytes(response);
  }
  const text = await response.text();
  return text.length === 0 ? null : (JSON.parse(text) as unknown);
}

/** A one-way message channel from the host: pass `id` as a command argument, `close` when done. */
export interface HostChannel {
  readonly id: number;
  close(): void;
}

export function openChannel<T = unknown>(onMessage: (message: T) => void): HostChannel {
  const host = internals();
  if (!host) throw new NotInAppError('openChannel');
  const id = host.registerCallback((data) => onMessage(data as T));
  return { id, close: () => host.unregisterCallback(id) };
}

/** Subscribes to a host event; the returned function removes the listener. */
export async function listen<T = unknown>(
  event: string,
  handler: EventCallback<T>,
  options: ListenOptions = {},
): Promise<UnlistenFn> {
  const host = internals();
  if (!host) throw new NotInAppError('listen');
  const handlerId = host.registerCallback((data) => handler(data as HostEvent<T>));
  const target: HostEventTarget = options.target ?? { kind: 'Any' };
  let eventId: number;
  try {
    const answer = await invoke('plugin:event|listen', { event, target, handler: handlerId });
    if (typeof answer !== 'number')
      throw new HostError(`The answer to plugin:event|listen is not a listener id: ${JSON.stringify(answer)}`);
    eventId = answer;
  } catch (error) {
    host.unregisterCallback(handlerId);
    throw error;
  }
  let removed = false;
  return async () => {
    if (removed) return;
    removed = true;
    host.unregisterCallback(handlerId);
    await invoke('plugin:event|unlisten', { event, eventId });
  };
}

/** Like listen, but the handler runs at most once. */
export async function once<T = unknown>(
  event: string,
  handler: EventCallback<T>,
  options: ListenOptions = {},
): Promise<UnlistenFn> {
  let unlisten: UnlistenFn | undefined;
  let fired = false;
  unlisten = await listen<T>(
    event,
    (e) => {
      if (fired) return;
      fired = true;
      handler(e);
      void unlisten?.();
    },
    options,
  );
  return unlisten;
}

/** Sends an app-wide event to every listener, native and page. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke('plugin:event|emit', { event, payload });
}
