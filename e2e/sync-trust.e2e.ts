// What a person must be able to trust of sync, with two real programs on one account (each on its
// own desktop and HOME) and the first one's connection cut and restored: unpinning keeps the entry
// in the history; an older change made offline does not overwrite a newer one made elsewhere; what
// was deleted or unpinned elsewhere meanwhile stays so; changes made offline survive a restart
// before the connection returns; and signing in to another account on the same computer writes
// nothing of the first account into it, not even its changes that the backend had refused before,
// which reach their own account once it is signed in again.
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { HOSTED_REFUSALS, type Backend, type GatewayHandle } from '../backend/kit.ts';
import { dataDir, launch, type RunningApp } from './lib/app';
import { screenshot, waitUntil } from './lib/desktop';
import { signedInStore, startTwoPrograms, stopTwoPrograms, SYNC_ON, type RemoteApp } from './lib/sync-desktops';
import type { WebDriverSession } from './lib/webdriver';

const EMAIL = 'trust@quillory.test';
const OTHER_EMAIL = 'trust-other@quillory.test';
const work = mkdtempSync(join(tmpdir(), 'quillory-sync-trust-'));
const SYNC_OFF = 'return window.__E2E_SYNC__?.getStatus().enabled === false || undefined';

let backend: Backend;
let second: GatewayHandle;
let a: RunningApp;
let b: RemoteApp;

// ---- Page scripts --------------------------------------------------------------------------------

/** Adds a pinned entry; answers its id. */
const PIN_NEW = `const [text] = arguments;
  return window.__E2E_STORES__.clipboard.getState().addEntry(text, 'text', undefined, { pinned: true }).id;`;
const TOGGLE_PIN = `const [id] = arguments;
  const store = window.__E2E_STORES__.clipboard.getState();
  store.togglePin(store.getEntryById(id).timestamp);`;
const DELETE_ENTRY = `const [id] = arguments;
  const store = window.__E2E_STORES__.clipboard.getState();
  store.deleteEntry(store.getEntryById(id).timestamp);`;
const ADD_PROMPT = `const [name] = arguments;
  return window.__E2E_STORES__.prompts.getState().addPrompt(name, name + ' text').id;`;
const EDIT_PROMPT = `const [id, content] = arguments;
  const store = window.__E2E_STORES__.prompts.getState();
  store.updatePrompt(id, store.getPromptById(id).description, content);`;

/** The entry with this id as [content, pinned], or null. */
const ENTRY = `const [id] = arguments;
  const entry = window.__E2E_STORES__.clipboard.getState().getEntryById(id);
  return entry ? [entry.content, entry.pinned] : null;`;

function pinnedIds(page: WebDriverSession): Promise<string[]> {
  return page.execute<string[]>(
    'return window.__E2E_STORES__.clipboard.getState().getSortedEntries().filter((e) => e.pinned).map((e) => e.id)',
  );
}

function waitForPage(
  page: WebDriverSession,
  what: string,
  script: string,
  args: unknown[] = [],
  timeoutMs = 30000,
): Promise<unknown> {
  return waitUntil(what, async () => ((await page.execute<unknown>(script, args)) ? true : undefined), timeoutMs);
}

const promptContent = (page: WebDriverSession, id: string) =>
  page.execute<string | null>(
    'const [id] = arguments; return window.__E2E_STORES__.prompts.getState().getPromptById(id)?.content ?? null',
    [id],
  );

async function rowIds(email: string): Promise<string[]> {
  const [user] = await backend.sql<{ id: string }>('select id from auth.users where email = $1', [email]);
  const rows = await backend.sql<{ id: string }>('select id from public.synced_items where user_id = $1 order by id', [
    user!.id,
  ]);
  return rows.map((row) => row.id);
}

async function rowContent(id: string): Promise<Record<string, unknown> | undefined> {
  const [row] = await backend.sql<{ content: string }>('select content from public.synced_items where id = $1', [id]);
  return row ? (JSON.parse(row.content) as Record<string, unknown>) : undefined;
}

/** Both programs hold the same pinned entries in the same order (and they are the given ones, when given). */
async function waitForSamePinned(expected?: string[]): Promise<string[]> {
  let last: [string[], string[]] = [[], []];
  await waitUntil(
    'both programs to list the same pinned entries',
    async () => {
      last = [await pinnedIds(a.page), await pinnedIds(b.page)];
      const same = JSON.stringify(last[0]) === JSON.stringify(last[1]);
      const right =
        expected === undefined || JSON.stringify([...last[0]].sort()) === JSON.stringify([...expected].sort());
      return same && right ? true : undefined;
    },
    60000,
  ).catch(() => {
    throw new Error(`pinned entries differ: first ${last[0].join(',')}, second ${last[1].join(',')}`);
  });
  return last[0];
}

