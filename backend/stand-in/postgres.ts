// A throw-away PostgreSQL 15 cluster: its own data folder, reachable only through a unix socket in it.
import { execFileSync, spawnSync } from 'node:child_process';
import {
  chownSync,
  existsSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  renameSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir, userInfo } from 'node:os';
import { join } from 'node:path';

export interface PostgresCluster {
  /** Folder of the unix socket; pass it as `host` to a client. */
  socketDir: string;
  port: number;
  user: string;
  database: string;
  /** A connection string for psql and `pg`. */
  connectionString: string;
  stop(): void;
}

const BIN_DIRS = ['/usr/lib/postgresql/15/bin'];

function findBinary(name: string): string {
  for (const dir of BIN_DIRS) {
    const path = join(dir, name);
    if (existsSync(path)) return path;
  }
  throw new Error(`PostgreSQL 15 is not installed (${name} not found); run scripts/setup-deps`);
}

// initdb and postgres refuse to run as root: run them as the postgres account then.
function asServerUser(): { wrap: (cmd: string, args: string[]) => [string, string[]]; uid?: number; gid?: number } {
  if (process.getuid?.() !== 0) return { wrap: (cmd, args) => [cmd, args] };
  const id = (flag: string) => Number(execFileSync('id', [flag, 'postgres'], { encoding: 'utf8' }).trim());
  return {
    wrap: (cmd, args) => ['runuser', ['-u', 'postgres', '--', cmd, ...args]],
    uid: id('-u'),
    gid: id('-g'),
  };
}

function run(cmd: string, args: string[]): void {
  const result = spawnSync(cmd, args, { encoding: 'utf8' });
  if (result.status !== 0) {
    throw new Error(
      `${args.find((a) => !a.startsWith('-')) ?? cmd} failed: ${(result.stderr || result.stdout || '').trim()}`,
    );
  }
}

const running = new Set<() => void>();
process.once('exit', () => {
  for (const stop of running) stop();
});

// initdb takes seconds: one initialised folder, kept in the temporary folder, is copied for every cluster.
function initialisedTemplate(server: ReturnType<typeof asServerUser>): string {
  const template = join(tmpdir(), `quillory-pg15-template-${process.getuid?.() ?? 'user'}`);
  if (existsSync(join(template, 'PG_VERSION'))) return template;
  const folder = mkdtempSync(join(tmpdir(), 'quillory-pg-init-'));
  if (server.uid !== undefined) chownSync(folder, server.uid, server.gid!);
  const data = join(folder, 'data');
  const user = server.uid !== undefined ? 'postgres' : userInfo().username;
  try {
    run(
      ...server.wrap(findBinary('initdb'), [
        '-D',
        data,
        '-U',
        user,
        '--auth=trust',
        '--encoding=UTF8',
        '--locale=C.UTF-8',
        '--no-sync',
      ]),
    );
    try {
      renameSync(data, template);
    } catch {
      // Another process made it first.
    }
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
  return template;
}

function alive(pid: number): boolean {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return (error as NodeJS.ErrnoException).code === 'EPERM';
  }
}

// A test process that was killed leaves its cluster running: stop clusters whose owner is gone.
function reapOrphans(pgCtl: string, server: ReturnType<typeof asServerUser>): void {
  for (const name of readdirSync(tmpdir())) {
    if (!name.startsWith('quillory-pg-') || name.startsWith('quillory-pg-init-')) continue;
    const root = join(tmpdir(), name);
    let owner: number;
    try {
      owner = Number(readFileSync(join(root, 'owner.pid'), 'utf8'));
    } catch {
      continue;
    }
    if (!owner || alive(owner)) continue;
    spawnSync(...server.wrap(pgCtl, ['-D', join(root, 'data'), '-m', 'immediate', '-w', 'stop']), { stdio: 'ignore' });
    rmSync(root, { recursive: true, force: true });
  }
}

export function startPostgres(): PostgresCluster {
  const pgCtl = findBinary('pg_ctl');
  const server = asServerUser();
  reapOrphans(pgCtl, server);
  const source = initialisedTemplate(server);
  const root = mkdtempSync(join(tmpdir(), 'quillory-pg-'));
  writeFileSync(join(root, 'owner.pid'), String(process.pid));
  if (server.uid !== undefined) chownSync(root, server.uid, server.gid!);
  const data = join(root, 'data');
  const user = server.uid !== undefined ? 'postgres' : userInfo().username;

  run(...server.wrap('cp', ['-a', source, data]));
  writeFileSync(
    join(data, 'postgresql.auto.conf'),
    [
      "listen_addresses = ''",
      `unix_socket_directories = '${root}'`,
      'port = 5432',
      'wal_level = logical',
      'max_replication_slots = 64',
      'max_wal_senders = 4',
      "timezone = 'UTC'",
      'fsync = off',
      'synchronous_commit = off',
      'full_page_writes = off',
      '',
    ].join('\n'),
  );
  if (server.uid !== undefined) chownSync(join(data, 'postgresql.auto.conf'), server.uid, server.gid!);

  const log = join(root, 'server.log');
  try {
    run(...server.wrap(pgCtl, ['-D', data, '-l', log, '-w', '-t', '60', 'start']));
  } catch (error) {
    const tail = existsSync(log) ? readFileSync(log, 'utf8').split('\n').slice(-15).join('\n') : '';
    rmSync(root, { recursive: true, force: true });
    throw new Error(`${(error as Error).message}\n${tail}`);
  }

  let stopped = false;
  const stop = () => {
    if (stopped) return;
    stopped = true;
    running.delete(stop);
    spawnSync(...server.wrap(pgCtl, ['-D', data, '-m', 'immediate', '-w', 'stop']), { stdio: 'ignore' });
    rmSync(root, { recursive: true, force: true });
  };
  running.add(stop);

  return {
    socketDir: root,
    port: 5432,
    user,
    database: 'postgres',
    connectionString: `postgresql://${encodeURIComponent(user)}@/postgres?host=${encodeURIComponent(root)}&port=5432`,
    stop,
  };
}
