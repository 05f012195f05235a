// The realtime half of the gateway: the channel protocol of the realtime client (serializer 1.0.0 objects or
// 2.0.0 arrays) with heartbeats, joins carrying a `postgres_changes` configuration, token updates and leaves.
//
// As the hosted service does it:
// - a join is answered at once; the change subscription is made afterwards and reported in a `system`
//   message ("Subscribed to PostgreSQL", or an error, retried a few seconds later); changes before it are
//   not sent;
// - an insert or update reaches a channel when the subscriber's own role and claims may select the row as
//   the table holds it now (by its primary key); a delete reaches every subscriber whose filter its old key
//   passes, unchecked by policies;
// - a record over `maxRecordBytes` arrives with only its values of 64 bytes or less and the error
//   "Error 413: Payload Too Large";
// - above the project's message rate every change is skipped, for every subscriber, until the rate is
//   below the limit again.
import type { IncomingMessage } from 'node:http';
import type { Duplex } from 'node:stream';
import type { Pool } from 'pg';
import { WebSocketServer, type WebSocket } from 'ws';
import type { Change, ChangeFeed } from './changes.ts';
import type { EventRate } from './event-rate.ts';
import type { Faults } from './faults.ts';
import type { Claims, Signer } from './jwt.ts';
import { quoteIdent, REQUEST_ROLES } from './rest.ts';

type Message = {
  join_ref: string | null;
  ref: string | null;
  topic: string;
  event: string;
  payload: Record<string, unknown>;
};

interface Binding {
  id: number;
  event: string;
  schema: string;
  table?: string;
  filter?: string;
  match?: { column: string; op: string; value: string };
}

interface Channel {
  topic: string;
  joinRef: string | null;
  claims: Claims;
  bindings: Binding[];
  /** Whether the change subscription exists yet. */
  subscribed: boolean;
  retry?: NodeJS.Timeout;
}

export interface RealtimeOptions {
  /** Records over this many bytes arrive cut (hosted default 1 MiB). */
  maxRecordBytes: number;
  /** The project's message rate. */
  rate: EventRate;
  /** Wait before another try after a failed change subscription, ms: [least, most] (hosted 5-10 s). */
  subscribeRetryMs: [number, number];
}

/** Values longer than this are left out of a record over the size limit. */
const CUT_VALUE_BYTES = 64;
const PAYLOAD_TOO_LARGE = 'Error 413: Payload Too Large';

interface Connection {
  socket: WebSocket;
  apikey: string;
  vsn: string;
  channels: Map<string, Channel>;
}

const FILTER_OPS: Record<string, (a: string, b: string) => boolean> = {
  eq: (a, b) => a === b,
  neq: (a, b) => a !== b,
  lt: (a, b) => a < b,
  lte: (a, b) => a <= b,
  gt: (a, b) => a > b,
  gte: (a, b) => a >= b,
  in: (a, b) =>
    b
      .replace(/^\(|\)$/g, '')
      .split(',')
      .map((s) => s.trim().replace(/^"|"$/g, ''))
      .includes(a),
};

function parseFilter(filter: string): Binding['match'] {
  const match = /^([^=]+)=(eq|neq|lt|lte|gt|gte|in)\.(.*)$/s.exec(filter);
  if (!match) throw new Error(`Invalid filter: ${filter}`);
  return { column: match[1]!, op: match[2]!, value: match[3]! };
}

function valueText(value: unknown): string {
  return value === null || value === undefined ? '' : typeof value === 'string' ? value : JSON.stringify(value);
}

export class RealtimeServer {
  private readonly wss = new WebSocketServer({ noServer: true, maxPayload: 16 << 20 });
  private readonly connections = new Set<Connection>();
  private nextBindingId = 1;
  private readonly log: (line: string) => void;

  constructor(
    private readonly db: Pool,
    private readonly signer: Signer,
    private readonly faults: Faults,
    feed: ChangeFeed,
    log: (line: string) => void,
    private readonly options: RealtimeOptions,
  ) {
    this.log = log;
    feed.onChanges((changes) => this.deliver(changes));
    faults.onDropRealtime = () => this.dropAll();
  }

