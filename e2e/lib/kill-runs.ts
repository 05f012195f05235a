// Kills the program with SIGKILL at random moments after a person's pin, delete, prompt edit or new
// prompt made through the page, half of the runs while another program rewrites the clipboard every
// 20 ms, and starts it again: every action older than ACTION_ON_DISK_MS at the kill must be there
// after the restart, the younger ones may be there or not, and nothing else may change. Signed in
// to the backend stand-in, the last state is also what a second computer of the account shows after
// its sync. Seeded: the seed is printed, and KILL_SEED=<seed> replays the same actions and delays.
import { spawn, type ChildProcess } from 'node:child_process';
import type { Backend } from '../../backend/kit.ts';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { BINARY, dataDir, launch, type RunningApp } from './app';
import { copy, waitForReady, waitForRow, waitUntil } from './desktop';
import { endChildrenOf, processesOf } from './processes';
import { launchOnOwnDesktop, launchSignedIn, signedInStore, SYNC_ON } from './sync-desktops';
import { sleep } from './webdriver';
// One generator for the seeded tests of both kits.
import { seededRandom } from '../../web/tests/seeded-random';

/** How soon a person's action is on disk, whatever else the program is doing. */
export const ACTION_ON_DISK_MS = 200;
/** Kills come at most this long after the action. */
const KILL_WITHIN_MS = 2000;

type ActionKind = 'pin' | 'delete' | 'edit' | 'add';

interface Model {
  pinned: Set<string>;
  prompts: Set<string>;
}

interface Action {
  readonly kind: ActionKind;
  readonly run: number;
  /** The pinned entry or prompt description before the action, and what it is after. */
  readonly before: string | null;
  readonly after: string | null;
  /** How long before the kill the action's click had returned (ms). */
  ageMs: number;
  noisy: boolean;
}

export interface KillRunReport {
  readonly seed: number;
  readonly runs: number;
  /** Actions at least ACTION_ON_DISK_MS old at their kill (each one was there after the restart). */
  readonly checked: number;
  /** The youngest action found after its restart, and whether it ran beside the clipboard rewriter. */
  readonly youngestSurvivor: { ageMs: number; kind: ActionKind; noisy: boolean } | undefined;
  /** Younger actions that were not there after the restart. */
  readonly lostYoung: number;
  readonly failures: string[];
}

/**
 * A pinned entry that the rewriter copies every other time: each copy moves it to a new time, so the
 * pinned record changes every 40 ms, as long as the rewriting lasts.
 */
const BUSY = 'pinned, and copied again and again';

/** Rewrites the clipboard every 20 ms, with another text and the busy pinned one in turn, until stopped. */
function startRewriter(): ChildProcess {
  const loop = `while :; do for text in "$1" "$2"; do printf '%s' "$text" | xclip -selection clipboard -i; sleep 0.02; done; done`;
  return spawn('bash', ['-c', loop, 'rewriter', 'rewritten', BUSY], { stdio: 'ignore', detached: true });
}

function stopRewriter(rewriter: ChildProcess | undefined): void {
  if (!rewriter?.pid) return;
  try {
    // Its group: the loop and the xclip that still serves the last text.
    process.kill(-rewriter.pid, 'SIGKILL');
  } catch {
    // already gone
  }
}

async function observed(app: Pick<RunningApp, 'page'>): Promise<Model> {
  const state = await app.page.execute<{ pinned: string[]; prompts: string[] }>(
    `const stores = window.__E2E_STORES__;
     return {
       pinned: stores.clipboard.getState().entries.filter((e) => e.pinned).map((e) => e.content),
       prompts: stores.prompts.getState().prompts.map((p) => p.description),
     };`,
  );
  return { pinned: new Set(state.pinned), prompts: new Set(state.prompts) };
}

const same = (a: Set<string>, b: Set<string>) => a.size === b.size && [...a].every((v) => b.has(v));

function applied(model: Model, action: Action): Model {
  const next: Model = { pinned: new Set(model.pinned), prompts: new Set(model.prompts) };
  if (action.kind === 'pin') next.pinned.add(action.after!);
  if (action.kind === 'delete') next.pinned.delete(action.before!);
  if (action.kind === 'edit') next.prompts.delete(action.before!);
  if (action.kind === 'edit' || action.kind === 'add') next.prompts.add(action.after!);
  return next;
}

const ROW = (selector: string, part: string) =>
  `Array.from(document.querySelectorAll(${JSON.stringify(selector)})).find((r) => r.querySelector(${JSON.stringify(part)})?.textContent === arguments[0])`;
const ENTRY_ROW = ROW('#clipboard-content .clipboard-entry', '.entry-body');
const PROMPT_ROW = ROW('#prompts-content .prompt-entry', '.prompt-description');

