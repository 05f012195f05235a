// The auth half of the gateway: PKCE sign-in with a scripted provider consent, code exchange, refresh with
// rotation, current user, sign-out and one-time-token verification.
import type { IncomingMessage, ServerResponse } from 'node:http';
import type { Pool } from 'pg';
import { authError, bearer, readJson, redirect, send } from './http.ts';
import { randomToken, s256, sha256, type Claims, type Signer } from './jwt.ts';

export interface UserRecord {
  id: string;
  email: string;
  provider: string;
  created_at: string;
  updated_at: string;
  last_sign_in_at: string | null;
}

export interface Session {
  access_token: string;
  token_type: 'bearer';
  expires_in: number;
  expires_at: number;
  refresh_token: string;
  user: Record<string, unknown>;
}

/** What the provider's consent page does with the next sign-in. */
export type Consent =
  | { decision: 'allow'; email: string }
  | { decision: 'deny'; description?: string }
  /** Show a small form, for a person trying the stand-in in a real browser. */
  | { decision: 'ask' };

export interface AuthOptions {
  /** Lifetime of access tokens in seconds. */
  accessTokenSeconds: number;
  /** Redirect addresses the authorize request may name, compared exactly. */
  allowedRedirects: string[];
  /** Where a sign-in goes when its redirect address is not an allowed one. */
  siteUrl: string;
  /** How long after its use a refresh token may still refresh (s). */
  refreshTokenReuseSeconds: number;
  providers: string[];
}

const FLOW_LIFETIME = '5 minutes';
const ONE_TIME_TOKEN_LIFETIME = '1 hour';

function iso(value: Date | string | null): string | null {
  if (value === null) return null;
  return value instanceof Date ? value.toISOString() : new Date(value).toISOString();
}

function userRow(row: Record<string, unknown>): UserRecord {
  return {
    id: String(row.id),
    email: String(row.email),
    provider: String(row.provider),
    created_at: iso(row.created_at as Date)!,
    updated_at: iso(row.updated_at as Date)!,
    last_sign_in_at: iso((row.last_sign_in_at as Date | null) ?? null),
  };
}

/** The user record as the auth service answers it. */
export function userJson(user: UserRecord): Record<string, unknown> {
  return {
    id: user.id,
    aud: 'authenticated',
    role: 'authenticated',
    email: user.email,
    email_confirmed_at: user.created_at,
    phone: '',
    confirmed_at: user.created_at,
    last_sign_in_at: user.last_sign_in_at,
    app_metadata: { provider: user.provider, providers: [user.provider] },
    user_metadata: { email: user.email, email_verified: true },
    identities: [],
    created_at: user.created_at,
    updated_at: user.updated_at,
    is_anonymous: false,
  };
}

export class AuthService {
  consent: Consent = { decision: 'allow', email: 'person@quillory.test' };

  constructor(
    private readonly db: Pool,
    private readonly signer: Signer,
    private readonly options: AuthOptions,
    private readonly issuer: () => string,
  ) {}

  // ---- used by the kit ---------------------------------------------------------------------------------

  async createUser(email: string, provider = 'google'): Promise<UserRecord> {
    const { rows } = await this.db.query(
      `insert into auth.users (email, provider) values ($1, $2)
       on conflict (email) do update set updated_at = auth.users.updated_at returning *`,
      [email.toLowerCase(), provider],
    );
    return userRow(rows[0]);
  }

  async findUser(id: string): Promise<UserRecord | undefined> {
    const { rows } = await this.db.query('select * from auth.users where id = $1', [id]);
    return rows[0] ? userRow(rows[0]) : undefined;
  }

  /** A new session of a user, as a sign-in gives it. */
  async createSession(userId: string): Promise<Session> {
    const { rows } = await this.db.query(
      `with touched as (update auth.users set last_sign_in_at = now() where id = $1 returning id)
       insert into auth.sessions (user_id) select id from touched returning id`,
      [userId],
    );
    if (!rows[0]) throw new Error('no such user');
    return this.issue(String(rows[0].id), userId);
  }

  /** A one-time token hash for `verifyOtp({ token_hash, type })`. */
  async createOneTimeToken(userId: string): Promise<string> {
    const tokenHash = sha256(randomToken(32));
    await this.db.query('insert into auth.one_time_tokens (token_hash_digest, user_id) values ($1, $2)', [
      sha256(tokenHash),
      userId,
    ]);
    return tokenHash;
  }

