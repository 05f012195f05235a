// The page's command contract (src/lib/host-commands.ts) held against the host: the test build of
// the program lists the commands it registers and the platform commands it grants the page
// (`--list-commands`). The program's own commands must be the same list on both sides; each
// platform command the page declares must be registered and granted.
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { hostCommands } from '../src/lib/host-commands';

const BINARY = process.env.QUILLORY_BINARY ?? resolve(process.cwd(), '../build/test/quillory');

function hostLists(): { registered: string[]; granted: string[] } {
  if (!existsSync(BINARY)) throw new Error(`No test build at ${BINARY}: build it first (make test-build)`);
  // Log lines may share the output; only the listing's own lines are read.
  const output = execFileSync(BINARY, ['--list-commands'], {
    encoding: 'utf8',
    timeout: 60_000,
    env: { ...process.env, DISPLAY: '' },
  });
  const lines = output.split('\n');
  const take = (prefix: string): string[] =>
    lines.filter((line) => line.startsWith(prefix)).map((line) => line.slice(prefix.length).trim());
  return { registered: take('command '), granted: take('granted ') };
}

const isPlatform = (name: string): boolean => name.startsWith('plugin:');
const mobileOnly = (name: string): boolean =>
  (hostCommands as Record<string, { mobileOnly?: true }>)[name]?.mobileOnly === true;

describe('the command contract', () => {
  const host = hostLists();
  const page = Object.keys(hostCommands);

  it('declares exactly the program commands the host dispatches', () => {
    expect(page.filter((name) => !isPlatform(name)).sort()).toEqual(
      host.registered.filter((name) => !isPlatform(name)).sort(),
    );
  });

  it('declares only platform commands the host registers and grants the page', () => {
    const platform = page.filter((name) => isPlatform(name) && !mobileOnly(name));
    expect(platform.length).toBeGreaterThan(0);
    expect(platform.filter((name) => !host.registered.includes(name))).toEqual([]);
    expect(platform.filter((name) => !host.granted.includes(name))).toEqual([]);
  });

  it('marks as mobile-only just the commands this host does not serve', () => {
    const marked = page.filter(mobileOnly);
    expect(marked.filter((name) => host.registered.includes(name) || host.granted.includes(name))).toEqual([]);
  });
});
