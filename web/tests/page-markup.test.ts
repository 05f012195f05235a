import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, describe, expect, it, vi } from 'vitest';
import en from '../locales/en.json';

const html = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '..', 'index.html'), 'utf8');

function parsePage(): Document {
  return new DOMParser().parseFromString(html, 'text/html');
}

// Every element of the page, the template's content included.
function allElements(doc: Document): Element[] {
  const out: Element[] = [];
  const visit = (root: ParentNode): void => {
    for (const element of root.querySelectorAll('*')) {
      out.push(element);
      if (element instanceof HTMLTemplateElement) visit(element.content);
    }
  };
  visit(doc);
  return out;
}

function textNodes(root: Node): Text[] {
  const out: Text[] = [];
  const visit = (node: Node): void => {
    for (const child of node.childNodes) {
      if (child.nodeType === Node.TEXT_NODE) out.push(child as Text);
      else visit(child instanceof HTMLTemplateElement ? child.content : child);
    }
  };
  visit(root);
  return out;
}

function lookup(table: unknown, key: string): unknown {
  let node = table;
  for (const name of key.split('.')) {
    if (node === null || typeof node !== 'object') return undefined;
    node = (node as Record<string, unknown>)[name];
  }
  return node;
}

// The only texts the markup may carry itself; everything else comes from the string tables.
const ALLOWED_TEXT: ReadonlyArray<[text: string, selector: string]> = [
  ['Quillory', '.loading-title'],
  ['×', 'button.close'],
  ['·', '.settings-footer-separator'],
  ['Appearance', 'h3.settings-section-title[data-i18n]'],
  ['Clipboard', 'h3.settings-section-title[data-i18n]'],
  ['Window', 'h3.settings-section-title[data-i18n]'],
  ['Account', 'h3.settings-section-title[data-i18n]'],
  ['Advanced', 'h3.settings-section-title[data-i18n]'],
];

// Elements that script looks up by id.
const REQUIRED_IDS = `loading-overlay main titlebar titlebar-window-controls titlebar-close titlebar-minimize
  titlebar-maximize titlebar-tabs titlebar-clipboard titlebar-prompts titlebar-aux titlebar-settings app app-inner
  search-results-announcement clipboard-view content-container clipboard-content prompts-view
  mobile-prompts-settings prompts-content settings-view mobile-settings-back settingsForm language theme-preference
  transparent-background hide-on-select auto-paste-on-select auto-paste-description polling-interval autostart
  start-hidden-on-boot automatic-updates stay-on-top hide-dock-icon sign-in-group cloud-sync-login-btn sign-out-group
  settings-account-email settings-logout-btn settings-account-member-since settings-account-action-status
  cloud-sync-group cloud-sync settings-advanced-title sentry-test-error-btn footer-version-link app-version-settings
  footer-updater-group footer-updater-status footer-support-link quick-prompt-container quick-prompt-preview
  quick-prompt-preview-content quick-prompt-form quick-prompt-input quick-prompt-submit mobile-tab-clipboard
  mobile-tab-prompts mobile-tab-settings account-modal account-modal-title account-close-btn account-modal-content
  entry-actions-modal entry-actions-modal-title entry-actions-modal-content prompt-modal prompt-modal-title
  prompt-modal-description prompt-modal-close-btn promptForm prompt-id prompt-description prompt-content
  prompt-save-btn auth-unlock-template`.split(/\s+/);

