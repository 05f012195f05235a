// The REST half of the gateway: select, insert/upsert, update and delete on the tables of schema public.
// Every request runs as the role its token names, with the token's claims set, so the database's own grants
// and row-level policies decide what it may see and change. Names come from the catalog, values travel as
// parameters: nothing of the request is spliced into SQL text.
import type { IncomingMessage, ServerResponse } from 'node:http';
import type { Pool, PoolClient } from 'pg';
import { HttpError, preferences, readJson, restError, send } from './http.ts';
import type { Claims } from './jwt.ts';

export interface TableInfo {
  name: string;
  columns: Map<string, string>; // name -> SQL type
  primaryKey: string[];
}

const RESERVED = new Set(['select', 'order', 'limit', 'offset', 'on_conflict', 'columns']);
const OPERATORS: Record<string, string> = {
  eq: '=',
  neq: '<>',
  gt: '>',
  gte: '>=',
  lt: '<',
  lte: '<=',
  like: 'like',
  ilike: 'ilike',
};
export const REQUEST_ROLES = new Set(['anon', 'authenticated', 'service_role']);

export function quoteIdent(name: string): string {
  return `"${name.replace(/"/g, '""')}"`;
}

/** Splits an `in.(a,"b,c")` list. */
function parseList(text: string): string[] {
  if (!text.startsWith('(') || !text.endsWith(')'))
    throw restError(400, 'PGRST100', `"failed to parse filter (in.${text})"`);
  const items: string[] = [];
  let current = '';
  let quoted = false;
  for (const ch of text.slice(1, -1)) {
    if (ch === '"') quoted = !quoted;
    else if (ch === ',' && !quoted) {
      items.push(current);
      current = '';
    } else current += ch;
  }
  items.push(current);
  return items;
}

export class Catalog {
  private tables = new Map<string, TableInfo>();
  constructor(private readonly db: Pool) {}

  async table(name: string): Promise<TableInfo> {
    let info = this.tables.get(name);
    if (info) return info;
    const { rows } = await this.db.query(
      `select a.attname as name, format_type(a.atttypid, a.atttypmod) as type,
              coalesce(a.attnum = any(i.indkey), false) as pk
       from pg_attribute a
       join pg_class c on c.oid = a.attrelid
       join pg_namespace n on n.oid = c.relnamespace
       left join pg_index i on i.indrelid = c.oid and i.indisprimary
       where n.nspname = 'public' and c.relname = $1 and c.relkind in ('r', 'v', 'p')
         and a.attnum > 0 and not a.attisdropped
       order by a.attnum`,
      [name],
    );
    if (rows.length === 0) {
      throw restError(404, '42P01', `relation "public.${name}" does not exist`);
    }
    info = {
      name,
      columns: new Map(rows.map((r) => [String(r.name), String(r.type)])),
      primaryKey: rows.filter((r) => r.pk).map((r) => String(r.name)),
    };
    this.tables.set(name, info);
    return info;
  }
}

class Query {
  readonly params: unknown[] = [];
  param(value: unknown, type?: string): string {
    this.params.push(value);
    return type ? `$${this.params.length}::${type}` : `$${this.params.length}`;
  }
}

function column(table: TableInfo, name: string): string {
  if (!table.columns.has(name)) {
    throw restError(400, '42703', `column ${table.name}.${name} does not exist`);
  }
  return quoteIdent(name);
}

function where(table: TableInfo, url: URL, q: Query): string {
  const conditions: string[] = [];
  for (const [key, raw] of url.searchParams) {
    if (RESERVED.has(key)) continue;
    if (key === 'or' || key === 'and')
      throw restError(400, 'PGRST100', 'logical filters are not supported by this server');
    const col = `t.${column(table, key)}`;
    const type = table.columns.get(key)!;
    let text = raw;
    let negate = false;
    if (text.startsWith('not.')) {
      negate = true;
      text = text.slice(4);
    }
    const dot = text.indexOf('.');
    const op = dot < 0 ? text : text.slice(0, dot);
    const value = dot < 0 ? '' : text.slice(dot + 1);
    let condition: string;
    if (op in OPERATORS) {
      const cast = op === 'like' || op === 'ilike' ? 'text' : type;
      const operand = op === 'like' || op === 'ilike' ? value.replace(/\*/g, '%') : value;
      condition = `${op === 'like' || op === 'ilike' ? `${col}::text` : col} ${OPERATORS[op]} ${q.param(operand, cast)}`;
    } else if (op === 'in') {
      condition = `${col} = any(${q.param(parseList(value), `${type}[]`)})`;
    } else if (op === 'is') {
      const values: Record<string, string> = { null: 'null', true: 'true', false: 'false', unknown: 'unknown' };
      if (!(value in values)) throw restError(400, 'PGRST100', `"failed to parse filter (is.${value})"`);
      condition = `${col} is ${values[value]}`;
    } else {
      throw restError(400, 'PGRST100', `"failed to parse filter (${raw})"`);
    }
    conditions.push(negate ? `not (${condition})` : condition);
  }
  return conditions.length ? `where ${conditions.join(' and ')}` : '';
}