async function pinFirst(app: RunningApp, text: string): Promise<void> {
  await copy(text);
  await waitForRow(app, text);
  await openSheet(app, ENTRY_ROW, text, 'toggle-pin');
  await app.page.execute(`document.querySelector('#entry-actions-modal [data-action="toggle-pin"]').click();`);
  await waitUntil('the busy entry to be on disk', () => {
    try {
      return readFileSync(join(dataDir(), 'app-store.json'), 'utf8').includes(text);
    } catch {
      return false;
    }
  });
}

async function openSheet(app: RunningApp, row: string, text: string, action: string): Promise<void> {
  await app.page.execute(
    `const row = ${row};
     row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2 }));`,
    [text],
  );
  await app.page.waitFor(`return !!document.querySelector('#entry-actions-modal[open] [data-action="${action}"]');`);
}

async function fill(app: RunningApp, fields: Record<string, string>): Promise<void> {
  await app.page.execute(
    `for (const [id, value] of Object.entries(arguments[0])) {
       const field = document.getElementById(id);
       field.value = value;
       field.dispatchEvent(new Event('input', { bubbles: true }));
     }`,
    [fields],
  );
}

/** Carries out the action through the page; answers when its last click had returned. */
async function act(app: RunningApp, action: Action, startNoise: () => void): Promise<number> {
  if (action.kind === 'add') {
    await app.ui.press('button[data-view="prompts"]');
    await app.ui.press('#prompts-content [data-action="add-prompt"]');
    await app.page.waitFor(`return !!document.querySelector('#prompt-modal[open]');`);
    await fill(app, { 'prompt-content': `Say it like run ${action.run}.`, 'prompt-description': action.after! });
    startNoise();
    await app.page.execute(`document.getElementById('prompt-save-btn').click();`);
    return Date.now();
  }
  if (action.kind === 'edit') {
    await app.ui.press('button[data-view="prompts"]');
    await app.page.waitFor(`return !!(${PROMPT_ROW.replace('arguments[0]', JSON.stringify(action.before))});`, 10_000);
    await openSheet(app, PROMPT_ROW, action.before!, 'edit-prompt');
    await app.page.execute(`document.querySelector('#entry-actions-modal [data-action="edit-prompt"]').click();`);
    await app.page.waitFor(`return document.querySelector('#prompt-modal[open]')?.dataset.mode === 'edit';`);
    await fill(app, { 'prompt-description': action.after! });
    startNoise();
    await app.page.execute(`document.getElementById('prompt-save-btn').click();`);
    return Date.now();
  }
  const text = action.kind === 'pin' ? action.after! : action.before!;
  if (action.kind === 'pin') {
    await copy(text);
    await waitForRow(app, text);
  }
  startNoise();
  await openSheet(app, ENTRY_ROW, text, action.kind === 'pin' ? 'toggle-pin' : 'delete-entry');
  await app.page.execute(
    `document.querySelector('#entry-actions-modal [data-action="${action.kind === 'pin' ? 'toggle-pin' : 'delete-entry'}"]').click();`,
  );
  return Date.now();
}

function programOf(app: RunningApp): number {
  const found = processesOf(BINARY).filter((p) => p.parent === app.driver.pid);
  if (found.length !== 1) throw new Error(`expected one program process under the driver, found ${found.length}`);
  return found[0]!.pid;
}

async function afterKill(app: RunningApp): Promise<void> {
  await endChildrenOf(app.driver.pid, BINARY);
  app.driver.stop();
}

export interface KillRunOptions {
  readonly seed?: number;
  /** Signed in to the stand-in as `email`; `work` holds the second computer's files. */
  readonly signedIn?: { readonly backend: Backend; readonly email: string; readonly work: string };
  readonly log?: (line: string) => void;
}

const describeModel = (model: Model) =>
  `pinned ${JSON.stringify([...model.pinned].sort())}, prompts ${JSON.stringify([...model.prompts].sort())}`;