  /** Number of open websockets, for tests. */
  get connectionCount(): number {
    return this.connections.size;
  }

  dropAll(): void {
    for (const connection of this.connections) connection.socket.terminate();
  }

  async upgrade(req: IncomingMessage, socket: Duplex, head: Buffer, url: URL): Promise<void> {
    const refuse = (status: number, reason: string) => {
      socket.end(`HTTP/1.1 ${status} ${reason}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
    };
    const refusal = this.faults.takeRefusal('realtime.connect');
    if (refusal) return refuse(refusal.status, 'Refused');
    const apikey = url.searchParams.get('apikey') ?? '';
    const verified = await this.signer.verify(apikey);
    if ('error' in verified) return refuse(403, 'Forbidden');
    const vsn = url.searchParams.get('vsn') ?? '1.0.0';
    if (vsn !== '1.0.0' && vsn !== '2.0.0') return refuse(400, 'Bad Request');
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      const connection: Connection = { socket: ws, apikey, vsn, channels: new Map() };
      this.connections.add(connection);
      ws.on('close', () => {
        this.connections.delete(connection);
        for (const channel of connection.channels.values()) clearTimeout(channel.retry);
      });
      ws.on('error', () => ws.terminate());
      ws.on('message', (data, isBinary) => {
        if (isBinary) return;
        this.receive(connection, data.toString()).catch((error) =>
          this.log(`[realtime] message failed: ${(error as Error).message}`),
        );
      });
    });
  }

  async close(): Promise<void> {
    this.dropAll();
    await new Promise<void>((resolve) => this.wss.close(() => resolve()));
  }

  private send(connection: Connection, message: Message): void {
    if (connection.socket.readyState !== connection.socket.OPEN) return;
    const { join_ref, ref, topic, event, payload } = message;
    connection.socket.send(
      connection.vsn === '2.0.0' ? JSON.stringify([join_ref, ref, topic, event, payload]) : JSON.stringify(message),
    );
  }

  private decode(connection: Connection, text: string): Message | undefined {
    try {
      const parsed = JSON.parse(text) as unknown;
      if (connection.vsn === '2.0.0' && Array.isArray(parsed)) {
        const [join_ref, ref, topic, event, payload] = parsed as [
          string | null,
          string | null,
          string,
          string,
          Record<string, unknown>,
        ];
        return { join_ref, ref, topic, event, payload: payload ?? {} };
      }
      if (parsed && typeof parsed === 'object') return parsed as Message;
    } catch {
      // fall through: a malformed frame is ignored
    }
    return undefined;
  }

  private reply(
    connection: Connection,
    message: Message,
    status: 'ok' | 'error',
    response: Record<string, unknown>,
  ): void {
    this.send(connection, {
      join_ref: message.join_ref,
      ref: message.ref,
      topic: message.topic,
      event: 'phx_reply',
      payload: { status, response },
    });
  }

  private async receive(connection: Connection, text: string): Promise<void> {
    const message = this.decode(connection, text);
    if (!message || typeof message.topic !== 'string' || typeof message.event !== 'string') return;
    if (message.topic === 'phoenix' && message.event === 'heartbeat') {
      this.expireChannels(connection);
      return this.reply(connection, message, 'ok', {});
    }
    switch (message.event) {
      case 'phx_join':
        return this.join(connection, message);
      case 'access_token':
        return this.updateToken(connection, message);
      case 'phx_leave': {
        const channel = connection.channels.get(message.topic);
        clearTimeout(channel?.retry);
        connection.channels.delete(message.topic);
        this.reply(connection, message, 'ok', {});
        this.log(`[realtime] leave ${message.topic}`);
        if (channel)
          this.send(connection, {
            join_ref: channel.joinRef,
            ref: message.ref,
            topic: message.topic,
            event: 'phx_close',
            payload: {},
          });
        return;
      }
      default:
        // Broadcast and presence are not part of this server.
        if (message.ref) this.reply(connection, message, 'ok', {});
    }
  }

  private async claimsOf(token: string): Promise<{ claims: Claims } | { reason: string }> {
    const verified = await this.signer.verify(token);
    if ('error' in verified)
      return {
        reason:
          verified.error === 'expired' ? 'InvalidJWTToken: Token has expired' : 'InvalidJWTToken: invalid signature',
      };
    if (!REQUEST_ROLES.has(String(verified.claims.role))) return { reason: 'InvalidJWTToken: role is not allowed' };
    return verified;
  }

  private async join(connection: Connection, message: Message): Promise<void> {
    this.faults.requests.push({ at: Date.now(), kind: 'realtime.join', method: 'JOIN', path: String(message.topic) });
    const delay = this.faults.takeDelay('realtime.join');
    if (delay === Infinity) return;
    if (delay > 0) await new Promise((resolve) => setTimeout(resolve, delay));
    const refusal = this.faults.takeRefusal('realtime.join');
    if (refusal) {
      this.log(`[realtime] join ${message.topic} refused (injected)`);
      return this.reply(connection, message, 'error', { reason: refusal.message });
    }
    const payload = message.payload ?? {};
    const config = (payload.config ?? {}) as Record<string, unknown>;
    const token = typeof payload.access_token === 'string' ? payload.access_token : undefined;
    const auth = await this.claimsOf(token ?? connection.apikey);
    if ('reason' in auth) {
      this.log(`[realtime] join ${message.topic} refused: token not accepted`);
      return this.reply(connection, message, 'error', { reason: auth.reason });
    }
    const requested = Array.isArray(config.postgres_changes)
      ? (config.postgres_changes as Record<string, unknown>[])
      : [];
    const bindings: Binding[] = [];
    try {
      for (const spec of requested) {
        const binding: Binding = {
          id: this.nextBindingId++,
          event: String(spec.event ?? '*'),
          schema: String(spec.schema ?? 'public'),
          table: spec.table === undefined || spec.table === null ? undefined : String(spec.table),
          filter:
            spec.filter === undefined || spec.filter === null || spec.filter === '' ? undefined : String(spec.filter),
        };
        if (!['*', 'INSERT', 'UPDATE', 'DELETE'].includes(binding.event))
          throw new Error(`Invalid event: ${binding.event}`);
        if (binding.filter) binding.match = parseFilter(binding.filter);
        bindings.push(binding);
      }
    } catch (error) {
      return this.reply(connection, message, 'error', { reason: (error as Error).message });
    }
    const previous = connection.channels.get(message.topic);
    clearTimeout(previous?.retry);
    const channel: Channel = {
      topic: message.topic,
      joinRef: message.join_ref ?? message.ref,
      claims: auth.claims,
      bindings,
      subscribed: false,
    };
    connection.channels.set(message.topic, channel);
    this.log(`[realtime] join ${message.topic} ok (${bindings.length} change listeners)`);
    this.reply(connection, message, 'ok', {
      postgres_changes: bindings.map((b) => ({
        id: b.id,
        event: b.event,
        schema: b.schema,
        table: b.table,
        filter: b.filter,
      })),
    });
    if (bindings.length > 0) void this.subscribe(connection, channel);
  }

  private current(connection: Connection, channel: Channel): boolean {
    return this.connections.has(connection) && connection.channels.get(channel.topic) === channel;
  }

  private system(connection: Connection, channel: Channel, status: 'ok' | 'error', message: string): void {
    this.send(connection, {
      join_ref: channel.joinRef,
      ref: null,
      topic: channel.topic,
      event: 'system',
      payload: { message, status, extension: 'postgres_changes', channel: channel.topic.replace(/^realtime:/, '') },
    });
  }

  /** Makes the channel's change subscription, after the join was answered, and says how it went. */
  private async subscribe(connection: Connection, channel: Channel): Promise<void> {
    const delay = this.faults.takeDelay('realtime.subscribe');
    if (delay === Infinity) await this.faults.hold('realtime.subscribe');
    else await new Promise((resolve) => setTimeout(resolve, delay));
    if (!this.current(connection, channel)) return;
    const refusal = this.faults.takeRefusal('realtime.subscribe');
    if (refusal) {
      this.log(`[realtime] subscription of ${channel.topic} failed (injected), retried later`);
      this.system(connection, channel, 'error', refusal.message);
      const [least, most] = this.options.subscribeRetryMs;
      channel.retry = setTimeout(
        () => void this.subscribe(connection, channel),
        least + Math.random() * (most - least),
      );
      return;
    }
    const { rows } = await this.db.query(
      "select schemaname, tablename from pg_publication_tables where pubname = 'supabase_realtime'",
    );
    const unpublished = channel.bindings.find(
      (b) =>
        !rows.some(
          (r) =>
            (b.schema === '*' || b.schema === r.schemaname) &&
            (b.table === undefined || b.table === '*' || b.table === r.tablename),
        ),
    );
    if (!this.current(connection, channel)) return;
    if (unpublished) {
      // Nothing to subscribe to: the service says so once and does not try again.
      const filters = unpublished.match
        ? `[{"${unpublished.match.column}", "${unpublished.match.op}", "${unpublished.match.value}"}]`
        : '[]';
      this.log(`[realtime] subscription of ${channel.topic} failed: table not published`);
      this.system(
        connection,
        channel,
        'error',
        `Unable to subscribe to changes with given parameters. Please check Realtime is enabled for the given connect parameters: [event: ${unpublished.event}, schema: ${unpublished.schema}, table: ${unpublished.table ?? '*'}, filters: ${filters}]`,
      );
      return;
    }
    channel.subscribed = true;
    this.log(`[realtime] subscribed ${channel.topic}`);
    this.system(connection, channel, 'ok', 'Subscribed to PostgreSQL');
  }

  private async updateToken(connection: Connection, message: Message): Promise<void> {
    const channel = connection.channels.get(message.topic);
    if (!channel) return;
    const token = typeof message.payload?.access_token === 'string' ? message.payload.access_token : '';
    const auth = await this.claimsOf(token);
    if ('reason' in auth) return this.closeChannel(connection, channel, auth.reason);
    channel.claims = auth.claims;
    // The service makes the subscription again with the new claims and reports it again.
    if (channel.subscribed) this.system(connection, channel, 'ok', 'Subscribed to PostgreSQL');
  }

  private closeChannel(connection: Connection, channel: Channel, reason: string): void {
    clearTimeout(channel.retry);
    connection.channels.delete(channel.topic);
    this.log(`[realtime] channel ${channel.topic} closed: ${reason.replace(/:.*/, '')}`);
    this.send(connection, {
      join_ref: channel.joinRef,
      ref: null,
      topic: channel.topic,
      event: 'system',
      payload: { message: reason, status: 'error', extension: 'system', channel: channel.topic },
    });
    this.send(connection, {
      join_ref: channel.joinRef,
      ref: channel.joinRef,
      topic: channel.topic,
      event: 'phx_close',
      payload: {},
    });
  }

  private expireChannels(connection: Connection): void {
    const now = Date.now() / 1000;
    for (const channel of [...connection.channels.values()]) {
      if (typeof channel.claims.exp === 'number' && channel.claims.exp <= now) {
        this.closeChannel(connection, channel, 'InvalidJWTToken: Token has expired');
      }
    }
  }

  private matches(binding: Binding, change: Change): boolean {
    if (binding.event !== '*' && binding.event !== change.type) return false;
    if (binding.schema !== '*' && binding.schema !== change.schema) return false;
    if (binding.table && binding.table !== '*' && binding.table !== change.table) return false;
    if (binding.match) {
      const row = change.type === 'DELETE' ? change.old_record : change.record;
      if (!(binding.match.column in row)) return false;
      const test = FILTER_OPS[binding.match.op];
      if (!test || !test(valueText(row[binding.match.column]), binding.match.value)) return false;
    }
    return true;
  }

  /**
   * Which of these inserted or updated rows the subscriber may select, as the table holds them now: the
   * database answers, with the subscriber's role and claims, whether a row of that primary key is visible.
   */
  private async visible(claims: Claims, changes: Change[]): Promise<Set<number>> {
    const role = String(claims.role);
    if (!REQUEST_ROLES.has(role)) return new Set();
    const first = changes[0]!;
    const table = `${quoteIdent(first.schema)}.${quoteIdent(first.table)}`;
    if (first.primaryKey.length === 0) return new Set();
    const keys = first.primaryKey.map((k) => `t.${quoteIdent(k)} = w.${quoteIdent(k)}`).join(' and ');
    const client = await this.db.connect();
    try {
      await client.query('begin');
      // The role is one of three fixed names, checked above; the rows and the claims travel as parameters.
      await client.query(`set local role ${role}`);
      await client.query("select set_config('request.jwt.claims', $1, true)", [JSON.stringify(claims)]);
      const { rows: visible } = await client.query(
        `select o.ord from jsonb_array_elements($1::jsonb) with ordinality o(obj, ord),
              lateral jsonb_populate_record(null::${table}, o.obj) w
         where exists (select 1 from ${table} t where ${keys})`,
        [JSON.stringify(changes.map((c) => c.record))],
      );
      return new Set(visible.map((r) => Number(r.ord) - 1));
    } catch {
      // A role without access to the table sees nothing of it.
      return new Set();
    } finally {
      await client.query('rollback').catch(() => {});
      client.release();
    }
  }

  /** The values a cut record keeps. */
  private static cut(record: Record<string, unknown>): Record<string, unknown> {
    return Object.fromEntries(
      Object.entries(record).filter(
        ([, value]) => Buffer.byteLength(JSON.stringify(value) ?? 'null') <= CUT_VALUE_BYTES,
      ),
    );
  }

  private async deliver(changes: Change[]): Promise<void> {
    if (this.options.rate.limited) {
      this.log(`[realtime] ${changes.length} changes skipped: the project is over its message rate`);
      return;
    }
    const now = Date.now() / 1000;
    for (const connection of [...this.connections]) {
      for (const channel of [...connection.channels.values()]) {
        if (!channel.subscribed) continue;
        const matching = changes
          .map((change) => ({ change, ids: channel.bindings.filter((b) => this.matches(b, change)).map((b) => b.id) }))
          .filter((m) => m.ids.length > 0);
        if (matching.length === 0) continue;
        if (typeof channel.claims.exp === 'number' && channel.claims.exp <= now) {
          this.closeChannel(connection, channel, 'InvalidJWTToken: Token has expired');
          continue;
        }
        const written = matching.filter((m) => m.change.type !== 'DELETE');
        const visible =
          written.length > 0
            ? await this.visible(
                channel.claims,
                written.map((m) => m.change),
              )
            : new Set<number>();
        const allowed = new Set(written.filter((_, index) => visible.has(index)));
        for (const entry of matching) {
          const { change, ids } = entry;
          if (change.type !== 'DELETE' && !allowed.has(entry)) continue;
          if (connection.channels.get(channel.topic) !== channel) break;
          const oversized = change.recordBytes > this.options.maxRecordBytes;
          const data: Record<string, unknown> = {
            schema: change.schema,
            table: change.table,
            commit_timestamp: change.commit_timestamp,
            type: change.type,
            columns: change.columns,
            errors: oversized ? [PAYLOAD_TOO_LARGE] : null,
          };
          if (change.type !== 'DELETE') data.record = oversized ? RealtimeServer.cut(change.record) : change.record;
          if (change.type !== 'INSERT')
            data.old_record = oversized ? RealtimeServer.cut(change.old_record) : change.old_record;
          this.options.rate.add(1);
          this.send(connection, {
            join_ref: channel.joinRef,
            ref: null,
            topic: channel.topic,
            event: 'postgres_changes',
            payload: { ids, data },
          });
        }
      }
    }
  }
}
