// Owners that would keep the program busy: one that lists a million targets and one whose transfer
// starts and never goes on. The clipboard is read on threads of its own, so the window still shows
// on Alt+V and the page still answers while such an owner holds the clipboard; afterwards the
// next ordinary copy is captured as always.
import { launch, type RunningApp } from './lib/app';
import { copyStalled, copyWithTargets, type ClipboardProgram } from './lib/clipboard-helper';
import {
  copy,
  mainWindowShown,
  pastShortcutWindows,
  waitForReady,
  waitForRow,
  waitUntil,
  xdotool,
} from './lib/desktop';

let app: RunningApp;

beforeAll(async () => {
  app = await launch();
  await waitForReady(app);
  // A first start shows the window: each case starts from a hidden one.
  if (await mainWindowShown()) {
    await pastShortcutWindows();
    await xdotool('key', 'alt+v');
    await waitUntil('the window to hide', async () => !(await mainWindowShown()), 30_000);
    await pastShortcutWindows();
  }
});
afterAll(async () => {
  await app?.stop();
});

async function historyTexts(): Promise<string[]> {
  return app.page.execute<string[]>(`return window.__E2E_STORES__.clipboard.getState().entries.map((e) => e.content);`);
}

/** Alt+V shows the window with the page answering, and Alt+V hides it again. */
async function windowAnswersAltV(): Promise<void> {
  await xdotool('key', 'alt+v');
  await waitUntil('the window to show', () => mainWindowShown(), 30_000);
  await app.page.waitFor('return document.hasFocus();', 30_000);
  await pastShortcutWindows();
  await xdotool('key', 'alt+v');
  await waitUntil('the window to hide', async () => !(await mainWindowShown()), 30_000);
  await pastShortcutWindows();
}

describe('owners that would hold the program up', () => {
  it.each([
    {
      name: 'lists a million targets',
      start: (text: string) => copyWithTargets(1_000_000, text),
      asked: 'TARGETS',
      // The list is not taken; the text is asked for directly, as from an owner that lists none.
      captured: true,
    },
    {
      name: 'starts a transfer and never sends it',
      start: (text: string) => copyStalled(text),
      asked: 'STALLED',
      captured: false,
    },
  ])('the window answers while an owner that $name holds the clipboard', async ({ start, asked, captured }) => {
    const text = `hostile ${asked} ${Date.now()}`;
    let owner: ClipboardProgram | undefined = await start(text);
    try {
      // The program is reading from it.
      await waitUntil(`the program to ask the owner (${asked})`, () => owner!.lines.includes(asked), 60_000);
      await windowAnswersAltV();
      await windowAnswersAltV();
      if (captured)
        await waitUntil('the owner’s text in the history', async () => (await historyTexts()).includes(text), 60_000);
      else expect(await historyTexts()).not.toContain(text);
      await owner.quit();
      owner = undefined;
      const after = `after the ${asked} owner ${Date.now()}`;
      await copy(after);
      await waitForRow(app, after);
    } finally {
      await owner?.quit();
    }
  });
});
