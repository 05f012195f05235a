import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const stylesDir = join(dirname(fileURLToPath(import.meta.url)), '..', 'styles');
const files = readdirSync(stylesDir).filter((name) => name.endsWith('.css'));
const sources = new Map(
  files.map((name) => [name, readFileSync(join(stylesDir, name), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '')]),
);
const all = [...sources.values()].join('\n');

function block(css: string, selector: string): string {
  const start = css.indexOf(`${selector} {`);
  expect(start, selector).toBeGreaterThanOrEqual(0);
  const open = css.indexOf('{', start);
  return css.slice(open + 1, css.indexOf('}', open));
}

function declarations(body: string): string[] {
  return body
    .split(';')
    .map((line) => line.trim().replace(/\s+/g, ' '))
    .filter(Boolean)
    .sort();
}

describe('style sheet', () => {
  it('imports every sheet of the folder once from main.css', () => {
    const imports = [...(sources.get('main.css') ?? '').matchAll(/@import '\.\/([^']+)'/g)].map((m) => m[1]);
    expect([...imports].sort()).toEqual(files.filter((name) => name !== 'main.css').sort());
  });

  it('uses only custom properties, keyframes it defines', () => {
    const declared = new Set([...all.matchAll(/(--[a-z0-9-]+)\s*:/g)].map((m) => m[1]));
    const used = new Set([...all.matchAll(/var\(\s*(--[a-z0-9-]+)/g)].map((m) => m[1]));
    expect([...used].filter((name) => !declared.has(name))).toEqual([]);

    const keyframes = new Set([...all.matchAll(/@keyframes ([\w-]+)/g)].map((m) => m[1]));
    const animations = [...all.matchAll(/animation:\s*([A-Za-z][\w-]*)/g)].map((m) => m[1]).filter((n) => n !== 'none');
    expect(animations.filter((name) => !keyframes.has(name))).toEqual([]);
  });

  it('gives the system dark theme and the forced dark theme the same values, all overriding light tokens', () => {
    const tokens = sources.get('tokens.css') ?? '';
    const followed = declarations(block(tokens, ':root:not([data-theme="light"])'));
    const forced = declarations(block(tokens, '[data-theme="dark"]'));
    expect(followed).toEqual(forced);

    const light = new Set(declarations(block(tokens, ':root')).map((line) => line.split(':')[0]));
    const darkOnly = forced.map((line) => line.split(':')[0]).filter((name) => !light.has(name));
    expect(darkOnly).toEqual([]);
  });
});
