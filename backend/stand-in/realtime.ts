// The realtime half of the gateway: the channel protocol of the realtime client (serializer 1.0.0 objects or
// 2.0.0 arrays) with heartbeats, joins carrying a `postgres_changes` configuration, token updates and leaves.
// A change reaches a channel only when the subscriber's own role and claims may select the row under the
// table's row-level policies, evaluated by the database.
import type { IncomingMessage } from 'node:http';
import type { Duplex } from 'node:stream';
import type { Pool } from 'pg';
import { WebSocketServer, type WebSocket } from 'ws';
import type { Change, ChangeFeed } from './changes.ts';
import type { Faults } from './faults.ts';
import type { Claims, Signer } from './jwt.ts';
import { quoteIdent, REQUEST_ROLES } from './rest.ts';

type Message = { join_ref: string | null; ref: string | null; topic: string; event: string; payload: Record<string, unknown> };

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
}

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
  in: (a, b) => b.replace(/^\(|\)$/g, '').split(',').map((s) => s.trim().replace(/^"|"$/g, '')).includes(a),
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
  private readonly conditions = new Map<string, { sql: string; at: number }>();
  private readonly log: (line: string) => void;

  constructor(
    private readonly db: Pool,
    private readonly signer: Signer,
    private readonly faults: Faults,
    feed: ChangeFeed,
    log: (line: string) => void,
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
      ws.on('close', () => this.connections.delete(connection));
      ws.on('error', () => ws.terminate());
      ws.on('message', (data, isBinary) => {
        if (isBinary) return;
        this.receive(connection, data.toString()).catch((error) => this.log(`[realtime] message failed: ${(error as Error).message}`));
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
    connection.socket.send(connection.vsn === '2.0.0' ? JSON.stringify([join_ref, ref, topic, event, payload]) : JSON.stringify(message));
  }

  private decode(connection: Connection, text: string): Message | undefined {
    try {
      const parsed = JSON.parse(text) as unknown;
      if (connection.vsn === '2.0.0' && Array.isArray(parsed)) {
        const [join_ref, ref, topic, event, payload] = parsed as [string | null, string | null, string, string, Record<string, unknown>];
        return { join_ref, ref, topic, event, payload: payload ?? {} };
      }
      if (parsed && typeof parsed === 'object') return parsed as Message;
    } catch {
      // fall through: a malformed frame is ignored
    }
    return undefined;
  }

  private reply(connection: Connection, message: Message, status: 'ok' | 'error', response: Record<string, unknown>): void {
    this.send(connection, { join_ref: message.join_ref, ref: message.ref, topic: message.topic, event: 'phx_reply', payload: { status, response } });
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
        connection.channels.delete(message.topic);
        this.reply(connection, message, 'ok', {});
        this.log(`[realtime] leave ${message.topic}`);
        if (channel) this.send(connection, { join_ref: channel.joinRef, ref: message.ref, topic: message.topic, event: 'phx_close', payload: {} });
        return;
      }
      default:
        // Broadcast and presence are not part of this server.
        if (message.ref) this.reply(connection, message, 'ok', {});
    }
  }

  private async claimsOf(token: string): Promise<{ claims: Claims } | { reason: string }> {
    const verified = await this.signer.verify(token);
    if ('error' in verified) return { reason: verified.error === 'expired' ? 'InvalidJWTToken: Token has expired' : 'InvalidJWTToken: invalid signature' };
    if (!REQUEST_ROLES.has(String(verified.claims.role))) return { reason: 'InvalidJWTToken: role is not allowed' };
    return verified;
  }

  private async join(connection: Connection, message: Message): Promise<void> {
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
    const requested = Array.isArray(config.postgres_changes) ? (config.postgres_changes as Record<string, unknown>[]) : [];
    const bindings: Binding[] = [];
    try {
      for (const spec of requested) {
        const binding: Binding = {
          id: this.nextBindingId++,
          event: String(spec.event ?? '*'),
          schema: String(spec.schema ?? 'public'),
          table: spec.table === undefined || spec.table === null ? undefined : String(spec.table),
          filter: spec.filter === undefined || spec.filter === null || spec.filter === '' ? undefined : String(spec.filter),
        };
        if (!['*', 'INSERT', 'UPDATE', 'DELETE'].includes(binding.event)) throw new Error(`Invalid event: ${binding.event}`);
        if (binding.filter) binding.match = parseFilter(binding.filter);
        bindings.push(binding);
      }
    } catch (error) {
      return this.reply(connection, message, 'error', { reason: (error as Error).message });
    }
    connection.channels.set(message.topic, { topic: message.topic, joinRef: message.join_ref ?? message.ref, claims: auth.claims, bindings });
    this.log(`[realtime] join ${message.topic} ok (${bindings.length} change listeners)`);
    this.reply(connection, message, 'ok', {
      postgres_changes: bindings.map((b) => ({ id: b.id, event: b.event, schema: b.schema, table: b.table, filter: b.filter })),
    });
    if (bindings.length > 0) {
      this.send(connection, {
        join_ref: message.join_ref ?? message.ref,
        ref: null,
        topic: message.topic,
        event: 'system',
        payload: { message: 'Subscribed to PostgreSQL', status: 'ok', extension: 'postgres_changes', channel: message.topic.replace(/^realtime:/, '') },
      });
    }
  }

  private async updateToken(connection: Connection, message: Message): Promise<void> {
    const channel = connection.channels.get(message.topic);
    if (!channel) return;
    const token = typeof message.payload?.access_token === 'string' ? message.payload.access_token : '';
    const auth = await this.claimsOf(token);
    if ('reason' in auth) return this.closeChannel(connection, channel, auth.reason);
    channel.claims = auth.claims;
  }

  private closeChannel(connection: Connection, channel: Channel, reason: string): void {
    connection.channels.delete(channel.topic);
    this.log(`[realtime] channel ${channel.topic} closed: ${reason.replace(/:.*/, '')}`);
    this.send(connection, { join_ref: channel.joinRef, ref: null, topic: channel.topic, event: 'system', payload: { message: reason, status: 'error', extension: 'system', channel: channel.topic } });
    this.send(connection, { join_ref: channel.joinRef, ref: channel.joinRef, topic: channel.topic, event: 'phx_close', payload: {} });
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

  /** The policy condition under which a role may select rows of a table, from the catalog; false: never. */
  private async condition(table: string, role: string): Promise<string> {
    const key = `${table} ${role}`;
    const cached = this.conditions.get(key);
    if (cached && Date.now() - cached.at < 1000) return cached.sql;
    const { rows: policies } = await this.db.query(
      `select p.polpermissive as permissive, pg_get_expr(p.polqual, p.polrelid) as qual
       from pg_policy p
       where p.polrelid = $1::regclass and p.polcmd in ('r', '*')
         and (0::oid = any(p.polroles) or (select oid from pg_roles where rolname = $2) = any(p.polroles))`,
      [table, role],
    );
    const { rows: meta } = await this.db.query(
      `select c.relrowsecurity as rls, has_table_privilege($2, $1::regclass, 'SELECT') as granted
       from pg_class c where c.oid = $1::regclass`,
      [table, role],
    );
    let sql = 'true';
    if (!meta[0]?.granted) sql = 'false';
    else if (meta[0].rls && role !== 'service_role') {
      const permissive = policies.filter((p) => p.permissive).map((p) => `(${p.qual ?? 'true'})`);
      const restrictive = policies.filter((p) => !p.permissive).map((p) => `(${p.qual ?? 'true'})`);
      sql = permissive.length === 0 ? 'false' : [`(${permissive.join(' or ')})`, ...restrictive].join(' and ');
    }
    this.conditions.set(key, { sql, at: Date.now() });
    return sql;
  }

  /** Which of these rows the subscriber may select, decided by the table's grants and row-level policies. */
  private async visible(claims: Claims, changes: Change[]): Promise<Set<number>> {
    const role = String(claims.role);
    const first = changes[0]!;
    const table = `${quoteIdent(first.schema)}.${quoteIdent(first.table)}`;
    const condition = await this.condition(table, role);
    if (condition === 'false') return new Set();
    const client = await this.db.connect();
    try {
      await client.query('begin');
      // The policy texts come from the catalog; the rows and the claims travel as parameters.
      await client.query(`set local role ${role}`);
      await client.query("select set_config('request.jwt.claims', $1, true)", [JSON.stringify(claims)]);
      const rows = changes.map((c) => (c.type === 'DELETE' ? c.old_record : c.record));
      const { rows: visible } = await client.query(
        `select quillory_row.quillory_ord as ord
         from jsonb_array_elements($1::jsonb) with ordinality quillory_row(quillory_obj, quillory_ord),
              lateral jsonb_populate_record(null::${table}, quillory_row.quillory_obj) as ${quoteIdent(first.table)}
         where coalesce((${condition}), false)`,
        [JSON.stringify(rows)],
      );
      return new Set(visible.map((r) => Number(r.ord) - 1));
    } finally {
      await client.query('rollback').catch(() => {});
      client.release();
    }
  }

  private async deliver(changes: Change[]): Promise<void> {
    const now = Date.now() / 1000;
    for (const connection of [...this.connections]) {
      for (const channel of [...connection.channels.values()]) {
        const matching = changes
          .map((change) => ({ change, ids: channel.bindings.filter((b) => this.matches(b, change)).map((b) => b.id) }))
          .filter((m) => m.ids.length > 0);
        if (matching.length === 0) continue;
        if (typeof channel.claims.exp === 'number' && channel.claims.exp <= now) {
          this.closeChannel(connection, channel, 'InvalidJWTToken: Token has expired');
          continue;
        }
        const visible = await this.visible(channel.claims, matching.map((m) => m.change));
        matching.forEach(({ change, ids }, index) => {
          if (!visible.has(index) || connection.channels.get(channel.topic) !== channel) return;
          const data: Record<string, unknown> = {
            schema: change.schema,
            table: change.table,
            commit_timestamp: change.commit_timestamp,
            type: change.type,
            columns: change.columns,
            errors: null,
          };
          if (change.type !== 'DELETE') data.record = change.record;
          if (change.type !== 'INSERT') data.old_record = change.old_record;
          this.send(connection, { join_ref: channel.joinRef, ref: null, topic: channel.topic, event: 'postgres_changes', payload: { ids, data } });
        });
      }
    }
  }
}
