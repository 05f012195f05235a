// Smart Paste runs in the real program against the completion stand-in, signed in to the backend
// stand-in (whose access tokens the completion stand-in checks): a saved prompt's answer pasted
// into another program's text field, a quick prompt with Ctrl+Enter, an image prompt's JPEG, and
// the failure texts of a 401 and a time-out.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startCompletionStandIn, tokensOfBackend, type CompletionStandIn, type ScriptedAnswer } from '../backend/completion/completion-stand-in';
import { startBackend, type Backend } from '../backend/kit';
import { dataDir, launch, type RunningApp } from './lib/app';
import { run, startPasteTarget, waitUntil, windowOf, xdotool, type PasteTarget } from './lib/desktop';
import { sleep } from './lib/webdriver';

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
  await waitUntil('the dialog to close', async () => (await run('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`]).catch(() => '')).trim() === '');
}

let backend: Backend | undefined;
let standIn: CompletionStandIn | undefined;
let app: RunningApp | undefined;
let target: PasteTarget | undefined;
let imageOwner: ChildProcess | undefined;
const work = mkdtempSync(join(tmpdir(), 'smart-paste-'));

beforeAll(async () => {
  backend = await startBackend();
  standIn = await startCompletionStandIn({ verifyToken: tokensOfBackend(backend) });
  const session = await backend.createSession('ana@quillory.test');
  mkdirSync(dataDir(), { recursive: true });
  writeFileSync(join(dataDir(), 'app-store.json'), JSON.stringify({ 'quillory-auth-token': JSON.stringify(session) }));
  process.env.QUILLORY_TEST_BACKEND_URL = backend.url;
  process.env.QUILLORY_TEST_BACKEND_ANON_KEY = backend.anonKey;
  process.env.QUILLORY_TEST_COMPLETION_URL = standIn.url;
  app = await launch();
  await app.page.waitFor(`return !document.getElementById('loading-overlay');`, 30_000);
}, 120_000);

afterAll(async () => {
  target?.process.kill();
  imageOwner?.kill();
  await app?.stop();
  await standIn?.stop();
  await backend?.stop();
  delete process.env.QUILLORY_TEST_COMPLETION_URL;
  rmSync(work, { recursive: true, force: true });
});

describe('Smart Paste', () => {
  it('pastes the answer of a saved prompt into the other program, from exactly one request', async () => {
    standIn!.script((request) => ({ kind: 'json', body: { data: `Fixed: ${(request.body as { clipboardText: string }).clipboardText}` } }));
    await run('xclip', ['-selection', 'clipboard', '-i'], 'teh paragraf');
    await app!.page.waitFor(`return window.__E2E_STORES__.clipboard.getState().currentContent === 'teh paragraf';`);
    await app!.page.execute(`document.querySelector('button[data-view="prompts"]').click();`);
    // A signed-in start seeds nothing and the account has no prompts yet: the empty list offers the defaults.
    await app!.page.waitFor(`return !!document.querySelector('#prompts-content [data-action="import-default-prompts"]');`);
    await app!.page.execute(`document.querySelector('#prompts-content [data-action="import-default-prompts"]').click();`);
    await app!.page.waitFor(`return document.querySelectorAll(${JSON.stringify(PROMPT_ROWS)}).length === 7;`);

    expect((await app!.page.invoke('hide_app')).ok).toBe(true);
    target = await startPasteTarget();
    await xdotool('windowactivate', '--sync', await windowOf('Paste target'));
    await sleep(300);
    await xdotool('key', 'alt+v');
    await app!.page.waitFor(`return document.hasFocus();`, 10_000);

    await clickPrompt(app!, 'Fix grammar and spelling');
    await waitUntil('the pasted answer', () => target!.text() === 'Fixed: teh paragraf', 20_000);
    expect(standIn!.requests).toHaveLength(1);
    const body = standIn!.requests[0]!.body as Record<string, unknown>;
    expect(Object.keys(body).sort()).toEqual(['clipboardText', 'language', 'prompt']);
    expect(body).toMatchObject({ clipboardText: 'teh paragraf', language: 'en' });
    expect(String(body.prompt)).toMatch(/^Fix grammar, spelling/);
    expect(standIn!.requests[0]!.authorized).toBe(true);
    // The answer is the prompt's result: its row shows it as on the clipboard.
    await app!.page.waitFor(`return !!document.querySelector('${PROMPT_ROWS}.prompt-on-clipboard');`);
  });

  it('runs a quick prompt with Ctrl+Enter', async () => {
    standIn!.requests.length = 0;
    standIn!.script({ kind: 'json', body: { text: 'short version' } });
    expect((await app!.page.invoke('show_app')).ok).toBe(true);
    await app!.page.execute(`const box = document.getElementById('quick-prompt-input'); box.focus();`);
    await xdotool('type', '--delay', '20', 'shorten it');
    await app!.page.waitFor(`return document.getElementById('quick-prompt-input').value === 'shorten it';`);
    await xdotool('key', 'ctrl+Return');
    await waitUntil('the answer on the clipboard', async () => (await run('xclip', ['-selection', 'clipboard', '-o']).catch(() => '')) === 'short version', 20_000);
    expect(standIn!.requests.map((request) => (request.body as { prompt: string }).prompt)).toEqual(['shorten it']);
  });

  it('sends the clipboard image as a JPEG of at most 1568 pixels on a white background', async () => {
    standIn!.requests.length = 0;
    standIn!.script({ kind: 'json', body: { data: 'read text' } });
    // 4000 x 1000, transparent but for a black square in the middle.
    const png = join(work, 'transparent.png');
    execFileSync('convert', ['-size', '4000x1000', 'xc:none', '-fill', 'black', '-draw', 'rectangle 1800,300 2200,700', png]);
    imageOwner = spawn('xclip', ['-selection', 'clipboard', '-t', 'image/png', '-i', png]);
    imageOwner.on('error', () => undefined);
    await app!.page.waitFor(`return window.__E2E_STORES__.clipboard.getState().currentContentType === 'image';`, 30_000);
    await clickPrompt(app!, 'Get text from image');
    await waitUntil('the image request', () => standIn!.requests.length === 1, 30_000);
    const body = standIn!.requests[0]!.body as { imageData: { base64: string; mimeType: string }; clipboardText?: string };
    expect(body.clipboardText).toBeUndefined();
    expect(body.imageData.mimeType).toBe('image/jpeg');
    const jpeg = join(work, 'sent.jpg');
    writeFileSync(jpeg, Buffer.from(body.imageData.base64, 'base64'));
    const [format, size, corner, centre] = (
      await run('identify', ['-format', '%m|%wx%h|%[pixel:p{5,5}]|%[pixel:p{784,196}]', jpeg])
    ).split('|');
    expect(format).toBe('JPEG');
    expect(size).toBe('1568x392');
    expect(corner).toMatch(/^(srgb|rgb|gray)\((25[0-5]|24\d)/);
    expect(centre).toMatch(/^(srgb|rgb|gray)\(([0-9]|1[0-9])[,)]/);
    await waitUntil('the answer on the clipboard', async () => (await run('xclip', ['-selection', 'clipboard', '-o']).catch(() => '')) === 'read text', 20_000);
    expect(standIn!.requests).toHaveLength(1);
  });

  it.for([
    ['an expired sign-in', { kind: 'json', status: 401, body: { error: 'expired' } }, 'Authentication required. Please sign in to use Quillory AI.'],
    ['no answer within 30 seconds', { kind: 'hang' }, 'Something went wrong. Try again later.'],
  ] as [string, ScriptedAnswer, string][])('shows the failure text for %s', { timeout: 90_000 }, async ([, answer, text]) => {
    await run('xclip', ['-selection', 'clipboard', '-i'], 'some text');
    await app!.page.waitFor(`return window.__E2E_STORES__.clipboard.getState().currentContent === 'some text';`);
    standIn!.script(answer);
    await clickPrompt(app!, 'Summarize this text');
    await waitUntil('the failure', async () => (await promptError(app!, 'Summarize this text')) === text, 45_000);
    execFileSync('import', ['-window', 'root', join(work, 'failure.png')]);
    await dismissDialog("Smart Paste couldn't run");
  });
});
