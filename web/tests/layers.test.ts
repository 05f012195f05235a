// The layer rules of lint/layers.js, run by ESLint with the page's own configuration over small
// source trees written for each case, and the table held against the real src/.
import { mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { ESLint } from 'eslint';
import { afterEach, describe, expect, it } from 'vitest';

const WEB = process.cwd();
const CONFIG = join(WEB, 'eslint.config.js');

interface Finding {
  file: string;
  rule: string | null;
  message: string;
}

const trees: string[] = [];

afterEach(() => {
  for (const tree of trees.splice(0)) rmSync(tree, { recursive: true, force: true });
});

/** Lints a tree of src/ files (path -> source) and answers every finding. */
async function lint(files: Record<string, string>): Promise<Finding[]> {
  const root = mkdtempSync(join(tmpdir(), 'layers-'));
  trees.push(root);
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(root, 'src', path)), { recursive: true });
    writeFileSync(join(root, 'src', path), text);
  }
  const eslint = new ESLint({ cwd: root, overrideConfigFile: CONFIG });
  const results = await eslint.lintFiles(['src']);
  return results.flatMap((result) =>
    result.messages.map((message) => ({
      file: result.filePath.slice(join(root, 'src').length + 1),
      rule: message.ruleId,
      message: message.message,
    })),
  );
}

const layerTable = async (): Promise<Record<string, string[]>> =>
  ((await import(/* @vite-ignore */ join(WEB, 'lint/layers.js'))) as { LAYERS: Record<string, string[]> }).LAYERS;

describe('the layer table', () => {
  it('has a row for every folder and module of src/, and names only those', async () => {
    const table = await layerTable();
    const present = readdirSync(join(WEB, 'src'), { withFileTypes: true })
      .filter((entry) => entry.isDirectory() || (entry.name.endsWith('.ts') && !entry.name.endsWith('.test.ts')))
      .map((entry) => entry.name.replace(/\.ts$/, ''));
    expect(Object.keys(table).sort()).toEqual([...new Set(present)].sort());
    for (const allowed of Object.values(table)) for (const layer of allowed) expect(present).toContain(layer);
  });
});

describe('layers/allowed-imports', () => {
  it.each([
    ['lib imports a feature', 'lib/a.ts', "import { x } from '../clipboard/store';", 'clipboard'],
    ['ui imports the start-up', 'ui/a.ts', "export { x } from '../app/app-initializer';", 'app'],
    ['a feature imports the start-up', 'sync/a.ts', "import '../app/app-initializer';", 'app'],
    ['a feature imports one above it', 'clipboard/a.ts', "const m = import('../prompts/store');", 'prompts'],
    ['a feature imports the page entry', 'views/a.ts', "import { main } from '../main';", 'main'],
    ['the path is spelled the long way round', 'lib/a.ts', "export * from '../lib/../auth/x';", 'auth'],
    ["a shared layer's test imports a feature", 'ui/a.test.ts', "import { x } from '../views/view-manager';", 'views'],
  ])('refuses it when %s, naming the allowed layers', async (_case, file, source, target) => {
    const table = await layerTable();
    const layer = file.split('/')[0] ?? '';
    const findings = await lint({ [file]: source });
    expect(findings).toEqual([
      {
        file,
        rule: 'layers/allowed-imports',
        message: expect.stringContaining(
          `src/${layer} may import ${(table[layer] ?? []).join(', ')}; not src/${target} (`,
        ) as string,
      },
    ]);
  });

  it('lets each layer import what its row names, itself, and packages', async () => {
    const findings = await lint({
      'lib/a.ts': "import { logger } from '../logger';\nimport { b } from './b';\nimport { z } from 'zod';",
      'ui/a.ts': "import { t } from '../i18n/i18n';\nimport { b } from '../lib/b';",
      'prompts/a.ts': "import { c } from '../clipboard/store';\nimport { s } from '../sync/sync-targets';",
      'app/a.ts': "import { p } from '../prompts/store';\nimport '../app-subscriptions';",
      'sync/a.test.ts': "import { h } from '../app-subscriptions';\nimport '../prompts/store';",
    });
    expect(findings).toEqual([]);
  });

  it('refuses a folder the table does not know', async () => {
    const findings = await lint({ 'widgets/a.ts': "import { b } from '../lib/b';" });
    expect(findings).toEqual([
      {
        file: 'widgets/a.ts',
        rule: 'layers/allowed-imports',
        message: 'src/widgets has no row in the layer table (web/lint/layers.js): add one.',
      },
    ]);
  });
});

describe('layers/no-feature-cycles', () => {
  const cycles = (findings: Finding[]): Finding[] =>
    findings.filter((finding) => finding.rule === 'layers/no-feature-cycles');

  it('refuses both ends of a cycle between two features, with the way back', async () => {
    const findings = await lint({
      'settings/page.ts': "import { signIn } from '../auth/service';",
      'auth/service.ts': "import { store } from '../settings/store';",
      'settings/store.ts': 'export const store = 1;',
    });
    expect(cycles(findings)).toEqual([
      {
        file: 'auth/service.ts',
        rule: 'layers/no-feature-cycles',
        message: expect.stringContaining(
          'src/auth imports src/settings, but src/settings already reaches src/auth (settings -> auth in settings/page.ts)',
        ) as string,
      },
      {
        file: 'settings/page.ts',
        rule: 'layers/no-feature-cycles',
        message: expect.stringContaining(
          'src/settings imports src/auth, but src/auth already reaches src/settings (auth -> settings in auth/service.ts)',
        ) as string,
      },
    ]);
  });

  it('follows a cycle through a third feature and through a dynamic import', async () => {
    const findings = await lint({
      'views/manager.ts': "import { render } from '../clipboard/renderer';",
      'clipboard/renderer.ts': "import { s } from '../settings/store';",
      'settings/store.ts': "export async function load() { return import('../views/manager'); }",
    });
    const onViews = cycles(findings).find((finding) => finding.file === 'views/manager.ts');
    expect(onViews?.message).toContain(
      '(clipboard -> settings in clipboard/renderer.ts, settings -> views in settings/store.ts)',
    );
    expect(
      cycles(findings)
        .map((finding) => finding.file)
        .sort(),
    ).toEqual(['clipboard/renderer.ts', 'settings/store.ts', 'views/manager.ts']);
  });

  it("does not count a test's imports, nor imports that only point one way", async () => {
    const findings = await lint({
      'views/manager.ts': "import { store } from '../clipboard/store';",
      'clipboard/store.ts': "import { t } from '../lib/t';",
      'clipboard/store.test.ts': "import { viewManager } from '../views/manager';",
      'lib/t.ts': 'export const t = 1;',
    });
    expect(findings).toEqual([]);
  });
});
