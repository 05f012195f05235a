// A Wayland session on a headless compositor (sway, KWin or mutter, with its XWayland), as a GNOME, KDE
// or sway login gives one: WAYLAND_DISPLAY for Wayland clients and DISPLAY for the XWayland server.
// sway refuses to run as root: as root, sway runs as a system user of the tests' own. KWin runs as the
// tests' user, as in a login, where it can tell which program a client runs (see startKwin).
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import {
  chmodSync,
  chownSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import { join } from 'node:path';
import { waitUntil } from './desktop';

const COMPOSITOR_USER = 'quillory-compositor';

export interface WaylandSession {
  readonly compositor: 'sway' | 'kwin' | 'mutter';
  /** The XWayland server's display, e.g. ":1". */
  readonly display: string;
  /** The compositor's socket, as an absolute path (libwayland takes one in WAYLAND_DISPLAY). */
  readonly waylandDisplay: string;
  /** The compositor's runtime folder (XDG_RUNTIME_DIR of its clients). */
  readonly runtime: string;
  /** The compositor's own folder (its config, and what its key bindings write). */
  readonly folder: string;
  /** The session's D-Bus bus (DBUS_SESSION_BUS_ADDRESS), where the compositor serves one of its own. */
  readonly bus?: string;
  stop(): Promise<void>;
}

function compositorUser(): { uid: number; gid: number } | undefined {
  if (process.getuid?.() !== 0) return undefined;
  const id = (flag: string) => spawnSync('id', [flag, COMPOSITOR_USER], { encoding: 'utf8' });
  if (id('-u').status !== 0) {
    const made = spawnSync(
      'useradd',
      ['--system', '--no-create-home', '--shell', '/usr/sbin/nologin', COMPOSITOR_USER],
      { encoding: 'utf8' },
    );
    // Another test file may have made it in the meantime.
    if (made.status !== 0 && id('-u').status !== 0) throw new Error(`useradd ${COMPOSITOR_USER}: ${made.stderr}`);
  }
  return { uid: Number(id('-u').stdout.trim()), gid: Number(id('-g').stdout.trim()) };
}

/** Starts a compositor in a folder of its own and waits until it and its XWayland are up. */
async function startCompositor(
  name: WaylandSession['compositor'],
  asOtherUser: boolean,
  folder: string,
  runtime: string,
  names: string,
  command: string[],
  extraEnv: Record<string, string>,
): Promise<WaylandSession> {
  const user = asOtherUser ? compositorUser() : undefined;
  if (user) for (const path of [folder, runtime]) chownSync(path, user.uid, user.gid);
  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: folder,
    XDG_RUNTIME_DIR: runtime,
    ...extraEnv,
  };
  const full = user ? ['setpriv', `--reuid=${user.uid}`, `--regid=${user.gid}`, '--clear-groups', ...command] : command;
  let log = '';
  const child: ChildProcess = spawn(full[0]!, full.slice(1), { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout?.on('data', (chunk: Buffer) => (log += chunk.toString()));
  child.stderr?.on('data', (chunk: Buffer) => (log += chunk.toString()));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      const killer = setTimeout(() => child.kill('SIGKILL'), 10_000);
      await ended;
      clearTimeout(killer);
    }
    rmSync(folder, { recursive: true, force: true });
  };
  try {
    const [display, wayland] = await waitUntil(
      `${name} and its XWayland`,
      () => {
        if (child.exitCode !== null) throw new Error(`${name} ended (${child.exitCode}): ${log}`);
        const found = existsSync(names) ? readFileSync(names, 'utf8').trim().split(' ') : [];
        return found.length === 2 && existsSync(`/tmp/.X11-unix/X${found[0]!.slice(1)}`) && found;
      },
      30_000,
    );
    return {
      compositor: name,
      display: display!,
      waylandDisplay: wayland!.startsWith('/') ? wayland! : join(runtime, wayland!),
      runtime,
      folder,
      stop,
    };
  } catch (error) {
    await stop();
    throw new Error(`${String(error)}\n${log}`);
  }
}

function sessionFolder(): { folder: string; runtime: string; names: string } {
  const folder = mkdtempSync('/tmp/quillory-wayland-');
  const runtime = join(folder, 'runtime');
  mkdirSync(runtime, { mode: 0o700 });
  return { folder, runtime, names: join(folder, 'displays') };
}

/** What the session's first client runs: lets the tests' user into XWayland and tells both displays. */
function announce(names: string, asOtherUser: boolean): string {
  // XWayland admits the session's own user only: the tests' user (root) is let in as well.
  const admit =
    asOtherUser && compositorUser() ? `until xhost +si:localuser:root >/dev/null 2>&1; do sleep 0.1; done; ` : '';
  return `${admit}echo "$DISPLAY $WAYLAND_DISPLAY" > ${names}`;
}

/** `config`: more lines of sway's configuration (key bindings, ...). */
export async function startSway(options: { config?: string[] } = {}): Promise<WaylandSession> {
  const { folder, runtime, names } = sessionFolder();
  const more = (options.config ?? []).map((line) => `${line}\n`).join('');
  writeFileSync(join(folder, 'config'), `xwayland force\nexec sh -c '${announce(names, true)}'\n${more}`);
  return startCompositor('sway', true, folder, runtime, names, ['sway', '-c', join(folder, 'config')], {
    WLR_BACKENDS: 'headless',
    WLR_LIBINPUT_NO_DEVICES: '1',
    WLR_RENDERER: 'pixman',
  });
}

