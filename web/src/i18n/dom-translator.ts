import { logger } from '../logger';
import { setTooltip } from '../lib/tooltip-text';
import { LANGUAGE_CHANGED_EVENT, t } from './i18n';

let removeLanguageListener: (() => void) | undefined;

function keyed(root: ParentNode, attribute: string): Array<[Element, string]> {
  const found: Array<[Element, string]> = [];
  for (const element of root.querySelectorAll(`[${attribute}]`)) {
    const key = element.getAttribute(attribute);
    if (key) found.push([element, key]);
  }
  return found;
}

/** Fills the marked elements below root (the whole document by default) in the current language. */
export function updateDOMTranslations(root: ParentNode = document): void {
  for (const [element, key] of keyed(root, 'data-i18n')) {
    const text = t(key);
    // Rewriting unchanged text would needlessly reset selection and screen-reader focus.
    if (element.textContent !== text) element.textContent = text;
  }
  for (const [element, key] of keyed(root, 'data-i18n-placeholder')) {
    if (element instanceof HTMLInputElement || element instanceof HTMLTextAreaElement) {
      element.placeholder = t(key);
    }
  }
  for (const [element, key] of keyed(root, 'data-i18n-aria')) {
    element.setAttribute('aria-label', t(key));
  }
  for (const [element, key] of keyed(root, 'data-i18n-title')) {
    setTooltip(element, t(key));
  }
  if (root === document) logger.debug('[I18N] DOM translations updated');
}

/** Translates the document now and again after every language change. */
export function initDOMTranslations(): void {
  cleanupDOMTranslations();
  updateDOMTranslations();
  const onLanguageChanged = (): void => updateDOMTranslations();
  window.addEventListener(LANGUAGE_CHANGED_EVENT, onLanguageChanged);
  removeLanguageListener = () => window.removeEventListener(LANGUAGE_CHANGED_EVENT, onLanguageChanged);
}

export function cleanupDOMTranslations(): void {
  removeLanguageListener?.();
  removeLanguageListener = undefined;
}
