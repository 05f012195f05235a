-- Quillory cloud sync: one row per synced pinned entry or prompt, one row per installation.
-- Apply this file unchanged to your own hosted project (SQL editor, or `psql -f`); it can be run again safely.

-- Synced items -------------------------------------------------------------------------------------------

create table if not exists public.synced_items (
  user_id    text        not null,
  id         text        not null,
  device_id  text        not null,
  type       text        not null,
  content    text        not null,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now(),
  -- The key is the pair: an item id pushed to one account can never address a row of another account.
  primary key (user_id, id)
);

-- Devices --------------------------------------------------------------------------------------------------

create table if not exists public.devices (
  device_id    text        primary key,
  user_id      text        not null,
  name         text        not null,
  platform     text        not null,
  last_sync_at timestamptz,
  created_at   timestamptz not null default now(),
  updated_at   timestamptz not null default now()
);

create index if not exists devices_user_id_idx on public.devices (user_id);

-- Timestamps belong to the database: a client can neither set nor move them. Every write gets a later
-- updated_at than the row had, even two writes within one transaction, so versions always grow.

create or replace function public.quillory_set_timestamps() returns trigger
language plpgsql
set search_path = ''
as $$
begin
  if tg_op = 'INSERT' then
    new.created_at := now();
    new.updated_at := now();
  else
    new.created_at := old.created_at;
    new.updated_at := greatest(now(), old.updated_at + interval '1 microsecond');
  end if;
  return new;
end;
$$;

-- Only the triggers call it; it is no endpoint of the project's API.
revoke execute on function public.quillory_set_timestamps() from public, anon, authenticated;

drop trigger if exists synced_items_timestamps on public.synced_items;
create trigger synced_items_timestamps
  before insert or update on public.synced_items
  for each row execute function public.quillory_set_timestamps();

drop trigger if exists devices_timestamps on public.devices;
create trigger devices_timestamps
  before insert or update on public.devices
  for each row execute function public.quillory_set_timestamps();

-- Access: a signed-in user reaches only their own rows, for every operation; the anonymous role nothing. --
-- A hosted project grants every privilege on a new table to its roles, TRUNCATE, REFERENCES and TRIGGER
-- included, which row-level security does not cover: take them all back, then grant what the program uses.

revoke all on public.synced_items from anon, authenticated;
revoke all on public.devices from anon, authenticated;
grant select, insert, update, delete on public.synced_items to authenticated;
grant select, insert, update on public.devices to authenticated;

alter table public.synced_items enable row level security;
alter table public.synced_items force row level security;
alter table public.devices enable row level security;
alter table public.devices force row level security;

drop policy if exists synced_items_select_own on public.synced_items;
drop policy if exists synced_items_insert_own on public.synced_items;
drop policy if exists synced_items_update_own on public.synced_items;
drop policy if exists synced_items_delete_own on public.synced_items;
create policy synced_items_select_own on public.synced_items for select to authenticated
  using (user_id = (select auth.uid())::text);
create policy synced_items_insert_own on public.synced_items for insert to authenticated
  with check (user_id = (select auth.uid())::text);
create policy synced_items_update_own on public.synced_items for update to authenticated
  using (user_id = (select auth.uid())::text)
  with check (user_id = (select auth.uid())::text);
create policy synced_items_delete_own on public.synced_items for delete to authenticated
  using (user_id = (select auth.uid())::text);

drop policy if exists devices_select_own on public.devices;
drop policy if exists devices_insert_own on public.devices;
drop policy if exists devices_update_own on public.devices;
drop policy if exists devices_delete_own on public.devices;
create policy devices_select_own on public.devices for select to authenticated
  using (user_id = (select auth.uid())::text);
create policy devices_insert_own on public.devices for insert to authenticated
  with check (user_id = (select auth.uid())::text);
create policy devices_update_own on public.devices for update to authenticated
  using (user_id = (select auth.uid())::text)
  with check (user_id = (select auth.uid())::text);
create policy devices_delete_own on public.devices for delete to authenticated
  using (user_id = (select auth.uid())::text);

-- Realtime: inserts and updates of synced items reach the devices of their owner (the policies decide). A
-- delete cannot be checked against a policy: it carries only the row's key (user_id, id) and goes to every
-- subscriber whose filter that key passes; the program ignores deletes of another user's key. ------------

do $$
begin
  if not exists (
    select 1 from pg_publication_tables
    where pubname = 'supabase_realtime' and schemaname = 'public' and tablename = 'synced_items'
  ) then
    alter publication supabase_realtime add table public.synced_items;
  end if;
end;
$$;
