// Smart Paste prompts as a person manages them: the default prompts of a first start, adding one
// through the dialog, editing it, dragging it to the top and deleting another, all still there
// after a restart; and a run while nobody is signed in asks for the account instead.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { dataDir, launch, type RunningApp } from './lib/app';
import { dragInList, geometry, mainWindow, waitUntil, xdotool } from './lib/desktop';

const PROMPT_ROWS = '#prompts-content .prompt-entry';

async function descriptions(app: RunningApp): Promise<string[]> {
  return await app.page.execute<string[]>(
    `return Array.from(document.querySelectorAll(arguments[0])).map((row) => row.querySelector('.prompt-description')?.textContent ?? '');`,
    [PROMPT_ROWS],
  );
}

async function openPrompts(app: RunningApp): Promise<void> {
  await app.ui.loaded(20_000);
  await app.ui.press('button[data-view="prompts"]');
  await app.page.waitFor(
    `return document.getElementById('app').dataset.view === 'prompts' && document.querySelectorAll(${JSON.stringify(PROMPT_ROWS)}).length > 0;`,
  );
}

async function openSheet(app: RunningApp, description: string): Promise<void> {
  await app.page.execute(
    `const row = Array.from(document.querySelectorAll(arguments[0])).find((r) => r.textContent.includes(arguments[1]));
     row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2 }));`,
    [PROMPT_ROWS, description],
  );
  await app.ui.shows('#entry-actions-modal[open] [data-action="edit-prompt"]');
}

/** Types into a field of the page the way a person does: focus it, then keystrokes. */
async function typeInto(app: RunningApp, selector: string, text: string): Promise<void> {
  await app.page.execute(`const field = document.querySelector(arguments[0]); field.focus(); field.select?.();`, [
    selector,
  ]);
  await xdotool('key', 'ctrl+a', 'BackSpace');
  await xdotool('type', '--delay', '20', text);
  await app.page.waitFor(
    `return document.querySelector(${JSON.stringify(selector)}).value === ${JSON.stringify(text)};`,
  );
}

function storedPrompts(): { description: string; content: string; sortOrder?: number }[] {
  const file = JSON.parse(readFileSync(join(dataDir(), 'app-store.json'), 'utf8')) as Record<string, unknown>;
  const record = JSON.parse(String(file['prompts-store-v4'])) as {
    state: { prompts: { description: string; content: string; sortOrder?: number }[] };
  };
  return record.state.prompts;
}

let app: RunningApp | undefined;

afterAll(async () => {
  await app?.stop();
});

