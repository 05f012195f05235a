// Sign-in as a person does it, against the loopback stand-in of the hosted backend: "Continue with
// Google" opens the desktop's browser (a stand-in registered as the web-browser handler), which
// follows the authorize redirects and hands the program's callback link to the desktop; the link
// reaches the running program as a second launch through its desktop entry. Then a restart
// without network, sign-out, and a sign-in link that nobody on this device asked for.
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import type { Backend } from '../backend/kit.ts';
import { dataDir, oneProgramAtATime, ROOT, type RunningApp } from './lib/app';
import {
  dialogShowsEmail,
  OPEN_ACCOUNT_DIALOG,
  openOnDesktop,
  prepareSignInDesktop,
  PRESS_CONTINUE_WITH_GOOGLE,
  storedSession,
  type SignInDesktop,
} from './lib/sign-in';
import { logCount, programLogs, waitForLogCount } from './lib/native-log';
import { keysToWindow, screenshot as saveScreenshot, waitUntil, windowOf, windowsNamed, xdotool } from './lib/desktop';

const ARTIFACTS = join(ROOT, 'e2e', 'artifacts');
const STORE_FILE = () => join(dataDir(), 'app-store.json');
const PERSON = 'person@quillory.test';

let desktop: SignInDesktop;
let backend: Backend;

const screenshot = (name: string) => saveScreenshot(join(ARTIFACTS, `${name}.png`));

/** Waits up to five seconds for the session file to say signed in (or out), which it does a second after a change. */
const sessionStored = (signedIn: boolean) =>
  waitUntil(
    signedIn ? 'the session on disk' : 'the session to leave the disk',
    () => !!storedSession() === signedIn,
    5000,
  ).catch(() => undefined);

const { start, stop } = oneProgramAtATime();

beforeAll(async () => {
  desktop = await prepareSignInDesktop();
  backend = desktop.backend;
  rmSync(dataDir(), { recursive: true, force: true });
}, 120000);

afterAll(async () => {
  await stop();
  await backend?.stop();
});

