import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const debug = vi.hoisted(() => vi.fn());
vi.mock('../logger', () => ({ logger: { debug, trace: vi.fn(), info: vi.fn(), warn: vi.fn(), error: vi.fn() } }));

import { cleanupDOMTranslations, initDOMTranslations, updateDOMTranslations } from './dom-translator';
import { setLanguage } from './i18n';

const fixture = `
  <section id="root" data-i18n-title="window.close">
    <h2 data-i18n="settings.title"><span>stale</span></h2>
    <p data-i18n="settings.appearance">Appearance</p>
    <p data-i18n="">kept</p>
    <input data-i18n-placeholder="search.placeholder">
    <textarea data-i18n-placeholder="promptForm.contentPlaceholder"></textarea>
    <div data-i18n-placeholder="search.placeholder"></div>
    <button data-i18n-aria="window.close" data-i18n-title="window.minimize"></button>
  </section>
  <p id="outside" data-i18n="settings.title">outside</p>`;

const q = <T extends Element = HTMLElement>(selector: string): T => {
  const found = document.querySelector<T>(selector);
  if (!found) throw new Error(`fixture lacks ${selector}`);
  return found;
};

beforeEach(() => {
  setLanguage('en');
  document.body.innerHTML = fixture;
  debug.mockClear();
});

afterEach(() => {
  cleanupDOMTranslations();
});

describe('updateDOMTranslations', () => {
  it('fills the four attributes below the root only', () => {
    const appearanceText = q('[data-i18n="settings.appearance"]').firstChild;
    updateDOMTranslations(q('#root'));

    expect(q('h2').innerHTML).toBe('Settings');
    // Already right: the text node is left alone.
    expect(q('[data-i18n="settings.appearance"]').firstChild).toBe(appearanceText);
    expect(q('[data-i18n=""]').textContent).toBe('kept');
    expect(q<HTMLInputElement>('input').placeholder).toBe('Search');
    expect(q<HTMLTextAreaElement>('textarea').placeholder).toBe('Enter your Smart Paste here...');
    expect(q('div[data-i18n-placeholder]').hasAttribute('placeholder')).toBe(false);
    expect(q('button').getAttribute('aria-label')).toBe('Close window');
    expect(q('button').getAttribute('data-tooltip')).toBe('Minimize window');
    // The root itself and anything outside it stay untouched.
    expect(q('#root').hasAttribute('data-tooltip')).toBe(false);
    expect(q('#outside').textContent).toBe('outside');
    expect(debug).not.toHaveBeenCalled();
  });

  it('translates the whole document by default and logs it', () => {
    setLanguage('es');
    updateDOMTranslations();
    expect(q('#outside').textContent).toBe('Ajustes');
    expect(q('#root').getAttribute('data-tooltip')).toBe('Cerrar ventana');
    expect(debug).toHaveBeenCalledWith('[I18N] DOM translations updated');
  });
});

describe('initDOMTranslations', () => {
  const switchTo = (language: 'en' | 'es' | 'pt'): void => {
    setLanguage(language);
    window.dispatchEvent(new CustomEvent('language-changed', { detail: { language } }));
  };

  it('translates at once and again on every language change until cleaned up', () => {
    initDOMTranslations();
    expect(q('button').getAttribute('aria-label')).toBe('Close window');

    switchTo('pt');
    expect(q('button').getAttribute('aria-label')).toBe('Fechar janela');
    expect(q<HTMLInputElement>('input').placeholder).toBe('Pesquisar');

    cleanupDOMTranslations();
    switchTo('es');
    expect(q('button').getAttribute('aria-label')).toBe('Fechar janela');
  });

  it('keeps a single listener when started twice', () => {
    initDOMTranslations();
    initDOMTranslations();
    cleanupDOMTranslations();
    switchTo('es');
    expect(q('h2').textContent).toBe('Settings');
  });
});
