// Opening the settings view against switching back to the clipboard view, in the real webview:
// the first opening after start-up, then the median of later switches each way, each from the
// store change to the second painted frame. Figures are printed; the ratio is reported, never asserted.
import { launch, type RunningApp } from '../lib/app';

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] as number;
const fmt = (ms: number) => `${ms.toFixed(1)} ms`;

const SWITCH = `
const [view, done] = arguments;
const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
const ui = window.__E2E_STORES__.uiState;
const start = performance.now();
ui.getState().setCurrentView(view);
document.body.offsetHeight;
frame().then(frame).then(() => done(performance.now() - start));
`;

let app: RunningApp;

beforeAll(async () => {
  app = await launch();
  await app.page.waitFor(`return !!window.__E2E_STORES__ && !document.getElementById('loading-overlay');`, 30_000);
});

afterAll(async () => {
  await app?.stop();
});

const switchTo = (view: string) => app.page.executeAsync<number>(SWITCH, [view]);

describe('settings view', () => {
  it('opening it against switching to the clipboard view', async () => {
    const firstSettings = await switchTo('settings');
    const firstClipboard = await switchTo('clipboard');
    const settings: number[] = [];
    const clipboard: number[] = [];
    for (let i = 0; i < 30; i++) {
      settings.push(await switchTo('settings'));
      clipboard.push(await switchTo('clipboard'));
    }
    const lines = [
      `first opening of the settings view: ${fmt(firstSettings)} (clipboard view after it: ${fmt(firstClipboard)})`,
      `median switch to settings: ${fmt(median(settings))}, to clipboard: ${fmt(median(clipboard))}`,
      `ratio settings / clipboard: ${(median(settings) / median(clipboard)).toFixed(2)}`,
    ];
    console.log(`\n[settings bench]\n${lines.map((text) => `  ${text}`).join('\n')}\n`);
  });
});
