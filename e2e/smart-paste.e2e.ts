// Smart Paste runs in the real program against the completion stand-in, signed in to the backend
// stand-in (whose access tokens the completion stand-in checks): a saved prompt's answer pasted
// into another program's text field, a quick prompt with Ctrl+Enter, image prompts' JPEGs (a
// transparent image, 8000 x 8000, a 1 x 10,000 strip), the failure texts of a 401 and a time-out,
// a 1 MB answer, and the late answer of a cancelled run.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { crc32, deflateSync } from 'node:zlib';
import {
  startCompletionStandIn,
  tokensOfBackend,
  type CompletionStandIn,
  type ScriptedAnswer,
} from '../backend/completion/completion-stand-in';
import { startBackend, type Backend } from '../backend/kit';
import type { RunningApp } from './lib/app';
import {
  clipboardText,
  copy,
  focus,
  run,
  screenshot,
  startPasteTarget,
  waitUntil,
  windowOf,
  windowsNamed,
  xdotool,
  type PasteTarget,
} from './lib/desktop';
import { launchSignedIn } from './lib/sync-desktops';

const PROMPT_ROWS = '#prompts-content .prompt-entry';

async function clickPrompt(app: RunningApp, description: string): Promise<void> {
  await app.page.execute(
    `Array.from(document.querySelectorAll(arguments[0])).find((r) => r.textContent.includes(arguments[1])).click();`,
    [PROMPT_ROWS, description],
  );
}

async function promptError(app: RunningApp, description: string): Promise<string | undefined> {
  return await app.page.execute(
    `const p = window.__E2E_STORES__.prompts.getState().prompts.find((x) => x.description === arguments[0]); return p.isExecuting ? undefined : p.error;`,
    [description],
  );
}

async function dismissDialog(title: string): Promise<void> {
  const id = await windowOf(title);
  await xdotool('windowactivate', '--sync', id).catch(() => undefined);
  await xdotool('key', 'Return');
  await waitUntil('the dialog to close', async () => (await windowsNamed(title)).length === 0);
}

/**
 * A PNG of the size, black everywhere and transparent but for an opaque block (x0, y0 to x1, y1
 * inclusive), in palette indices: an 8000 x 8000 image stays quick to make, and the program reads
 * it as any PNG.
 */
