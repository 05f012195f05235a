// Programs signed in to the backend stand-in for sync tests: the store file of a signed-in
// program, and a second program on a desktop and HOME of its own, driven through its own WebDriver.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startBackend, type Backend, type GatewayHandle } from '../../backend/kit.ts';
import { BINARY, dataDir, IDENTIFIER, launch, ROOT, type RunningApp } from './app';
import { waitUntil } from './desktop';
import { AppPage } from './pages';
import { freePort, WebDriverSession } from './webdriver';

/** Page script: answers true once cloud sync runs. */
export const SYNC_ON = 'return window.__E2E_SYNC__?.getStatus().enabled === true || undefined';

/** The app store of a signed-in program: the session under its key, sync on by default. */
export async function signedInStore(backend: Backend, email: string): Promise<string> {
  const session = await backend.createSession(email);
  return JSON.stringify({ 'quillory-auth-token': JSON.stringify(session) });
}

/** Starts the program on this desktop signed in to the backend stand-in as `email`. */
export async function launchSignedIn(backend: Backend, email: string): Promise<RunningApp> {
  mkdirSync(dataDir(), { recursive: true });
  writeFileSync(join(dataDir(), 'app-store.json'), await signedInStore(backend, email));
  process.env.QUILLORY_TEST_BACKEND_URL = backend.url;
  process.env.QUILLORY_TEST_BACKEND_ANON_KEY = backend.anonKey;
  return await launch();
}

/** A program on a second desktop of its own, driven through its own WebDriver. */
export interface RemoteApp {
  page: WebDriverSession;
  /** The page's state as tests ask for it (lib/pages). */
  ui: AppPage;
  display: string;
  stop(): Promise<void>;
}

/** `work` is a folder of the test for the files handed to the second desktop. */
export async function launchOnOwnDesktop(
  gateway: GatewayHandle,
  anonKey: string,
  store: string,
  work: string,
): Promise<RemoteApp> {
  const port = await freePort();
  const storeFile = join(work, 'second-store.json');
  const displayFile = join(work, 'second-display');
  writeFileSync(storeFile, store);
  const script = [
    `mkdir -p "$XDG_DATA_HOME/${IDENTIFIER}"`,
    `cp "${storeFile}" "$XDG_DATA_HOME/${IDENTIFIER}/app-store.json"`,
    `echo "$DISPLAY" > "${displayFile}"`,
    `exec WebKitWebDriver --port=${port}`,
  ].join(' && ');
  const env = { ...process.env, QUILLORY_TEST_BACKEND_URL: gateway.url, QUILLORY_TEST_BACKEND_ANON_KEY: anonKey };
  const desktop: ChildProcess = spawn(join(ROOT, 'scripts', 'with-desktop'), ['bash', '-c', script], {
    env,
    stdio: 'ignore',
  });
  const base = `http://127.0.0.1:${port}`;
  await waitUntil(
    'the second desktop to start',
    () =>
      fetch(`${base}/status`).then(
        (r) => r.ok,
        () => false,
      ),
    30_000,
  );
  const res = await fetch(`${base}/session`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: BINARY, args: ['--automation'] } } },
    }),
  });
  const json: any = await res.json();
  if (!res.ok) throw new Error(`cannot start a session: ${JSON.stringify(json)}`);
  const page = new WebDriverSession(base, json.value.sessionId);
  await page.waitFor('return !!window.__QUILLORY_INTERNALS__ && document.readyState === "complete"');
  return {
    page,
    ui: new AppPage(page),
    display: readFileSync(displayFile, 'utf8').trim(),
    async stop() {
      await fetch(`${base}/session/${json.value.sessionId}`, { method: 'DELETE' }).catch(() => undefined);
      desktop.kill('SIGTERM');
    },
  };
}

/** The account's two programs, each on its own desktop and HOME, both with sync on. */
export interface TwoPrograms {
  backend: Backend;
  second: GatewayHandle;
  a: RunningApp;
  b: RemoteApp;
}

export async function startTwoPrograms(email: string, work: string): Promise<TwoPrograms> {
  const backend = await startBackend();
  const second = await backend.addGateway();
  const a = await launchSignedIn(backend, email);
  const b = await launchOnOwnDesktop(second, backend.anonKey, await signedInStore(backend, email), work);
  await a.page.waitFor(SYNC_ON, 30000);
  await b.page.waitFor(SYNC_ON, 30000);
  return { backend, second, a, b };
}

export async function stopTwoPrograms(programs: Partial<TwoPrograms>): Promise<void> {
  await programs.a?.stop();
  await programs.b?.stop();
  await programs.backend?.stop();
}
