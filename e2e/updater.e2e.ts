// The updater in the real program against a loopback release server and a test key made with
// the minisign tool, with a stand-in installer; and the Debian package of the shipping build.
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import {
  chmodSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  realpathSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { BINARY, ROOT, IDENTIFIER, launch, VERSION, type RunningApp } from './lib/app';
import { waitUntil } from './lib/desktop';
import { waitForLog } from './lib/native-log';
import { waitForExit } from './lib/processes';

const work = mkdtempSync(join(tmpdir(), 'quillory-updater-'));
const sh = (cmd: string, args: string[]) => execFileSync(cmd, args, { encoding: 'utf8' });

function keyPair(name: string): { pub: string; key: string } {
  const pub = join(work, `${name}.pub`);
  const key = join(work, `${name}.key`);
  sh('minisign', ['-G', '-W', '-p', pub, '-s', key]);
  return { pub, key };
}
function sign(file: string, key: string, comment = 'quillory 0.3.0'): string {
  sh('minisign', ['-S', '-s', key, '-m', file, '-x', `${file}.minisig`, '-t', comment]);
  return Buffer.from(readFileSync(`${file}.minisig`)).toString('base64');
}

/** A Debian package of that version, as dpkg-deb builds it. */
function debianPackage(version: string): string {
  const root = join(work, `root-${version}`);
  mkdirSync(join(root, 'DEBIAN'), { recursive: true });
  writeFileSync(
    join(root, 'DEBIAN/control'),
    `Package: quillory\nVersion: ${version}\nArchitecture: amd64\nMaintainer: Quillory Developers <dev@quillory.invalid>\nDescription: test release\n`,
  );
  mkdirSync(join(root, 'usr/share/quillory'), { recursive: true });
  writeFileSync(join(root, 'usr/share/quillory/payload'), Buffer.alloc(2 << 20, 7));
  const file = join(work, `quillory_${version}_amd64.deb`);
  sh('dpkg-deb', ['--root-owner-group', '-Znone', '-b', root, file]);
  return file;
}

let server: Server;
let base = '';
let release: { pub: string; key: string };
let other: { pub: string; key: string };
let pkg = '';
let oldPkg = '';
const served = new Map<string, Buffer | string>();

beforeAll(async () => {
  release = keyPair('release');
  other = keyPair('other');
  pkg = debianPackage('0.3.0');
  oldPkg = debianPackage('0.1.0');
  server = createServer((req, res) => {
    const body = served.get(req.url ?? '');
    if (body === undefined) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Length': Buffer.byteLength(body) }).end(body);
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const address = server.address();
  base = `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}`;
});

afterAll(() => {
  server?.close();
  rmSync(work, { recursive: true, force: true });
});

function offer(signature: string, file = pkg): void {
  served.set(
    '/latest.json',
    JSON.stringify({
      version: '0.3.0',
      notes: 'Faster search',
      pub_date: '2026-12-01T10:00:00Z',
      platforms: { 'linux-x86_64': { url: `${base}/quillory_0.3.0_amd64.deb`, signature } },
    }),
  );
  served.set('/quillory_0.3.0_amd64.deb', readFileSync(file));
}

// The stand-in installer records the package it was given, the stand-in restart that it ran.
// With `recordExit` the program runs behind a wrapper that records its exit code (the driver
// then ends only the wrapper, so use it only where the program ends by itself).
interface RunFiles {
  exit: string;
  args: string;
  sha: string;
  restarted: string;
}
let goodFiles: RunFiles = { exit: '', args: '', sha: '', restarted: '' };
async function start(name: string, recordExit = false): Promise<{ app: RunningApp; files: RunFiles }> {
  const dir = join(work, name);
  mkdirSync(dir);
  const files = {
    exit: join(dir, 'exit-code'),
    args: join(dir, 'installer.args'),
    sha: join(dir, 'installer.sha'),
    restarted: join(dir, 'restarted'),
  };
  const installer = join(dir, 'installer');
  writeFileSync(
    installer,
    `#!/bin/sh\necho "$@" > '${files.args}'\nsha256sum < "$1" | cut -d' ' -f1 > '${files.sha}'\n`,
  );
  const restart = join(dir, 'restart');
  writeFileSync(restart, `#!/bin/sh\ntouch '${files.restarted}'\n`);
  const wrapper = join(dir, 'quillory');
  writeFileSync(wrapper, `#!/bin/sh\n'${BINARY}' "$@"\necho $? > '${files.exit}'\n`);
  for (const f of [installer, restart, wrapper]) chmodSync(f, 0o755);
  if (recordExit) goodFiles = files;
  process.env.QUILLORY_UPDATER_ENDPOINT = `${base}/latest.json`;
  process.env.QUILLORY_UPDATER_PUBKEY = Buffer.from(readFileSync(release.pub)).toString('base64');
  process.env.QUILLORY_UPDATER_INSTALLER = installer;
  process.env.QUILLORY_UPDATER_RESTART = restart;
  const app = await launch([], recordExit ? wrapper : BINARY);
  return { app, files };
}

// The driver ends the program without waiting for it; a new launch while it is still there would
// hand its command line to it and end at once.
async function stopAndWait(app: RunningApp, binary: string): Promise<void> {
  await app.stop();
  await waitForExit(realpathSync(binary));
}

/** The text of a file its writer ends with a newline, once it is complete. */
const waitForFile = (file: string, ms = 30000) =>
  waitUntil(
    file,
    () => existsSync(file) && readFileSync(file, 'utf8').endsWith('\n') && readFileSync(file, 'utf8').trim(),
    ms,
  );

// The page runs the update once at start-up (automatic updates are on by default), so launching
// against the release server is all it takes.
describe('updater', () => {
  it('downloads a newer signed package at start-up, verifies it, hands it to the installer, restarts and ends with 0', async () => {
    offer(sign(pkg, release.key));
    // The program may end before the driver sees its page.
    const started = start('good', true).catch(() => undefined);
    const files = goodFiles;
    expect(await waitForFile(files.exit, 60000)).toBe('0');
    expect(await waitForFile(files.sha)).toBe(createHash('sha256').update(readFileSync(pkg)).digest('hex'));
    await waitUntil('the stand-in restart', () => existsSync(files.restarted), 5000);
    const app = (await started)?.app;
    await app?.stop();
  });

  it('refuses a package signed with another key: the update ends failed with the reason and the program stays', async () => {
    offer(sign(pkg, other.key));
    const { app, files } = await start('wrong-key');
    const reason = 'The update is not signed with the configured key: the signature was made with a different key';
    await waitForLog(`[UPDATER] Update check failed: ${reason}`, 15000);
    // The same answer when the page asks again, and the program goes on.
    const found = await app.page.invoke('plugin:updater|check');
    expect(found.ok).toBe(true);
    expect(await app.page.invoke('plugin:updater|download_and_install', { rid: found.value.rid })).toEqual({
      ok: false,
      error: reason,
    });
    expect(await app.page.invoke('plugin:app|version')).toEqual({ ok: true, value: VERSION });
    expect(existsSync(files.sha)).toBe(false);
    await stopAndWait(app, BINARY);
  });
});

describe('updater rollbacks', () => {
  // A properly signed older release, announced as a newer one: refused by the automatic check at
  // start, nothing reaches the installer, and the program stays.
  it.each([
    [
      'signed as what it is',
      () => sign(oldPkg, release.key, 'quillory 0.1.0'),
      'The update was refused: its signature is for version 0.1.0, but version 0.3.0 is offered',
    ],
    [
      'signed under the offered version',
      () => sign(oldPkg, release.key, 'quillory 0.3.0'),
      'The update was refused: the package holds version 0.1.0, but version 0.3.0 is offered',
    ],
  ])('an older package %s is refused', async (name, signature, reason) => {
    offer(signature(), oldPkg);
    const { app, files } = await start(`rollback-${name.replace(/\W+/g, '-')}`);
    await waitForLog(`[UPDATER] Update check failed: ${reason}`, 30000);
    expect(existsSync(files.args)).toBe(false);
    expect(await app.page.invoke('plugin:app|version')).toEqual({ ok: true, value: VERSION });
    await stopAndWait(app, BINARY);
  });
});

describe('package', () => {
  it('the package-kind marker: bundle_type answers nothing untouched and "DEB" once rewritten', async () => {
    const marked = join(work, 'marked');
    mkdirSync(marked);
    // The launcher and the program module it loads from beside it; the marker is the module's.
    const copy = join(marked, 'quillory');
    const module = join(marked, 'quillory-program.so');
    copyFileSync(BINARY, copy);
    copyFileSync(join(dirname(BINARY), 'quillory-program.so'), module);
    chmodSync(copy, 0o755);
    sh(join(ROOT, 'scripts/set-bundle-kind'), [module, 'DEB']);
    for (const [binary, kind] of [
      [BINARY, null],
      [copy, 'DEB'],
    ] as const) {
      const app = await launch([], binary);
      expect(await app.page.invoke('plugin:app|bundle_type')).toEqual({ ok: true, value: kind });
      await stopAndWait(app, binary);
    }
  });

  it('refuses to package a test build', () => {
    const r = spawnSync(join(ROOT, 'scripts/package-deb'), [dirname(BINARY), work], { encoding: 'utf8' });
    expect(r.status).not.toBe(0);
    expect(r.stderr).toContain('is a test build');
  });

  const shipped = process.env.QUILLORY_SHIPPED_BINARY;
  it.skipIf(!shipped)(
    'builds a Debian package of the shipping build with its files, marker and no lintian errors',
    () => {
      const deb = sh(join(ROOT, 'scripts/package-deb'), [dirname(shipped!), work]).trim();
      const listing = sh('dpkg-deb', ['-c', deb]);
      const paths = listing
        .split('\n')
        .filter(Boolean)
        .map((l) => l.split(/\s+/).slice(5).join(' ').replace(/^\.\//, ''));
      const expected = [
        'usr/bin/quillory',
        'usr/lib/quillory/quillory-program.so',
        `usr/share/applications/${IDENTIFIER}.desktop`,
        `usr/share/metainfo/${IDENTIFIER}.metainfo.xml`,
        'usr/share/doc/quillory/copyright',
        ...[16, 24, 32, 48, 64, 256].map((s) => `usr/share/icons/hicolor/${s}x${s}/apps/quillory.png`),
      ];
      for (const p of expected) expect(paths).toContain(p);
      expect(listing).toMatch(/-rwxr-xr-x root\/root .* \.\/usr\/bin\/quillory/);
      expect(sh('dpkg-deb', ['-f', deb, 'Package', 'Version'])).toBe(`Package: quillory\nVersion: ${VERSION}\n`);

      const unpacked = join(work, 'unpacked');
      sh('dpkg-deb', ['-x', deb, unpacked]);
      const launcher = join(unpacked, 'usr/bin/quillory');
      const program = join(unpacked, 'usr/lib/quillory/quillory-program.so');
      // The marker as the packaging step wrote it, and the protections of the launcher and the module.
      expect(sh('readelf', ['-x', '.quillory_bundle', program])).toContain('5142554e 444c4500 03000000 44454200');
      for (const [file, flags] of [
        [launcher, /FLAGS_1.*NOW.*PIE/],
        [program, /BIND_NOW|FLAGS_1.*NOW/],
      ] as const) {
        const headers = sh('readelf', ['-h', '-l', '-d', '--wide', file]);
        expect(headers).toMatch(/Type:\s+DYN/);
        expect(headers).toMatch(/GNU_RELRO/);
        expect(headers).toMatch(flags);
        expect(headers).toMatch(/GNU_STACK\s+\S+\s+\S+\s+\S+\s+\S+\s+\S+\s+RW /);
      }
      const symbols = sh('readelf', ['--dyn-syms', '--wide', program]);
      expect(symbols).toContain('__stack_chk_fail');
      expect(symbols).toMatch(/__\w+_chk@/);
      const metainfo = readFileSync(join(unpacked, `usr/share/metainfo/${IDENTIFIER}.metainfo.xml`), 'utf8');
      expect(metainfo).toContain('<name>Quillory</name>');
      expect(metainfo).toContain(`<release version="${VERSION}"`);
      expect(metainfo).toMatch(/<developer id="[^"]+">\s*<name>quillory<\/name>/);
      const icon = readFileSync(join(unpacked, 'usr/share/icons/hicolor/256x256/apps/quillory.png'));
      expect(icon.subarray(1, 4).toString()).toBe('PNG');
      expect(icon.readUInt32BE(16)).toBe(256);

      const lint = spawnSync('lintian', ['--tag-display-limit', '0', deb], { encoding: 'utf8' });
      expect(lint.stdout.split('\n').filter((l) => l.startsWith('E:'))).toEqual([]);
    },
    300000,
  );
});
