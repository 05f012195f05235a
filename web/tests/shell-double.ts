// A stand-in for the Quillory shell in page tests (Vitest + happy-dom).
//
// installShellDouble() puts `window.__QUILLORY_INTERNALS__` into the page and answers the IPC
// requests the page sends with fetch to `ipc://localhost/<encoded command>`, the way the shell
// does: JSON arguments in the body, or (Content-Type application/octet-stream) raw bytes in the
// body with the arguments in the `Quillory-Args` header (encodeURIComponent of their JSON);
// JSON answers, byte answers (Uint8Array), and errors as a plain text with status 400 and their
// code in the `Quillory-Error-Code` header.
//
// Built in:
// - the store service (`plugin:store|load/get/set/delete/has/keys/entries/length/clear/reset/
//   reload/save`), in memory: each file has its service memory (`memory(path)`) and its last
//   saved content (`disk(path)`); `seedStoreFile` puts a file on "disk" before the page opens it;
// - events: `plugin:event|listen/unlisten/emit`; `fireEvent` sends an event to the page the way the
//   shell does (an app-wide emit reaches every listener; one addressed to a window reaches the
//   listeners for any target and those of that window);
// - quiet defaults for the other platform commands and the native commands (`defaultAnswers`).
// Any command can be answered differently with `handle(cmd, handler)`; a handler that throws (a
// text or an Error) makes the call fail with that text, and with the code of a thrown
// `hostFailure(text, code)` (else "failed"). A command with no handler fails with
// "Command <cmd> not found", as in the shell. Every call is recorded in `calls`.
//
// Typical use:
//   let shell: ShellDouble;
//   beforeEach(() => { shell = installShellDouble(); });
//   afterEach(() => shell.uninstall());
// A test that needs store files, stores or services with no state of an earlier test builds
// fresh ones (`freshStorage()` in tests/fresh-storage.ts, the features' `create…` factories). A
// test that writes through the store storage should `await flushAppStoreStorage()` (of the store
// file it used) before `uninstall()`, or use fake timers: a debounced save that fires after
// `uninstall()` and before the next install fails with "Not running inside the app" as an
// unhandled rejection.

export interface ShellCall {
  readonly cmd: string;
  readonly args: Record<string, unknown>;
  /** Raw request bytes, when the page sent bytes. */
  readonly body: Uint8Array | undefined;
  /** The `Quillory-Window` header: the calling window's label. */
  readonly window: string | null;
}

/** What a handler may answer: a JSON value, or bytes (sent as an octet-stream answer). */
export type ShellAnswer = unknown;
export type ShellHandler = (args: Record<string, unknown>, call: ShellCall) => ShellAnswer | Promise<ShellAnswer>;

export type ListenTarget = { kind: 'Any' } | { kind: 'WebviewWindow'; label: string };

interface PageListener {
  readonly eventId: number;
  readonly event: string;
  readonly target: ListenTarget;
  readonly handlerId: number;
}

interface StoreFile {
  readonly rid: number;
  memory: Map<string, unknown>;
  disk: Record<string, unknown> | undefined;
}

export interface ShellDoubleOptions {
  readonly platform?: string;
  readonly windowLabel?: string;
  readonly toggleByBinding?: boolean;
  readonly ipcBase?: string;
  /** Answers in addition to (or in place of) the built-in ones. */
  readonly handlers?: Readonly<Record<string, ShellHandler>>;
}

export interface ShellDouble {
  readonly calls: ShellCall[];
  /**
   * The recorded calls of one command, in order. `plugin:log|log` answers every page log record,
   * those sent one a request and those of `plugin:log|log_batch` (one call each, its record as args).
   */
  callsTo(cmd: string): ShellCall[];
  /** Answers a command with the handler from now on. */
  handle(cmd: string, handler: ShellHandler): void;
  /** Makes a command fail with the text (and code, else "failed") from now on. */
  fail(cmd: string, errorText: string, code?: string): void;
  /** Makes the next call of a command fail with the text; later calls are answered as before. */
  failOnce(cmd: string, errorText: string, code?: string): void;
  /** Sends an event to the page's listeners (all of them, or those of a window and of any target). */
  fireEvent(event: string, payload?: unknown, target?: { window: string }): void;
  /** One message to a channel the page opened (its id passed as a command argument). */
  sendToChannel(id: number, message: unknown): void;
  /** How many page listeners the event has. */
  listenerCount(event: string): number;
  /** Puts a store file on "disk" as if an earlier run had saved it. */
  seedStoreFile(path: string, content: Record<string, unknown>): void;
  /** The store service's memory of a file (what `get` answers), as a plain object. */
  memory(path: string): Record<string, unknown> | undefined;
  /** The file's content as last saved, or undefined when it was never saved. */
  disk(path: string): Record<string, unknown> | undefined;
  /** What the host keeps for the sign-in client (`plugin:keyring|…`): the keyring or its file fallback. */
  readonly keyring: Map<string, string>;
  /** Takes the shell out of the page and gives `fetch` back. */
  uninstall(): void;
}