export async function runKills(runs: number, options: KillRunOptions = {}): Promise<KillRunReport> {
  const seed = options.seed ?? Number(process.env.KILL_SEED ?? Math.floor(Math.random() * 2 ** 31));
  const log = options.log ?? ((line: string) => console.log(line));
  const signedIn = options.signedIn;
  log(`kill runs: ${runs}${signedIn ? ' signed in' : ''}, seed ${seed} (KILL_SEED=${seed} replays them)`);
  const next = seededRandom(seed);
  const failures: string[] = [];
  let model: Model | undefined;
  let pending: Action | undefined;
  let checked = 0;
  let lostYoung = 0;
  let youngestSurvivor: KillRunReport['youngestSurvivor'];
  // Half of the runs beside the rewriter, in a seeded order.
  const noisy = Array.from({ length: runs }, (_, i) => i < Math.floor(runs / 2));
  for (let i = noisy.length - 1; i > 0; i--) {
    const j = Math.floor(next() * (i + 1));
    [noisy[i], noisy[j]] = [noisy[j]!, noisy[i]!];
  }

  for (let run = 0; run <= runs; run++) {
    // The session stays in the store file from the first start on.
    const app = signedIn && run === 0 ? await launchSignedIn(signedIn.backend, signedIn.email) : await launch();
    let rewriter: ChildProcess | undefined;
    try {
      await waitForReady(app);
      await app.page.waitFor(`return !!window.__E2E_STORES__;`, 20_000);
      // Signed in, the restart's merge has run before the state is read.
      if (signedIn) await app.page.waitFor(SYNC_ON, 60_000);
      const seen = await observed(app);
      if (model === undefined || pending === undefined) {
        if (!seen.pinned.has(BUSY)) {
          await pinFirst(app, BUSY);
          seen.pinned.add(BUSY);
        }
        model = seen;
      } else {
        const done = applied(model, pending);
        const survived = same(seen.pinned, done.pinned) && same(seen.prompts, done.prompts);
        const untouched = same(seen.pinned, model.pinned) && same(seen.prompts, model.prompts);
        const what = `run ${pending.run}: ${pending.kind} ${JSON.stringify(pending.before ?? pending.after)} ${pending.ageMs} ms before the kill${pending.noisy ? ', clipboard rewritten every 20 ms' : ''}`;
        if (pending.ageMs >= ACTION_ON_DISK_MS) checked += 1;
        log(`  ${what}: ${survived ? 'kept' : untouched ? 'lost' : 'neither kept nor lost'} after the restart`);
        if (survived) {
          if (youngestSurvivor === undefined || pending.ageMs < youngestSurvivor.ageMs)
            youngestSurvivor = { ageMs: pending.ageMs, kind: pending.kind, noisy: pending.noisy };
          model = done;
        } else if (untouched && pending.ageMs < ACTION_ON_DISK_MS) {
          lostYoung += 1;
        } else {
          failures.push(`${what}: after the restart ${describeModel(seen)}; expected ${describeModel(done)}`);
          model = seen;
        }
      }
      if (run === runs) break;

      // The next action, kept to a few pinned entries so each run stays short.
      const pinned = [...model.pinned].filter((text) => text !== BUSY);
      const choice = next();
      const prompts = [...model.prompts];
      let kind: ActionKind =
        pinned.length === 0 || (choice < 0.4 && pinned.length < 8) ? 'pin' : choice < 0.7 ? 'delete' : 'edit';
      if (kind === 'edit' && prompts.length < 2) kind = 'add';
      let action: Action;
      if (kind === 'pin') action = { kind, run, before: null, after: `kill ${seed}-${run}`, ageMs: 0, noisy: false };
      else if (kind === 'delete')
        action = {
          kind,
          run,
          before: pinned[Math.floor(next() * pinned.length)]!,
          after: null,
          ageMs: 0,
          noisy: false,
        };
      else if (kind === 'add')
        action = { kind, run, before: null, after: `added ${seed}-${run}`, ageMs: 0, noisy: false };
      else
        action = {
          kind,
          run,
          before: prompts[Math.floor(next() * prompts.length)]!,
          after: `edited ${seed}-${run}`,
          ageMs: 0,
          noisy: false,
        };
      action.noisy = noisy[run]!;
      const delay = Math.floor(next() * KILL_WITHIN_MS);
      const program = programOf(app);
      const clicked = await act(app, action, () => {
        if (action.noisy) rewriter = startRewriter();
      });
      const wait = clicked + delay - Date.now();
      if (wait > 0) await sleep(wait);
      process.kill(program, 'SIGKILL');
      action.ageMs = Date.now() - clicked;
      pending = action;
    } finally {
      stopRewriter(rewriter);
      await afterKill(app);
    }
  }
  if (signedIn && model) {
    const expected = model;
    const gateway = await signedIn.backend.addGateway();
    const store = await signedInStore(signedIn.backend, signedIn.email);
    const other = await launchOnOwnDesktop(gateway, signedIn.backend.anonKey, store, signedIn.work);
    try {
      await other.page.waitFor(SYNC_ON, 60_000);
      let last: Model | undefined;
      await waitUntil(
        'the other computer to show the last state',
        async () => {
          last = await observed(other);
          return same(last.pinned, expected.pinned) && same(last.prompts, expected.prompts);
        },
        60_000,
      ).catch(() =>
        failures.push(`the other computer shows ${describeModel(last!)}; expected ${describeModel(expected)}`),
      );
    } finally {
      await other.stop();
    }
  }
  const report = { seed, runs, checked, youngestSurvivor, lostYoung, failures };
  log(
    `kill runs: ${runs} kills (seed ${seed}); ${checked} actions at least ${ACTION_ON_DISK_MS} ms old at the kill, ` +
      `${failures.length} not as expected; ${lostYoung} younger ones lost; youngest survivor ` +
      (youngestSurvivor
        ? `${youngestSurvivor.ageMs} ms (${youngestSurvivor.kind}${youngestSurvivor.noisy ? ', clipboard rewritten every 20 ms' : ''})`
        : 'none'),
  );
  for (const failure of failures) log(`  ${failure}`);
  return report;
}
