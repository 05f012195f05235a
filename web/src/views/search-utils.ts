// The inline search of the two list views: opened by its toggle or by typing anywhere outside a
// field, Enter activates the first result, Escape first empties the query and then closes, and a
// blank search closes when its field loses the focus. Its document listeners are installed before
// the dispatcher's, so it sees every key first.
import { DisposableStore } from '../lib/disposables';
import { Views } from '../constants';
import { drawFirstWindowedRows } from '../ui/list-window';
import { uiStateStore } from '../ui/ui-state-store';
import { isMobile } from '../lib/platform';

const CONTENT_IDS: Readonly<Record<string, string>> = {
  [Views.CLIPBOARD]: 'clipboard-content',
  [Views.PROMPTS]: 'prompts-content',
};

const ROW_CLASSES: Readonly<Record<string, string>> = {
  [Views.CLIPBOARD]: 'clipboard-entry',
  [Views.PROMPTS]: 'prompt-entry',
};

const TOGGLE_SELECTOR = '[data-inline-search-toggle="true"]';
const FORM_SELECTOR = '[data-inline-search-form="true"]';
const INPUT_SELECTOR = 'input[data-inline-search-input="true"]';

function state() {
  return uiStateStore.getState();
}

function currentContent(): HTMLElement | null {
  const id = CONTENT_IDS[state().currentView];
  return id ? document.getElementById(id) : null;
}

function isSearchCapableView(): boolean {
  return CONTENT_IDS[state().currentView] !== undefined;
}

function titleActions(): HTMLElement | null {
  return currentContent()?.querySelector<HTMLElement>('.list-title-actions') ?? null;
}

function isDialogOpen(): boolean {
  return document.querySelector('dialog[open]') !== null;
}

function asElement(target: EventTarget | null): Element | null {
  return target instanceof Element ? target : null;
}

function isEditable(element: Element | null): boolean {
  return element instanceof HTMLElement && element.isContentEditable;
}

function isTextField(element: Element | null): boolean {
  return element instanceof HTMLInputElement || element instanceof HTMLTextAreaElement || isEditable(element);
}

/** One character as typed: the key's value is a single code point (the space included). */
function isPrintableKey(key: string): boolean {
  if (key.length === 0 || key.length > 2) return false;
  return [...key].length === 1;
}

/** Whether the element is an inline search input (of any view). */
export function isActiveSearchInput(element: unknown): element is HTMLInputElement {
  return element instanceof HTMLInputElement && element.dataset.inlineSearchInput === 'true';
}

/** The current view's search input, if the view has one. */
export function getActiveSearchInput(): HTMLInputElement | null {
  return titleActions()?.querySelector<HTMLInputElement>(INPUT_SELECTOR) ?? null;
}

/**
 * Focuses the current view's search input with the caret after its text. A field that has the
 * focus already (renders keep it while the user types) is left alone, caret and all. A closed
 * search's field is hidden and never takes the focus: keys typed there would search nothing.
 */
export function focusActiveSearchInput(): void {
  const input = getActiveSearchInput();
  if (!input || !state().isSearchVisible || input === document.activeElement) return;
  input.focus();
  const end = input.value.length;
  try {
    input.setSelectionRange(end, end);
  } catch {
    // Some input kinds have no caret; the focus is what matters.
  }
}

function markOpen(holder: HTMLElement | null, open: boolean): void {
  if (!holder) return;
  holder.classList.toggle('search-active', open);
  const expanded = open ? 'true' : 'false';
  holder.querySelector(FORM_SELECTOR)?.setAttribute('aria-expanded', expanded);
  holder.querySelector(TOGGLE_SELECTOR)?.setAttribute('aria-expanded', expanded);
  const input = holder.querySelector<HTMLInputElement>(INPUT_SELECTOR);
  if (input) input.tabIndex = open ? 0 : -1;
}

/**
 * Takes the focus out of a search field that is hidden, so that the next typed character opens
 * the search again and Enter acts on the whole list.
 */
export function leaveClosedSearchField(): void {
  const active = document.activeElement;
  if (state().isSearchVisible || !(active instanceof HTMLElement) || !active.closest(FORM_SELECTOR)) return;
  active.blur();
}

/** Focuses the first row of the current view and clicks it, so the dispatcher runs its action. */
export function focusAndTriggerFirstResult(): void {
  const rowClass = ROW_CLASSES[state().currentView];
  if (!rowClass) return;
  // A long list draws only the rows near the viewport: the first one may need drawing.
  drawFirstWindowedRows(document);
  const row = document.querySelector<HTMLElement>(`.${rowClass}`);
  if (!row) return;
  row.focus();
  row.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, view: window }));
}