  /** Revoke every session of a user (their refresh tokens stop working, `/user` refuses their tokens). */
  async revokeSessions(userId: string): Promise<void> {
    await this.db.query('delete from auth.sessions where user_id = $1', [userId]);
  }

  // ---- HTTP --------------------------------------------------------------------------------------------

  /** The request kind of an auth route, or undefined for an unknown route. */
  static kindOf(method: string, route: string): string | undefined {
    const kinds: Record<string, string> = {
      'GET /authorize': 'auth.authorize',
      'GET /provider/consent': 'auth.callback',
      'GET /callback': 'auth.callback',
      'POST /token': 'auth.token',
      'GET /user': 'auth.user',
      'POST /logout': 'auth.logout',
      'POST /verify': 'auth.verify',
      'GET /settings': 'auth.settings',
      'GET /health': 'auth.settings',
    };
    return kinds[`${method} ${route}`];
  }

  /** Browser routes need no API key: the browser navigates to them. */
  static isBrowserRoute(route: string): boolean {
    return route === '/authorize' || route === '/provider/consent' || route === '/callback';
  }

  async handle(req: IncomingMessage, res: ServerResponse, route: string, url: URL): Promise<void> {
    const method = req.method ?? 'GET';
    switch (`${method} ${route}`) {
      case 'GET /authorize':
        return this.authorize(res, url);
      case 'GET /provider/consent':
        return this.providerConsent(res, url);
      case 'GET /callback':
        return this.callback(res, url);
      case 'POST /token':
        return this.token(req, res, url);
      case 'GET /user':
        return send(res, 200, userJson(await this.currentUser(req)));
      case 'POST /logout':
        return this.logout(req, res, url);
      case 'POST /verify':
        return this.verify(req, res);
      case 'GET /settings':
        return send(res, 200, {
          external: Object.fromEntries(this.options.providers.map((p) => [p, true])),
          disable_signup: false,
          mailer_autoconfirm: true,
        });
      case 'GET /health':
        return send(res, 200, { name: 'stand-in', description: 'auth stand-in' });
      default:
        throw authError(404, 'not_found', 'Not found');
    }
  }

  private async authorize(res: ServerResponse, url: URL): Promise<void> {
    const provider = url.searchParams.get('provider') ?? '';
    const redirectTo = url.searchParams.get('redirect_to') ?? '';
    const challenge = url.searchParams.get('code_challenge') ?? '';
    const method = (url.searchParams.get('code_challenge_method') ?? '').toLowerCase();
    if (!this.options.providers.includes(provider)) {
      throw authError(400, 'validation_failed', 'Unsupported provider: provider is not enabled');
    }
    // An address that is not allowed is not refused: the sign-in ends at the project's Site URL instead.
    const target = this.options.allowedRedirects.includes(redirectTo) ? redirectTo : this.options.siteUrl;
    if (!challenge || (method !== 's256' && method !== 'plain')) {
      throw authError(400, 'validation_failed', 'PKCE flow requires code_challenge and code_challenge_method');
    }
    const { rows } = await this.db.query(
      `insert into auth.flow_state (provider, redirect_to, code_challenge, code_challenge_method)
       values ($1, $2, $3, $4) returning id`,
      [provider, target, challenge, method],
    );
    // The provider's own page comes next; it sends the browser back to our callback.
    redirect(res, `${this.issuer()}/provider/consent?state=${rows[0].id}`);
  }

