// The host's reads of the command arguments held against the page's contract, as host-commands.test.ts
// holds the command names: each key a native command body reads through its argument readers
// (shell/api/args.hpp) is one the page declares for a command of that body's group, of a kind that
// reader takes; each argument the page requires is read by its group. The description of the page's
// side is generated from src/lib/host-commands.ts (command-args.ts).
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { type ArgKind, describeCommandArgs } from './command-args';

const ROOT = resolve(process.cwd(), '..');
const contract = describeCommandArgs(join(process.cwd(), 'src/lib/host-commands.ts'));

interface Group {
  /** The native files (or folders) whose command bodies serve these commands. */
  sources: string[];
  serves: (command: string) => boolean;
  /** Keys read for commands the page does not send, or only to refuse them: key -> why. */
  readElsewhere?: Record<string, string>;
  /** Keys the page sends that the host does not read: key -> why. */
  unread?: Record<string, string>;
}

const prefixed =
  (...prefixes: string[]) =>
  (command: string): boolean =>
    prefixes.some((prefix) => command.startsWith(prefix));

const GROUPS: Group[] = [
  { sources: ['native/src/lib/commands/dispatcher.cpp'], serves: (command) => !command.startsWith('plugin:') },
  {
    sources: ['native/src/shell/commands/core_commands.cpp'],
    serves: prefixed('plugin:window|', 'plugin:event|'),
    readElsewhere: { value: 'set_always_on_top, a window command the page does not send' },
    unread: { target: "a listener hears its event from every window: the page's target narrows nothing here" },
  },
  { sources: ['native/src/plugins/clipboard'], serves: prefixed('plugin:clipboard-manager|') },
  { sources: ['native/src/plugins/dialog'], serves: prefixed('plugin:dialog|') },
  { sources: ['native/src/plugins/log'], serves: prefixed('plugin:log|') },
  {
    sources: ['native/src/plugins/opener'],
    serves: prefixed('plugin:opener|'),
    readElsewhere: { with: 'read only to refuse a chosen program' },
  },
  { sources: ['native/src/plugins/store'], serves: prefixed('plugin:store|') },
  { sources: ['native/src/plugins/keyring'], serves: prefixed('plugin:keyring|') },
  { sources: ['native/src/plugins/updater/updater_plugin.cpp'], serves: prefixed('plugin:updater|') },
];

/** What each reader of args.hpp takes; null: the key names the request's body, not an argument. */
const READERS: Record<string, ArgKind | null> = {
  boolean: 'boolean',
  optional_boolean: 'boolean',
  string: 'string',
  optional_string: 'string',
  u64: 'number',
  u32: 'number',
  strings: 'string[]',
  byte_array: 'number[]',
  body_or_byte_array: null,
  value: 'any',
  find: 'any',
};

interface Read {
  key: string;
  kind: ArgKind | null;
  at: string;
}

function sourceFiles(path: string): string[] {
  const full = join(ROOT, path);
  if (!statSync(full).isDirectory()) return [full];
  return readdirSync(full)
    .filter((name) => name.endsWith('.cpp'))
    .map((name) => join(full, name));
}

/** The argument reads of a native file: readers called with a key, and local helpers that pass theirs on. */
function readsOf(file: string): Read[] {
  const text = readFileSync(file, 'utf8');
  const readers = new Map(Object.entries(READERS));
  // `auto text = [&args](const char* key) { return args.optional_string(key, …); }`
  for (const helper of text.matchAll(/auto (\w+) = \[[^\]]*\]\(const char\* key\) \{\s*return args\.(\w+)\(key/g)) {
    const [, name, reader] = helper;
    if (name && reader && readers.has(reader)) readers.set(name, readers.get(reader) ?? null);
  }
  const names = [...readers.keys()].join('|');
  const reads: Read[] = [];
  for (const call of text.matchAll(new RegExp(`\\b(${names})\\(\\s*"([A-Za-z_]\\w*)"`, 'g'))) {
    const [, reader, key] = call;
    if (!reader || !key) continue;
    const line = text.slice(0, call.index).split('\n').length;
    reads.push({ key, kind: readers.get(reader) ?? null, at: `${file.slice(ROOT.length + 1)}:${line}` });
  }
  return reads;
}

describe('the command arguments', () => {
  it('are read from the contract of every program command and platform command group', () => {
    const served = Object.keys(contract).filter((command) => !contract[command]?.mobileOnly);
    expect(served.filter((command) => !GROUPS.some((group) => group.serves(command)))).toEqual([
      // Commands without arguments, served elsewhere.
      'plugin:app|version',
      'plugin:os|hostname',
      'plugin:autostart|is_enabled',
      'plugin:autostart|enable',
      'plugin:autostart|disable',
      'plugin:deep-link|get_current',
    ]);
    for (const command of served.filter((c) => !GROUPS.some((group) => group.serves(c))))
      expect(contract[command]?.args, command).toEqual({});
  });

  it.each(GROUPS.map((group) => [group.sources.join(', '), group] as const))(
    'read by %s are the ones the page sends, of its kinds',
    (_sources, group) => {
      const commands = Object.entries(contract).filter(([command, spec]) => group.serves(command) && !spec.mobileOnly);
      const reads = group.sources.flatMap(sourceFiles).flatMap(readsOf);
      expect(reads.length, 'no argument reads found').toBeGreaterThan(0);

      const wrong: string[] = [];
      for (const read of reads) {
        if (read.kind === null || group.readElsewhere?.[read.key]) continue;
        const declared = commands.flatMap(([, spec]) => spec.args[read.key]?.kinds ?? []);
        if (declared.length === 0) wrong.push(`${read.at}: reads \`${read.key}\`, which the page never sends`);
        else if (read.kind !== 'any' && !declared.includes(read.kind) && !declared.includes('any'))
          wrong.push(`${read.at}: reads \`${read.key}\` as ${read.kind}; the page sends ${declared.join(' or ')}`);
      }
      const readKeys = new Set(reads.map((read) => read.key));
      for (const [command, spec] of commands)
        for (const [key, arg] of Object.entries(spec.args))
          if (!arg.optional && !readKeys.has(key) && !group.unread?.[key])
            wrong.push(`${command}: the page requires \`${key}\`, which the host never reads`);
      expect(wrong).toEqual([]);
    },
  );

  it('of the description: every form of an argument type, its kinds and which are optional', () => {
    expect(contract['set_polling_interval']?.args).toEqual({ intervalMs: { kinds: ['number'], optional: false } });
    expect(contract['plugin:clipboard-manager|read_image']?.args).toMatchObject({
      form: { kinds: ['string'], optional: true },
      tickets: { kinds: ['string[]'], optional: true },
    });
    expect(contract['plugin:dialog|ask']?.args['kind']).toEqual({ kinds: ['string'], optional: true });
    expect(contract['plugin:notification|notify']).toMatchObject({ mobileOnly: true, args: { options: {} } });
    expect(contract['take_store_set_asides']?.args).toEqual({});
  });
});
