// Row changes of the published tables, read from PostgreSQL's logical decoding (wal2json) with the options the
// hosted service reads them with. Each change remembers how large its decoded record was: the realtime server
// cuts the values of records over its limit, as the hosted one does.
import type { Pool } from 'pg';
import { quoteIdent } from './rest.ts';

export interface Change {
  schema: string;
  table: string;
  type: 'INSERT' | 'UPDATE' | 'DELETE';
  commit_timestamp: string;
  columns: { name: string; type: string }[];
  /** The row after an insert or update, in the same JSON form the REST service answers. */
  record: Record<string, unknown>;
  /** The replica identity of the row before an update or delete (its primary key by default). */
  old_record: Record<string, unknown>;
  /** Whether the table has row-level security: then the old row carries only its primary key. */
  rowSecurity: boolean;
  primaryKey: string[];
  /** Bytes of the decoded record as logical decoding gave it. */
  recordBytes: number;
}

interface WalColumn {
  name: string;
  value: unknown;
}

interface WalChange {
  action: string;
  schema: string;
  table: string;
  timestamp?: string;
  columns?: WalColumn[];
  identity?: WalColumn[];
  /** Bytes of the record's text. */
  bytes?: number;
}

interface TableShape {
  columns: { name: string; type: string }[];
  primaryKey: string[];
  rowSecurity: boolean;
}

const ACTIONS: Record<string, Change['type']> = { I: 'INSERT', U: 'UPDATE', D: 'DELETE' };
const BATCH = 1000;

export class ChangeFeed {
  private timer: NodeJS.Timeout | undefined;
  private stopped = false;
  private published = new Set<string>();
  private publishedAt = 0;
  private shapes = new Map<string, TableShape>();
  private readonly listeners = new Set<(changes: Change[]) => Promise<void>>();
  private pollsStarted = 0;
  private pollsDone = 0;
  onError: (error: unknown) => void = () => {};

  /** Each gateway reads its own replication slot: reading a slot consumes what it read. */
  constructor(
    private readonly db: Pool,
    private readonly pollMs: number,
    private readonly slot: string,
  ) {}

  async start(): Promise<void> {
    await this.db.query(
      `select pg_create_logical_replication_slot($1, 'wal2json')
       where not exists (select 1 from pg_replication_slots where slot_name = $1)`,
      [this.slot],
    );
    this.schedule();
  }

  /** The listener gets the changes of one table at a time, in commit order. */
  onChanges(listener: (changes: Change[]) => Promise<void>): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  async stop(): Promise<void> {
    this.stopped = true;
    clearTimeout(this.timer);
    await this.db
      .query(
        'select pg_drop_replication_slot(slot_name) from pg_replication_slots where slot_name = $1 and not active',
        [this.slot],
      )
      .catch(() => {});
  }

  /** Settles once a poll that began after the call has read and handed on every change committed before it. */
  async settled(): Promise<void> {
    const target = this.pollsStarted + 1;
    while (this.pollsDone < target && !this.stopped) await new Promise((resolve) => setTimeout(resolve, this.pollMs));
  }

  private schedule(): void {
    if (this.stopped) return;
    this.timer = setTimeout(() => {
      this.pollsStarted++;
      this.poll()
        .catch((error) => {
          if (!this.stopped) this.onError(error);
        })
        .finally(() => {
          this.pollsDone++;
          this.schedule();
        });
    }, this.pollMs);
  }

  private async poll(): Promise<void> {
    for (;;) {
      const { rows } = await this.db.query(
        `select data from pg_logical_slot_get_changes($1, null, ${BATCH},
           'format-version', '2', 'include-pk', 'true', 'include-transaction', 'false', 'include-timestamp', 'true',
           'include-type-oids', 'true', 'filter-tables', 'auth.*')`,
        [this.slot],
      );
      if (rows.length === 0) return;
      await this.refreshPublication();
      // Consecutive changes of one table travel together, so each step is one query for all of them.
      let run: WalChange[] = [];
      const flush = async () => {
        if (run.length === 0 || this.stopped) return;
        const changes = await this.toChanges(run);
        run = [];
        for (const listener of this.listeners) await listener(changes);
      };
      for (const row of rows) {
        const text = String(row.data);
        const wal = JSON.parse(text) as WalChange;
        wal.bytes = Buffer.byteLength(text);
        if (!ACTIONS[wal.action] || !this.published.has(`${wal.schema}.${wal.table}`)) continue;
        const last = run[run.length - 1];
        if (last && (last.schema !== wal.schema || last.table !== wal.table)) await flush();
        run.push(wal);
      }
      await flush();
      if (rows.length < BATCH) return;
    }
  }

