// Starts the hosted-backend stand-in for a test: a throw-away PostgreSQL with the service's own bootstrap and
// the project's migration, and the gateway on a free loopback port. See README.md in this folder.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import pg from 'pg';
import type { Consent, Session, UserRecord } from './stand-in/auth.ts';
import type { Faults } from './stand-in/faults.ts';
import { EventRate } from './stand-in/event-rate.ts';
import { Gateway } from './stand-in/gateway.ts';
import { Signer } from './stand-in/jwt.ts';
import { startPostgres } from './stand-in/postgres.ts';

export type { Consent, Session, UserRecord } from './stand-in/auth.ts';
export type { RefusalOptions, RequestRecord } from './stand-in/faults.ts';
export { HOSTED_REFUSALS } from './stand-in/faults.ts';

const here = dirname(fileURLToPath(import.meta.url));
export const MIGRATIONS_DIR = join(here, 'migrations');
const BOOTSTRAP = join(here, 'stand-in', 'bootstrap.sql');

export interface BackendOptions {
  /** Lifetime of access tokens in seconds (default 3600); short ones exercise the client's refresh. */
  accessTokenSeconds?: number;
  /** Redirect addresses a sign-in may name (default: the program's callback). */
  allowedRedirects?: string[];
  /** Where a sign-in naming any other redirect address ends (default, as a new hosted project: http://localhost:3000). */
  siteUrl?: string;
  /** How long a used refresh token may come back and still refresh, in s (default 10, as hosted). */
  refreshTokenReuseSeconds?: number;
  /** Realtime records over this many bytes arrive with only their short values (default 1 MiB, as hosted). */
  maxRecordBytes?: number;
  /** The project's realtime change messages per second, averaged (default 100, as hosted). */
  eventsPerSecond?: number;
  /** Length of one bucket of that average in ms (default 5000, as hosted; the average spans 12). */
  rateTickMs?: number;
  /** Wait before a failed change subscription is tried again, ms: [least, most] (default [5000, 10000], as hosted). */
  subscribeRetryMs?: [number, number];
  /** Serve https with a self-signed certificate for 127.0.0.1 (its PEM file is `certificateFile`). */
  tls?: boolean;
  /** How often the change feed reads the database's changes, in ms (default 20). */
  pollMs?: number;
  /** Where log lines go besides `logs` (default: nowhere). */
  log?: (line: string) => void;
  /** Largest REST request body in bytes (default 64 MiB). */
  maxBodyBytes?: number;
  /** Most rows one REST read answers (default 1000, as the hosted service); Infinity for no cap. */
  maxRows?: number;
  /** Port to listen on (default: a free one). 443 with `tls` gives an address without a port. */
  port?: number;
  /** Loopback address to listen on (default 127.0.0.1; any 127.x.y.z or ::1), e.g. a fixed one per test build. */
  host?: string;
}

/** One gateway: its address, faults and log. Several may serve one database. */
export interface GatewayHandle {
  /** Base address, as the program's `supabase.url` build setting takes it. */
  url: string;
  /** Fault injection and the record of requests of this gateway. */
  control: Faults;
  /** Every log line of this gateway so far. */
  logs: string[];
  /** Open websockets of this gateway's realtime service. */
  realtimeConnections(): number;
  /** Decides what this gateway's consent page does with the next browser sign-ins. */
  setConsent(consent: Consent): void;
  stop(): Promise<void>;
}

