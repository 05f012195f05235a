// A Secret Service for end-to-end tests: Debian's gnome-keyring on the test desktop's session bus,
// its login keyring made and unlocked with a password given on standard input, in the desktop's
// throw-away HOME. The test desktop starts none on its own (scripts/with-desktop).
import { spawn, type ChildProcess } from 'node:child_process';
import { IDENTIFIER } from './app';
import { run, waitUntil } from './desktop';

const LOGIN_COLLECTION = '/org/freedesktop/secrets/collection/login';
/** The attributes the program keeps its sign-in under. */
const schemaAttributes = (key: string) => ['xdg:schema', `${IDENTIFIER}.Session`, 'key', key];

export interface Keyring {
  /** The secret the program keeps under the key, or undefined. */
  lookup(key: string): Promise<string | undefined>;
  /** Locks the login keyring, as a screen lock or a start without a login password leaves it. */
  lock(): Promise<void>;
  /** Ends the keyring service: the bus has none from then on. */
  stop(): Promise<void>;
}

const secretsCall = (method: string, ...args: string[]) =>
  run('gdbus', [
    'call',
    '--session',
    '--dest',
    'org.freedesktop.secrets',
    '--object-path',
    '/org/freedesktop/secrets',
    '--method',
    `org.freedesktop.Secret.Service.${method}`,
    ...args,
  ]);

/** Whether some Secret Service answers on the session bus (none is started on demand here). */
export async function secretServiceAnswers(): Promise<boolean> {
  return await secretsCall('OpenSession', 'plain', '<"">').then(
    () => true,
    () => false,
  );
}

export async function startKeyring(password = 'keyring-test-password'): Promise<Keyring> {
  const start = (): ChildProcess => {
    const child = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
      stdio: ['pipe', 'ignore', 'inherit'],
    });
    child.stdin?.end(password);
    return child;
  };
  const daemon = start();
  await waitUntil('the keyring service on the session bus', secretServiceAnswers, 30_000);
  return {
    async lookup(key) {
      const found = await run('secret-tool', ['lookup', ...schemaAttributes(key)]).catch(() => '');
      return found === '' ? undefined : found;
    },
    async lock() {
      await secretsCall('Lock', `['${LOGIN_COLLECTION}']`);
    },
    async stop() {
      if (daemon.exitCode === null && daemon.signalCode === null) {
        const ended = new Promise((resolve) => daemon.once('exit', resolve));
        daemon.kill('SIGTERM');
        await ended;
      }
      await waitUntil('the keyring service to leave the bus', async () => !(await secretServiceAnswers()), 30_000);
    },
  };
}

// Owns the Secret Service's name and never answers a call to it: a keyring that hangs.
const SILENT_SERVICE = `
import sys
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
def swallow(connection, message, incoming):
    if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL:
        return None
    return message
bus.add_filter(swallow)
Gio.bus_own_name_on_connection(bus, 'org.freedesktop.secrets', Gio.BusNameOwnerFlags.NONE,
                               lambda *a: print('READY', flush=True), lambda *a: sys.exit(1))
GLib.MainLoop().run()
`;

/** A Secret Service that takes every call and answers none; ends with the returned function. */
export async function startSilentSecretService(): Promise<() => Promise<void>> {
  const child = spawn('/usr/bin/python3', ['-c', SILENT_SERVICE], { stdio: ['ignore', 'pipe', 'inherit'] });
  let ready = false;
  child.stdout?.on('data', (chunk: Buffer) => {
    if (chunk.toString().includes('READY')) ready = true;
  });
  await waitUntil('the silent Secret Service to own its name', () => ready, 30_000);
  return async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const ended = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    await ended;
  };
}
