// The clipboard history as a person uses it: a text copied in another program shows up, Alt+V
// brings the window, typing filters, Enter pastes the entry into the other program's text field,
// and dragging pinned entries changes their order for good, also in a list too long to draw whole.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { dataDir, launch, type RunningApp } from './lib/app';
import {
  copy,
  dragInList,
  launchBesidePasteTarget,
  mainWindow,
  pin,
  rowCentre,
  rowTexts,
  showWithAltV,
  waitForReady,
  waitForRow,
  waitUntil,
  xdotool,
  type PasteTarget,
} from './lib/desktop';

function storedPinnedOrder(): string[] {
  const file = JSON.parse(readFileSync(join(dataDir(), 'app-store.json'), 'utf8')) as Record<string, unknown>;
  const record = JSON.parse(String(file['session-clipboard-store'])) as {
    state: { entries: { content: string; sortOrder?: number }[] };
  };
  return [...record.state.entries]
    .sort((a, b) => (a.sortOrder ?? 1e9) - (b.sortOrder ?? 1e9))
    .map((entry) => entry.content);
}

let app: RunningApp | undefined;
let target: PasteTarget | undefined;
const token = `road-${Date.now().toString(36)}`;

afterAll(async () => {
  target?.process.kill();
  await app?.stop();
});

describe('clipboard history', () => {
  it('pastes an entry found by typing into the text field of another program', async () => {
    const copied = `Quillory ${token} <b>&amp;</b>`;
    // The latest copy is another text, so the paste must come from the history.
    ({ app, target } = await launchBesidePasteTarget(['something else entirely', copied, 'the latest copy']));
    // Markup characters are shown as typed.
    expect(await app.page.execute<boolean>(`return !document.querySelector('#clipboard-content .entry-body b');`)).toBe(
      true,
    );

    await showWithAltV(app);
    await xdotool('type', '--delay', '80', token);
    await app.page.waitFor(
      `return document.querySelector('#clipboard-content input[data-inline-search-input]')?.value === ${JSON.stringify(token)};`,
    );
    expect(await rowTexts(app, '#clipboard-content .clipboard-entry')).toEqual([copied]);

    await xdotool('key', 'Return');
    await waitUntil('the pasted text', () => target?.text() === copied, 15_000);
    expect(target.text()).toBe(copied);
    // The search closes after the row was chosen.
    await app.ui.lacks('#clipboard-content [data-search-active]');
  });

  it('keeps the order of pinned entries set by dragging, across a restart', async () => {
    if (!app) throw new Error('the first test starts the program');
    target?.process.kill();
    target = undefined;
    expect((await app.page.invoke('show_app')).ok).toBe(true);
    for (const text of ['pin first', 'pin second']) {
      await copy(text);
      await waitForRow(app, text);
      await pin(app, text);
    }
    // Newest first until an order is set by hand.
    expect(await rowTexts(app, '#clipboard-content .clipboard-entry.pinned')).toEqual(['pin second', 'pin first']);

    const window = await mainWindow();
    await xdotool('windowactivate', '--sync', window.id).catch(() => undefined);
    const from = await rowCentre(app, window, 'pin second');
    const to = await rowCentre(app, window, 'pin first');
    const firstAbove = `const shown = Array.from(document.querySelectorAll('#clipboard-content .clipboard-entry.pinned')).map((r) => r.textContent).join('|');
       return shown.indexOf('pin first') < shown.indexOf('pin second');`;
    // Small steps, so the library sees a drag that passes its start distance.
    await dragInList(app, from, to.y + Math.round(to.height / 2) - 2, 12, firstAbove);
    await app.page.waitFor(firstAbove);
    // A drop opens nothing and pastes nothing.
    expect(await app.page.execute<boolean>(`return !document.querySelector('#entry-actions-modal[open]');`)).toBe(true);

    await waitUntil('the stored order', () => storedPinnedOrder().join('|') === 'pin first|pin second', 10_000);

    await app.stop();
    app = await launch();
    await waitForReady(app);
    expect(await rowTexts(app, '#clipboard-content .clipboard-entry.pinned')).toEqual(['pin first', 'pin second']);
  });

  it('drags a pinned entry far down a long pinned list, keeping every other entry in its place', async () => {
    if (!app) {
      app = await launch();
      await waitForReady(app);
    }
    const COUNT = 400;
    await app.page.execute(
      `const [count] = arguments;
       const store = window.__E2E_STORES__.clipboard;
       const base = Date.now() - count;
       const pinned = Array.from({ length: count }, (_, i) => ({ id: 'long-' + i, timestamp: base + i, content: 'long pin #' + i + '#', contentType: 'text', pinned: true, sortOrder: i }));
       store.setState({ entries: pinned });`,
      [COUNT],
    );
    await waitForRow(app, 'long pin #0#');
    const window = await mainWindow();
    await xdotool('windowactivate', '--sync', window.id).catch(() => undefined);
    // Scrolled down a screenful at a time until the rows are drawn, as a person scrolls.
    await app.page.waitFor(
      `const found = Array.from(document.querySelectorAll('#clipboard-content .clipboard-entry')).some((r) => r.textContent.includes('long pin #251#'));
       if (!found) document.getElementById('app').scrollBy({ top: 300, behavior: 'instant' });
       return found || undefined;`,
      20_000,
    );
    // Centred at once (the page scrolls smoothly), so the rows stand still where the mouse goes.
    await app.page.execute(
      `Array.from(document.querySelectorAll('#clipboard-content .clipboard-entry')).find((r) => r.textContent.includes('long pin #250#')).scrollIntoView({ block: 'center', behavior: 'instant' });`,
    );
    await app.page.painted();
    const [to, from] = (await app.page.execute<{ x: number; y: number; height: number }[]>(
      `return ['long pin #250#', 'long pin #251#'].map((text) => {
         const box = Array.from(document.querySelectorAll('#clipboard-content .clipboard-entry')).find((r) => r.textContent.includes(text)).getBoundingClientRect();
         return { x: Math.round(arguments[0] + box.left + box.width / 2), y: Math.round(arguments[1] + box.top + box.height / 2), height: box.height };
       });`,
      [window.x, window.y],
    )) as [{ x: number; y: number; height: number }, { x: number; y: number; height: number }];
    // Only the rows near the viewport are in the page, and the ones above it are not among them.
    expect(
      await app.page.execute<string | null>(
        `return document.querySelector('#clipboard-content .clipboard-entry.pinned').getAttribute('aria-setsize');`,
      ),
    ).toBe(String(COUNT));
    expect(
      await app.page.execute<boolean>(
        `return !Array.from(document.querySelectorAll('#clipboard-content .clipboard-entry')).some((r) => r.textContent.includes('long pin #0#'));`,
      ),
    ).toBe(true);
    await dragInList(
      app,
      from,
      to.y - Math.round(to.height / 2) + 2,
      12,
      `const shown = Array.from(document.querySelectorAll('#clipboard-content .clipboard-entry')).map((r) => r.textContent).join('|');
       return shown.includes('long pin #251#') && shown.indexOf('long pin #251#') < shown.indexOf('long pin #250#');`,
    );
    const expected = Array.from({ length: COUNT }, (_, i) => `long pin #${i}#`);
    expected.splice(250, 2, 'long pin #251#', 'long pin #250#');
    await waitUntil('the stored order', () => storedPinnedOrder().join('|') === expected.join('|'), 10_000);
    const orders = await app.page.execute<number[]>(
      `return window.__E2E_STORES__.clipboard.getState().getPinnedEntries().map((e) => e.sortOrder);`,
    );
    expect(new Set(orders).size).toBe(COUNT);
  });
});