export interface Backend extends GatewayHandle {
  /** The public anonymous key. */
  anonKey: string;
  /** A key whose requests bypass row-level security, for test set-up only. */
  serviceRoleKey: string;
  /** libpq connection string of the database (superuser), for psql. */
  databaseUrl: string;
  /** PEM file of the certificate when started with `tls`. */
  certificateFile?: string;
  /**
   * Another gateway on the same database, with faults of its own: point each of two programs at its own
   * gateway to cut one program's connection while the other stays online. Stopped with the backend.
   */
  addGateway(): Promise<GatewayHandle>;
  /** An account, created when new (same e-mail: same account). */
  createUser(email: string, provider?: string): Promise<UserRecord>;
  /** A signed-in session of the account with this e-mail (created when new), as a sign-in answers it. */
  createSession(email: string): Promise<Session>;
  /** A token hash for a one-time-token link (`verifyOtp({ token_hash, type: 'email' })`). */
  createOneTimeToken(email: string): Promise<string>;
  /** Ends every session of the account: its refresh tokens stop working. */
  revokeSessions(email: string): Promise<void>;
  /** Runs SQL as the database superuser (no row-level security), for set-up and checks. */
  sql<T = Record<string, unknown>>(text: string, params?: unknown[]): Promise<T[]>;
  /** The project's realtime message rate: whether changes are skipped now, the last average, messages since. */
  realtimeRate(): { limited: boolean; average: number; counted: number };
  /**
   * Settles once every gateway's change feed has read the changes committed so far. A test that writes many
   * rows for its set-up waits on it before subscribing: the service sends changes it reads after a
   * subscription exists, even ones committed before it, and a set-up of thousands of rows would pass the
   * project's message rate.
   */
  changesRead(): Promise<void>;
}

function loopbackHost(host: string): string {
  if (host === '::1' || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host)) return host;
  throw new Error(`the stand-in listens on loopback addresses only, not ${host}`);
}

function makeCertificate(folder: string, host: string): { key: string; cert: string; file: string } {
  const keyFile = join(folder, 'key.pem');
  const certFile = join(folder, 'cert.pem');
  execFileSync(
    'openssl',
    [
      'req',
      '-x509',
      '-newkey',
      'ec',
      '-pkeyopt',
      'ec_paramgen_curve:prime256v1',
      '-nodes',
      '-keyout',
      keyFile,
      '-out',
      certFile,
      '-days',
      '2',
      '-subj',
      `/CN=${host}`,
      '-addext',
      `subjectAltName=IP:${host},IP:127.0.0.1,DNS:localhost`,
    ],
    { stdio: 'ignore' },
  );
  return { key: readFileSync(keyFile, 'utf8'), cert: readFileSync(certFile, 'utf8'), file: certFile };
}

/**
 * Follows a sign-in address's redirects as a browser does, through the provider's consent, up to the first
 * address outside the gateway: the link handed back to the program (`quillory://auth/callback?code=…`), or
 * the project's Site URL where the redirect address was not an allowed one.
 */
export async function followSignIn(address: string): Promise<URL> {
  let next = address;
  const gateway = new URL(address).origin;
  for (let hop = 0; hop < 10; hop++) {
    const response = await fetch(next, { redirect: 'manual' });
    const location = response.headers.get('location');
    if (!location)
      throw new Error(`sign-in stopped at ${new URL(next).pathname} with ${response.status}: ${await response.text()}`);
    const target = new URL(location, next);
    if ((target.protocol !== 'http:' && target.protocol !== 'https:') || target.origin !== gateway) return target;
    next = target.toString();
  }
  throw new Error('too many redirects');
}

/** SQL files of the migration folder, in name order. */
export function migrationFiles(): string[] {
  return readdirSync(MIGRATIONS_DIR)
    .filter((name) => name.endsWith('.sql'))
    .sort()
    .map((name) => join(MIGRATIONS_DIR, name));
}

