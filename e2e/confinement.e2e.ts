// The page's confinement: its web process runs in WebKit's sandbox, which cannot see the user's
// files, and every browser permission it asks for is refused.
import { existsSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { BINARY, launch, type RunningApp } from './lib/app';

let app: RunningApp;
const SECRET = join(process.env.HOME ?? '/nonexistent', 'private-notes.txt');

beforeAll(async () => {
  writeFileSync(SECRET, 'not for the page\n', { mode: 0o600 });
  app = await launch();
});
afterAll(async () => {
  await app?.stop();
});

function parentOf(pid: number): number {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
}

/** The web processes started by our program (through the sandbox's launcher or directly). */
function webProcesses(): number[] {
  const ours = new Set<number>();
  const all: number[] = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const exe = readlinkSync(`/proc/${entry}/exe`);
      if (exe === BINARY) ours.add(Number(entry));
      if (exe.endsWith('/WebKitWebProcess')) all.push(Number(entry));
    } catch {
      // gone, or not ours to look at
    }
  }
  return all.filter((pid) => {
    for (let p = pid, hops = 0; p > 1 && hops < 10; p = parentOf(p), hops++) if (ours.has(p)) return true;
    return false;
  });
}

describe('web process sandbox', () => {
  it('runs the page in its own namespaces, where the home folder is not to be seen', () => {
    const pids = webProcesses();
    expect(pids.length).toBeGreaterThan(0);
    expect(existsSync(SECRET)).toBe(true);
    for (const pid of pids) {
      expect(readlinkSync(`/proc/${pid}/ns/mnt`)).not.toBe(readlinkSync('/proc/self/ns/mnt'));
      expect(readlinkSync(`/proc/${pid}/ns/net`)).not.toBe(readlinkSync('/proc/self/ns/net'));
      expect(existsSync(`/proc/${pid}/root${SECRET}`)).toBe(false);
    }
  });
});

describe('browser permissions', () => {
  it('refuses notifications, location, media and clipboard reads', async () => {
    const result = await app.page.executeAsync<Record<string, string>>(
      `const done = arguments[0];
       const out = {};
       const settle = (p) => Promise.race([p, new Promise((r) => setTimeout(() => r('no answer'), 5000))]);
       (async () => {
         out.notification = await settle(Notification.requestPermission());
         out.geolocation = await settle(new Promise((r) => navigator.geolocation.getCurrentPosition(
           () => r('granted'), (e) => r(e.code === 1 ? 'denied' : 'error ' + e.code))));
         out.media = await settle(navigator.mediaDevices
           ? navigator.mediaDevices.getUserMedia({ audio: true }).then(() => 'granted', (e) => e.name)
           : Promise.resolve('unavailable'));
         out.clipboard = await settle(navigator.clipboard
           ? navigator.clipboard.readText().then(() => 'granted', (e) => e.name)
           : Promise.resolve('unavailable'));
         done(out);
       })();`,
    );
    expect(result.notification).toBe('denied');
    expect(result.geolocation).toBe('denied');
    // Without devices or a clipboard API the engine may refuse on its own; never may it grant.
    expect(result.media).not.toBe('granted');
    expect(result.clipboard).not.toBe('granted');
  });
});
