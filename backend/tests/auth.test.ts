import { readFileSync } from 'node:fs';
import { get } from 'node:https';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { followSignIn, startBackend, type Backend } from '../kit.ts';
import { programClient, signInWithBrowser } from './support.ts';

let backend: Backend;
// Every secret the checks see, to prove afterwards that none reached the gateway's log.
const secrets = new Set<string>();

beforeAll(async () => {
  backend = await startBackend();
});
afterAll(async () => {
  await backend?.stop();
});

async function rawRefresh(refreshToken: string) {
  const response = await fetch(`${backend.url}/auth/v1/token?grant_type=refresh_token`, {
    method: 'POST',
    headers: { apikey: backend.anonKey, 'Content-Type': 'application/json' },
    body: JSON.stringify({ refresh_token: refreshToken }),
  });
  return { status: response.status, body: (await response.json()) as Record<string, unknown> };
}

describe('browser sign-in with PKCE', () => {
  it('hands a code to the callback address that the client exchanges for a session of the consenting account', async () => {
    const { client, storage } = programClient(backend);
    const { session, code } = await signInWithBrowser(backend, 'ana@example.test', client);
    secrets.add(code).add(session.access_token).add(session.refresh_token);

    expect(session.user.email).toBe('ana@example.test');
    expect(session.user.created_at).toMatch(/^\d{4}-\d\d-\d\dT/);
    expect(storage.items.has('quillory-auth-token-code-verifier')).toBe(false);
    const { data } = await client.auth.getUser();
    expect(data.user?.id).toBe(session.user.id);
  });

  it('refuses a code with the wrong verifier and keeps it for the right one, which spends it', async () => {
    const { client, storage } = programClient(backend);
    backend.setConsent({ decision: 'allow', email: 'ana@example.test' });
    const { data } = await client.auth.signInWithOAuth({
      provider: 'google',
      options: { redirectTo: 'quillory://auth/callback', skipBrowserRedirect: true },
    });
    // The client keeps its values as JSON texts.
    const verifier = JSON.parse(storage.getItem('quillory-auth-token-code-verifier')!) as string;
    secrets.add(verifier);
    const code = (await followSignIn(data.url!)).searchParams.get('code')!;
    secrets.add(code);

    storage.setItem('quillory-auth-token-code-verifier', JSON.stringify(`${verifier}x`));
    const wrong = await client.auth.exchangeCodeForSession(code);
    expect(wrong.error?.message).toBe('code challenge does not match previously saved code verifier');

    storage.setItem('quillory-auth-token-code-verifier', JSON.stringify(verifier));
    const right = await client.auth.exchangeCodeForSession(code);
    expect(right.error).toBeNull();
    secrets.add(right.data.session!.access_token).add(right.data.session!.refresh_token);

    storage.setItem('quillory-auth-token-code-verifier', JSON.stringify(verifier));
    const again = await client.auth.exchangeCodeForSession(code);
    expect([again.error?.status, again.error?.code]).toEqual([404, 'flow_state_not_found']);
  });

  it('refuses to start a sign-in with a provider that is not enabled', async () => {
    const response = await fetch(
      `${backend.url}/auth/v1/authorize?provider=github&redirect_to=${encodeURIComponent('quillory://auth/callback')}&code_challenge=abc&code_challenge_method=s256`,
      { redirect: 'manual' },
    );
    expect(response.status).toBe(400);
    expect(((await response.json()) as { message: string }).message).toContain('provider is not enabled');
  });

  it('does not refuse a redirect address missing from the allowed list: the browser ends at the Site URL', async () => {
    const { client } = programClient(backend);
    backend.setConsent({ decision: 'allow', email: 'ana@example.test' });
    const { data } = await client.auth.signInWithOAuth({
      provider: 'google',
      options: { redirectTo: 'quillory://elsewhere/callback', skipBrowserRedirect: true },
    });
    const landed = await followSignIn(data.url!);
    expect(landed.origin).toBe('http://localhost:3000');
    secrets.add(landed.searchParams.get('code') ?? '');
    expect(landed.searchParams.get('code')).toEqual(expect.any(String));
  });

  it('sends a declined consent back to the program as an error, without a code', async () => {
    const { client } = programClient(backend);
    backend.setConsent({ decision: 'deny', description: 'declined' });
    const { data } = await client.auth.signInWithOAuth({
      provider: 'apple',
      options: { redirectTo: 'quillory://auth/callback', skipBrowserRedirect: true },
    });
    const callback = await followSignIn(data.url!);
    expect(callback.toString()).toMatch(/^quillory:\/\/auth\/callback\?/);
    expect(callback.searchParams.get('error')).toBe('access_denied');
    expect(callback.searchParams.has('code')).toBe(false);
  });
});

