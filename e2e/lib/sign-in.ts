// The desktop side of a browser sign-in for end-to-end tests and benchmarks: the loopback stand-in
// of the hosted backend handed to the program, the program's desktop entry, and a stand-in browser
// registered as the desktop's web browser.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startBackend, type Backend } from '../../backend/kit.ts';
import { BINARY, dataDir, IDENTIFIER, ROOT } from './app';

const BROWSER = join(ROOT, 'e2e', 'lib', 'stand-in-browser.py');

export interface SignInDesktop {
  readonly backend: Backend;
  /** What the stand-in browser did: visits and the hand-over, as scheme, host and path. */
  browserLog(): string;
}

/** Starts the stand-in and registers the handlers; programs launched afterwards use them. */
export async function prepareSignInDesktop(): Promise<SignInDesktop> {
  const backend = await startBackend();
  const log = join(process.env.HOME!, 'stand-in-browser.log');
  // Automation sessions of the program take the stand-in from these; the browser writes its log there.
  process.env.QUILLORY_TEST_BACKEND_URL = backend.url;
  process.env.QUILLORY_TEST_BACKEND_ANON_KEY = backend.anonKey;
  process.env.QUILLORY_STAND_IN_BROWSER_LOG = log;

  execFileSync(join(ROOT, 'scripts', 'install-desktop-entry'), [BINARY]);
  const apps = join(process.env.XDG_DATA_HOME!, 'applications');
  mkdirSync(apps, { recursive: true });
  writeFileSync(
    join(apps, 'stand-in-browser.desktop'),
    [
      '[Desktop Entry]',
      'Type=Application',
      'Name=Stand-in browser',
      `Exec=/usr/bin/python3 ${BROWSER} %u`,
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;',
      '',
    ].join('\n'),
  );
  writeFileSync(
    join(process.env.XDG_CONFIG_HOME!, 'mimeapps.list'),
    [
      '[Default Applications]',
      'x-scheme-handler/http=stand-in-browser.desktop',
      'x-scheme-handler/https=stand-in-browser.desktop',
      `x-scheme-handler/quillory=${IDENTIFIER}.desktop`,
      '',
    ].join('\n'),
  );
  return { backend, browserLog: () => (existsSync(log) ? readFileSync(log, 'utf8') : '') };
}

/** A link opened on the desktop, as a mail program or a web page would: a second launch. */
export function openOnDesktop(link: string): void {
  execFileSync('gio', ['open', link]);
}

export interface StoredSession {
  readonly access_token: string;
  readonly refresh_token: string;
  readonly user: { readonly email: string };
}

export function storedSession(): StoredSession | undefined {
  const file = join(dataDir(), 'app-store.json');
  if (!existsSync(file)) return undefined;
  const raw = JSON.parse(readFileSync(file, 'utf8'))['quillory-auth-token'];
  return typeof raw === 'string' ? (JSON.parse(raw) as StoredSession) : undefined;
}

/** Opens the account dialog through the settings page's sign-in button. */
export const OPEN_ACCOUNT_DIALOG = `
  window.__E2E_STORES__.uiState.getState().setCurrentView('settings');
  document.getElementById('cloud-sync-login-btn').click();`;

/** Opens the account dialog and presses "Continue with Google". */
export const PRESS_CONTINUE_WITH_GOOGLE = `${OPEN_ACCOUNT_DIALOG}
  document.querySelector('#account-modal [data-auth-element=google-button]').click();`;

export function dialogShowsEmail(email: string): string {
  return `return document.querySelector('#account-modal .modal-subtitle')?.textContent === ${JSON.stringify(email)}`;
}