export async function startBackend(options: BackendOptions = {}): Promise<Backend> {
  const host = loopbackHost(options.host ?? '127.0.0.1');
  const cluster = startPostgres();
  let pool: pg.Pool | undefined;
  let gateway: Gateway | undefined;
  let certFolder: string | undefined;
  let rate: EventRate | undefined;
  try {
    pool = new pg.Pool({
      host: cluster.socketDir,
      port: cluster.port,
      user: cluster.user,
      database: cluster.database,
      max: 16,
    });
    pool.on('error', () => {});
    await pool.query(readFileSync(BOOTSTRAP, 'utf8'));
    for (const file of migrationFiles()) await pool.query(readFileSync(file, 'utf8'));

    const signer = new Signer();
    let tls: { key: string; cert: string } | undefined;
    let certificateFile: string | undefined;
    if (options.tls) {
      certFolder = mkdtempSync(join(tmpdir(), 'quillory-tls-'));
      const made = makeCertificate(certFolder, host);
      tls = { key: made.key, cert: made.cert };
      certificateFile = made.file;
    }
    const db = pool;
    let slots = 0;
    const log = (line: string) => options.log?.(line);
    rate = new EventRate({
      perSecond: options.eventsPerSecond ?? 100,
      tickMs: options.rateTickMs ?? 5000,
      buckets: 12,
      log: (line) => {
        log(line);
        for (const handle of gateways) handle.logs.push(line);
      },
    });
    const projectRate = rate;
    const gateways: GatewayHandle[] = [];
    const feeds: Gateway[] = [];
    const open = async (port: number): Promise<{ handle: GatewayHandle; gateway: Gateway }> => {
      const logs: string[] = [];
      const log = (line: string) => {
        logs.push(line);
        options.log?.(line);
      };
      const gw = new Gateway(db, signer, {
        accessTokenSeconds: options.accessTokenSeconds ?? 3600,
        allowedRedirects: options.allowedRedirects ?? ['quillory://auth/callback'],
        siteUrl: options.siteUrl ?? 'http://localhost:3000',
        refreshTokenReuseSeconds: options.refreshTokenReuseSeconds ?? 10,
        providers: ['google', 'apple'],
        maxBodyBytes: options.maxBodyBytes ?? 64 << 20,
        maxRows: options.maxRows ?? 1000,
        pollMs: options.pollMs ?? 20,
        slot: `quillory_realtime_${slots++}`,
        maxRecordBytes: options.maxRecordBytes ?? 1 << 20,
        rate: projectRate,
        subscribeRetryMs: options.subscribeRetryMs ?? [5000, 10000],
        tls,
        log,
      });
      const url = await gw.listen(host, port);
      let closed = false;
      const handle: GatewayHandle = {
        url,
        control: gw.faults,
        logs,
        realtimeConnections: () => gw.realtime.connectionCount,
        setConsent: (consent) => {
          gw.auth.consent = consent;
        },
        stop: async () => {
          if (closed) return;
          closed = true;
          await gw.close();
        },
      };
      gateways.push(handle);
      feeds.push(gw);
      return { handle, gateway: gw };
    };

    const first = await open(options.port ?? 0);
    gateway = first.gateway;
    const tenYears = 10 * 365 * 24 * 3600;
    const anonKey = await signer.sign({ iss: 'quillory-stand-in', role: 'anon' }, tenYears);
    const serviceRoleKey = await signer.sign({ iss: 'quillory-stand-in', role: 'service_role' }, tenYears);
    const auth = first.gateway.auth;
    let stopped = false;

    return {
      ...first.handle,
      anonKey,
      serviceRoleKey,
      databaseUrl: cluster.connectionString,
      certificateFile,
      addGateway: async () => (await open(0)).handle,
      createUser: (email, provider) => auth.createUser(email, provider),
      createSession: async (email) => auth.createSession((await auth.createUser(email)).id),
      createOneTimeToken: async (email) => auth.createOneTimeToken((await auth.createUser(email)).id),
      revokeSessions: async (email) => auth.revokeSessions((await auth.createUser(email)).id),
      sql: async <T>(text: string, params: unknown[] = []) => (await db.query(text, params)).rows as T[],
      realtimeRate: () => projectRate.state(),
      changesRead: async () => {
        // Commits are not flushed at once (synchronous_commit is off), and decoding reads only flushed WAL:
        // a commit that waits for its flush takes everything before it along. Only a transaction that
        // wrote WAL waits for the flush at its commit (an xid alone writes none), so it writes a logical
        // message, which the feed passes over.
        const client = await db.connect();
        try {
          await client.query('begin');
          await client.query('set local synchronous_commit = on');
          await client.query("select pg_logical_emit_message(true, 'quillory-stand-in', 'flush')");
          await client.query('commit');
        } finally {
          client.release();
        }
        for (const gw of feeds) await gw.feed.settled();
      },
      stop: async () => {
        if (stopped) return;
        stopped = true;
        projectRate.stop();
        for (const handle of gateways) await handle.stop();
        await db.end();
        cluster.stop();
        if (certFolder) rmSync(certFolder, { recursive: true, force: true });
      },
    };
  } catch (error) {
    rate?.stop();
    await gateway?.close().catch(() => {});
    await pool?.end().catch(() => {});
    cluster.stop();
    if (certFolder) rmSync(certFolder, { recursive: true, force: true });
    throw error;
  }
}