describe('refresh tokens', () => {
  it('rotate; a used one comes back only shortly after or while its successor is unused, later it ends them all', async () => {
    const session = await backend.createSession('ben@example.test');
    secrets.add(session.refresh_token).add(session.access_token);
    const refresh = async (token: string) => {
      const answer = await rawRefresh(token);
      if (answer.status === 200) secrets.add(String(answer.body.refresh_token)).add(String(answer.body.access_token));
      return answer;
    };
    const age = (token: string) =>
      backend.sql(
        "update auth.refresh_tokens set updated_at = now() - interval '1 minute' where token_hash = encode(sha256(convert_to($1, 'UTF8')), 'hex')",
        [token],
      );

    const second = await refresh(session.refresh_token);
    expect(second.status).toBe(200);
    expect(second.body.refresh_token).not.toBe(session.refresh_token);
    // The answer was lost: the same token again, at once.
    expect((await refresh(session.refresh_token)).status).toBe(200);

    const third = await refresh(String(second.body.refresh_token));
    const fourth = await refresh(String(third.body.refresh_token));
    // A minute later, while its successor was never used.
    await age(String(third.body.refresh_token));
    expect((await refresh(String(third.body.refresh_token))).status).toBe(200);

    // A minute later, after its successor was used: a replay.
    await age(String(second.body.refresh_token));
    expect(await refresh(String(second.body.refresh_token))).toMatchObject({
      status: 400,
      body: { code: 'refresh_token_already_used' },
    });
    expect((await refresh(String(fourth.body.refresh_token))).status).toBe(400);
  });

  it('are renewed by the client, which then keeps working with the new pair', async () => {
    const { client } = programClient(backend);
    const session = await backend.createSession('cleo@example.test');
    await client.auth.setSession({ access_token: session.access_token, refresh_token: session.refresh_token });
    const refreshed = await client.auth.refreshSession();
    expect(refreshed.error).toBeNull();
    expect(refreshed.data.session?.refresh_token).not.toBe(session.refresh_token);
    secrets.add(refreshed.data.session!.refresh_token).add(refreshed.data.session!.access_token);
    expect((await client.auth.getUser()).data.user?.email).toBe('cleo@example.test');
  });

  it('of an expired access token are used by setSession, and an unknown one is refused', async () => {
    const short = await startBackend({ accessTokenSeconds: 1 });
    try {
      const { client } = programClient(short);
      const session = await short.createSession('dan@example.test');
      await new Promise((resolve) => setTimeout(resolve, 1100));
      const set = await client.auth.setSession({
        access_token: session.access_token,
        refresh_token: session.refresh_token,
      });
      expect(set.error).toBeNull();
      expect(set.data.session?.access_token).not.toBe(session.access_token);

      const unknown = await client.auth.setSession({ access_token: session.access_token, refresh_token: 'nope' });
      expect(unknown.error?.message).toBe('Invalid Refresh Token: Refresh Token Not Found');
    } finally {
      await short.stop();
    }
  });
});

describe('sign-out and one-time tokens', () => {
  it('sign-out ends the session at the backend: its tokens are refused afterwards', async () => {
    const { client, storage } = programClient(backend);
    const session = await backend.createSession('eve@example.test');
    await client.auth.setSession({ access_token: session.access_token, refresh_token: session.refresh_token });
    expect((await client.auth.signOut()).error).toBeNull();
    expect(storage.items.has('quillory-auth-token')).toBe(false);

    const user = await fetch(`${backend.url}/auth/v1/user`, {
      headers: { apikey: backend.anonKey, Authorization: `Bearer ${session.access_token}` },
    });
    expect(user.status).toBe(403);
    expect((await rawRefresh(session.refresh_token)).status).toBe(400);
  });

  it('a token hash signs in once', async () => {
    const { client } = programClient(backend);
    const tokenHash = await backend.createOneTimeToken('fay@example.test');
    secrets.add(tokenHash);
    const first = await client.auth.verifyOtp({ token_hash: tokenHash, type: 'email' });
    expect(first.error).toBeNull();
    expect(first.data.user?.email).toBe('fay@example.test');
    secrets.add(first.data.session!.access_token).add(first.data.session!.refresh_token);

    const second = await programClient(backend).client.auth.verifyOtp({ token_hash: tokenHash, type: 'magiclink' });
    expect(second.error?.message).toBe('Email link is invalid or has expired');
  });

  it('requests without the API key are refused', async () => {
    const response = await fetch(`${backend.url}/auth/v1/user`);
    expect(response.status).toBe(401);
  });
});

describe('https', () => {
  it('is served with the certificate the kit reports, for clients that insist on https', async () => {
    const secure = await startBackend({ tls: true, host: '127.0.0.77' });
    try {
      expect(secure.url).toMatch(/^https:\/\/127\.0\.0\.77:\d+$/);
      const ca = readFileSync(secure.certificateFile!, 'utf8');
      const status = await new Promise<number>((resolve, reject) => {
        get(`${secure.url}/auth/v1/health`, { ca, headers: { apikey: secure.anonKey } }, (res) => {
          res.resume();
          resolve(res.statusCode ?? 0);
        }).on('error', reject);
      });
      expect(status).toBe(200);
    } finally {
      await secure.stop();
    }
    await expect(startBackend({ host: '192.0.2.1' })).rejects.toThrow('loopback addresses only');
  });
});

describe('the gateway log', () => {
  it('names requests but holds none of the tokens, codes, verifiers or token hashes it handled', () => {
    expect(backend.logs.some((line) => line.includes('POST /auth/v1/token'))).toBe(true);
    const log = backend.logs.join('\n');
    for (const secret of secrets) expect(log).not.toContain(secret);
    expect(secrets.size).toBeGreaterThan(10);
  });
});
