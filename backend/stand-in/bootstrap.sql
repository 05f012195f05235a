-- What the hosted service itself provides before a project's own migrations run: the request roles, the
-- auth schema with its users and the gateway's own auth records, auth.uid() from the request's claims, and
-- the realtime publication. Nothing of the program's schema lives here.

create role anon nologin noinherit;
create role authenticated nologin noinherit;
create role service_role nologin noinherit bypassrls;

grant usage on schema public to anon, authenticated, service_role;
-- A hosted project grants everything on what its migrations create to every request role: a migration that
-- wants less has to revoke it.
alter default privileges in schema public grant all on tables to anon, authenticated, service_role;
alter default privileges in schema public grant all on sequences to anon, authenticated, service_role;
alter default privileges in schema public grant all on functions to anon, authenticated, service_role;

-- The hosted database's limits on one statement of a request, by role (the REST service applies them).
alter role anon set statement_timeout = '3s';
alter role authenticated set statement_timeout = '8s';

create schema auth;
grant usage on schema auth to anon, authenticated, service_role;

create table auth.users (
  id              uuid        primary key default gen_random_uuid(),
  email           text        not null unique,
  provider        text        not null default 'email',
  created_at      timestamptz not null default now(),
  updated_at      timestamptz not null default now(),
  last_sign_in_at timestamptz
);

-- One sign-in of one device; its refresh tokens rotate within it.
create table auth.sessions (
  id         uuid        primary key default gen_random_uuid(),
  user_id    uuid        not null references auth.users (id) on delete cascade,
  created_at timestamptz not null default now()
);

-- Secrets are kept only as SHA-256 digests.
create table auth.refresh_tokens (
  token_hash text        primary key,
  session_id uuid        not null references auth.sessions (id) on delete cascade,
  revoked    boolean     not null default false,
  -- The token it was refreshed from.
  parent     text,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);

-- A started PKCE sign-in: the challenge, then the authorisation code handed to the redirect address.
create table auth.flow_state (
  id                    uuid        primary key default gen_random_uuid(),
  provider              text        not null,
  redirect_to           text        not null,
  code_challenge        text        not null,
  code_challenge_method text        not null,
  auth_code_hash        text        unique,
  user_id               uuid        references auth.users (id) on delete cascade,
  created_at            timestamptz not null default now()
);

create table auth.one_time_tokens (
  token_hash_digest text        primary key,
  user_id           uuid        not null references auth.users (id) on delete cascade,
  created_at        timestamptz not null default now()
);

create function auth.jwt() returns jsonb
language sql stable
as $$
  select coalesce(nullif(current_setting('request.jwt.claims', true), ''), '{}')::jsonb
$$;

create function auth.uid() returns uuid
language sql stable
as $$
  select nullif(auth.jwt() ->> 'sub', '')::uuid
$$;

create function auth.role() returns text
language sql stable
as $$
  select nullif(auth.jwt() ->> 'role', '')::text
$$;

grant execute on function auth.jwt(), auth.uid(), auth.role() to anon, authenticated, service_role;

create publication supabase_realtime;