function selectList(table: TableInfo, url: URL): string {
  const select = (url.searchParams.get('select') ?? '*').trim();
  if (select === '*' || select === '') return 't.*';
  return select
    .split(',')
    .map((name) => `t.${column(table, name.trim().replace(/^"|"$/g, ''))}`)
    .join(', ');
}

function orderBy(table: TableInfo, url: URL): string {
  const order = url.searchParams.get('order');
  if (!order) return '';
  const terms = order.split(',').map((term) => {
    const [name, ...mods] = term.split('.');
    let sql = `t.${column(table, name ?? '')}`;
    for (const mod of mods) {
      if (mod === 'asc' || mod === 'desc') sql += ` ${mod}`;
      else if (mod === 'nullsfirst') sql += ' nulls first';
      else if (mod === 'nullslast') sql += ' nulls last';
      else throw restError(400, 'PGRST100', `"failed to parse order (${order})"`);
    }
    return sql;
  });
  return `order by ${terms.join(', ')}`;
}

function range(req: IncomingMessage, url: URL): { offset: number; limit?: number } {
  let offset = Number(url.searchParams.get('offset') ?? 0);
  let limit = url.searchParams.has('limit') ? Number(url.searchParams.get('limit')) : undefined;
  const header = req.headers.range;
  const match = header ? /^(\d+)-(\d*)$/.exec(header.replace(/^items=/, '')) : null;
  if (match) {
    offset = Number(match[1]);
    if (match[2] !== '') limit = Number(match[2]) - offset + 1;
  }
  if (!Number.isInteger(offset) || offset < 0 || (limit !== undefined && (!Number.isInteger(limit) || limit < 0))) {
    throw restError(416, 'PGRST103', 'Requested range not satisfiable');
  }
  return { offset, limit };
}

/** Maps a database error to the REST service's status and body. */
export function databaseError(error: unknown, role: string): HttpError {
  if (error instanceof HttpError) return error;
  const e = error as { code?: string; message?: string; detail?: string; hint?: string };
  const code = e.code ?? '';
  let status = 400;
  if (code === '42501') status = role === 'anon' ? 401 : 403;
  else if (code === '23505' || code === '23503') status = 409;
  else if (code === '42P01') status = 404;
  else if (code === '57014' || code.startsWith('08') || code.startsWith('53') || code === '') status = 500;
  return restError(status, code || 'PGRST000', e.message ?? 'Database error', e.detail ?? null, e.hint ?? null);
}

export interface RestOptions {
  maxBodyBytes: number;
  /** Most rows one read answers, as the hosted service caps them; a caller pages for more. */
  maxRows: number;
}

export class RestService {
  readonly catalog: Catalog;
  private readonly roleSettings = new Map<string, Promise<[string, string][]>>();

  constructor(
    private readonly db: Pool,
    private readonly options: RestOptions,
  ) {
    this.catalog = new Catalog(db);
  }

  static kindOf(method: string): string | undefined {
    return {
      GET: 'rest.select',
      HEAD: 'rest.select',
      POST: 'rest.insert',
      PATCH: 'rest.update',
      DELETE: 'rest.delete',
    }[method];
  }

  /** Runs `work` in a transaction as the request's role with its claims set. */
  async asRequester<T>(claims: Claims, work: (client: PoolClient) => Promise<T>): Promise<T> {
    const role = String(claims.role);
    if (!REQUEST_ROLES.has(role)) throw restError(401, 'PGRST301', 'JWT role is not allowed');
    const client = await this.db.connect();
    try {
      await client.query('begin');
      // The role is one of three fixed names, checked above.
      await client.query(`set local role ${role}`);
      await client.query("select set_config('request.jwt.claims', $1, true)", [JSON.stringify(claims)]);
      // The role's own settings (its statement_timeout above all) hold for the request, as the hosted
      // REST service applies them; a role without one gets none.
      const settings = await this.settingsOf(role);
      await client.query("select set_config('statement_timeout', '0', true)");
      for (const [name, value] of settings) await client.query('select set_config($1, $2, true)', [name, value]);
      const result = await work(client);
      await client.query('commit');
      return result;
    } catch (error) {
      await client.query('rollback').catch(() => {});
      throw databaseError(error, role);
    } finally {
      client.release();
    }
  }

