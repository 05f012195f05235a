// Sign-in speed against the loopback stand-in of the hosted backend: from the callback link being
// handed to the desktop to the account dialog showing the e-mail, and start-up to the loading
// overlay hidden with a stored session against without one (goal: ratio at most 1.05, since a
// stored session adds no network wait before the first render). Runs alternate so machine noise
// hits both alike. Figures are printed; goals are reported, never asserted as timings.
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { BINARY, dataDir, launch, logDir, type RunningApp } from '../lib/app';
import { realpathSync } from 'node:fs';
import { dialogShowsEmail, prepareSignInDesktop, PRESS_CONTINUE_WITH_GOOGLE, type SignInDesktop } from '../lib/sign-in';
import { logLineTimeMs } from '../lib/native-log';
import { waitForExit } from '../lib/processes';
import { waitUntil } from '../lib/desktop';

const RUNS = Number(process.env.QUILLORY_BENCH_RUNS ?? 5);
const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] as number;
const line = (text: string) => console.log(`[account bench] ${text}`);

let desktop: SignInDesktop;

async function startFresh(store?: Record<string, unknown>): Promise<RunningApp> {
  rmSync(dataDir(), { recursive: true, force: true });
  rmSync(logDir(), { recursive: true, force: true });
  if (store) {
    mkdirSync(dataDir(), { recursive: true, mode: 0o700 });
    writeFileSync(join(dataDir(), 'app-store.json'), JSON.stringify(store), { mode: 0o600 });
  }
  const app = await launch();
  await app.page.waitFor('return !document.getElementById("loading-overlay")', 30000);
  return app;
}

/** Start-up of the page, from the first native line to the overlay hidden, in ms. */
async function startupMs(store?: Record<string, unknown>): Promise<{ ms: number; requestsBefore: number }> {
  desktop.backend.control.clearRequests();
  const app = await startFresh(store);
  try {
    const started = await waitUntil('the start in the log', () => logLineTimeMs('Starting application'), 10_000);
    const hidden = await waitUntil(
      'the hidden overlay in the log',
      () => logLineTimeMs('[APP_INIT] Loading overlay hidden'),
      10_000,
    );
    const requestsBefore = desktop.backend.control.requests.filter((request) => request.at < hidden).length;
    return { ms: hidden - started, requestsBefore };
  } finally {
    await app.stop();
    await waitForExit(realpathSync(BINARY));
  }
}

beforeAll(async () => {
  desktop = await prepareSignInDesktop();
}, 120000);
afterAll(async () => {
  await desktop?.backend.stop();
});

describe('account', () => {
  it('callback link to the signed-in dialog', async () => {
    const times: number[] = [];
    for (let run = 0; run < RUNS; run++) {
      const app = await startFresh();
      try {
        const email = `bench-${run}@quillory.test`;
        desktop.backend.setConsent({ decision: 'allow', email });
        await app.page.execute(`
          const email = ${JSON.stringify(email)};
          new MutationObserver((_, observer) => {
            if (document.querySelector('#account-modal .modal-subtitle')?.textContent !== email) return;
            window.__signedInAt = Date.now();
            observer.disconnect();
          }).observe(document.getElementById('account-modal'), { subtree: true, childList: true, characterData: true });`);
        await app.page.execute(PRESS_CONTINUE_WITH_GOOGLE);
        await app.page.waitFor(dialogShowsEmail(email), 30000);
        const signedInAt = await app.page.execute<number>('return window.__signedInAt');
        const handed = [...desktop.browserLog().matchAll(/handing over \S+ at ([\d.]+)/g)].at(-1)?.[1];
        times.push(signedInAt - Number(handed));
      } finally {
        await app.stop();
        await waitForExit(realpathSync(BINARY));
      }
    }
    line(
      `callback link handed over → dialog shows the e-mail: median ${median(times).toFixed(0)} ms (${times.map((t) => t.toFixed(0)).join(', ')})`,
    );
  });

  it('start-up with a stored session against without one', async () => {
    const withSession: number[] = [];
    const without: number[] = [];
    let waited = 0;
    for (let run = 0; run < RUNS; run++) {
      const session = await desktop.backend.createSession(`stored-${run}@quillory.test`);
      const signedIn = await startupMs({ 'quillory-auth-token': JSON.stringify(session) });
      withSession.push(signedIn.ms);
      waited += signedIn.requestsBefore;
      without.push((await startupMs()).ms);
    }
    line(`backend requests before the overlay was hidden, with a stored session: ${waited} in ${RUNS} runs`);
    const ratio = median(withSession) / median(without);
    line(
      `start-up to overlay hidden: with a stored session median ${median(withSession).toFixed(0)} ms, without ${median(without).toFixed(0)} ms`,
    );
    line(`ratio ${ratio.toFixed(3)} (goal ≤ 1.05): ${ratio <= 1.05 ? 'met' : 'NOT met'}`);
  });
});