function blockPng(width: number, height: number, [x0, y0, x1, y1]: readonly number[]): Buffer {
  const chunk = (type: string, data: Buffer) => {
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const framed = Buffer.alloc(body.length + 8);
    framed.writeUInt32BE(data.length, 0);
    body.copy(framed, 4);
    framed.writeUInt32BE(crc32(body), body.length + 4);
    return framed;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 3, 0, 0, 0], 8);
  const rows = Buffer.alloc((width + 1) * height);
  for (let y = y0!; y <= y1!; y++) rows.fill(1, y * (width + 1) + 1 + x0!, y * (width + 1) + 2 + x1!);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('PLTE', Buffer.alloc(6)),
    chunk('tRNS', Buffer.from([0, 255])),
    chunk('IDAT', deflateSync(rows, { level: 1 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

let backend: Backend | undefined;
let standIn: CompletionStandIn | undefined;
let app: RunningApp | undefined;
let target: PasteTarget | undefined;
const work = mkdtempSync(join(tmpdir(), 'smart-paste-'));

beforeAll(async () => {
  backend = await startBackend();
  standIn = await startCompletionStandIn({ verifyToken: tokensOfBackend(backend) });
  process.env.QUILLORY_TEST_COMPLETION_URL = standIn.url;
  app = await launchSignedIn(backend, 'ana@quillory.test');
  await app.ui.loaded(30_000);
}, 120_000);

afterAll(async () => {
  target?.process.kill();
  await app?.stop();
  await standIn?.stop();
  await backend?.stop();
  delete process.env.QUILLORY_TEST_COMPLETION_URL;
  rmSync(work, { recursive: true, force: true });
});

describe('Smart Paste', () => {
  it('pastes the answer of a saved prompt into the other program, from exactly one request', async () => {
    standIn!.script((request) => ({
      kind: 'json',
      body: { data: `Fixed: ${(request.body as { clipboardText: string }).clipboardText}` },
    }));
    await copy('teh paragraf');
    await app!.ui.history.hasCurrent('teh paragraf');
    await app!.ui.press('button[data-view="prompts"]');
    // A signed-in start seeds nothing and the account has no prompts yet: the empty list offers the defaults.
    await app!.ui.shows('#prompts-content [data-action="import-default-prompts"]');
    await app!.ui.press('#prompts-content [data-action="import-default-prompts"]');
    await app!.page.waitFor(`return document.querySelectorAll(${JSON.stringify(PROMPT_ROWS)}).length === 7;`);

    expect((await app!.page.invoke('hide_app')).ok).toBe(true);
    target = await startPasteTarget();
    await focus(await windowOf('Paste target'));
    await xdotool('key', 'alt+v');
    await app!.ui.focused(10_000);

    await clickPrompt(app!, 'Fix grammar and spelling');
    await waitUntil('the pasted answer', () => target!.text() === 'Fixed: teh paragraf', 20_000);
    expect(standIn!.requests).toHaveLength(1);
    const body = standIn!.requests[0]!.body as Record<string, unknown>;
    expect(Object.keys(body).sort()).toEqual(['clipboardText', 'language', 'prompt']);
    expect(body).toMatchObject({ clipboardText: 'teh paragraf', language: 'en' });
    expect(String(body.prompt)).toMatch(/^Fix grammar, spelling/);
    expect(standIn!.requests[0]!.authorized).toBe(true);
    // The answer is the prompt's result: its row shows it as on the clipboard.
    await app!.ui.shows(`${PROMPT_ROWS}.prompt-on-clipboard`);
  });

  it('runs a quick prompt with Ctrl+Enter', async () => {
    standIn!.requests.length = 0;
    standIn!.script({ kind: 'json', body: { text: 'short version' } });
    expect((await app!.page.invoke('show_app')).ok).toBe(true);
    await app!.page.execute(`const box = document.getElementById('quick-prompt-input'); box.focus();`);
    await xdotool('type', '--delay', '20', 'shorten it');
    await app!.page.waitFor(`return document.getElementById('quick-prompt-input').value === 'shorten it';`);
    await xdotool('key', 'ctrl+Return');
    await waitUntil('the answer on the clipboard', async () => (await clipboardText()) === 'short version', 20_000);
    expect(standIn!.requests.map((request) => (request.body as { prompt: string }).prompt)).toEqual(['shorten it']);
  });

  // Each image is transparent but for a black block in its middle; the JPEG sent must show the
  // block on white. The capture takes images of up to 8000 pixels a side, so the strip comes into
  // the history the way a synced entry would, through the store.
  it.for([
    {
      name: 'a transparent 4000 x 1000 PNG',
      size: '4000x1000',
      block: [1800, 300, 2200, 700],
      sent: '1568x392',
      white: '5,5',
      black: '784,196',
    },
    {
      name: 'an 8000 x 8000 image',
      size: '8000x8000',
      block: [3600, 3600, 4400, 4400],
      sent: '1568x1568',
      white: '5,5',
      black: '784,784',
    },
    {
      name: 'a 1 x 10,000 strip',
      size: '1x10000',
      block: [0, 4000, 0, 6000],
      sent: '1x1568',
      white: '0,5',
      black: '0,784',
      viaHistory: true,
    },
  ])(
    'sends $name as a JPEG of at most 1568 pixels on white, the window drawing meanwhile',
    { timeout: 180_000 },
    async (image) => {
      standIn!.requests.length = 0;
      standIn!.script({ kind: 'json', body: { data: `read ${image.size}` } });
      const [width, height] = image.size.split('x').map(Number) as [number, number];
      const png = join(work, `${image.size}.png`);
      writeFileSync(png, blockPng(width, height, image.block));
      if (image.viaHistory) {
        // The capture would put what the clipboard holds back in front of the strip: hold only blank
        // text, which it leaves alone.
        await copy(' ');
        await waitUntil('blank text on the clipboard', async () => (await clipboardText()) === ' ', 10_000);
        const dataUrl = `data:image/png;base64,${readFileSync(png).toString('base64')}`;
        await app!.page.execute(
          `window.__E2E_STORES__.clipboard.getState().addEntry(arguments[0], 'image', { mimeType: 'image/png', originalImageData: arguments[0], imageWidth: arguments[1], imageHeight: arguments[2] });`,
          [dataUrl, width, height],
        );
      } else {
        await copy(readFileSync(png), { type: 'image/png' });
      }
      // Frames are only drawn for a window on the screen.
      expect((await app!.page.invoke('show_app')).ok).toBe(true);
      await app!.page.waitFor(`return document.visibilityState === 'visible';`);
      await app!.page.waitFor(
        `const s = window.__E2E_STORES__.clipboard.getState();
       return s.currentContentType === 'image' && s.entries.some((e) => e.content === s.currentContent && e.metadata?.imageWidth === ${width} && e.metadata?.imageHeight === ${height});`,
        90_000,
      );
      const clicked = Date.now();
      await clickPrompt(app!, 'Get text from image');
      await waitUntil('the image request', () => standIn!.requests.length === 1, 60_000);
      // How long the page went without a frame meanwhile is the benchmark's figure, not this test's.
      console.log(`[smart-paste] ${image.name}: prepared and sent in ${Date.now() - clicked} ms`);

      const body = standIn!.requests[0]!.body as {
        imageData: { base64: string; mimeType: string };
        clipboardText?: string;
      };
      expect(body.clipboardText).toBeUndefined();
      expect(body.imageData.mimeType).toBe('image/jpeg');
      const jpeg = join(work, 'sent.jpg');
      writeFileSync(jpeg, Buffer.from(body.imageData.base64, 'base64'));
      const [format, size, white, black] = (
        await run('identify', ['-format', `%m|%wx%h|%[pixel:p{${image.white}}]|%[pixel:p{${image.black}}]`, jpeg])
      ).split('|');
      expect([format, size]).toEqual(['JPEG', image.sent]);
      expect(white).toMatch(/^(srgb|rgb|gray)\((25[0-5]|24\d)/);
      expect(black).toMatch(/^(srgb|rgb|gray)\(([0-9]|1[0-9])[,)]/);
      await waitUntil(
        'the answer on the clipboard',
        async () => (await clipboardText()) === `read ${image.size}`,
        20_000,
      );
      expect(standIn!.requests).toHaveLength(1);
    },
  );

  it.for([
    [
      'an expired sign-in',
      { kind: 'json', status: 401, body: { error: 'expired' } },
      'Authentication required. Please sign in to use Quillory AI.',
    ],
    ['no answer within 30 seconds', { kind: 'hang' }, 'Something went wrong. Try again later.'],
  ] as [string, ScriptedAnswer, string][])(
    'shows the failure text for %s',
    { timeout: 90_000 },
    async ([, answer, text]) => {
      await copy('some text');
      await app!.ui.history.hasCurrent('some text');
      standIn!.script(answer);
      await clickPrompt(app!, 'Summarize this text');
      await waitUntil('the failure', async () => (await promptError(app!, 'Summarize this text')) === text, 45_000);
      await screenshot(join(work, 'failure.png'));
      await dismissDialog("Smart Paste couldn't run");
    },
  );

  describe('with the answer only copied', () => {
    beforeAll(async () => {
      await app!.ui.settings.set('setAutoPasteOnSelect', false);
    });
    afterAll(async () => {
      await app!.ui.settings.set('setAutoPasteOnSelect', true);
    });

    it('puts a 1 MB answer on the clipboard whole', async () => {
      const answer = 'A long answer line, with some words in it.\n'.repeat(24_000);
      await copy('a text to expand');
      await app!.ui.history.hasCurrent('a text to expand');
      standIn!.script({ kind: 'json', body: { data: answer } });
      await clickPrompt(app!, 'Summarize this text');
      await waitUntil(
        'the answer on the clipboard',
        async () => (await clipboardText()).length === answer.length,
        30_000,
      );
      expect((await clipboardText()) === answer).toBe(true);
      // The history takes it as its newest entry, and the page still answers.
      await app!.page.waitFor(
        `return window.__E2E_STORES__.clipboard.getState().currentContent.length === ${answer.length};`,
        20_000,
      );
    });

    it('never writes the late answer of a cancelled run', async () => {
      await copy('two runs');
      await app!.ui.history.hasCurrent('two runs');
      standIn!.requests.length = 0;
      // The first run's answer comes while the second still waits for its own.
      standIn!.script(
        { kind: 'json', body: { data: 'the late answer' }, delayMs: 1500 },
        { kind: 'json', body: { data: 'the second answer' }, delayMs: 4000 },
      );
      await clickPrompt(app!, 'Summarize this text');
      await waitUntil('the first request', () => standIn!.requests.length === 1);
      await clickPrompt(app!, 'Fix grammar and spelling');
      await waitUntil('the second request', () => standIn!.requests.length === 2);
      const seen = new Set<string>();
      await waitUntil(
        'the second answer on the clipboard',
        async () => {
          const text = await clipboardText();
          seen.add(text);
          return text === 'the second answer';
        },
        20_000,
      );
      expect([...seen]).not.toContain('the late answer');
      expect(
        await app!.page.execute(
          `const p = window.__E2E_STORES__.prompts.getState().prompts.find((x) => x.description === 'Summarize this text'); return [p.isExecuting, p.error ?? null];`,
        ),
      ).toEqual([false, null]);
      expect(
        await app!.page.execute(`return window.__E2E_STORES__.clipboard.getState().lastPromptResultContent;`),
      ).toBe('the second answer');
      expect(await windowsNamed("Smart Paste couldn't run")).toEqual([]);
    });
  });
});