describe('page markup', () => {
  it('keeps its contract: unique ids, no inline style, no stray text, known keys, wired controls', () => {
    const doc = parsePage();
    const elements = allElements(doc);

    const ids = elements.map((element) => element.id).filter(Boolean);
    const duplicates = ids.filter((id, index) => ids.indexOf(id) !== index);
    expect(duplicates).toEqual([]);
    expect(REQUIRED_IDS.filter((id) => !ids.includes(id))).toEqual([]);

    // The content security policy allows no inline style and no inline handlers.
    expect(elements.filter((element) => element.hasAttribute('style')).map((e) => e.outerHTML.slice(0, 80))).toEqual(
      [],
    );
    expect(doc.querySelectorAll('style, link[rel="stylesheet"]').length).toBe(0);
    const handlers = elements.flatMap((element) =>
      element
        .getAttributeNames()
        .filter((name) => name.startsWith('on'))
        .map((name) => `${element.tagName} ${name}`),
    );
    expect(handlers).toEqual([]);

    // Exactly the inline theme script and the module entry with an empty body.
    const scripts = [...doc.querySelectorAll('script')];
    expect(scripts.map((s) => [s.getAttribute('type'), s.getAttribute('src')])).toEqual([
      [null, null],
      ['module', '/src/main.ts'],
    ]);
    expect(scripts[1]?.textContent).toBe('');

    const stray = textNodes(doc.body)
      .filter((node) => node.data.trim() !== '')
      .filter((node) => {
        const parent = node.parentElement;
        return !ALLOWED_TEXT.some(([text, selector]) => node.data.trim() === text && parent?.matches(selector));
      })
      .map((node) => node.data.trim());
    expect(stray).toEqual([]);

    const keyAttributes = ['data-i18n', 'data-i18n-aria', 'data-i18n-title', 'data-i18n-placeholder'];
    const missingKeys = elements.flatMap((element) =>
      keyAttributes
        .map((attribute) => element.getAttribute(attribute))
        .filter((key): key is string => key !== null)
        .filter((key) => typeof lookup(en, key) !== 'string'),
    );
    expect(missingKeys).toEqual([]);
    // A title would be drawn by the toolkit, outside the page's reach; tooltips are the page's own.
    expect(elements.filter((element) => element.hasAttribute('title')).map((element) => element.id)).toEqual([]);

    // Every translated element holds text only, since translation replaces its whole content.
    const translatedWithChildren = elements
      .filter((element) => element.hasAttribute('data-i18n') && element.children.length > 0)
      .map((element) => element.outerHTML.slice(0, 80));
    expect(translatedWithChildren).toEqual([]);

    const titlebar = doc.getElementById('titlebar');
    expect(titlebar?.tagName).toBe('HEADER');
    expect(titlebar?.hasAttribute('data-app-drag-region')).toBe(true);
    const windowActions = [...doc.querySelectorAll('[data-window-action]')].map((e) => [
      e.id,
      e.getAttribute('data-window-action'),
    ]);
    expect(windowActions).toEqual([
      ['titlebar-close', 'close'],
      ['titlebar-minimize', 'minimize'],
      ['titlebar-maximize', 'maximize'],
    ]);
    for (const button of doc.querySelectorAll('#titlebar button')) {
      expect(button.getAttribute('tabindex'), button.id).toBe('-1');
      expect(button.classList.contains('titlebar'), button.id).toBe(true);
    }

    const viewButtons = [...doc.querySelectorAll('button[data-view]')].map((e) => [e.id, e.getAttribute('data-view')]);
    expect(viewButtons).toEqual([
      ['titlebar-clipboard', 'clipboard'],
      ['titlebar-prompts', 'prompts'],
      ['titlebar-settings', 'settings'],
      ['mobile-prompts-settings', 'settings'],
      ['mobile-settings-back', 'prompts'],
      ['mobile-tab-clipboard', 'clipboard'],
      ['mobile-tab-prompts', 'prompts'],
      ['mobile-tab-settings', 'settings'],
    ]);
    expect(doc.getElementById('app')?.getAttribute('data-view')).toBe('clipboard');
    expect(doc.getElementById('prompt-modal')?.getAttribute('data-mode')).toBe('add');
    expect((doc.getElementById('quick-prompt-submit') as HTMLButtonElement).disabled).toBe(true);
    expect(doc.getElementById('footer-updater-group')?.hidden).toBe(true);
    expect(doc.querySelector('#settingsForm [type="submit"]')).toBeNull();
    expect([...doc.querySelectorAll('dialog')].every((d) => d.classList.contains('modal') && !d.open)).toBe(true);
  });

  it.each([
    ['polling-interval', { type: 'number', min: '100', max: '50000', step: '100' }],
    ['prompt-description', { type: 'text', name: 'description', required: '', minlength: '3', maxlength: '100' }],
    ['prompt-content', { name: 'content', rows: '4', required: '', minlength: '3', maxlength: '2000' }],
    ['quick-prompt-input', { rows: '1', maxlength: '2000' }],
  ])('limits the input %s', (id, attributes) => {
    const field = parsePage().getElementById(id);
    for (const [name, value] of Object.entries(attributes)) expect(field?.getAttribute(name), name).toBe(value);
  });
});

describe('early theme script', () => {
  const body = parsePage().querySelector('script:not([src])')?.textContent ?? '';
  const runThemeScript = new Function(body) as () => void;

  afterEach(() => {
    localStorage.clear();
    document.documentElement.removeAttribute('data-theme');
    document.documentElement.removeAttribute('data-platform');
    delete window.__QUILLORY_INTERNALS__;
  });

  function setSystemDark(dark: boolean): void {
    vi.spyOn(window, 'matchMedia').mockImplementation(
      (query: string) =>
        ({ matches: dark && query === '(prefers-color-scheme: dark)', media: query }) as MediaQueryList,
    );
  }

  it.each([
    // stored entry, system dark, attribute before, attribute after
    [JSON.stringify({ state: { themePreference: 'light' }, version: 0 }), true, null, 'light'],
    [JSON.stringify({ state: { themePreference: 'dark' }, version: 0 }), false, null, 'dark'],
    [JSON.stringify({ state: { themePreference: 'system' }, version: 0 }), true, null, 'dark'],
    [JSON.stringify({ state: { themePreference: 'system' }, version: 0 }), false, 'dark', null],
    [JSON.stringify({ state: { themePreference: 'sepia' }, version: 0 }), false, 'light', null],
    [JSON.stringify({ version: 0 }), true, null, 'dark'],
    [null, true, null, 'dark'],
    [null, false, 'dark', null],
  ])('entry %s with a dark system %s turns data-theme %s into %s', (stored, dark, before, after) => {
    if (stored !== null) localStorage.setItem('settings-store', stored);
    if (before !== null) document.documentElement.setAttribute('data-theme', before);
    setSystemDark(dark);
    runThemeScript();
    expect(document.documentElement.getAttribute('data-theme')).toBe(after);
  });

  it.each([
    ['inside the host', { platform: 'linux' }, 'linux'],
    ['in a plain browser', undefined, null],
  ])('marks the platform for the font list %s', (_where, internals, platform) => {
    if (internals)
      window.__QUILLORY_INTERNALS__ = internals as unknown as NonNullable<Window['__QUILLORY_INTERNALS__']>;
    setSystemDark(false);
    runThemeScript();
    expect(document.documentElement.getAttribute('data-platform')).toBe(platform);
  });

  it('warns and lets the page load on when the stored entry is not JSON', () => {
    localStorage.setItem('settings-store', '{not json');
    setSystemDark(true);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(() => runThemeScript()).not.toThrow();
    expect(warn).toHaveBeenCalledWith('Early theme bootstrap failed:', expect.any(SyntaxError));
    expect(document.documentElement.hasAttribute('data-theme')).toBe(false);
  });
});
