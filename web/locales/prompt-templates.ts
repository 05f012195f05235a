import type { Language } from '../src/i18n/i18n';
import english from './initial-prompts.json';
import spanish from './initial-prompts-es.json';
import portuguese from './initial-prompts-pt.json';

/** One default Smart Paste prompt; `id` becomes the saved prompt's `templateId`. */
export interface PromptTemplate {
  readonly id: string;
  readonly promptModel: string;
  readonly description: string;
  readonly content: string;
}

export const PROMPT_TEMPLATES: Readonly<Record<Language, readonly PromptTemplate[]>> = {
  en: english,
  es: spanish,
  pt: portuguese,
};

/**
 * The default prompts of an interface language, in seeding order. A stored language outside the
 * three codes gets the English list, as the rest of the page stays English for it.
 */
export function getPromptTemplates(language: string): readonly PromptTemplate[] {
  return Object.hasOwn(PROMPT_TEMPLATES, language) ? PROMPT_TEMPLATES[language as Language] : PROMPT_TEMPLATES.en;
}