const DEFAULT_IPC_BASE = 'ipc://localhost/';

// Resource ids are unique across installs. A store call carrying the id of an earlier install
// (a debounced save of an earlier test firing late) is answered null and not recorded, so it
// neither touches this test's files nor fails this test.
let nextRid = 1;
const ridsOfEarlierInstalls = new Set<number>();

/** Answers of commands that succeed quietly unless a test says otherwise. */
export const defaultAnswers: Readonly<Record<string, ShellAnswer>> = {
  show_app: null,
  hide_app: null,
  exit_app: null,
  hide_and_paste: null,
  set_stay_on_top: null,
  set_dock_icon_visibility: null,
  update_tray_language: null,
  set_polling_interval: null,
  save_png_image_file: true,
  check_accessibility_permissions: null,
  request_accessibility_permissions: null,
  handle_tray_toggle_window: null,
  tray_clear_history: null,
  tray_quit_app: null,
  take_pending_deep_links: [],
  'plugin:app|version': '0.2.5',
  'plugin:os|platform': 'linux',
  'plugin:os|hostname': 'test-host',
  'plugin:log|log': null,
  'plugin:log|log_batch': null,
  'plugin:autostart|enable': null,
  'plugin:autostart|disable': null,
  'plugin:autostart|is_enabled': false,
  'plugin:clipboard-manager|read_text': '',
  'plugin:clipboard-manager|write_text': null,
  'plugin:clipboard-manager|write_image': null,
  'plugin:clipboard-manager|clear': null,
  'plugin:dialog|ask': false,
  'plugin:dialog|message': null,
  'plugin:deep-link|get_current': null,
  'plugin:opener|open_url': null,
  'plugin:updater|check': null,
  'plugin:window|is_focused': true,
  'plugin:window|set_focus': null,
  'plugin:window|minimize': null,
  'plugin:window|toggle_maximize': null,
  'plugin:window|close': null,
  'plugin:window|start_dragging': null,
};

const LOG_COMMAND = 'plugin:log|log';
const LOG_BATCH_COMMAND = 'plugin:log|log_batch';

/** True for a call that carries page log records, one at a time or in a batch. */
export function isLogCall(call: ShellCall): boolean {
  return call.cmd === LOG_COMMAND || call.cmd === LOG_BATCH_COMMAND;
}

// A log call as its records, each read as a call of the one-record form.
function logRecords(call: ShellCall): ShellCall[] {
  if (call.cmd === LOG_COMMAND) return [call];
  if (call.cmd !== LOG_BATCH_COMMAND) return [];
  const records = Array.isArray(call.args.records) ? (call.args.records as Record<string, unknown>[]) : [];
  return records.map((record) => ({ ...call, cmd: LOG_COMMAND, args: record }));
}

/** What a handler throws to fail with an error code other than "failed". */
export function hostFailure(text: string, code: string): Error {
  return Object.assign(new Error(text), { code });
}

function errorCode(error: unknown): string {
  const code = error instanceof Error ? (error as { code?: unknown }).code : undefined;
  return typeof code === 'string' ? code : 'failed';
}

function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

async function requestBytes(body: unknown): Promise<Uint8Array | undefined> {
  if (body === undefined || body === null) return undefined;
  if (typeof body === 'string') return new TextEncoder().encode(body);
  if (body instanceof Uint8Array) return body;
  if (body instanceof ArrayBuffer) return new Uint8Array(body);
  if (ArrayBuffer.isView(body)) return new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
  if (body instanceof Blob) return new Uint8Array(await body.arrayBuffer());
  throw new Error(`shell double: unsupported request body ${Object.prototype.toString.call(body)}`);
}

function jsonResponse(value: unknown): Response {
  return new Response(JSON.stringify(value ?? null), { status: 200, headers: { 'Content-Type': 'application/json' } });
}