/** The page's inline search of the lists, with the document listeners it installs; the page builds one. */
export function createInlineSearch() {
  // A typed character after the window came back starts a new query; a blur closes an empty search
  // once the focus has settled; the document listeners of one initialisation.
  let shouldClearOnNextType = false;
  let blurCloseTimer: ReturnType<typeof setTimeout> | undefined;
  let running: DisposableStore | undefined;

  function cancelBlurClose(): void {
    if (blurCloseTimer !== undefined) clearTimeout(blurCloseTimer);
    blurCloseTimer = undefined;
  }

  function setShouldClearOnNextType(flag: boolean): void {
    shouldClearOnNextType = flag;
  }

  function openInlineSearch(seed?: string): void {
    if (!isSearchCapableView()) return;
    cancelBlurClose();
    const { isSearchVisible, searchQuery } = state();
    const nextQuery =
      seed === undefined ? searchQuery : shouldClearOnNextType || !isSearchVisible ? seed : searchQuery + seed;
    shouldClearOnNextType = false;
    if (!isSearchVisible) {
      markOpen(titleActions(), true);
      if (seed === undefined) state().setSearchVisible(true);
      else state().setSearchVisible(true, nextQuery);
    } else if (seed !== undefined) {
      const input = getActiveSearchInput();
      if (input) input.value = nextQuery;
      state().setSearchQuery(nextQuery);
    }
    // The render that the store change triggers replaces the input: focus the new one.
    requestAnimationFrame(() => focusActiveSearchInput());
  }

  function closeInlineSearch(): void {
    cancelBlurClose();
    if (!state().isSearchVisible) return;
    markOpen(titleActions(), false);
    state().setSearchVisible(false);
    leaveClosedSearchField();
  }

  function onClick(event: MouseEvent): void {
    const target = asElement(event.target);
    if (!target || state().isSearchVisible) return;
    if (target.closest(TOGGLE_SELECTOR) || target.closest(FORM_SELECTOR)) {
      event.preventDefault();
      openInlineSearch();
    }
  }

  function onFocusIn(event: FocusEvent): void {
    if (!isActiveSearchInput(event.target)) return;
    shouldClearOnNextType = false;
    cancelBlurClose();
  }

  function onFocusOut(event: FocusEvent): void {
    if (!isActiveSearchInput(event.target)) return;
    cancelBlurClose();
    // Decided after the focus has settled: a move inside the search form keeps it open.
    blurCloseTimer = setTimeout(() => {
      blurCloseTimer = undefined;
      if (document.activeElement?.closest(FORM_SELECTOR)) return;
      if (state().searchQuery.trim() !== '') return;
      closeInlineSearch();
    }, 0);
  }

  function onInput(event: Event): void {
    const target = event.target;
    if (!isActiveSearchInput(target)) return;
    state().setSearchQuery(target.value);
  }

  function onSubmit(event: SubmitEvent): void {
    const target = asElement(event.target);
    if (!target?.matches(FORM_SELECTOR)) return;
    event.preventDefault();
    focusAndTriggerFirstResult();
  }

  function ignoresEnter(target: Element | null): boolean {
    if (!target) return false;
    if (target.closest('dialog') || isDialogOpen()) return true;
    if (target.matches('button, input, textarea, a, select') || isEditable(target)) return true;
    return target.classList.contains('clipboard-entry') || target.classList.contains('prompt-entry');
  }

  function onKeyDown(event: KeyboardEvent): void {
    const typedIn = asElement(event.target);
    const inClosedField = isActiveSearchInput(typedIn) && !state().isSearchVisible;
    if (inClosedField) {
      // A key in the field of a closed search counts as typed outside it. Enter there would submit
      // a form nobody sees: it only takes the focus out.
      leaveClosedSearchField();
      if (event.key === 'Enter') {
        event.preventDefault();
        return;
      }
    }
    const target = inClosedField ? document.body : typedIn;
    const inSearchInput = isActiveSearchInput(target);

    if (event.key === 'Escape') {
      if (inSearchInput) {
        event.preventDefault();
        if (target.value.trim() === '') {
          closeInlineSearch();
        } else {
          target.value = '';
          state().clearSearch();
        }
        return;
      }
      if (state().searchQuery !== '') {
        if (isDialogOpen()) return;
        const input = getActiveSearchInput();
        if (input) input.value = '';
        state().clearSearch();
        requestAnimationFrame(() => focusActiveSearchInput());
      }
      return;
    }

    if (event.key === 'Enter') {
      if (event.isComposing) return;
      // Shift+Enter opens a row's sheet and never activates one; a held Enter activates once.
      const activates = !event.shiftKey && !event.repeat;
      if (inSearchInput) {
        event.preventDefault();
        if (activates) focusAndTriggerFirstResult();
        return;
      }
      if (ignoresEnter(target)) return;
      if (!activates) return;
      event.preventDefault();
      focusAndTriggerFirstResult();
      return;
    }

    if (!isPrintableKey(event.key) || event.ctrlKey || event.metaKey || event.altKey || event.isComposing) return;
    if (isMobile() || !isSearchCapableView()) return;
    if (isTextField(target) || target?.closest('dialog') || isDialogOpen()) return;
    event.preventDefault();
    openInlineSearch(event.key);
  }

  const listeners = {
    click: onClick,
    focusin: onFocusIn,
    focusout: onFocusOut,
    input: onInput,
    submit: onSubmit,
    keydown: onKeyDown,
  } as const;

  function initializeSearch(): void {
    if (running) return;
    running = new DisposableStore();
    for (const [name, listener] of Object.entries(listeners)) {
      document.addEventListener(name, listener as EventListener);
      running.addCleanup(() => document.removeEventListener(name, listener as EventListener));
    }
  }

  function cleanupSearch(): void {
    const started = running;
    running = undefined;
    started?.dispose();
    cancelBlurClose();
    shouldClearOnNextType = false;
  }

  return {
    initialize: initializeSearch,
    cleanup: cleanupSearch,
    setShouldClearOnNextType,
    open: openInlineSearch,
    close: closeInlineSearch,
  };
}

export type InlineSearch = ReturnType<typeof createInlineSearch>;
