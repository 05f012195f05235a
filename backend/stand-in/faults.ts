// Faults that tests inject into the stand-in, and the record of what it was asked.
//
// Every request has a kind: "auth.authorize", "auth.callback", "auth.token", "auth.user", "auth.logout",
// "auth.verify", "rest.select", "rest.insert" (POST, upserts too), "rest.update", "rest.delete",
// "realtime.connect" (the websocket upgrade), "realtime.join" and "realtime.subscribe" (the change
// subscription made after a join: a refusal is reported in a system message and tried again later). A rule names a kind, a prefix of one
// ("auth", "rest") or "*", and may be limited to one table ("rest.insert:synced_items").

export interface RefusalOptions {
  /** How many requests to refuse; Infinity until cleared. Default 1. */
  times?: number;
  /** HTTP status of the refusal (join refusals answer an error reply instead). Default 500. */
  status?: number;
  message?: string;
  /** Error code of a REST refusal's body (default "PGRST000"; auth refusals keep theirs). */
  code?: string;
  /** Answer the refusal only after this many ms, as a timeout does (default at once). */
  afterMs?: number;
}

/** Refusals the hosted service answers, for `refuse(pattern, { ...HOSTED_REFUSALS.x, times })`. */
export const HOSTED_REFUSALS = {
  /** An error of the service behind the gateway. */
  serverError: { status: 500, code: 'PGRST000', message: 'Internal server error' },
  /** The database cannot be reached for a while (a restart, a pause, the pool exhausted). */
  unavailable: { status: 503, code: 'PGRST001', message: 'Database client error. Retrying the connection.' },
  /** The database ended the statement at the role's time limit (8 s for a signed-in user). */
  statementTimeout: {
    status: 500,
    code: '57014',
    message: 'canceling statement due to statement timeout',
    afterMs: 8000,
  },
} as const satisfies Record<string, RefusalOptions>;

export interface DelayOptions {
  /** How many requests to delay; Infinity until cleared. Default Infinity. */
  times?: number;
}

export interface RequestRecord {
  at: number;
  kind: string;
  method: string;
  /** The path without its query, so that no code or token is kept. */
  path: string;
  status?: number;
}

interface Rule {
  pattern: string;
  remaining: number;
}

function matches(pattern: string, kind: string, table?: string): boolean {
  const [base, onTable] = pattern.split(':');
  if (onTable !== undefined && onTable !== table) return false;
  return base === '*' || base === kind || kind.startsWith(`${base}.`);
}

export class Faults {
  private refusals: (Rule & { status: number; message: string; code?: string; afterMs: number })[] = [];
  private delays: (Rule & { ms: number })[] = [];
  private held: { kind: string; release: () => void }[] = [];
  private offline = false;
  readonly requests: RequestRecord[] = [];
  /** Called by `dropRealtime`; set by the realtime server. */
  onDropRealtime: () => void = () => {};
  /** Called when the backend goes offline, to cut open connections; set by the gateway. */
  onOffline: () => void = () => {};

  /** Refuse the next requests of a kind. */
  refuse(pattern: string, options: RefusalOptions = {}): void {
    this.refusals.push({
      pattern,
      remaining: options.times ?? 1,
      status: options.status ?? 500,
      message: options.message ?? 'Injected failure',
      code: options.code,
      afterMs: options.afterMs ?? 0,
    });
  }

  /** Hold the answers to requests of a kind for `ms` milliseconds (Infinity: never answer). */
  delay(pattern: string, ms: number, options: DelayOptions = {}): void {
    this.delays.push({ pattern, ms, remaining: options.times ?? Infinity });
  }

  /** Lets go what a delay of `Infinity` holds now (realtime subscriptions and REST requests). */
  release(pattern: string): void {
    const going = this.held.filter((h) => matches(pattern, h.kind));
    this.held = this.held.filter((h) => !going.includes(h));
    for (const h of going) h.release();
  }

  /** @internal resolves once `release` lets this request go. */
  hold(kind: string): Promise<void> {
    return new Promise((resolve) => this.held.push({ kind, release: resolve }));
  }

  /** Close every realtime websocket at once, as a lost connection does. */
  dropRealtime(): void {
    this.onDropRealtime();
  }

  /** While offline every connection is cut before it is answered, and open websockets are closed. */
  setOffline(offline: boolean): void {
    this.offline = offline;
    if (offline) this.onOffline();
  }

  isOffline(): boolean {
    return this.offline;
  }

  /** Forget every refusal and delay and go back online; the request record stays. */
  reset(): void {
    this.refusals = [];
    this.delays = [];
    this.offline = false;
  }

  /** The kinds of the requests seen since the last `clearRequests`. */
  requestKinds(): string[] {
    return this.requests.map((r) => r.kind);
  }

  clearRequests(): void {
    this.requests.length = 0;
  }

  /** @internal the refusal that applies to this request, counting it. */
  takeRefusal(
    kind: string,
    table?: string,
  ): { status: number; message: string; code?: string; afterMs: number } | undefined {
    const rule = this.refusals.find((r) => r.remaining > 0 && matches(r.pattern, kind, table));
    if (!rule) return undefined;
    rule.remaining -= 1;
    return { status: rule.status, message: rule.message, code: rule.code, afterMs: rule.afterMs };
  }

  /** @internal how long to hold this request's answer, counting it. */
  takeDelay(kind: string, table?: string): number {
    const rule = this.delays.find((r) => r.remaining > 0 && matches(r.pattern, kind, table));
    if (!rule) return 0;
    rule.remaining -= 1;
    return rule.ms;
  }
}
