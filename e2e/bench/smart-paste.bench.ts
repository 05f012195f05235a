// Smart Paste in the real webview: Ctrl+Enter in the dock to the answer on the clipboard, with a
// completion stand-in that answers at once (the program's own cost), and preparing a 3840 x 2160
// clipboard image for the request (scale to 1568 pixels, white background, JPEG), with the longest
// frame the page went without while it ran.
// Figures are printed; goals are reported, never asserted as timings.
import {
  startCompletionStandIn,
  tokensOfBackend,
  type CompletionStandIn,
} from '../../backend/completion/completion-stand-in';
import { startBackend, type Backend } from '../../backend/kit';
import type { RunningApp } from '../lib/app';
import { clipboardText, copy, waitUntil } from '../lib/desktop';
import { launchSignedIn } from '../lib/sync-desktops';

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] as number;

let app: RunningApp | undefined;
let backend: Backend | undefined;
let standIn: CompletionStandIn | undefined;

beforeAll(async () => {
  backend = await startBackend();
  standIn = await startCompletionStandIn({ verifyToken: tokensOfBackend(backend) });
  process.env.QUILLORY_TEST_COMPLETION_URL = standIn.url;
  app = await launchSignedIn(backend, 'bench@quillory.test');
  await app.page.waitFor(`return !document.getElementById('loading-overlay') && !!window.__E2E_SMART_PASTE__;`, 30_000);
});

afterAll(async () => {
  await app?.stop();
  await standIn?.stop();
  await backend?.stop();
});

it('Ctrl+Enter in the dock to the answer on the clipboard', async () => {
  // Copy only, so each answer stays on this machine's clipboard and nothing is pasted elsewhere.
  await app!.page.execute(`window.__E2E_STORES__.settings.getState().setAutoPasteOnSelect(false);`);
  await app!.page.execute(`document.querySelector('button[data-view="prompts"]').click();`);
  // A quick prompt works on the clipboard's text: give it one, as a person would have copied.
  await copy('a paragraph to shorten');
  await app!.page.waitFor(
    `return window.__E2E_STORES__.clipboard.getState().currentContent === 'a paragraph to shorten';`,
    10_000,
  );
  const times: number[] = [];
  for (let run = 0; run < 7; run++) {
    const answer = `answer ${run}`;
    standIn!.script({ kind: 'json', body: { data: answer } });
    await app!.page.execute(
      `const box = document.getElementById('quick-prompt-input'); box.value = 'shorten it'; box.dispatchEvent(new Event('input'));`,
    );
    const ms = await app!.page.executeAsync<number>(
      `const [expected, done] = arguments;
       const clipboard = window.__E2E_STORES__.clipboard;
       const box = document.getElementById('quick-prompt-input');
       const start = performance.now();
       const off = clipboard.subscribe((state) => {
         if (state.lastPromptResultId === 'quick-prompt' && state.lastPromptResultContent === expected) { off(); done(performance.now() - start); }
       });
       box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true, cancelable: true }));`,
      [answer],
    );
    // The marker is set just before the write; wait for the write itself before the next run.
    await waitUntil('the answer on the clipboard', async () => (await clipboardText()) === answer, 5000).catch(
      () => undefined,
    );
    times.push(ms);
  }
  console.log(
    `[smart-paste bench] Ctrl+Enter to the answer marked for the clipboard: ${median(times).toFixed(1)} ms (median of ${times.length}; goal < 100 ms)`,
  );
});

it('prepares a 3840 x 2160 image for a request', async () => {
  // A new image each run, as a person runs a prompt on a new screenshot: the engine keeps decoded
  // images by address, and the same data URL again would skip its decoding. The first run is
  // the first image prompt since the program started.
  const runs = await app!.page.executeAsync<{ ms: number; longestFrame: number; bytes: number }[]>(
    `const done = arguments[arguments.length - 1];
     (async () => {
       const images = [];
       for (let run = 0; run < 6; run++) {
         const canvas = document.createElement('canvas');
         canvas.width = 3840; canvas.height = 2160;
         const ctx = canvas.getContext('2d');
         for (let i = 0; i < 400; i++) {
           ctx.fillStyle = 'hsla(' + (i * 37 + run * 11) % 360 + ', 70%, 50%, ' + ((i % 5) / 5) + ')';
           ctx.fillRect((i * 97 + run * 13) % 3600, (i * 53) % 2000, 240, 160);
         }
         images.push(canvas.toDataURL('image/png'));
         canvas.width = 0;
       }
       // The longest frame of the page while it does the work, or for a while with nothing to do.
       const longestFrameDuring = async (work) => {
         let longest = 0, last = performance.now(), going = true;
         const tick = () => { const now = performance.now(); longest = Math.max(longest, now - last); last = now; if (going) requestAnimationFrame(tick); };
         requestAnimationFrame(tick);
         const start = performance.now();
         const result = await work();
         const ms = performance.now() - start;
         going = false;
         return { ms, longestFrame: longest, result };
       };
       const idle = await longestFrameDuring(() => new Promise((resolve) => setTimeout(resolve, 2000)));
       const results = [];
       for (const dataUrl of images) {
         const { ms, longestFrame, result } = await longestFrameDuring(() => window.__E2E_SMART_PASTE__.prepareImagePayloadForCompletion(dataUrl));
         results.push({ ms, longestFrame, bytes: Math.round(result.base64.length * 3 / 4) });
       }
       results.push({ ms: 0, longestFrame: idle.longestFrame, bytes: 0 });
       done(results);
     })().catch((error) => done([{ ms: -1, longestFrame: -1, bytes: String(error) }]));`,
  );
  expect(runs.every((r) => r.ms >= 0)).toBe(true);
  const idle = runs.pop()!;
  const [first, ...rest] = runs;
  const ms = median(rest.map((r) => r.ms));
  const frame = Math.max(...runs.map((r) => r.longestFrame));
  console.log(
    `[smart-paste bench] 3840 x 2160 image prepared in ${ms.toFixed(1)} ms (median of ${rest.length} new images; goal < 300 ms), JPEG ${rest[0]!.bytes} bytes`,
  );
  console.log(`[smart-paste bench] the first image since start prepared in ${first!.ms.toFixed(1)} ms`);
  console.log(
    `[smart-paste bench] longest frame meanwhile ${frame.toFixed(1)} ms (goal: never over 50 ms; per run ${runs.map((r) => r.longestFrame.toFixed(0)).join(', ')}; ${idle.longestFrame.toFixed(1)} ms over 2 s with nothing to do)`,
  );
});
