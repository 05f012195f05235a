// Copy to history entry: a copy made in another program until its entry is in the page's history,
// on X11 (the desktop's X server, xclip) and in a Wayland session on sway headless (data-control,
// wl-copy), in the same run. Goal: the Wayland figure within 1.2 times the X11 one.
// Figures are printed; goals are reported, never asserted as timings.
import { spawnSync } from 'node:child_process';
import { launch, type RunningApp } from '../lib/app';
import { copy, waitForReady, waitUntil } from '../lib/desktop';
import { startSway } from '../lib/wayland';

const ROUNDS = 15;
const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] as number;
const hasSway = spawnSync('sh', ['-c', 'command -v sway && command -v wl-copy']).status === 0;

// Notes, in the page, the wall-clock time each entry's content first appears in the history.
const WATCH = `
  window.__benchSeen = {};
  const store = window.__E2E_STORES__.clipboard;
  const note = () => { for (const e of store.getState().entries) if (!(e.content in window.__benchSeen)) window.__benchSeen[e.content] = Date.now(); };
  note();
  store.subscribe(note);
`;

async function measure(
  app: RunningApp,
  label: string,
  copyText: (text: string) => Promise<void> | void,
): Promise<number[]> {
  await app.page.execute(WATCH);
  const times: number[] = [];
  for (let i = 0; i < ROUNDS; i++) {
    const text = `${label} bench copy ${i} ${Date.now()}`;
    const start = Date.now();
    await copyText(text);
    const seen = await waitUntil(
      `the entry of copy ${i}`,
      () => app.page.execute<number | null>(`return window.__benchSeen[${JSON.stringify(text)}] ?? null;`),
      30_000,
    );
    times.push(seen - start);
  }
  return times;
}

describe.skipIf(!hasSway)('copy to history entry', () => {
  it('on X11 and in a Wayland session on sway', async () => {
    const x11App = await launch();
    let x11: number[];
    try {
      await waitForReady(x11App);
      x11 = await measure(x11App, 'x11', (text) => copy(text));
    } finally {
      await x11App.stop();
    }

    const session = await startSway();
    const saved = { DISPLAY: process.env.DISPLAY, WAYLAND_DISPLAY: process.env.WAYLAND_DISPLAY };
    let wayland: number[];
    try {
      process.env.DISPLAY = session.display;
      process.env.WAYLAND_DISPLAY = session.waylandDisplay;
      const app = await launch();
      try {
        await waitForReady(app);
        wayland = await measure(app, 'wayland', (text) => {
          // wl-copy returns once its background copy serves the selection.
          const r = spawnSync('wl-copy', [text], {
            env: { ...process.env, XDG_RUNTIME_DIR: session.runtime },
            timeout: 10_000,
          });
          if (r.status !== 0) throw new Error(`wl-copy: ${String(r.stderr)}`);
        });
      } finally {
        await app.stop();
      }
    } finally {
      process.env.DISPLAY = saved.DISPLAY;
      if (saved.WAYLAND_DISPLAY === undefined) delete process.env.WAYLAND_DISPLAY;
      else process.env.WAYLAND_DISPLAY = saved.WAYLAND_DISPLAY;
      await session.stop();
    }

    const x = median(x11);
    const w = median(wayland);
    console.log(
      `[wayland capture bench] copy to entry, median of ${ROUNDS}: X11 ${x} ms, sway (data-control) ${w} ms, ratio ${(w / Math.max(x, 1)).toFixed(2)} (goal: at most 1.20)`,
    );
    console.log(`[wayland capture bench] X11 ${JSON.stringify(x11)}; sway ${JSON.stringify(wayland)}`);
  });
});
