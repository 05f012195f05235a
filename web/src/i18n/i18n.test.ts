import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { getCurrentLanguage, initI18n, setLanguage, t, type Language, type TranslationParams } from './i18n';

beforeEach(() => {
  setLanguage('en');
});

describe('t', () => {
  const cases: Array<[Language, string, TranslationParams | undefined, string]> = [
    ['en', 'search.resultsCount', { count: 3 }, '3 results found'],
    ['en', 'search.resultsCount', { count: 0 }, '0 results found'],
    ['en', 'search.resultsCount', undefined, '{{count}} results found'],
    ['en', 'search.resultsCount', { count: undefined }, '{{count}} results found'],
    ['en', 'search.noResults', { query: 'abc' }, 'No {{context}} found for "abc"'],
    ['en', 'search.noResults', { context: 'clipboard', query: 'abc' }, 'No clipboard found for "abc"'],
    // A value that looks like a placeholder is inserted as is, never filled again.
    ['en', 'search.noResults', { context: '{{query}}', query: 'x' }, 'No {{query}} found for "x"'],
    ['en', 'settings.theme.dark', undefined, 'Dark'],
    ['es', 'dialogs.clearHistoryTitle', undefined, 'Borrar historial'],
    [
      'es',
      'settings.updateReady',
      { version: '1.2.0' },
      'Actualización v1.2.0 lista. Reinicia Quillory para actualizar.',
    ],
    ['pt', 'navigation.clipboard', undefined, 'Área de transferência'],
    // English-only keys fall back to English, placeholders filled there too.
    ['es', 'settings.account.synced', undefined, 'Synced'],
    ['pt', 'errors.accessDenied', undefined, 'Access denied'],
    ['pt', 'settings.account.syncError', { error: 'offline' }, 'Error: offline'],
  ];

  it.each(cases)('%s %s %o', (language, key, params, expected) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    setLanguage(language);
    expect(t(key, params)).toBe(expected);
    expect(warn).not.toHaveBeenCalled();
  });

  it.each([
    ['en', 'settings.theme'], // a section, not a text
    ['en', 'no.such.key'],
    ['es', 'no.such.key'],
    ['en', 'search.placeholder.deeper'], // walks into a text
    ['en', 'constructor'],
    ['en', 'auth.toString'],
    ['en', ''],
  ] as Array<[Language, string]>)('%s %s is missing: gives the key and warns', (language, key) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    setLanguage(language);
    expect(t(key, { count: 1 })).toBe(key);
    expect(warn).toHaveBeenCalledWith(`Translation not found for key: ${key}`);
  });
});

describe('language choice', () => {
  let browserLanguage = 'en-US';
  beforeEach(() => {
    vi.spyOn(navigator, 'language', 'get').mockImplementation(() => browserLanguage);
  });
  afterEach(() => {
    browserLanguage = 'en-US';
  });

  it('refuses a language without a table and keeps the current one', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    setLanguage('pt');
    expect(setLanguage('fr')).toBe(false);
    expect(error).toHaveBeenCalledWith('Language not supported: fr');
    expect(getCurrentLanguage()).toBe('pt');
    expect(document.documentElement.getAttribute('lang')).toBe('pt');
    expect(t('common.close')).toBe('Fechar');
  });

  it.each([
    ['pt', 'es-MX', 'pt'],
    ['', 'es-MX', 'es'],
    [undefined, 'es', 'es'],
    [null, 'PT-br', 'pt'],
    [undefined, 'fr-FR', 'en'],
    [undefined, '', 'en'],
    // A stored value outside the three codes leaves the page in English; the browser is not asked.
    ['de', 'es-ES', 'en'],
  ] as Array<[string | null | undefined, string, Language]>)(
    'saved %o with browser %o starts in %s',
    (saved, browser, expected) => {
      vi.spyOn(console, 'error').mockImplementation(() => {});
      browserLanguage = browser;
      initI18n(saved);
      expect(getCurrentLanguage()).toBe(expected);
      expect(document.documentElement.getAttribute('lang')).toBe(expected);
    },
  );
});
