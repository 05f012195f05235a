// A local stand-in for the Smart Paste completion service, for tests only: it speaks the service's
// wire protocol (POST /api/completion/ with a JSON body and a bearer token), answers from a script
// the test sets, and records every request it received. It listens on loopback only.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';

export const COMPLETION_PATH = '/api/completion/';

/** One scripted answer. Without a script the stand-in answers `{ data: "ok" }`. */
export type ScriptedAnswer =
  /** Any JSON value as the body (a text, `{ data }`, `{ text }`, `{ results }`, `{ error }`, ...). */
  | { readonly kind: 'json'; readonly body: unknown; readonly status?: number; readonly delayMs?: number }
  /** A raw body sent as it stands (an empty answer, a body that is not JSON). */
  | {
      readonly kind: 'raw';
      readonly body: string;
      readonly status?: number;
      readonly contentType?: string;
      readonly delayMs?: number;
    }
  /** No answer at all until the client gives up. */
  | { readonly kind: 'hang' };

/** Answers built from what the request carried (the echo of the clipboard text, say). */
export type AnswerFunction = (request: RecordedRequest) => ScriptedAnswer;

export interface RecordedRequest {
  readonly method: string;
  readonly path: string;
  readonly headers: Readonly<Record<string, string | string[] | undefined>>;
  /** The parsed JSON body, or undefined when it was not JSON. */
  readonly body: unknown;
  readonly rawBody: string;
  /** Whether the bearer token was accepted. */
  readonly authorized: boolean;
}

export interface CompletionStandInOptions {
  /** 0 (the default) picks a free port. */
  readonly port?: number;
  /**
   * Decides whether a bearer token is valid; the default accepts the tokens in `tokens`.
   * `tokensOfBackend` gives one that accepts the access tokens of a running backend stand-in.
   */
  readonly verifyToken?: (token: string) => boolean | Promise<boolean>;
  readonly tokens?: readonly string[];
  /** Largest request body accepted, in bytes. */
  readonly maxBodyBytes?: number;
}

export interface CompletionStandIn {
  /** The base URL, e.g. http://127.0.0.1:41234 (the completion path follows it). */
  readonly url: string;
  readonly requests: RecordedRequest[];
  /** Answers the next requests in order; after the last one, the last answer repeats. */
  script(...answers: (ScriptedAnswer | AnswerFunction)[]): void;
  addToken(token: string): void;
  stop(): Promise<void>;
}

/**
 * Accepts exactly the access tokens the hosted backend (or its stand-in) accepts: the service asks
 * the backend's auth endpoint for the token's user, as the real service does.
 */
export function tokensOfBackend(backend: {
  readonly url: string;
  readonly anonKey: string;
}): (token: string) => Promise<boolean> {
  return async (token) => {
    try {
      const response = await fetch(`${backend.url}/auth/v1/user`, {
        headers: { Authorization: `Bearer ${token}`, apikey: backend.anonKey },
      });
      await response.arrayBuffer();
      return response.ok;
    } catch {
      return false;
    }
  };
}

const DEFAULT_ANSWER: ScriptedAnswer = { kind: 'json', body: { data: 'ok' } };

function readBody(request: IncomingMessage, limit: number): Promise<string | undefined> {
  return new Promise((resolve, reject) => {
    const chunks: Buffer[] = [];
    let size = 0;
    request.on('data', (chunk: Buffer) => {
      size += chunk.length;
      if (size > limit) {
        resolve(undefined);
        request.destroy();
        return;
      }
      chunks.push(chunk);
    });
    request.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    request.on('error', reject);
  });
}

function bearerToken(request: IncomingMessage): string | undefined {
  const header = request.headers.authorization;
  if (typeof header !== 'string' || !header.startsWith('Bearer ')) return undefined;
  const token = header.slice('Bearer '.length).trim();
  return token === '' ? undefined : token;
}

function sendJson(response: ServerResponse, status: number, body: unknown): void {
  const text = JSON.stringify(body);
  response.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  response.end(text);
}

export async function startCompletionStandIn(options: CompletionStandInOptions = {}): Promise<CompletionStandIn> {
  const tokens = new Set(options.tokens ?? []);
  const verify = options.verifyToken ?? ((token: string) => tokens.has(token));
  const limit = options.maxBodyBytes ?? 32 * 1024 * 1024;
  const requests: RecordedRequest[] = [];
  let answers: (ScriptedAnswer | AnswerFunction)[] = [];
  const hanging = new Set<ServerResponse>();

  const nextAnswer = (recorded: RecordedRequest): ScriptedAnswer => {
    const next = answers.length > 1 ? answers.shift()! : answers[0];
    if (next === undefined) return DEFAULT_ANSWER;
    return typeof next === 'function' ? next(recorded) : next;
  };

  const handle = async (request: IncomingMessage, response: ServerResponse): Promise<void> => {
    const path = new URL(request.url ?? '/', 'http://127.0.0.1').pathname;
    if (path !== COMPLETION_PATH) return sendJson(response, 404, { error: 'Not found' });
    if (request.method !== 'POST') return sendJson(response, 405, { error: 'Method not allowed' });
    const rawBody = await readBody(request, limit);
    if (rawBody === undefined) return sendJson(response, 413, { error: 'Request too large' });
    const token = bearerToken(request);
    const authorized = token !== undefined && (await verify(token));
    let body: unknown;
    try {
      body = JSON.parse(rawBody);
    } catch {
      body = undefined;
    }
    const recorded: RecordedRequest = {
      method: request.method,
      path,
      headers: request.headers,
      body,
      rawBody,
      authorized,
    };
    requests.push(recorded);
    if (!authorized) return sendJson(response, 401, { error: 'Unauthorized' });
    if (typeof body !== 'object' || body === null || typeof (body as { prompt?: unknown }).prompt !== 'string') {
      return sendJson(response, 400, { error: 'A prompt is required' });
    }

    const answer = nextAnswer(recorded);
    if (answer.kind === 'hang') {
      hanging.add(response);
      response.on('close', () => hanging.delete(response));
      return;
    }
    if (answer.delayMs) await new Promise((resolve) => setTimeout(resolve, answer.delayMs));
    if (response.destroyed) return;
    if (answer.kind === 'json') return sendJson(response, answer.status ?? 200, answer.body);
    response.writeHead(answer.status ?? 200, { 'Content-Type': answer.contentType ?? 'application/json' });
    response.end(answer.body);
  };

  const server: Server = createServer((request, response) => {
    // The page calls from its own origin; answer the browser's preflight the way the service does.
    response.setHeader('Access-Control-Allow-Origin', request.headers.origin ?? '*');
    response.setHeader('Access-Control-Allow-Headers', 'Authorization, Content-Type');
    response.setHeader('Access-Control-Allow-Methods', 'POST, OPTIONS');
    if (request.method === 'OPTIONS') {
      response.writeHead(204);
      response.end();
      return;
    }
    handle(request, response).catch(() => {
      if (!response.headersSent) sendJson(response, 500, { error: 'Stand-in failure' });
    });
  });

  await new Promise<void>((resolve, reject) => {
    server.once('error', reject);
    server.listen(options.port ?? 0, '127.0.0.1', () => resolve());
  });
  const { port } = server.address() as AddressInfo;

  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    script(...next) {
      answers = next;
    },
    addToken(token) {
      tokens.add(token);
    },
    async stop() {
      for (const response of hanging) response.destroy();
      server.closeAllConnections();
      await new Promise<void>((resolve) => server.close(() => resolve()));
    },
  };
}