  private async refreshPublication(): Promise<void> {
    if (Date.now() - this.publishedAt < 1000) return;
    const { rows } = await this.db.query(
      "select schemaname, tablename from pg_publication_tables where pubname = 'supabase_realtime'",
    );
    this.published = new Set(rows.map((r) => `${r.schemaname}.${r.tablename}`));
    this.publishedAt = Date.now();
    this.shapes.clear();
  }

  private async shape(schema: string, table: string): Promise<TableShape> {
    const key = `${schema}.${table}`;
    let shape = this.shapes.get(key);
    if (shape) return shape;
    const { rows } = await this.db.query(
      `select a.attname as name, t.typname as type, coalesce(a.attnum = any(i.indkey), false) as pk, c.relrowsecurity as rls
       from pg_attribute a
       join pg_class c on c.oid = a.attrelid
       join pg_namespace n on n.oid = c.relnamespace
       join pg_type t on t.oid = a.atttypid
       left join pg_index i on i.indrelid = c.oid and i.indisprimary
       where n.nspname = $1 and c.relname = $2 and a.attnum > 0 and not a.attisdropped
       order by a.attnum`,
      [schema, table],
    );
    shape = {
      columns: rows.map((r) => ({ name: String(r.name), type: String(r.type) })),
      primaryKey: rows.filter((r) => r.pk).map((r) => String(r.name)),
      rowSecurity: Boolean(rows[0]?.rls),
    };
    this.shapes.set(key, shape);
    return shape;
  }

  // Values go through the column types once more, so timestamps read exactly as the REST answers show them.
  private async format(
    schema: string,
    table: string,
    values: (WalColumn[] | undefined)[],
  ): Promise<Record<string, unknown>[]> {
    const objects = values.map((row) => Object.fromEntries((row ?? []).map((c) => [c.name, c.value])));
    const { rows } = await this.db.query(
      `select to_jsonb(r) - (select coalesce(array_agg(k), '{}') from jsonb_object_keys(to_jsonb(r)) k where not (o.obj ? k)) as row
       from jsonb_array_elements($1::jsonb) with ordinality o(obj, ord),
            lateral jsonb_populate_record(null::${quoteIdent(schema)}.${quoteIdent(table)}, o.obj) r
       order by o.ord`,
      [JSON.stringify(objects)],
    );
    return rows.map((r) => r.row as Record<string, unknown>);
  }

  private async toChanges(run: WalChange[]): Promise<Change[]> {
    const { schema, table } = run[0]!;
    const shape = await this.shape(schema, table);
    const records = await this.format(
      schema,
      table,
      run.map((wal) => (wal.action === 'D' ? undefined : wal.columns)),
    );
    const olds = await this.format(
      schema,
      table,
      run.map((wal) => (wal.action === 'I' ? undefined : wal.identity)),
    );
    return run.map((wal, i) => {
      const type = ACTIONS[wal.action]!;
      const record = type === 'DELETE' ? {} : records[i]!;
      let old = type === 'INSERT' ? {} : olds[i]!;
      if (type === 'UPDATE' && Object.keys(old).length === 0) {
        old = Object.fromEntries(shape.primaryKey.map((k) => [k, record[k]]));
      }
      if (shape.rowSecurity)
        old = Object.fromEntries(Object.entries(old).filter(([k]) => shape.primaryKey.includes(k)));
      return {
        schema,
        table,
        type,
        commit_timestamp: wal.timestamp
          ? new Date(wal.timestamp.replace(' ', 'T').replace(/([+-]\d\d)$/, '$1:00')).toISOString()
          : new Date().toISOString(),
        columns: shape.columns,
        record,
        old_record: old,
        rowSecurity: shape.rowSecurity,
        primaryKey: shape.primaryKey,
        recordBytes: wal.bytes ?? 0,
      };
    });
  }
}
