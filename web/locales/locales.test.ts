import { describe, expect, it } from 'vitest';
import en from './en.json';
import es from './es.json';
import pt from './pt.json';
import { getPromptTemplates, PROMPT_TEMPLATES, type PromptTemplate } from './prompt-templates';

type Tree = { readonly [name: string]: unknown };

function leaves(tree: Tree, prefix = ''): Map<string, string> {
  const out = new Map<string, string>();
  for (const [name, value] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${name}` : name;
    if (typeof value === 'string') out.set(key, value);
    else if (value !== null && typeof value === 'object' && !Array.isArray(value)) {
      for (const [k, v] of leaves(value as Tree, key)) out.set(k, v);
    } else throw new Error(`${key} is neither a text nor a section`);
  }
  return out;
}

const placeholders = (text: string): string[] =>
  [...text.matchAll(/\{\{([A-Za-z0-9_]+)\}\}/g)].map((m) => m[1] ?? '').sort();

const ENGLISH_ONLY = [
  'settings.account.synced',
  'settings.account.syncError',
  'settings.account.lastSyncedNever',
  'settings.account.exportFailed',
  'settings.account.unknownError',
  'errors.accessDenied',
];

describe('string tables', () => {
  const english = leaves(en);
  const translations = { es: leaves(es), pt: leaves(pt) };

  it('English keys are at most three names deep and every text is non-empty', () => {
    for (const [key, text] of english) {
      expect(key.split('.').length, key).toBeLessThanOrEqual(3);
      expect(text.trim(), key).not.toBe('');
    }
    for (const key of ENGLISH_ONLY) expect(english.has(key), key).toBe(true);
  });

  it.each(Object.entries(translations))(
    '%s has the English keys less the English-only ones, same placeholders',
    (_, table) => {
      const expectedKeys = [...english.keys()].filter((key) => !ENGLISH_ONLY.includes(key)).sort();
      expect([...table.keys()].sort()).toEqual(expectedKeys);
      for (const [key, text] of table) {
        expect(text.trim(), key).not.toBe('');
        expect(placeholders(text), key).toEqual(placeholders(english.get(key) ?? ''));
        // Multi-line texts keep their line layout.
        expect(
          text.split('\n').map((line) => line === ''),
          key,
        ).toEqual((english.get(key) ?? '').split('\n').map((line) => line === ''));
      }
    },
  );
});

describe('default prompt lists', () => {
  const shape = (template: PromptTemplate) =>
    template.content.split('\n').map((line) => (line === '' ? 'empty' : line.startsWith('- ') ? 'bullet' : 'text'));
  const brackets = (text: string) => text.match(/\[[^\]]+\]/g)?.length ?? 0;
  const english = PROMPT_TEMPLATES.en;

  it('English: seven templates with the expected line counts', () => {
    expect(english.map((p) => [p.id, p.content.split('\n').length])).toEqual([
      ['summarize-001', 5],
      ['grammar-fix-001', 3],
      ['make-concise-001', 3],
      ['action-items-001', 3],
      ['improve-prompt-001', 12],
      ['translate-001', 3],
      ['image-ocr-001', 3],
    ]);
  });

  it.each(Object.entries(PROMPT_TEMPLATES))('%s matches the English ids and line structure', (_, list) => {
    expect(list.map((p) => p.id)).toEqual(english.map((p) => p.id));
    list.forEach((template, i) => {
      const reference = english[i] as PromptTemplate;
      expect(template.promptModel).toBe('auto');
      expect(shape(template), template.id).toEqual(shape(reference));
      expect(brackets(template.content), template.id).toBe(brackets(reference.content));
      for (const text of [template.description, template.content]) {
        expect(text, template.id).toBe(text.trim());
        expect(text).not.toContain('{clipboard}');
      }
      expect(
        template.content.split('\n').every((line) => line === line.trim()),
        template.id,
      ).toBe(true);
    });
  });

  it('the translation template targets Spanish in English and English elsewhere', () => {
    const translate = (list: readonly PromptTemplate[]) =>
      list.find((p) => p.id === 'translate-001')?.content.split('\n')[0];
    expect(translate(PROMPT_TEMPLATES.en)).toBe('Translate the clipboard text into Spanish.');
    expect(translate(PROMPT_TEMPLATES.es)).toBe('Traduce el texto del portapapeles al inglés.');
    expect(translate(PROMPT_TEMPLATES.pt)).toBe('Traduza o texto da área de transferência para inglês.');
  });

  it('an unknown language gets the English list', () => {
    expect(getPromptTemplates('fr')).toBe(PROMPT_TEMPLATES.en);
    expect(getPromptTemplates('es')[0]?.description).toBe('Resumir este texto');
  });
});
