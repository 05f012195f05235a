// One loopback HTTP server with the hosted backend's three surfaces: /auth/v1, /rest/v1 and the realtime
// websocket at /realtime/v1/websocket. Log lines name the method, the path without its query and the
// status: never a token, code, verifier or token hash.
import { createServer as createHttpServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import type { Socket } from 'node:net';
import type { Pool } from 'pg';
import { AuthService } from './auth.ts';
import { ChangeFeed } from './changes.ts';
import type { EventRate } from './event-rate.ts';
import { Faults } from './faults.ts';
import { API_VERSION, authError, bearer, HttpError, restError, send } from './http.ts';
import type { Claims, Signer } from './jwt.ts';
import { RealtimeServer } from './realtime.ts';
import { RestService } from './rest.ts';

export interface GatewayOptions {
  accessTokenSeconds: number;
  allowedRedirects: string[];
  siteUrl: string;
  refreshTokenReuseSeconds: number;
  providers: string[];
  maxBodyBytes: number;
  maxRows: number;
  pollMs: number;
  /** Name of this gateway's replication slot (several gateways may share one database). */
  slot: string;
  maxRecordBytes: number;
  /** The project's realtime message rate, shared by every gateway of the database. */
  rate: EventRate;
  subscribeRetryMs: [number, number];
  tls?: { key: string; cert: string };
  log: (line: string) => void;
}

const CORS = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Expose-Headers': 'Content-Range, X-Supabase-Api-Version, Content-Location, Location',
};

export class Gateway {
  readonly faults = new Faults();
  readonly auth: AuthService;
  readonly rest: RestService;
  readonly feed: ChangeFeed;
  readonly realtime: RealtimeServer;
  private readonly server: Server;
  private readonly sockets = new Set<Socket>();
  private origin = '';

  constructor(
    private readonly db: Pool,
    private readonly signer: Signer,
    private readonly options: GatewayOptions,
  ) {
    this.auth = new AuthService(db, signer, options, () => `${this.origin}/auth/v1`);
    this.rest = new RestService(db, { maxBodyBytes: options.maxBodyBytes, maxRows: options.maxRows });
    this.feed = new ChangeFeed(db, options.pollMs, options.slot);
    this.feed.onError = (error) => options.log(`[realtime] change feed failed: ${(error as Error).message}`);
    this.realtime = new RealtimeServer(db, signer, this.faults, this.feed, options.log, {
      maxRecordBytes: options.maxRecordBytes,
      rate: options.rate,
      subscribeRetryMs: options.subscribeRetryMs,
    });
    const handler = (req: IncomingMessage, res: ServerResponse) => void this.handle(req, res);
    this.server = options.tls ? createHttpsServer(options.tls, handler) : createHttpServer(handler);
    this.server.on('connection', (socket: Socket) => {
      if (this.faults.isOffline()) return socket.destroy();
      this.sockets.add(socket);
      socket.on('close', () => this.sockets.delete(socket));
    });
    this.server.on(
      'upgrade',
      (req: IncomingMessage, socket: Socket, head: Buffer) => void this.upgrade(req, socket, head),
    );
    this.faults.onOffline = () => {
      this.realtime.dropAll();
      for (const socket of this.sockets) socket.destroy();
    };
  }

