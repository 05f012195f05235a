// A Wayland session on a headless compositor (sway, with its XWayland), as a GNOME, KDE or sway
// login gives one: WAYLAND_DISPLAY for Wayland clients and DISPLAY for the XWayland server.
// sway refuses to run as root: as root, it runs as a system user of the tests' own.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { chownSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { waitUntil } from './desktop';

const COMPOSITOR_USER = 'quillory-compositor';

export interface WaylandSession {
  /** The XWayland server's display, e.g. ":1". */
  readonly display: string;
  /** The compositor's socket, as an absolute path (libwayland takes one in WAYLAND_DISPLAY). */
  readonly waylandDisplay: string;
  /** The compositor's own folder (its config, and what its key bindings write). */
  readonly folder: string;
  stop(): Promise<void>;
}

function compositorUser(): { uid: number; gid: number } | undefined {
  if (process.getuid?.() !== 0) return undefined;
  const id = (flag: string) => spawnSync('id', [flag, COMPOSITOR_USER], { encoding: 'utf8' });
  if (id('-u').status !== 0) {
    const made = spawnSync('useradd', ['--system', '--no-create-home', '--shell', '/usr/sbin/nologin', COMPOSITOR_USER], { encoding: 'utf8' });
    // Another test file may have made it in the meantime.
    if (made.status !== 0 && id('-u').status !== 0) throw new Error(`useradd ${COMPOSITOR_USER}: ${made.stderr}`);
  }
  return { uid: Number(id('-u').stdout.trim()), gid: Number(id('-g').stdout.trim()) };
}

/** `config`: more lines of sway's configuration (key bindings, ...). */
export async function startSway(options: { config?: string[] } = {}): Promise<WaylandSession> {
  const folder = mkdtempSync('/tmp/quillory-wayland-');
  const runtime = join(folder, 'runtime');
  mkdirSync(runtime, { mode: 0o700 });
  const names = join(folder, 'displays');
  const user = compositorUser();
  // XWayland admits the session's own user only: the tests' user (root) is let in as well.
  const admit = user ? `until xhost +si:localuser:root >/dev/null 2>&1; do sleep 0.1; done; ` : '';
  writeFileSync(join(folder, 'config'), `xwayland force\nexec sh -c '${admit}echo "$DISPLAY $WAYLAND_DISPLAY" > ${names}'\n${(options.config ?? []).map((line) => `${line}\n`).join('')}`);
  if (user) for (const path of [folder, runtime]) chownSync(path, user.uid, user.gid);
  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: folder,
    XDG_RUNTIME_DIR: runtime,
    WLR_BACKENDS: 'headless',
    WLR_LIBINPUT_NO_DEVICES: '1',
    WLR_RENDERER: 'pixman',
  };
  const sway = ['sway', '-c', join(folder, 'config')];
  const command = user ? ['setpriv', `--reuid=${user.uid}`, `--regid=${user.gid}`, '--clear-groups', ...sway] : sway;
  let log = '';
  const child: ChildProcess = spawn(command[0]!, command.slice(1), { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout?.on('data', (chunk: Buffer) => (log += chunk.toString()));
  child.stderr?.on('data', (chunk: Buffer) => (log += chunk.toString()));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await ended;
    }
    rmSync(folder, { recursive: true, force: true });
  };
  try {
    const [display, wayland] = await waitUntil('the compositor and its XWayland', () => {
      if (child.exitCode !== null) throw new Error(`sway ended (${child.exitCode}): ${log}`);
      const found = existsSync(names) ? readFileSync(names, 'utf8').trim().split(' ') : [];
      return found.length === 2 && existsSync(`/tmp/.X11-unix/X${found[0]!.slice(1)}`) && found;
    }, 30_000);
    return { display: display!, waylandDisplay: join(runtime, wayland!), folder, stop };
  } catch (error) {
    await stop();
    throw new Error(`${String(error)}\n${log}`);
  }
}