export const hasKwin = spawnSync('sh', ['-c', 'command -v kwin_wayland']).status === 0;

/**
 * A compositor that runs as the tests' user and starts the session's first client itself (KWin,
 * mutter), ending when that client ends: the client tells the displays (after `admit`, a shell line
 * that lets the tests' user in) and then waits for the compositor. `command` gets the client's path.
 * With `bus`, the session has a D-Bus bus of its own, as a login has, in DBUS_SESSION_BUS_ADDRESS.
 */
async function startWithFirstClient(
  name: WaylandSession['compositor'],
  options: { admit: string; bus: boolean; env: Record<string, string> },
  command: (folder: string, client: string) => string[],
): Promise<WaylandSession> {
  const { folder, runtime, names } = sessionFolder();
  const bus = options.bus ? await startSessionBus(folder) : undefined;
  const client = join(folder, 'announce');
  const clientPid = join(folder, 'announce.pid');
  writeFileSync(
    client,
    `#!/bin/sh\necho $$ > ${clientPid}\n${options.admit}echo "$DISPLAY $WAYLAND_DISPLAY" > ${names}\n` +
      `while kill -0 $PPID 2>/dev/null; do sleep 1; done\n`,
    { mode: 0o755 },
  );
  // The client ends with the compositor, whoever its parent turned out to be.
  const endClient = (pid: number | undefined) => {
    if (pid === undefined) return;
    try {
      process.kill(pid, 'SIGTERM');
    } catch {
      // ended already
    }
  };
  const readPid = () =>
    existsSync(clientPid) ? Number(readFileSync(clientPid, 'utf8').trim()) || undefined : undefined;
  try {
    const session = await startCompositor(name, false, folder, runtime, names, command(folder, client), {
      ...options.env,
      ...(bus ? { DBUS_SESSION_BUS_ADDRESS: bus.address } : {}),
    });
    return {
      ...session,
      ...(bus ? { bus: bus.address } : {}),
      async stop() {
        const pid = readPid();
        await session.stop();
        endClient(pid);
        await bus?.stop();
      },
    };
  } catch (error) {
    endClient(readPid());
    await bus?.stop();
    rmSync(folder, { recursive: true, force: true });
    throw error;
  }
}

/**
 * KDE Plasma's compositor on a virtual output, with its XWayland. The package gives its binary a
 * file capability (CAP_SYS_RESOURCE), which a user without it may not run: the session runs a plain
 * copy of it instead. It runs as the tests' user, as a login's compositor runs as the person's:
 * KWin lets a program use its restricted interfaces (fake input, the window list) only once it has
 * read the program's binary from /proc/PID/exe, which a compositor of another user may not read.
 * With `bus`, KWin serves its global shortcuts on the session's own bus, as in a Plasma login.
 */
export function startKwin(options: { bus?: boolean } = {}): Promise<WaylandSession> {
  return startWithFirstClient(
    'kwin',
    { admit: '', bus: options.bus ?? false, env: { QT_QPA_PLATFORM: 'offscreen' } },
    (folder, client) => {
      const binary = join(folder, 'kwin_wayland');
      copyFileSync('/usr/bin/kwin_wayland', binary);
      chmodSync(binary, 0o755);
      return [binary, '--virtual', '--xwayland', '--socket', 'wayland-quillory', client];
    },
  );
}

/** A dbus-daemon for one session, its socket in the session's folder. */
async function startSessionBus(folder: string): Promise<{ address: string; stop(): Promise<void> }> {
  const socket = join(folder, 'bus');
  const address = `unix:path=${socket}`;
  let log = '';
  const daemon = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', `--address=${address}`], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  daemon.stderr?.on('data', (chunk: Buffer) => (log += chunk.toString()));
  const stop = async () => {
    if (daemon.exitCode !== null || daemon.signalCode !== null) return;
    const ended = new Promise((resolve) => daemon.once('exit', resolve));
    daemon.kill('SIGTERM');
    await ended;
  };
  try {
    await waitUntil('the session bus', () => {
      if (daemon.exitCode !== null) throw new Error(`dbus-daemon ended (${daemon.exitCode}): ${log}`);
      return existsSync(socket);
    });
  } catch (error) {
    await stop();
    rmSync(folder, { recursive: true, force: true });
    throw error;
  }
  return { address, stop };
}

export const hasMutter = spawnSync('sh', ['-c', 'command -v mutter && command -v dbus-daemon']).status === 0;

/**
 * GNOME's compositor, headless on a virtual monitor, with its XWayland. Its services (the
 * remote-desktop one among them) are on the session bus, so the session has a bus of its own, as a
 * GNOME login has. Its XWayland admits clients with its cookie only: the first client lets the
 * tests' user in.
 */
export function startMutter(): Promise<WaylandSession> {
  return startWithFirstClient(
    'mutter',
    { admit: 'until xhost +si:localuser:$(id -un) >/dev/null 2>&1; do sleep 0.1; done\n', bus: true, env: {} },
    (_folder, client) => [
      'mutter',
      '--headless',
      '--wayland',
      '--virtual-monitor',
      '1280x720',
      '--wayland-display',
      'wayland-quillory',
      '--',
      client,
    ],
  );
}