describe('sign-in through the browser', () => {
  it('"Continue with Google" comes back signed in, the dialog shows the e-mail, and signing out there ends the session', async () => {
    const running = await start();
    await running.page.execute(PRESS_CONTINUE_WITH_GOOGLE);
    await running.page.waitFor(dialogShowsEmail(PERSON), 30000);
    await running.page.waitFor(
      'return document.querySelector("#account-modal .account-sign-out-btn")?.textContent === "Sign out"',
    );
    await screenshot('account-signed-in');

    const visits = desktop.browserLog();
    expect(visits).toContain(`visit ${backend.url}/auth/v1/authorize`);
    expect(visits).toContain('handing over quillory://auth/callback');
    const session = storedSession();
    expect(session?.user.email).toBe(PERSON);
    const store = JSON.parse(readFileSync(STORE_FILE(), 'utf8'));
    expect(store).not.toHaveProperty('quillory-auth-token-code-verifier');

    // Nothing secret in the program's log or the gateway's.
    const logs = programLogs() + backend.logs.join('\n');
    expect(logs).toContain('[DEEP_LINK] OAuth callback login successful (PKCE)');
    for (const secret of [session!.access_token, session!.refresh_token]) expect(logs).not.toContain(secret);
    expect(logs).not.toMatch(/[?&#](code|access_token|refresh_token|token_hash)=/);

    // Sign out from the dialog, confirming the question.
    await running.page.execute('document.querySelector("#account-modal .account-sign-out-btn").click()');
    await keysToWindow('Sign out', ['key', 'Return']);
    await running.page.waitFor('return !document.getElementById("account-modal").open');
    await sessionStored(false);
    expect(storedSession()).toBeUndefined();
    expect(backend.control.requestKinds()).toContain('auth.logout');
    await stop();
  });

  it('after a restart without network the user is signed in before the overlay goes', async () => {
    const running = await start();
    await running.page.execute(PRESS_CONTINUE_WITH_GOOGLE);
    await running.page.waitFor(dialogShowsEmail(PERSON), 30000);
    // The session reaches the disk a second after its last change.
    await sessionStored(true);
    await stop();

    backend.control.setOffline(true);
    backend.control.clearRequests();
    const restarted = await start();
    expect(backend.control.requests).toEqual([]);
    await restarted.page.execute(OPEN_ACCOUNT_DIALOG);
    await restarted.page.waitFor(dialogShowsEmail(PERSON));
    await screenshot('account-restarted-offline');
    expect(backend.control.requests).toEqual([]);
    backend.control.setOffline(false);
    await stop();
  });
});

describe('a sign-in link nobody on this device asked for', () => {
  it('asks one question at a time: links that come while it is open are refused, not queued', async () => {
    rmSync(dataDir(), { recursive: true, force: true });
    await start();
    backend.control.clearRequests();
    const refusal = '[DEEP_LINK] Sign-in link refused: the question about another sign-in link is still open';
    const refusedBefore = logCount(refusal);
    openOnDesktop('quillory://auth/otp?token_hash=first-hash&type=magiclink');
    await windowOf('Sign in with this link?', 20000);
    // A page opening one link after another while the question is on screen.
    for (let i = 0; i < 5; i++) {
      openOnDesktop(
        i % 2 === 0
          ? `quillory://auth/otp?token_hash=more-hash-${i}&type=magiclink`
          : `quillory://auth/callback#access_token=eyJ.more-${i}&refresh_token=more-${i}`,
      );
    }
    await waitUntil('five links refused', () => logCount(refusal) - refusedBefore === 5, 30_000);
    expect(await windowsNamed('Sign in with this link?')).toHaveLength(1);
    await screenshot('account-one-question-at-a-time');
    const declined = logCount('[DEEP_LINK] Sign-in link declined');
    await keysToWindow('Sign in with this link?', ['key', 'Escape']);
    await waitForLogCount('[DEEP_LINK] Sign-in link declined', declined, 20_000);
    // Every other link has been refused already: no second question follows.
    expect(await windowsNamed('Sign in with this link?')).toEqual([]);
    expect(backend.control.requests).toEqual([]);
    await stop();
  });

  it('asks first; "No" leaves the user signed out and the backend untouched, "Yes" signs in', async () => {
    rmSync(dataDir(), { recursive: true, force: true });
    const running = await start();
    const stranger = await backend.createSession('mallory@quillory.test');
    backend.control.clearRequests();

    openOnDesktop(
      `quillory://auth/callback#access_token=${stranger.access_token}&refresh_token=${stranger.refresh_token}`,
    );
    await windowOf('Sign in with this link?', 20000);
    await screenshot('account-unrequested-link-question');
    const declined = logCount('[DEEP_LINK] Sign-in link declined');
    await keysToWindow('Sign in with this link?', ['key', 'Escape']);
    // The link's handling is over once it logs the answer: nothing more of it goes out.
    await waitForLogCount('[DEEP_LINK] Sign-in link declined', declined, 20_000);
    expect(backend.control.requests).toEqual([]);
    expect(storedSession()).toBeUndefined();
    await running.page.execute(OPEN_ACCOUNT_DIALOG);
    await running.ui.shows('#account-modal [data-auth-element=google-button]');

    const again = await backend.createSession('mallory@quillory.test');
    openOnDesktop(`quillory://auth/callback/#access_token=${again.access_token}&refresh_token=${again.refresh_token}`);
    // "No" is the default: saying yes takes a move to the "Yes" button first.
    await keysToWindow('Sign in with this link?', ['key', 'Tab'], ['key', 'Return']);
    // The open dialog turns into the signed-in one.
    await running.page.waitFor(dialogShowsEmail('mallory@quillory.test'), 20000);
    await sessionStored(true);
    expect(storedSession()?.user.email).toBe('mallory@quillory.test');
  });
});

const QUESTION = 'Sign in with this link?';
const FAILED = 'Authentication failed';

/** Signs in as the person through the browser, on a fresh data folder. */
async function signedInAfresh(): Promise<RunningApp> {
  await stop();
  rmSync(dataDir(), { recursive: true, force: true });
  backend.setConsent({ decision: 'allow', email: PERSON });
  const running = await start();
  await running.page.execute(PRESS_CONTINUE_WITH_GOOGLE);
  await running.page.waitFor(dialogShowsEmail(PERSON), 30000);
  await sessionStored(true);
  return running;
}

const tokenLink = (session: { access_token: string; refresh_token: string }) =>
  `quillory://auth/callback#access_token=${session.access_token}&refresh_token=${session.refresh_token}`;

/** Log lines holding the text, written at or after `sinceMs` (the log rotates: older lines may be gone). */
function countSince(text: string, sinceMs: number): number {
  return programLogs()
    .split('\n')
    .filter((line) => {
      const stamp = /^\[(\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d\.\d{3})\]/.exec(line);
      return line.includes(text) && stamp !== null && new Date(`${stamp[1]}T${stamp[2]}`).getTime() >= sinceMs;
    }).length;
}

describe('links that must not change the account', () => {
  it('a link with a dead session, answered "Yes", leaves the working session as it was', async () => {
    const running = await signedInAfresh();
    const before = storedSession();
    const since = Date.now();
    const dead = await backend.createSession('mallory@quillory.test');
    await backend.revokeSessions('mallory@quillory.test');
    openOnDesktop(tokenLink(dead));
    await keysToWindow(QUESTION, ['key', 'Tab'], ['key', 'Return']);
    await windowOf(FAILED, 20000);
    await screenshot('account-dead-session-link');
    await keysToWindow(FAILED, ['key', 'Return']);
    await waitUntil('the failure box to close', async () => (await windowsNamed(FAILED)).length === 0);
    expect(storedSession()?.refresh_token).toBe(before?.refresh_token);
    await running.page.execute(OPEN_ACCOUNT_DIALOG);
    await running.page.waitFor(dialogShowsEmail(PERSON));
    expect(countSince('[ACCOUNT] User signed out', since)).toBe(0);
  });

  it('while a browser sign-in waits, a token-pair link is not taken without asking', async () => {
    await stop();
    rmSync(dataDir(), { recursive: true, force: true });
    const running = await start();
    // The provider's page waits for a person who never answers: the sign-in stays pending.
    backend.setConsent({ decision: 'ask' });
    await running.page.execute(PRESS_CONTINUE_WITH_GOOGLE);
    await waitUntil('the browser at the consent page', () => desktop.browserLog().includes('stopped at'), 20000);
    const stranger = await backend.createSession('mallory@quillory.test');
    const since = Date.now();
    openOnDesktop(tokenLink(stranger));
    await keysToWindow(QUESTION, ['key', 'Escape']);
    await waitUntil(
      'the declined link in the log',
      () => countSince('[DEEP_LINK] Sign-in link declined', since) === 1,
      20000,
    );
    expect(storedSession()).toBeUndefined();
    backend.setConsent({ decision: 'allow', email: PERSON });
  });

  it('a foreign sign-in among junk links: one box at a time, the question alone, and Enter never says yes', async () => {
    await signedInAfresh();
    const junk = (from: number) =>
      [0, 1, 2, 3].forEach((i) => openOnDesktop(`quillory://auth/callback?bad=${from + i}`));
    const stranger = await backend.createSession('mallory@quillory.test');
    const since = Date.now();
    junk(1);
    openOnDesktop(tokenLink(stranger));
    junk(5);

    // A person clears whatever box is on screen with Enter, until every link has been dealt with.
    let presses = 0;
    let mostAtOnce = 0;
    let shot = false;
    let askedShot = false;
    await waitUntil(
      'every link dealt with',
      async () => {
        const boxes = [...(await windowsNamed(FAILED)), ...(await windowsNamed(QUESTION))];
        mostAtOnce = Math.max(mostAtOnce, boxes.length);
        if (boxes.length > 0) {
          if (!shot && countSince('[DEEP_LINK] Token validation failed:', since) >= 4) {
            await screenshot('account-junk-links-one-box');
            shot = true;
          }
          const title = (await windowsNamed(QUESTION)).length > 0 ? QUESTION : FAILED;
          if (title === QUESTION && !askedShot) {
            await screenshot('account-junk-links-question-alone');
            askedShot = true;
          }
          await keysToWindow(title, ['key', 'Return']);
          presses++;
          return false;
        }
        const failures = countSince('[DEEP_LINK] Token validation failed:', since);
        const declined = countSince('[DEEP_LINK] Sign-in link declined', since);
        if (failures === 8 && declined === 1) return true;
        // What the timeout then reports.
        throw new Error(
          `${failures} failures and ${declined} declined so far, ${presses} presses; active window: ${await xdotool('getactivewindow', 'getwindowname').catch(() => '?')}`,
        );
      },
      // Nine second launches of the program start one after another; a loaded machine takes its time.
      240000,
    ).catch((error: unknown) => {
      console.log(
        programLogs()
          .split('\n')
          .filter((line) => line.includes('[DEEP_LINK]') || line.includes('[ACCOUNT'))
          .slice(-60)
          .join('\n'),
      );
      throw error;
    });
    expect(mostAtOnce).toBe(1);
    expect(presses).toBeLessThanOrEqual(4);
    expect(storedSession()?.user.email).toBe(PERSON);
  }, 360000);
});