async function cutFirst(): Promise<void> {
  backend.control.setOffline(true);
  await a.page.waitFor(SYNC_OFF, 30000);
}

async function restoreFirst(): Promise<void> {
  backend.control.setOffline(false);
  await a.page.waitFor(SYNC_ON, 60000);
}

beforeAll(async () => {
  ({ backend, second, a, b } = await startTwoPrograms(EMAIL, work));
}, 120000);

afterAll(async () => {
  await stopTwoPrograms({ a, b, backend });
});

describe('sync a person can trust', () => {
  it("unpinning with sync on takes the entry off the other program and keeps it in this one's history", async () => {
    const id = await a.page.execute<string>(PIN_NEW, ['unpinned but kept']);
    await waitForSamePinned([id]);
    await a.page.execute(TOGGLE_PIN, [id]);
    await waitForSamePinned([]);
    expect(await rowIds(EMAIL)).toEqual([]);
    // A later change from the second program arrives after the first one's own delete came back.
    const later = await b.page.execute<string>(PIN_NEW, ['pinned after the unpin']);
    await waitForSamePinned([later]);
    expect(await a.page.execute(ENTRY, [id])).toEqual(['unpinned but kept', false]);
    await b.page.execute(DELETE_ENTRY, [later]);
    await waitForSamePinned([]);
  }, 90000);

  it('while the first is cut off: its older edit loses to a newer one elsewhere, and what was deleted or unpinned elsewhere stays so', async () => {
    const prompt = await a.page.execute<string>(ADD_PROMPT, ['Tidy']);
    const deleted = await a.page.execute<string>(PIN_NEW, ['deleted on the second meanwhile']);
    const unpinned = await a.page.execute<string>(PIN_NEW, ['unpinned on the second meanwhile']);
    await waitForSamePinned([deleted, unpinned]);
    await waitUntil(
      'the prompt on the second',
      async () => ((await promptContent(b.page, prompt)) !== null ? true : undefined),
      30000,
    );

    await cutFirst();
    await a.page.execute(EDIT_PROMPT, [prompt, 'older text, made offline']);
    await b.page.execute(EDIT_PROMPT, [prompt, 'newer text, made elsewhere']);
    await b.page.execute(DELETE_ENTRY, [deleted]);
    await b.page.execute(TOGGLE_PIN, [unpinned]);
    await waitUntil(
      "the second program's changes in the cloud",
      async () => ((await rowIds(EMAIL)).length === 1 ? true : undefined),
      30000,
    );
    await restoreFirst();

    await waitForSamePinned([]);
    for (const page of [a.page, b.page]) {
      await waitUntil(
        'the newer prompt text',
        async () => ((await promptContent(page, prompt)) === 'newer text, made elsewhere' ? true : undefined),
        30000,
      );
    }
    expect((await rowContent(prompt))?.content).toBe('newer text, made elsewhere');
    expect(await rowIds(EMAIL)).toEqual([prompt]);
    expect(await a.page.execute(ENTRY, [unpinned])).toEqual(['unpinned on the second meanwhile', false]);
  }, 150000);

  it('changes made offline survive a restart before the connection returns', async () => {
    const [toUnpin, toDelete] = [
      await a.page.execute<string>(PIN_NEW, ['to unpin offline']),
      await a.page.execute<string>(PIN_NEW, ['to delete offline']),
    ];
    await waitForSamePinned([toUnpin, toDelete]);

    await cutFirst();
    await a.page.execute(TOGGLE_PIN, [toUnpin]);
    await a.page.execute(DELETE_ENTRY, [toDelete]);
    const pinnedOffline = await a.page.execute<string>(PIN_NEW, ['pinned offline']);
    // The three changes are on disk before the program goes.
    await waitUntil(
      'the waiting changes on disk',
      () => {
        try {
          const kept = JSON.stringify(
            JSON.parse(readFileSync(join(dataDir(), 'sync.json'), 'utf8')).pendingChanges ?? {},
          );
          return [toUnpin, toDelete, pinnedOffline].every((id) => kept.includes(id)) ? true : undefined;
        } catch {
          return undefined;
        }
      },
      30000,
    );
    await a.stop();
    a = await launch();
    await waitForPage(
      a.page,
      'the pinned entry made offline after the restart',
      ENTRY.replace('return entry', 'return entry && entry.pinned && entry'),
      [pinnedOffline],
    );
    expect(await a.page.execute<boolean>('return window.__E2E_SYNC__.getStatus().enabled')).toBe(false);
    await restoreFirst();

    await waitForSamePinned([pinnedOffline]);
    expect(await rowIds(EMAIL)).toEqual(expect.not.arrayContaining([toUnpin, toDelete]));
    expect(await rowIds(EMAIL)).toEqual(expect.arrayContaining([pinnedOffline]));
  }, 150000);

  it('signing in to another account on this computer writes nothing of the first account into it', async () => {
    const firstRows = await rowIds(EMAIL);
    expect(firstRows.length).toBeGreaterThan(0);
    const shown = await pinnedIds(a.page);
    await a.stop();
    // Signed out and signed in again, as the other account: the session in the store file changes.
    const storeFile = join(dataDir(), 'app-store.json');
    const store = JSON.parse(readFileSync(storeFile, 'utf8')) as Record<string, unknown>;
    Object.assign(store, JSON.parse(await signedInStore(backend, OTHER_EMAIL)));
    writeFileSync(storeFile, JSON.stringify(store));
    a = await launch();
    await a.page.waitFor(SYNC_ON, 60000);

    // The first account's items stay on this computer, as they were, and are not synced.
    expect(await pinnedIds(a.page)).toEqual(shown);
    const mine = await a.page.execute<string>(PIN_NEW, ['pinned as the other account']);
    await waitUntil(
      'the new pin in the other account',
      async () => ((await rowIds(OTHER_EMAIL)).includes(mine) ? true : undefined),
      30000,
    );
    expect(await rowIds(OTHER_EMAIL)).toEqual([mine]);
    expect(await rowIds(EMAIL)).toEqual(firstRows);
  }, 150000);

  it('a pin and a prompt whose writes the backend refused stay out of the account signed in next, and reach their own when it is back', async () => {
    await signInAs(EMAIL);
    const otherRows = await rowIds(OTHER_EMAIL);
    for (const kind of ['rest.insert', 'rest.delete'])
      backend.control.refuse(kind, { ...HOSTED_REFUSALS.unavailable, times: Infinity });
    const pinned = await a.page.execute<string>(PIN_NEW, ['waiting for the first account']);
    const prompt = await a.page.execute<string>(ADD_PROMPT, ['Waiting for the first account']);
    await waitUntil(
      'both writes refused and kept on disk for the first account',
      () => {
        try {
          const kept = JSON.stringify(JSON.parse(readFileSync(join(dataDir(), 'sync.json'), 'utf8')).pendingChanges);
          return kept.includes(pinned) && kept.includes(prompt) ? true : undefined;
        } catch {
          return undefined;
        }
      },
      30000,
    );

    backend.control.reset();
    await signInAs(OTHER_EMAIL);
    const mine = await a.page.execute<string>(PIN_NEW, ['pinned as the other account again']);
    await waitUntil(
      'the pin in the other account',
      async () => ((await rowIds(OTHER_EMAIL)).includes(mine) ? true : undefined),
      30000,
    );
    expect(await rowIds(OTHER_EMAIL)).toEqual([...otherRows, mine].sort());
    // Still on this computer meanwhile.
    expect(await a.page.execute(ENTRY, [pinned])).toEqual(['waiting for the first account', true]);

    await signInAs(EMAIL);
    await waitUntil(
      'the waiting pin and prompt in their own account',
      async () =>
        (await rowIds(EMAIL)).filter((id) => id === pinned || id === prompt).length === 2 ? true : undefined,
      60000,
    );
    await waitForPage(b.page, 'the waiting pin on the second program', ENTRY, [pinned]);
    expect(await rowIds(OTHER_EMAIL)).toEqual([...otherRows, mine].sort());
    await screenshot(join(work, 'first-back-on-its-account.png'));
  }, 180000);
});

/** Quits the first program and starts it signed in as `email`: the session in its store file changes. */
async function signInAs(email: string): Promise<void> {
  await a.stop();
  const storeFile = join(dataDir(), 'app-store.json');
  const store = JSON.parse(readFileSync(storeFile, 'utf8')) as Record<string, unknown>;
  Object.assign(store, JSON.parse(await signedInStore(backend, email)));
  writeFileSync(storeFile, JSON.stringify(store));
  a = await launch();
  await a.page.waitFor(SYNC_ON, 60000);
}
