// Sign-in as a person does it, against the loopback stand-in of the hosted backend: "Continue with
// Google" opens the desktop's browser (a stand-in registered as the web-browser handler), which
// follows the authorize redirects and hands the program's callback link to the desktop; the link
// reaches the running program as a second launch through its desktop entry. Then a restart
// without network, sign-out, and a sign-in link that nobody on this device asked for.
import { readFileSync, realpathSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import type { Backend } from '../backend/kit.ts';
import { BINARY, dataDir, launch, ROOT, type RunningApp } from './lib/app';
import {
  dialogShowsEmail,
  OPEN_ACCOUNT_DIALOG,
  openOnDesktop,
  prepareSignInDesktop,
  PRESS_CONTINUE_WITH_GOOGLE,
  storedSession,
  type SignInDesktop,
} from './lib/sign-in';
import { programLogs } from './lib/native-log';
import { waitForExit } from './lib/processes';
import { keysToWindow, screenshot as saveScreenshot, waitUntil, windowOf } from './lib/desktop';
import { sleep } from './lib/webdriver';

const ARTIFACTS = join(ROOT, 'e2e', 'artifacts');
const STORE_FILE = () => join(dataDir(), 'app-store.json');
const PERSON = 'person@quillory.test';

let desktop: SignInDesktop;
let backend: Backend;
let app: RunningApp | undefined;

const screenshot = (name: string) => saveScreenshot(join(ARTIFACTS, `${name}.png`));

/** Waits up to five seconds for the session file to say signed in (or out), which it does a second after a change. */
const sessionStored = (signedIn: boolean) =>
  waitUntil(signedIn ? 'the session on disk' : 'the session to leave the disk', () => !!storedSession() === signedIn, 5000).catch(() => undefined);

async function start(): Promise<RunningApp> {
  app = await launch();
  await app.page.waitFor('return !document.getElementById("loading-overlay")', 30000);
  return app;
}

async function stop(): Promise<void> {
  await app?.stop();
  app = undefined;
  // A new start would hand over to a program still closing.
  await waitForExit(realpathSync(BINARY));
}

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
    await running.page.waitFor('return document.querySelector("#account-modal .account-sign-out-btn")?.textContent === "Sign out"');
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
  it('asks first; "No" leaves the user signed out and the backend untouched, "Yes" signs in', async () => {
    rmSync(dataDir(), { recursive: true, force: true });
    const running = await start();
    const stranger = await backend.createSession('mallory@quillory.test');
    backend.control.clearRequests();

    openOnDesktop(`quillory://auth/callback#access_token=${stranger.access_token}&refresh_token=${stranger.refresh_token}`);
    await windowOf('Sign in with this link?', 20000);
    await screenshot('account-unrequested-link-question');
    await keysToWindow('Sign in with this link?', ['key', 'Escape']);
    await sleep(1000);
    expect(backend.control.requests).toEqual([]);
    expect(storedSession()).toBeUndefined();
    await running.page.execute(OPEN_ACCOUNT_DIALOG);
    await running.page.waitFor('return !!document.querySelector("#account-modal [data-auth-element=google-button]")');

    const again = await backend.createSession('mallory@quillory.test');
    openOnDesktop(`quillory://auth/callback/#access_token=${again.access_token}&refresh_token=${again.refresh_token}`);
    await keysToWindow('Sign in with this link?', ['key', 'Return']);
    // The open dialog turns into the signed-in one.
    await running.page.waitFor(dialogShowsEmail('mallory@quillory.test'), 20000);
    await sessionStored(true);
    expect(storedSession()?.user.email).toBe('mallory@quillory.test');
  });
});
