// The sign-in kept in the desktop's keyring: a browser sign-in lands there and nowhere in the data
// folder, a restart reads it back, a sign-out takes it out; a session an older version left in
// app-store.json moves there at the first start; a locked keyring, and a desktop without one,
// leave the session in the file (0600) and the log says so once.
import { mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Backend } from '../backend/kit.ts';
import { dataDir, oneProgramAtATime, programConstantMs, ROOT, type RunningApp } from './lib/app';
import { keysToWindow, screenshot as saveScreenshot, waitUntil } from './lib/desktop';
import { startKeyring, startSilentSecretService, type Keyring } from './lib/keyring';
import { logCount, programLogs, waitForLog, waitForLogCount } from './lib/native-log';
import {
  dialogShowsEmail,
  OPEN_ACCOUNT_DIALOG,
  prepareSignInDesktop,
  PRESS_CONTINUE_WITH_GOOGLE,
  storedSession,
  type SignInDesktop,
} from './lib/sign-in';

const ARTIFACTS = join(ROOT, 'e2e', 'artifacts');
const PERSON = 'person@quillory.test';
const TOKEN_KEY = 'quillory-auth-token';
const VERIFIER_KEY = 'quillory-auth-token-code-verifier';
const FALLBACK_LINE = 'the sign-in session is kept in the file app-store.json';
const STORE_FILE = () => join(dataDir(), 'app-store.json');
const KEYRING_TIMEOUT_MS = programConstantMs('native/src/plugins/keyring/session_keeper.hpp', 'kKeyringTimeout');

let desktop: SignInDesktop;
let backend: Backend;
let keyring: Keyring;

const { start, stop } = oneProgramAtATime();

/** The files of the data folder (WebKit's own folders included) that hold the text anywhere. */
function dataFilesHolding(text: string): string[] {
  const found: string[] = [];
  const walk = (dir: string) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (entry.isFile() && readFileSync(path).includes(text)) found.push(path);
    }
  };
  walk(dataDir());
  return found;
}

/** A session in app-store.json as an older version kept it, beside a setting. */
async function sessionInOldFile(): Promise<{ access_token: string; refresh_token: string }> {
  const session = await backend.createSession(PERSON);
  mkdirSync(dataDir(), { recursive: true, mode: 0o700 });
  writeFileSync(STORE_FILE(), JSON.stringify({ [TOKEN_KEY]: JSON.stringify(session), 'kept-beside': 'yes' }), {
    mode: 0o600,
  });
  return session;
}

async function signInThroughTheBrowser(running: RunningApp): Promise<void> {
  await running.page.execute(PRESS_CONTINUE_WITH_GOOGLE);
  await running.page.waitFor(dialogShowsEmail(PERSON), 30000);
}

const keptSession = async (): Promise<{ access_token: string; refresh_token: string; user: { email: string } }> =>
  JSON.parse(await waitUntil('the session in the keyring', () => keyring.lookup(TOKEN_KEY), 15000));

beforeAll(async () => {
  desktop = await prepareSignInDesktop();
  backend = desktop.backend;
  rmSync(dataDir(), { recursive: true, force: true });
  keyring = await startKeyring();
}, 120000);

afterAll(async () => {
  await stop();
  await keyring?.stop();
  await backend?.stop();
});

