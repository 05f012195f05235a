// Smart Paste in the real webview: preparing a 3840 x 2160 clipboard image for the request (scale to
// 1568 pixels, white background, JPEG), with the longest frame the page went without while it ran.
// Figures are printed; goals are reported, never asserted as timings.
import { launch, type RunningApp } from '../lib/app';

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] as number;

let app: RunningApp | undefined;
afterAll(async () => {
  await app?.stop();
});

it('prepares a 3840 x 2160 image for a request', async () => {
  app = await launch();
  await app.page.waitFor(`return !document.getElementById('loading-overlay') && !!window.__E2E_SMART_PASTE__;`, 30_000);
  const runs = await app.page.executeAsync<{ ms: number; longestFrame: number; bytes: number }[]>(
    `const done = arguments[arguments.length - 1];
     (async () => {
       const canvas = document.createElement('canvas');
       canvas.width = 3840; canvas.height = 2160;
       const ctx = canvas.getContext('2d');
       for (let i = 0; i < 400; i++) {
         ctx.fillStyle = 'hsla(' + (i * 37) % 360 + ', 70%, 50%, ' + ((i % 5) / 5) + ')';
         ctx.fillRect((i * 97) % 3600, (i * 53) % 2000, 240, 160);
       }
       const dataUrl = canvas.toDataURL('image/png');
       canvas.width = 0;
       const results = [];
       for (let run = 0; run < 5; run++) {
         let longest = 0, last = performance.now(), going = true;
         const tick = () => { const now = performance.now(); longest = Math.max(longest, now - last); last = now; if (going) requestAnimationFrame(tick); };
         requestAnimationFrame(tick);
         const start = performance.now();
         const payload = await window.__E2E_SMART_PASTE__.prepareImagePayloadForCompletion(dataUrl);
         const ms = performance.now() - start;
         going = false;
         results.push({ ms, longestFrame: longest, bytes: Math.round(payload.base64.length * 3 / 4) });
       }
       done(results);
     })().catch((error) => done([{ ms: -1, longestFrame: -1, bytes: String(error) }]));`,
  );
  const ms = median(runs.map((r) => r.ms));
  const frame = Math.max(...runs.map((r) => r.longestFrame));
  console.log(`[smart-paste bench] 3840 x 2160 image prepared in ${ms.toFixed(1)} ms (median of ${runs.length}; goal < 300 ms), JPEG ${runs[0]!.bytes} bytes`);
  console.log(`[smart-paste bench] longest frame meanwhile ${frame.toFixed(1)} ms (goal: never over 50 ms)`);
  expect(runs.every((r) => r.ms >= 0)).toBe(true);
});