function bytesResponse(bytes: Uint8Array): Response {
  return new Response(bytes as Uint8Array<ArrayBuffer>, {
    status: 200,
    headers: { 'Content-Type': 'application/octet-stream' },
  });
}

function errorResponse(text: string, code = 'failed'): Response {
  return new Response(text, { status: 400, headers: { 'Content-Type': 'text/plain', 'Quillory-Error-Code': code } });
}

export function installShellDouble(options: ShellDoubleOptions = {}): ShellDouble {
  const ipcBase = options.ipcBase ?? DEFAULT_IPC_BASE;
  const calls: ShellCall[] = [];
  const handlers = new Map<string, ShellHandler>();
  const callbacks = new Map<number, (data: unknown) => void>();
  const listeners = new Map<number, PageListener>();
  const files = new Map<string, StoreFile>();
  const openFiles = new Set<StoreFile>();
  const filesByRid = new Map<number, StoreFile>();
  let nextCallbackId = 1;
  let nextEventId = 1;

  const fileFor = (path: string): StoreFile => {
    let file = files.get(path);
    if (!file) {
      file = { rid: nextRid++, memory: new Map(), disk: undefined };
      files.set(path, file);
      filesByRid.set(file.rid, file);
    }
    return file;
  };
  const fileByRid = (args: Record<string, unknown>): StoreFile => {
    const file = filesByRid.get(args.rid as number);
    if (!file || !openFiles.has(file)) throw `store resource ${String(args.rid)} is not open`;
    return file;
  };
  const key = (args: Record<string, unknown>): string => {
    if (typeof args.key !== 'string') throw 'invalid args `key` for command `store`: expected a string';
    return args.key;
  };
  for (const [cmd, answer] of Object.entries(defaultAnswers)) handlers.set(cmd, () => structuredClone(answer));

  const storeHandlers: Record<string, ShellHandler> = {
    'plugin:store|load': (args) => {
      if (typeof args.path !== 'string') throw 'invalid args `path` for command `load`: expected a string';
      const file = fileFor(args.path);
      if (!openFiles.has(file)) {
        openFiles.add(file);
        file.memory = new Map(Object.entries(structuredClone(file.disk ?? {})));
      }
      return file.rid;
    },
    'plugin:store|get': (args) => {
      const file = fileByRid(args);
      const k = key(args);
      return file.memory.has(k) ? [file.memory.get(k), true] : [null, false];
    },
    'plugin:store|set': (args) => {
      fileByRid(args).memory.set(key(args), structuredClone(args.value));
      return null;
    },
    'plugin:store|delete': (args) => fileByRid(args).memory.delete(key(args)),
    'plugin:store|has': (args) => fileByRid(args).memory.has(key(args)),
    'plugin:store|keys': (args) => [...fileByRid(args).memory.keys()],
    'plugin:store|values': (args) => [...fileByRid(args).memory.values()],
    'plugin:store|entries': (args) => [...fileByRid(args).memory.entries()],
    'plugin:store|length': (args) => fileByRid(args).memory.size,
    'plugin:store|clear': (args) => {
      fileByRid(args).memory.clear();
      return null;
    },
    'plugin:store|reset': (args) => {
      fileByRid(args).memory.clear();
      return null;
    },
    'plugin:store|reload': (args) => {
      const file = fileByRid(args);
      file.memory = new Map(Object.entries(structuredClone(file.disk ?? {})));
      return null;
    },
    'plugin:store|save': (args) => {
      const file = fileByRid(args);
      file.disk = structuredClone(Object.fromEntries(file.memory));
      return null;
    },
  };
  for (const [cmd, handler] of Object.entries(storeHandlers)) handlers.set(cmd, handler);

  const keyring = new Map<string, string>();
  handlers.set('plugin:keyring|get', (args) => keyring.get(key(args)) ?? null);
  handlers.set('plugin:keyring|set', (args) => {
    keyring.set(key(args), String(args.value));
    return null;
  });
  handlers.set('plugin:keyring|delete', (args) => {
    keyring.delete(key(args));
    return null;
  });

  handlers.set('plugin:event|listen', (args) => {
    const eventId = nextEventId++;
    const target = (args.target as ListenTarget | undefined) ?? { kind: 'Any' };
    listeners.set(eventId, { eventId, event: String(args.event), target, handlerId: Number(args.handler) });
    return eventId;
  });
  handlers.set('plugin:event|unlisten', (args) => {
    listeners.delete(Number(args.eventId));
    return null;
  });
  handlers.set('plugin:event|emit', (args) => {
    deliver(String(args.event), args.payload, undefined);
    return null;
  });

  for (const [cmd, handler] of Object.entries(options.handlers ?? {})) handlers.set(cmd, handler);

  function deliver(event: string, payload: unknown, window: string | undefined): void {
    for (const listener of [...listeners.values()]) {
      if (listener.event !== event) continue;
      if (window !== undefined && listener.target.kind === 'WebviewWindow' && listener.target.label !== window)
        continue;
      callbacks.get(listener.handlerId)?.({ event, id: listener.eventId, payload: structuredClone(payload) });
    }
  }

  async function answer(url: string, init: RequestInit | undefined, request: Request | undefined): Promise<Response> {
    const cmd = decodeURIComponent(url.slice(ipcBase.length));
    const headers = new Headers(init?.headers ?? request?.headers);
    const raw = await requestBytes(init?.body ?? (request ? await request.arrayBuffer() : undefined));
    let args: Record<string, unknown>;
    let body: Uint8Array | undefined;
    if ((headers.get('Content-Type') ?? '').startsWith('application/octet-stream')) {
      const argsHeader = headers.get('Quillory-Args');
      args = argsHeader === null ? {} : (JSON.parse(decodeURIComponent(argsHeader)) as Record<string, unknown>);
      body = raw ?? new Uint8Array();
    } else {
      const text = raw ? new TextDecoder().decode(raw) : '';
      args = text === '' ? {} : (JSON.parse(text) as Record<string, unknown>);
    }
    if (cmd.startsWith('plugin:store|') && ridsOfEarlierInstalls.has(args.rid as number)) return jsonResponse(null);
    const call: ShellCall = { cmd, args, body, window: headers.get('Quillory-Window') };
    calls.push(call);
    const handler = handlers.get(cmd);
    if (!handler) return errorResponse(`Command ${cmd} not found`);
    try {
      const result = await handler(args, call);
      return result instanceof Uint8Array ? bytesResponse(result) : jsonResponse(result);
    } catch (error) {
      return errorResponse(errorText(error), errorCode(error));
    }
  }

  const originalFetch = globalThis.fetch;
  const stubFetch: typeof fetch = async (input, init) => {
    const request = input instanceof Request ? input : undefined;
    const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
    if (!url.startsWith(ipcBase)) return originalFetch(input, init);
    return answer(url, init, request);
  };
  globalThis.fetch = stubFetch;

  window.__QUILLORY_INTERNALS__ = {
    platform: options.platform ?? 'linux',
    ipcBase,
    windowLabel: options.windowLabel ?? 'main',
    toggleByBinding: options.toggleByBinding ?? false,
    registerCallback(fn) {
      const id = nextCallbackId++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
  };

  const snapshot = (map: Map<string, unknown>): Record<string, unknown> => structuredClone(Object.fromEntries(map));

  return {
    calls,
    keyring,
    callsTo: (cmd) => (cmd === LOG_COMMAND ? calls.flatMap(logRecords) : calls.filter((call) => call.cmd === cmd)),
    handle: (cmd, handler) => {
      handlers.set(cmd, handler);
    },
    fail: (cmd, text, code) => {
      handlers.set(cmd, () => {
        throw code === undefined ? text : hostFailure(text, code);
      });
    },
    failOnce: (cmd, text, code) => {
      const previous = handlers.get(cmd);
      handlers.set(cmd, () => {
        if (previous) handlers.set(cmd, previous);
        else handlers.delete(cmd);
        throw code === undefined ? text : hostFailure(text, code);
      });
    },
    fireEvent: (event, payload, target) => deliver(event, payload, target?.window),
    sendToChannel: (id, message) => callbacks.get(id)?.(structuredClone(message)),
    listenerCount: (event) => [...listeners.values()].filter((listener) => listener.event === event).length,
    seedStoreFile: (path, content) => {
      fileFor(path).disk = structuredClone(content);
    },
    memory: (path) => {
      const file = files.get(path);
      return file && openFiles.has(file) ? snapshot(file.memory) : undefined;
    },
    disk: (path) => {
      const disk = files.get(path)?.disk;
      return disk === undefined ? undefined : structuredClone(disk);
    },
    uninstall: () => {
      for (const rid of filesByRid.keys()) ridsOfEarlierInstalls.add(rid);
      if (globalThis.fetch === stubFetch) globalThis.fetch = originalFetch;
      delete window.__QUILLORY_INTERNALS__;
    },
  };
}