  /** `alter role … set` values of a role, read once. */
  private settingsOf(role: string): Promise<[string, string][]> {
    let settings = this.roleSettings.get(role);
    if (!settings) {
      settings = this.db
        .query(
          `select unnest(s.setconfig) as setting from pg_db_role_setting s join pg_roles r on r.oid = s.setrole
           where r.rolname = $1 and s.setdatabase in (0, (select oid from pg_database where datname = current_database()))`,
          [role],
        )
        .then(({ rows }) =>
          rows
            .map((r) => String(r.setting))
            .filter((setting) => setting.startsWith('statement_timeout='))
            .map(
              (setting) =>
                [setting.slice(0, setting.indexOf('=')), setting.slice(setting.indexOf('=') + 1)] as [string, string],
            ),
        );
      this.roleSettings.set(role, settings);
    }
    return settings;
  }

  async handle(req: IncomingMessage, res: ServerResponse, tableName: string, url: URL, claims: Claims): Promise<void> {
    const table = await this.catalog.table(tableName);
    const prefs = preferences(req);
    const method = req.method ?? 'GET';
    const single = (req.headers.accept ?? '').includes('application/vnd.pgrst.object+json');
    const body = method === 'POST' || method === 'PATCH' ? await readJson(req, this.options.maxBodyBytes) : undefined;

    const { rows, n, count, status, returned } = await this.asRequester(claims, async (client) => {
      if (method === 'GET' || method === 'HEAD') return this.select(client, table, req, url, prefs);
      if (method === 'POST') return this.insert(client, table, url, prefs, body);
      if (method === 'PATCH') return this.update(client, table, url, prefs, body);
      if (method === 'DELETE') return this.remove(client, table, url, prefs);
      throw restError(405, 'PGRST117', `Unsupported HTTP method: ${method}`);
    });

    const headers: Record<string, string> = {};
    if (count !== undefined || method === 'GET') {
      const { offset } = method === 'GET' ? range(req, url) : { offset: 0 };
      const span = n > 0 ? `${offset}-${offset + n - 1}` : '*';
      headers['Content-Range'] = `${span}/${count ?? '*'}`;
    }
    if (!returned) return send(res, status, undefined, headers);
    if (single) {
      const list = JSON.parse(rows!) as unknown[];
      if (list.length !== 1) {
        throw restError(
          406,
          'PGRST116',
          'JSON object requested, multiple (or no) rows returned',
          `The result contains ${list.length} rows`,
        );
      }
      return send(res, status, JSON.stringify(list[0]), headers);
    }
    send(res, status, method === 'HEAD' ? undefined : rows!, headers);
  }

  private async select(
    client: PoolClient,
    table: TableInfo,
    req: IncomingMessage,
    url: URL,
    prefs: Map<string, string>,
  ) {
    const q = new Query();
    const filter = where(table, url, q);
    const filterParams = q.params.slice();
    const { offset, limit: asked } = range(req, url);
    const limit = Math.min(asked ?? Infinity, this.options.maxRows);
    const page = `${Number.isFinite(limit) ? `limit ${q.param(limit, 'bigint')}` : ''} offset ${q.param(offset, 'bigint')}`;
    const sql = `select coalesce(json_agg(r), '[]')::text as rows, count(*)::bigint as n from (
      select ${selectList(table, url)} from public.${quoteIdent(table.name)} as t ${filter} ${orderBy(table, url)} ${page}) r`;
    const { rows } = await client.query(sql, q.params);
    let count: number | undefined;
    if (prefs.get('count') === 'exact') {
      const counted = await client.query(
        `select count(*)::bigint as n from public.${quoteIdent(table.name)} as t ${filter}`,
        filterParams,
      );
      count = Number(counted.rows[0].n);
    }
    return { rows: String(rows[0].rows), n: Number(rows[0].n), count, status: 200, returned: true };
  }