  // The identity provider: decides by the scripted consent, or asks a person with a small form.
  private async providerConsent(res: ServerResponse, url: URL): Promise<void> {
    const state = url.searchParams.get('state') ?? '';
    const asked = url.searchParams.get('decision');
    const consent: Consent =
      asked === 'allow' && url.searchParams.get('email')
        ? { decision: 'allow', email: url.searchParams.get('email')! }
        : asked === 'deny'
          ? { decision: 'deny' }
          : this.consent;
    if (consent.decision === 'ask') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end(`<!doctype html><title>Sign in</title><form method="get" action="consent">
<input type="hidden" name="state" value="${encodeURIComponent(state)}">
<label>E-mail <input name="email" type="email" required autofocus></label>
<button name="decision" value="allow">Allow</button> <button name="decision" value="deny" formnovalidate>Deny</button></form>`);
      return;
    }
    const grant = new URLSearchParams({ state });
    if (consent.decision === 'allow') grant.set('email', consent.email);
    else grant.set('error', consent.description ?? 'The person declined the sign-in');
    redirect(res, `${this.issuer()}/callback?${grant}`);
  }

  private async callback(res: ServerResponse, url: URL): Promise<void> {
    const state = url.searchParams.get('state') ?? '';
    if (!/^[0-9a-f-]{36}$/.test(state)) throw authError(400, 'bad_oauth_state', 'OAuth state is missing or invalid');
    const { rows } = await this.db.query(
      `select * from auth.flow_state where id = $1 and auth_code_hash is null and created_at > now() - interval '${FLOW_LIFETIME}'`,
      [state],
    );
    const flow = rows[0];
    if (!flow) throw authError(400, 'bad_oauth_state', 'OAuth state is missing or invalid');
    const target = new URL(flow.redirect_to);
    const denial = url.searchParams.get('error');
    if (denial !== null) {
      await this.db.query('delete from auth.flow_state where id = $1', [state]);
      target.searchParams.set('error', 'access_denied');
      target.searchParams.set('error_code', 'access_denied');
      target.searchParams.set('error_description', denial);
      return redirect(res, target.toString());
    }
    const user = await this.createUser(url.searchParams.get('email') ?? '', flow.provider);
    const code = randomToken(24);
    await this.db.query('update auth.flow_state set auth_code_hash = $2, user_id = $3 where id = $1', [
      state,
      sha256(code),
      user.id,
    ]);
    target.searchParams.set('code', code);
    redirect(res, target.toString());
  }

  private async token(req: IncomingMessage, res: ServerResponse, url: URL): Promise<void> {
    const body = (await readJson(req, 1 << 16)) as Record<string, unknown>;
    const grant = url.searchParams.get('grant_type');
    if (grant === 'pkce') return send(res, 200, await this.exchangeCode(body));
    if (grant === 'refresh_token') return send(res, 200, await this.refresh(body));
    throw authError(400, 'validation_failed', 'unsupported_grant_type');
  }

  private async exchangeCode(body: Record<string, unknown>): Promise<Session> {
    const code = typeof body.auth_code === 'string' ? body.auth_code : '';
    const verifier = typeof body.code_verifier === 'string' ? body.code_verifier : '';
    if (!code || !verifier) {
      throw authError(
        400,
        'validation_failed',
        'invalid request: both auth code and code verifier should be non-empty',
      );
    }
    const { rows } = await this.db.query(
      `select *, created_at > now() - interval '${FLOW_LIFETIME}' as fresh from auth.flow_state where auth_code_hash = $1`,
      [sha256(code)],
    );
    const flow = rows[0];
    if (!flow || !flow.user_id)
      throw authError(404, 'flow_state_not_found', 'invalid flow state, no valid flow state found');
    if (!flow.fresh) throw authError(422, 'flow_state_expired', 'invalid flow state, flow state has expired');
    // As the service does, a wrong verifier leaves the code as it was; only an exchange spends it.
    const expected = flow.code_challenge_method === 's256' ? s256(verifier) : verifier;
    if (expected !== flow.code_challenge) {
      throw authError(400, 'bad_code_verifier', 'code challenge does not match previously saved code verifier');
    }
    const spent = await this.db.query('delete from auth.flow_state where id = $1 returning id', [flow.id]);
    if (!spent.rowCount) throw authError(404, 'flow_state_not_found', 'invalid flow state, no valid flow state found');
    return this.createSession(flow.user_id);
  }

  private async refresh(body: Record<string, unknown>): Promise<Session> {
    const token = typeof body.refresh_token === 'string' ? body.refresh_token : '';
    if (!token) throw authError(400, 'validation_failed', 'Refresh token is missing');
    const hash = sha256(token);
    const { rows } = await this.db.query(
      `update auth.refresh_tokens set revoked = true, updated_at = now() where token_hash = $1 and not revoked
       returning session_id, (select user_id from auth.sessions s where s.id = session_id) as user_id`,
      [hash],
    );
    if (rows[0]) return this.issue(String(rows[0].session_id), String(rows[0].user_id), hash);
    const { rows: used } = await this.db.query(
      `select r.session_id, s.user_id,
              r.updated_at > now() - make_interval(secs => $2) as recent,
              exists (select 1 from auth.refresh_tokens c where c.parent = r.token_hash and not c.revoked) as parent_of_active
       from auth.refresh_tokens r join auth.sessions s on s.id = r.session_id
       where r.token_hash = $1`,
      [hash, this.options.refreshTokenReuseSeconds],
    );
    const reuse = used[0];
    if (!reuse) throw authError(400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found');
    // As the service does: a client that lost the answer to its refresh may come back with the token it
    // sent, shortly after or while its successor is still unused; later it is a replay, and every token of
    // the session stops working.
    if (reuse.recent || reuse.parent_of_active)
      return this.issue(String(reuse.session_id), String(reuse.user_id), hash);
    await this.db.query('delete from auth.sessions where id = $1', [reuse.session_id]);
    throw authError(400, 'refresh_token_already_used', 'Invalid Refresh Token: Already Used');
  }

  private async issue(sessionId: string, userId: string, parent?: string): Promise<Session> {
    const user = await this.findUser(userId);
    if (!user) throw authError(400, 'user_not_found', 'User not found');
    const refreshToken = randomToken(24);
    await this.db.query('insert into auth.refresh_tokens (token_hash, session_id, parent) values ($1, $2, $3)', [
      sha256(refreshToken),
      sessionId,
      parent ?? null,
    ]);
    const seconds = this.options.accessTokenSeconds;
    const now = Math.floor(Date.now() / 1000);
    const json = userJson(user);
    const accessToken = await this.signer.sign(
      {
        iss: this.issuer(),
        aud: 'authenticated',
        sub: user.id,
        email: user.email,
        phone: '',
        app_metadata: json.app_metadata,
        user_metadata: json.user_metadata,
        role: 'authenticated',
        aal: 'aal1',
        amr: [{ method: 'oauth', timestamp: now }],
        session_id: sessionId,
        is_anonymous: false,
      },
      seconds,
    );
    return {
      access_token: accessToken,
      token_type: 'bearer',
      expires_in: seconds,
      expires_at: now + seconds,
      refresh_token: refreshToken,
      user: json,
    };
  }

  /** The claims of a signed-in user's valid token whose session still exists. */
  async sessionClaims(req: IncomingMessage): Promise<Claims> {
    const token = bearer(req);
    if (!token) throw authError(401, 'no_authorization', 'This endpoint requires a valid Bearer token');
    const verified = await this.signer.verify(token);
    if ('error' in verified) {
      throw authError(
        403,
        'bad_jwt',
        verified.error === 'expired'
          ? 'invalid JWT: token is expired'
          : 'invalid JWT: unable to parse or verify signature',
      );
    }
    const claims = verified.claims;
    if (claims.role !== 'authenticated' || !claims.sub || !claims.session_id) {
      throw authError(403, 'bad_jwt', 'invalid claim: missing sub claim');
    }
    const { rowCount } = await this.db.query('select 1 from auth.sessions where id = $1', [claims.session_id]);
    if (!rowCount) throw authError(403, 'session_not_found', 'Session from session_id claim in JWT does not exist');
    return claims;
  }

  private async currentUser(req: IncomingMessage): Promise<UserRecord> {
    const claims = await this.sessionClaims(req);
    const user = await this.findUser(String(claims.sub));
    if (!user) throw authError(403, 'user_not_found', 'User from sub claim in JWT does not exist');
    return user;
  }

  private async logout(req: IncomingMessage, res: ServerResponse, url: URL): Promise<void> {
    const claims = await this.sessionClaims(req);
    const scope = url.searchParams.get('scope') ?? 'global';
    if (scope === 'local') await this.db.query('delete from auth.sessions where id = $1', [claims.session_id]);
    else if (scope === 'others')
      await this.db.query('delete from auth.sessions where user_id = $1 and id <> $2', [claims.sub, claims.session_id]);
    else await this.revokeSessions(String(claims.sub));
    send(res, 204);
  }

  private async verify(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const body = (await readJson(req, 1 << 16)) as Record<string, unknown>;
    const type = body.type;
    const tokenHash = typeof body.token_hash === 'string' ? body.token_hash : '';
    if (type !== 'email' && type !== 'magiclink')
      throw authError(400, 'validation_failed', 'Verify requires a verification type');
    if (!tokenHash) throw authError(400, 'validation_failed', 'Verify requires a token or a token hash');
    const { rows } = await this.db.query(
      `delete from auth.one_time_tokens where token_hash_digest = $1
       returning user_id, created_at > now() - interval '${ONE_TIME_TOKEN_LIFETIME}' as fresh`,
      [sha256(tokenHash)],
    );
    if (!rows[0]?.fresh) throw authError(403, 'otp_expired', 'Email link is invalid or has expired');
    send(res, 200, await this.createSession(String(rows[0].user_id)));
  }
}