describe('with a keyring on the desktop', () => {
  it('a sign-in is kept in the keyring and nowhere in the data folder; a restart reads it; a sign-out removes it', async () => {
    const running = await start();
    await signInThroughTheBrowser(running);
    const session = await keptSession();
    expect(session.user.email).toBe(PERSON);
    await waitUntil(
      'the code verifier to leave the keyring',
      async () => (await keyring.lookup(VERIFIER_KEY)) === undefined,
    );
    await stop();

    for (const secret of [session.access_token, session.refresh_token])
      expect(dataFilesHolding(secret), 'files of the data folder holding the session').toEqual([]);
    expect(programLogs()).not.toContain(session.refresh_token);
    expect(programLogs()).not.toContain(FALLBACK_LINE);

    // The next start is signed in from the keyring.
    const restarted = await start();
    await restarted.page.execute(OPEN_ACCOUNT_DIALOG);
    await restarted.page.waitFor(dialogShowsEmail(PERSON));
    await restarted.page.execute('document.querySelector("#account-modal .account-sign-out-btn").click()');
    await keysToWindow('Sign out', ['key', 'Return']);
    await restarted.page.waitFor('return !document.getElementById("account-modal").open');
    await waitUntil('the session to leave the keyring', async () => (await keyring.lookup(TOKEN_KEY)) === undefined);
    await stop();
    expect(storedSession()).toBeUndefined();
  });

  it('a session an older version left in app-store.json moves into the keyring at the first start', async () => {
    await sessionInOldFile();
    const running = await start();
    await running.page.execute(OPEN_ACCOUNT_DIALOG);
    await running.page.waitFor(dialogShowsEmail(PERSON));
    await waitForLog(`Moved ${TOKEN_KEY} from app-store.json to the desktop's keyring`);
    const session = await keptSession();
    expect(session.user.email).toBe(PERSON);
    await stop();

    const file = JSON.parse(readFileSync(STORE_FILE(), 'utf8'));
    expect(file).not.toHaveProperty(TOKEN_KEY);
    expect(file['kept-beside']).toBe('yes');
    for (const secret of [session.access_token, session.refresh_token]) expect(dataFilesHolding(secret)).toEqual([]);
  });

  it('a locked keyring that nobody unlocks leaves the session in the file, and the log says so once', async () => {
    await keyring.lock();
    const session = await sessionInOldFile();
    const before = logCount(FALLBACK_LINE);
    const running = await start();
    await running.page.execute(OPEN_ACCOUNT_DIALOG);
    await running.page.waitFor(dialogShowsEmail(PERSON));
    await waitForLogCount(FALLBACK_LINE, before);
    await saveScreenshot(join(ARTIFACTS, 'keyring-locked-signed-in.png'));
    await stop();

    expect(logCount(FALLBACK_LINE)).toBe(before + 1);
    expect(storedSession()?.refresh_token).toBeDefined();
    expect(storedSession()?.user.email).toBe(PERSON);
    expect(statSync(STORE_FILE()).mode & 0o777).toBe(0o600);
    // The keyring never had it: it was locked the whole run.
    const inKeyring = await keyring.lookup(TOKEN_KEY);
    expect(inKeyring?.includes(session.refresh_token) ?? false).toBe(false);
  });
});

describe('without a keyring on the desktop', () => {
  it('a sign-in is kept in the file, on disk at once with mode 0600, and the log says so once', async () => {
    await keyring.stop();
    rmSync(dataDir(), { recursive: true, force: true });
    const before = logCount(FALLBACK_LINE);
    const running = await start();
    await signInThroughTheBrowser(running);
    await waitUntil('the session in app-store.json', () => storedSession()?.user.email === PERSON, 15000);
    await stop();

    expect(logCount(FALLBACK_LINE)).toBe(before + 1);
    expect(statSync(STORE_FILE()).mode & 0o777).toBe(0o600);
  });

  it('a keyring that never answers is given up after its limit: the session is read from the file', async () => {
    const stopSilent = await startSilentSecretService();
    try {
      await sessionInOldFile();
      const before = logCount(FALLBACK_LINE);
      const running = await start();
      await running.page.execute(OPEN_ACCOUNT_DIALOG);
      await running.page.waitFor(dialogShowsEmail(PERSON), 60000);
      expect(programLogs()).toContain(`did not answer within ${KEYRING_TIMEOUT_MS} ms`);
      expect(logCount(FALLBACK_LINE)).toBe(before + 1);
      await stop();
      expect(storedSession()?.user.email).toBe(PERSON);
    } finally {
      await stopSilent();
    }
  });
});
