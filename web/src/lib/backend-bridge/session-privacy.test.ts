// The sign-in session lives in the store file, and nowhere else: not in log lines, not in reports.
// A development build with error reporting on is the most talkative setting, so it is the one used.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { freshStorage, type FreshStorage } from '../../../tests/fresh-storage';
import { installShellDouble, type ShellDouble } from '../../../tests/shell-double';
import { AUTH_CODE_VERIFIER_STORAGE_KEY, AUTH_TOKEN_STORAGE_KEY } from './index';

const reports = vi.hoisted(() => ({ breadcrumbs: [] as unknown[], exceptions: [] as unknown[] }));

vi.mock('@sentry/browser', () => ({
  init: vi.fn(),
  addBreadcrumb: (breadcrumb: unknown) => reports.breadcrumbs.push(breadcrumb),
  captureException: (error: unknown, hint: unknown) => reports.exceptions.push([error, hint]),
  captureMessage: vi.fn(),
  flush: vi.fn(async () => true),
  startSpan: (_options: unknown, callback: (span: unknown) => unknown) => callback({ setAttribute: () => undefined }),
}));

vi.mock('../../config', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../../config')>();
  return {
    ...actual,
    isDevelopmentBuild: true,
    buildSettings: { ...actual.buildSettings, APP_SENTRY_DSN: 'https://0123@ingest.errors.example/1' },
  };
});

const SESSION = JSON.stringify({
  access_token: 'eyJhbGciOiJIUzI1NiJ9.c2Vzc2lvbg.c2ln',
  refresh_token: 'r-7f3a9',
  user: { id: 'u1' },
});

const VERIFIER = 'pkce-verifier-5d1e0c';

let shell: ShellDouble;
let files: FreshStorage;

beforeEach(() => {
  shell = installShellDouble();
  files = freshStorage();
  reports.breadcrumbs.length = 0;
  reports.exceptions.length = 0;
});
afterEach(async () => {
  await files.flushAppStoreStorage();
  shell.uninstall();
});

describe('the sign-in session', () => {
  it('is kept in the store file and appears in no log line and no report', async () => {
    const storage = files.createSupabaseStorage();

    await storage.setItem(AUTH_CODE_VERIFIER_STORAGE_KEY, VERIFIER);
    await storage.setItem(AUTH_TOKEN_STORAGE_KEY, SESSION);
    expect(await storage.getItem(AUTH_TOKEN_STORAGE_KEY)).toBe(SESSION);
    await files.flushAppStoreStorage();
    expect(shell.disk('app-store.json')?.[AUTH_TOKEN_STORAGE_KEY]).toBe(SESSION);
    await storage.removeItem(AUTH_TOKEN_STORAGE_KEY);
    await storage.removeItem(AUTH_CODE_VERIFIER_STORAGE_KEY);

    const logged = shell.callsTo('plugin:log|log').map((call) => String(call.args.message));
    expect(logged).toContain('[STORAGE] setItem(quillory-auth-token): persisted');
    const everything = JSON.stringify([logged, reports.breadcrumbs, reports.exceptions]);
    for (const secret of ['eyJhbGciOiJIUzI1NiJ9', 'r-7f3a9', VERIFIER]) expect(everything).not.toContain(secret);
  });
});