  async listen(host = '127.0.0.1', port = 0): Promise<string> {
    await this.feed.start();
    await new Promise<void>((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, host, () => resolve());
    });
    const address = this.server.address();
    if (!address || typeof address === 'string') throw new Error('gateway has no address');
    const scheme = this.options.tls ? 'https' : 'http';
    const standard = address.port === (this.options.tls ? 443 : 80);
    const name = host.includes(':') ? `[${host}]` : host;
    this.origin = `${scheme}://${name}${standard ? '' : `:${address.port}`}`;
    return this.origin;
  }

  async close(): Promise<void> {
    await this.feed.stop();
    await this.realtime.close();
    for (const socket of this.sockets) socket.destroy();
    await new Promise<void>((resolve) => this.server.close(() => resolve()));
  }

  private async apiClaims(req: IncomingMessage, url: URL, withBearer = true): Promise<Claims> {
    const apikey = (req.headers.apikey as string | undefined) ?? url.searchParams.get('apikey') ?? '';
    if (!apikey)
      throw new HttpError(401, {
        message: 'No API key found in request',
        hint: 'No `apikey` request header or url param was found.',
      });
    const key = await this.signer.verify(apikey);
    if ('error' in key)
      throw new HttpError(401, {
        message: 'Invalid API key',
        hint: 'Double check your Supabase `anon` or `service_role` API key.',
      });
    const token = bearer(req);
    if (!withBearer || !token || token === apikey) return key.claims;
    const verified = await this.signer.verify(token);
    if ('error' in verified) {
      throw verified.error === 'expired'
        ? restError(401, 'PGRST303', 'JWT expired')
        : restError(401, 'PGRST301', 'JWT could not be decoded');
    }
    return verified.claims;
  }

  private kindOf(method: string, path: string): { kind: string; table?: string } | undefined {
    if (path.startsWith('/auth/v1/')) {
      const kind = AuthService.kindOf(method, path.slice('/auth/v1'.length));
      return kind ? { kind } : undefined;
    }
    const rest = /^\/rest\/v1\/([A-Za-z0-9_]+)\/?$/.exec(path);
    if (rest) {
      const kind = RestService.kindOf(method);
      return kind ? { kind, table: rest[1] } : undefined;
    }
    return undefined;
  }

  private async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const started = Date.now();
    const url = new URL(req.url ?? '/', 'http://stand-in');
    const method = req.method ?? 'GET';
    const path = url.pathname;
    for (const [name, value] of Object.entries(CORS)) res.setHeader(name, value);
    res.setHeader('X-Supabase-Api-Version', API_VERSION);

    if (method === 'OPTIONS') {
      res.writeHead(204, {
        'Access-Control-Allow-Methods': 'GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS',
        'Access-Control-Allow-Headers': String(req.headers['access-control-request-headers'] ?? '*'),
        'Access-Control-Max-Age': '600',
      });
      res.end();
      return;
    }

    const route = this.kindOf(method, path);
    const record = { at: started, kind: route?.kind ?? 'unknown', method, path };
    this.faults.requests.push(record);
    res.on('finish', () => {
      Object.assign(record, { status: res.statusCode });
      this.options.log(`[gateway] ${method} ${path} ${res.statusCode} ${Date.now() - started}ms`);
    });

    try {
      if (!route) throw restError(404, 'PGRST125', `Invalid path specified in request URL`);
      const delay = this.faults.takeDelay(route.kind, route.table);
      if (delay === Infinity) {
        // Not answered until `release` lets it go (a request whose connection was cut meanwhile is dropped).
        await this.faults.hold(route.kind);
        if (req.socket.destroyed) return;
      } else if (delay > 0) await new Promise((resolve) => setTimeout(resolve, delay));
      const refusal = this.faults.takeRefusal(route.kind, route.table);
      if (refusal) {
        if (refusal.afterMs > 0) await new Promise((resolve) => setTimeout(resolve, refusal.afterMs));
        throw route.kind.startsWith('auth.')
          ? authError(refusal.status, 'unexpected_failure', refusal.message)
          : restError(refusal.status, refusal.code ?? 'PGRST000', refusal.message);
      }
      if (path.startsWith('/auth/v1/')) {
        const authRoute = path.slice('/auth/v1'.length);
        if (!AuthService.isBrowserRoute(authRoute)) await this.apiClaims(req, url, false);
        await this.auth.handle(req, res, authRoute, url);
      } else {
        const claims = await this.apiClaims(req, url);
        await this.rest.handle(req, res, route.table!, url, claims);
      }
    } catch (error) {
      if (error instanceof HttpError) {
        send(res, error.status, error.body, error.headers);
      } else {
        this.options.log(`[gateway] ${method} ${path} failed: ${(error as Error).message}`);
        send(res, 500, { code: 'unexpected_failure', message: 'Internal server error' });
      }
    }
  }

  private async upgrade(req: IncomingMessage, socket: Socket, head: Buffer): Promise<void> {
    const url = new URL(req.url ?? '/', 'http://stand-in');
    if (this.faults.isOffline()) return void socket.destroy();
    this.faults.requests.push({ at: Date.now(), kind: 'realtime.connect', method: 'GET', path: url.pathname });
    if (url.pathname !== '/realtime/v1/websocket') {
      socket.end('HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    this.options.log(`[gateway] websocket ${url.pathname}`);
    await this.realtime.upgrade(req, socket, head, url).catch(() => socket.destroy());
  }
}
