// The sign-in client's storage inside the app goes to the host's keyring commands alone: no store
// file of the page holds the session, and no log line its values.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { freshStorage, type FreshStorage } from '../../../tests/fresh-storage';
import { installShellDouble, type ShellDouble } from '../../../tests/shell-double';
import { AUTH_CODE_VERIFIER_STORAGE_KEY, AUTH_TOKEN_STORAGE_KEY, createSessionStorage } from './index';

const SESSION = JSON.stringify({ access_token: 'eyJhbGciOiJIUzI1NiJ9.a2V5cmluZw.c2ln', refresh_token: 'r-91c2' });
const VERIFIER = 'pkce-verifier-7a0b';

let shell: ShellDouble;
let files: FreshStorage;

beforeEach(() => {
  shell = installShellDouble();
  files = freshStorage();
});
afterEach(async () => {
  await files.flushAppStoreStorage();
  shell.uninstall();
});

describe('the session storage', () => {
  it('keeps the session with the host, outside the store files, and logs no value', async () => {
    const storage = createSessionStorage({ trackWrite: files.trackStoreWrite, outsideApp: () => files.sessionStorage });
    await storage.setItem(AUTH_CODE_VERIFIER_STORAGE_KEY, VERIFIER);
    await storage.setItem(AUTH_TOKEN_STORAGE_KEY, SESSION);
    expect(await storage.getItem(AUTH_TOKEN_STORAGE_KEY)).toBe(SESSION);
    expect([...shell.keyring.keys()].sort()).toEqual([AUTH_TOKEN_STORAGE_KEY, AUTH_CODE_VERIFIER_STORAGE_KEY].sort());
    await storage.removeItem(AUTH_CODE_VERIFIER_STORAGE_KEY);
    expect(await storage.getItem(AUTH_CODE_VERIFIER_STORAGE_KEY)).toBeNull();

    await files.finishPendingStoreWrites();
    expect(shell.callsTo('plugin:store|load')).toEqual([]);
    const logged = JSON.stringify(shell.callsTo('plugin:log|log').map((call) => call.args.message));
    for (const secret of ['eyJhbGciOiJIUzI1NiJ9', 'r-91c2', VERIFIER]) expect(logged).not.toContain(secret);
  });

  it('fails the write when the host could keep it nowhere, so the client does not count it as kept', async () => {
    shell.fail('plugin:keyring|set', 'the store file could not be written: No space left on device');
    const storage = createSessionStorage({ trackWrite: files.trackStoreWrite, outsideApp: () => files.sessionStorage });
    await expect(storage.setItem(AUTH_TOKEN_STORAGE_KEY, SESSION)).rejects.toThrow('No space left on device');
  });
});