describe('Smart Paste prompts', () => {
  it('asks for the account when a prompt or the dock runs while nobody is signed in', async () => {
    app = await launch();
    await openPrompts(app);
    expect(await descriptions(app)).toEqual([
      'Summarize this text',
      'Fix grammar and spelling',
      'Make this concise',
      'Extract action items',
      'Improve this prompt',
      'Translate to Spanish',
      'Get text from image',
    ]);
    await app.page.execute(`document.querySelector(arguments[0]).click();`, [PROMPT_ROWS]);
    await app.ui.shows('#account-modal[open]');
    await app.page.execute(`document.getElementById('account-modal').close();`);
    expect(await app.page.execute<number>(`return document.querySelectorAll('.prompt-loading').length;`)).toBe(0);

    await typeInto(app, '#quick-prompt-input', 'make it friendlier');
    await xdotool('key', 'ctrl+Return');
    await app.ui.shows('#account-modal[open]');
    await app.page.execute(`document.getElementById('account-modal').close();`);
    // The box keeps the instruction and the Enter did not add a line.
    expect(await app.page.execute<string>(`return document.getElementById('quick-prompt-input').value;`)).toBe(
      'make it friendlier',
    );
  });

  it('adds, edits, reorders and deletes prompts, and keeps them across a restart', async () => {
    if (!app) throw new Error('the first test starts the program');
    await app.page.execute(`document.getElementById('quick-prompt-input').value = '';`);

    await app.ui.press('#prompts-content [data-action="add-prompt"]');
    await app.page.waitFor(
      `return !!document.querySelector('#prompt-modal[open]') && document.activeElement?.id === 'prompt-description';`,
    );
    await typeInto(app, '#prompt-content', 'Rewrite the clipboard text in capitals.');
    await typeInto(app, '#prompt-description', 'Shout');
    // Enter in the name field saves, as in any form.
    await xdotool('key', 'Return');
    await app.ui.lacks('#prompt-modal[open]');
    await app.page.waitFor(
      `return Array.from(document.querySelectorAll(${JSON.stringify(PROMPT_ROWS)})).some((r) => r.textContent.includes('Shout'));`,
    );
    expect((await descriptions(app)).at(-1)).toBe('Shout');

    await openSheet(app, 'Shout');
    await app.ui.press('#entry-actions-modal [data-action="edit-prompt"]');
    await app.page.waitFor(`return document.querySelector('#prompt-modal[open]')?.dataset.mode === 'edit';`);
    await typeInto(app, '#prompt-description', 'Shout louder');
    await app.page.execute(`document.getElementById('prompt-save-btn').click();`);
    await app.ui.lacks('#prompt-modal[open]');
    await app.page.waitFor(
      `return Array.from(document.querySelectorAll(${JSON.stringify(PROMPT_ROWS)})).some((r) => r.textContent.includes('Shout louder'));`,
    );

    await openSheet(app, 'Make this concise');
    await app.ui.press('#entry-actions-modal [data-action="delete-prompt"]');
    await app.page.waitFor(
      `return !Array.from(document.querySelectorAll(${JSON.stringify(PROMPT_ROWS)})).some((r) => r.textContent.includes('Make this concise'));`,
    );

    // Drag the new prompt (last in the list) above the highest row on screen with it.
    const window = (await mainWindow()).id;
    await xdotool('windowactivate', '--sync', window).catch(() => undefined);
    const origin = await geometry(window);
    const before = await descriptions(app);
    // To the end of the list, where the last row shows above the dock.
    await app.page.execute(`document.getElementById('app').scrollTo({ top: 1e6, behavior: 'instant' });`);
    await app.page.painted();
    const rows = await app.page.execute<{ text: string; x: number; y: number; top: number }[]>(
      `const rows = Array.from(document.querySelectorAll(arguments[0]));
       const app = document.getElementById('app').getBoundingClientRect();
       const dock = document.getElementById('quick-prompt-container').getBoundingClientRect();
       return rows.map((row) => { const box = row.getBoundingClientRect();
         return { text: row.querySelector('.prompt-description').textContent, x: box.left + box.width / 2, y: box.top + box.height / 2, top: box.top, bottom: box.bottom, visible: box.top >= app.top + 40 && box.bottom <= dock.top }; })
         .filter((row) => row.visible);`,
      [PROMPT_ROWS],
    );
    const dragged = rows.find((row) => row.text === 'Shout louder');
    const highest = rows[0];
    if (!dragged || !highest || highest === dragged) throw new Error(`rows on screen: ${JSON.stringify(rows)}`);
    const start = { x: origin.x + Math.round(dragged.x), y: origin.y + Math.round(dragged.y) };
    const endY = origin.y + Math.round(highest.top) + 4;
    const expected = before.filter((text) => text !== 'Shout louder');
    expected.splice(expected.indexOf(highest.text), 0, 'Shout louder');
    const showsExpected = `return Array.from(document.querySelectorAll(${JSON.stringify(`${PROMPT_ROWS}:not(.sortable-fallback)`)})).map((r) => r.querySelector('.prompt-description').textContent).join('|') === ${JSON.stringify(expected.join('|'))};`;
    // Dropped once the list shows the row in its new place, and the drop leaves it there.
    await dragInList(app, start, endY, 16, showsExpected);
    await app.page.waitFor(showsExpected);
    // A drop runs nothing.
    expect(await app.page.execute<boolean>(`return !document.querySelector('#account-modal[open]');`)).toBe(true);
    const position = expected.indexOf('Shout louder');
    await waitUntil(
      'the new order on disk',
      () => storedPrompts().some((p) => p.description === 'Shout louder' && p.sortOrder === position),
      10_000,
    ).catch(() => undefined);

    await app.stop();
    app = await launch();
    await openPrompts(app);
    expect(await descriptions(app)).toEqual(expected);
    const shout = storedPrompts().find((p) => p.description === 'Shout louder');
    expect(shout).toMatchObject({ content: 'Rewrite the clipboard text in capitals.', sortOrder: position });
    expect(storedPrompts()).toHaveLength(7);
  });
});
