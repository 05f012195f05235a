import en from '../../locales/en.json';
import es from '../../locales/es.json';
import pt from '../../locales/pt.json';

export type Language = 'en' | 'es' | 'pt';

/** A string table: sections whose leaves are texts. */
export interface TranslationTable {
  readonly [name: string]: string | TranslationTable;
}

export type TranslationParams = Readonly<Record<string, string | number | undefined>>;

/** Detail of the window event sent after every language change at run time. */
export interface LanguageChangedDetail {
  language: Language;
}

export const LANGUAGE_CHANGED_EVENT = 'language-changed';

declare global {
  interface WindowEventMap {
    'language-changed': CustomEvent<LanguageChangedDetail>;
  }
}

const tables: Readonly<Record<Language, TranslationTable>> = { en, es, pt };

export const SUPPORTED_LANGUAGES: readonly Language[] = ['en', 'es', 'pt'];

let currentLanguage: Language = 'en';

export function isSupportedLanguage(value: unknown): value is Language {
  return typeof value === 'string' && Object.hasOwn(tables, value);
}

export function getCurrentLanguage(): Language {
  return currentLanguage;
}

// Own properties only, so keys like "constructor" or "toString" never reach the prototype.
function lookUp(table: TranslationTable, key: string): string | undefined {
  let node: string | TranslationTable | undefined = table;
  for (const name of key.split('.')) {
    if (typeof node !== 'object' || !Object.hasOwn(node, name)) return undefined;
    node = node[name];
  }
  return typeof node === 'string' ? node : undefined;
}

const PLACEHOLDER = /\{\{([A-Za-z0-9_]+)\}\}/g;

// One left-to-right pass: inserted values are never searched for placeholders again.
function fill(text: string, params: TranslationParams | undefined): string {
  if (!params) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) => {
    const value = Object.hasOwn(params, name) ? params[name] : undefined;
    return value === undefined ? whole : String(value);
  });
}

/** Text for a dotted key in the current language, falling back to English, then to the key. */
export function t(key: string, params?: TranslationParams): string {
  const own = lookUp(tables[currentLanguage], key);
  if (own !== undefined) return fill(own, params);
  if (currentLanguage !== 'en') {
    const english = lookUp(tables.en, key);
    if (english !== undefined) return fill(english, params);
  }
  console.warn(`Translation not found for key: ${key}`);
  return key;
}

/** Makes a language current; a language without a table is refused and changes nothing. */
export function setLanguage(language: string): boolean {
  if (!isSupportedLanguage(language)) {
    console.error(`Language not supported: ${language}`);
    return false;
  }
  currentLanguage = language;
  document.documentElement.setAttribute('lang', language);
  return true;
}

function browserLanguage(): Language {
  const tag = (globalThis.navigator?.language ?? '').toLowerCase();
  if (isSupportedLanguage(tag)) return tag;
  const primary = tag.split('-')[0];
  return isSupportedLanguage(primary) ? primary : 'en';
}

/** Chooses the start language: the saved one when given, else the browser's. */
export function initI18n(savedLanguage?: string | null): void {
  setLanguage(savedLanguage ? savedLanguage : browserLanguage());
}