  /** The tail of a write: the rows it answers (only when asked for), and how many it wrote. */
  private returning(table: TableInfo, url: URL, prefs: Map<string, string>): { wanted: boolean; rows: string } {
    const wanted = prefs.get('return') === 'representation';
    return {
      wanted,
      rows: wanted
        ? `select coalesce(json_agg(r), '[]')::text as rows, count(*)::bigint as n from (select ${selectList(table, url)} from t) r`
        : `select '[]' as rows, count(*)::bigint as n from t`,
    };
  }

  private async insert(client: PoolClient, table: TableInfo, url: URL, prefs: Map<string, string>, body: unknown) {
    const records = (Array.isArray(body) ? body : [body]) as Record<string, unknown>[];
    if (records.some((r) => typeof r !== 'object' || r === null || Array.isArray(r))) {
      throw restError(400, 'PGRST102', 'All object keys must match');
    }
    if (records.length === 0)
      return {
        rows: '[]',
        n: 0,
        count: prefs.get('count') === 'exact' ? 0 : undefined,
        status: 201,
        returned: prefs.get('return') === 'representation',
      };
    const named = url.searchParams.get('columns');
    const names = named
      ? named.split(',').map((n) => n.trim().replace(/^"|"$/g, ''))
      : [...new Set(records.flatMap((r) => Object.keys(r)))];
    const cols = names.map((n) => column(table, n));
    const q = new Query();
    const source = `json_populate_recordset(null::public.${quoteIdent(table.name)}, ${q.param(JSON.stringify(records), 'json')})`;
    let conflict = '';
    const resolution = prefs.get('resolution');
    if (resolution === 'merge-duplicates' || resolution === 'ignore-duplicates') {
      const target =
        url.searchParams
          .get('on_conflict')
          ?.split(',')
          .map((n) => n.trim()) ?? table.primaryKey;
      const targetCols = target.map((n) => column(table, n));
      const updates = cols.filter((c) => !targetCols.includes(c));
      conflict =
        resolution === 'ignore-duplicates' || updates.length === 0
          ? `on conflict (${targetCols.join(', ')}) do nothing`
          : `on conflict (${targetCols.join(', ')}) do update set ${updates.map((c) => `${c} = excluded.${c}`).join(', ')}`;
    }
    const ret = this.returning(table, url, prefs);
    const sql = `with t as (
        insert into public.${quoteIdent(table.name)} as t (${cols.join(', ')})
        select ${cols.join(', ')} from ${source} ${conflict} returning t.*)
      ${ret.rows}`;
    const { rows } = await client.query(sql, q.params);
    return {
      rows: String(rows[0].rows),
      n: Number(rows[0].n),
      count: prefs.get('count') === 'exact' ? Number(rows[0].n) : undefined,
      status: 201,
      returned: ret.wanted,
    };
  }

  private async update(client: PoolClient, table: TableInfo, url: URL, prefs: Map<string, string>, body: unknown) {
    if (typeof body !== 'object' || body === null || Array.isArray(body))
      throw restError(400, 'PGRST102', 'Update expects one object');
    const cols = Object.keys(body).map((n) => column(table, n));
    if (cols.length === 0) return { rows: '[]', n: 0, count: 0, status: 204, returned: false };
    const q = new Query();
    const source = `json_populate_record(null::public.${quoteIdent(table.name)}, ${q.param(JSON.stringify(body), 'json')})`;
    const filter = where(table, url, q);
    const ret = this.returning(table, url, prefs);
    const sql = `with t as (
        update public.${quoteIdent(table.name)} as t set ${cols.map((c) => `${c} = s.${c}`).join(', ')}
        from ${source} as s ${filter} returning t.*)
      ${ret.rows}`;
    const { rows } = await client.query(sql, q.params);
    return {
      rows: String(rows[0].rows),
      n: Number(rows[0].n),
      count: prefs.get('count') === 'exact' ? Number(rows[0].n) : undefined,
      status: ret.wanted ? 200 : 204,
      returned: ret.wanted,
    };
  }

  private async remove(client: PoolClient, table: TableInfo, url: URL, prefs: Map<string, string>) {
    const q = new Query();
    const filter = where(table, url, q);
    const ret = this.returning(table, url, prefs);
    const sql = `with t as (delete from public.${quoteIdent(table.name)} as t ${filter} returning t.*)
      ${ret.rows}`;
    const { rows } = await client.query(sql, q.params);
    return {
      rows: String(rows[0].rows),
      n: Number(rows[0].n),
      count: prefs.get('count') === 'exact' ? Number(rows[0].n) : undefined,
      status: ret.wanted ? 200 : 204,
      returned: ret.wanted,
    };
  }
}
