// Cloud sync between two running programs, each on its own desktop and HOME, signed in to one
// account on the backend stand-in: a pin on one shows on the other, a delete goes from both, prompts
// edited, reordered and deleted on one change on the other, and a program whose connection was cut
// catches up with what both changed meanwhile.
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Backend, GatewayHandle } from '../backend/kit.ts';
import type { RunningApp } from './lib/app';
import { copy, screenshot } from './lib/desktop';
import { startTwoPrograms, stopTwoPrograms, SYNC_ON, type RemoteApp } from './lib/sync-desktops';
import type { WebDriverSession } from './lib/webdriver';

const EMAIL = 'two-devices@quillory.test';
const work = mkdtempSync(join(tmpdir(), 'quillory-sync-'));

const pinnedTexts = (page: WebDriverSession) =>
  page.execute<string[]>(
    'return window.__E2E_STORES__.clipboard.getState().getPinnedEntries().map((e) => e.content).sort()',
  );

function waitForPinned(page: WebDriverSession, texts: string[], timeoutMs = 20000): Promise<unknown> {
  return page.waitFor(
    `const got = window.__E2E_STORES__.clipboard.getState().getPinnedEntries().map((e) => e.content).sort();
     return JSON.stringify(got) === ${JSON.stringify(JSON.stringify([...texts].sort()))} || undefined`,
    timeoutMs,
  );
}

const PIN_TEXT = `const [text] = arguments;
  const store = window.__E2E_STORES__.clipboard.getState();
  const entry = store.getEntries().find((e) => e.content === text);
  store.togglePin(entry.timestamp);`;

const DELETE_TEXT = `const [text] = arguments;
  const store = window.__E2E_STORES__.clipboard.getState();
  store.deleteEntry(store.getEntries().find((e) => e.content === text).timestamp);`;

/** Page script: the prompts in display order as "description: content". */
const PROMPTS_SHOWN = `return window.__E2E_STORES__.prompts.getState().getPrompts().map((p) => p.description + ': ' + p.content)`;

function waitForPrompts(page: WebDriverSession, shown: string[], timeoutMs = 20000): Promise<unknown> {
  return page.waitFor(
    `const got = (() => { ${PROMPTS_SHOWN}; })();
     return JSON.stringify(got) === ${JSON.stringify(JSON.stringify(shown))} || undefined`,
    timeoutMs,
  );
}

let backend: Backend;
let second: GatewayHandle;
let a: RunningApp;
let b: RemoteApp;

beforeAll(async () => {
  ({ backend, second, a, b } = await startTwoPrograms(EMAIL, work));
}, 120000);

afterAll(async () => {
  await stopTwoPrograms({ a, b, backend });
});

describe('two programs on one account', () => {
  it('a text copied and pinned on the first shows pinned on the second; deleted on the second, it goes from the first', async () => {
    await copy('pinned on the first');
    await a.ui.history.hasEntry('pinned on the first');
    await a.page.execute(PIN_TEXT, ['pinned on the first']);
    await waitForPinned(b.page, ['pinned on the first']);
    await screenshot(join(work, 'second-after-pin.png'), { display: b.display });

    await b.page.execute(DELETE_TEXT, ['pinned on the first']);
    await waitForPinned(a.page, []);
    expect(await backend.sql('select id from public.synced_items')).toEqual([]);
  }, 60000);

  it('prompts added, edited, reordered and deleted on the first change the same way on the second', async () => {
    // Start from the prompts both already share (defaults the account took, if any), then add three.
    const shared = await a.page.execute<string[]>(PROMPTS_SHOWN);
    await waitForPrompts(b.page, shared);
    const ids = await a.page.execute<string[]>(
      `const store = window.__E2E_STORES__.prompts.getState();
       return ['Shout', 'Whisper', 'Count'].map((name) => store.addPrompt(name, name + ' this text').id);`,
    );
    const [shout, whisper, count] = ids as [string, string, string];
    await b.page.waitFor(
      `const have = window.__E2E_STORES__.prompts.getState().getPrompts().map((p) => p.id);
       return ${JSON.stringify(ids)}.every((id) => have.includes(id)) || undefined`,
      20000,
    );

    await a.page.execute(
      `const [id] = arguments;
       window.__E2E_STORES__.prompts.getState().updatePrompt(id, 'Shout loudly', 'SHOUT this text');`,
      [shout],
    );
    const order = [
      count,
      shout,
      whisper,
      ...(await a.page.execute<string[]>(
        `const [mine] = arguments;
       return window.__E2E_STORES__.prompts.getState().getPrompts().map((p) => p.id).filter((id) => !mine.includes(id));`,
        [ids],
      )),
    ];
    await a.page.execute('const [order] = arguments; window.__E2E_STORES__.prompts.getState().reorderPrompts(order);', [
      order,
    ]);
    const reordered = [
      'Count: Count this text',
      'Shout loudly: SHOUT this text',
      'Whisper: Whisper this text',
      ...shared,
    ];
    expect(await a.page.execute<string[]>(PROMPTS_SHOWN)).toEqual(reordered);
    await waitForPrompts(b.page, reordered);
    await b.ui.openView('prompts');
    await b.page.painted();
    await screenshot(join(work, 'second-prompts-reordered.png'), { display: b.display });

    await a.page.execute('const [id] = arguments; window.__E2E_STORES__.prompts.getState().deletePrompt(id);', [
      whisper,
    ]);
    const afterDelete = reordered.filter((shown) => !shown.startsWith('Whisper'));
    await waitForPrompts(b.page, afterDelete);
    expect(await backend.sql('select id from public.synced_items where id = $1', [whisper])).toEqual([]);
    await b.page.execute(`window.__E2E_STORES__.uiState.getState().setCurrentView('clipboard')`);
  }, 90000);

  it('changes made on both sides while the first one is cut off converge once it is back', async () => {
    backend.control.setOffline(true);
    await a.page.waitFor('return window.__E2E_SYNC__.getStatus().enabled === false || undefined', 30000);

    await copy('pinned while offline');
    await a.ui.history.hasEntry('pinned while offline');
    await a.page.execute(PIN_TEXT, ['pinned while offline']);
    await copy('pinned on the second meanwhile', { display: b.display });
    await b.ui.history.hasEntry('pinned on the second meanwhile');
    await b.page.execute(PIN_TEXT, ['pinned on the second meanwhile']);
    // The first is cut off (its sync said so above) and the backend refuses every connection until
    // it is lifted: no path is open by which the second's pin could have reached it.
    expect(await pinnedTexts(a.page)).toEqual(['pinned while offline']);

    backend.control.setOffline(false);
    const both = ['pinned on the second meanwhile', 'pinned while offline'];
    await waitForPinned(a.page, both, 60000);
    await waitForPinned(b.page, both, 60000);
    await a.page.waitFor(SYNC_ON, 30000);
    await screenshot(join(work, 'first-after-outage.png'));
  }, 120000);
});
