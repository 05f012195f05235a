import { beforeEach, describe, expect, it, vi } from 'vitest';
import { queryById, queryChild } from '../lib/dom-query';
import { escapeHtml } from '../lib/escape-html';
import { createElement, createStatusGutter, createStatusMark } from './dom';
import { setupModal } from './modal-helper';

beforeEach(() => {
  document.body.innerHTML = '';
});

describe('escapeHtml', () => {
  it.each([
    ['a < b', 'a &lt; b'],
    ['Tom & "Jerry"', 'Tom &amp; "Jerry"'],
    ['<script>x</script>', '&lt;script&gt;x&lt;/script&gt;'],
    ['a\u00a0b', 'a&nbsp;b'],
  ])('%j gives %j', (text, html) => {
    expect(escapeHtml(text)).toBe(html);
  });
});

describe('typed look-ups', () => {
  it('answer an element only when it has the asked tag', () => {
    document.body.innerHTML =
      '<div id="list"><span data-x="1"></span><button data-x="1">b</button></div><input id="search">';
    const list = queryById('list', 'div');
    expect(list?.id).toBe('list');
    expect(queryById('search', 'button')).toBeNull();
    expect(queryById('missing', 'div')).toBeNull();
    expect(queryChild(list as HTMLElement, '[data-x="1"]', 'button')?.textContent).toBe('b');
    expect(queryChild(list as HTMLElement, '.none', 'button')).toBeNull();
  });
});

describe('createElement', () => {
  it('sets what is given and skips what is empty or nothing', () => {
    const element = createElement(
      'div',
      {
        className: '',
        id: 'row',
        tabIndex: 0,
        role: 'option',
        tooltip: '',
        dataset: { entryId: 'e1', order: 3, missing: undefined, none: null },
      },
      'text',
      null,
      false,
      undefined,
      createElement('span', {}, 'child'),
    );
    expect(element.outerHTML).toBe(
      '<div id="row" role="option" tabindex="0" data-entry-id="e1" data-order="3">text<span>child</span></div>',
    );
    expect(element.hasAttribute('class')).toBe(false);
  });

  it('builds status marks and the gutter that holds them', () => {
    const icon = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    const mark = createStatusMark('Pinned', 'Pinned entry', icon);
    expect(mark.className).toBe('entry-status-mark');
    expect([mark.dataset.tooltip, mark.getAttribute('role'), mark.getAttribute('aria-label')]).toEqual([
      'Pinned entry',
      'img',
      'Pinned',
    ]);
    expect(mark.firstElementChild?.className).toBe('entry-status-watermark');
    expect(mark.firstElementChild?.firstChild).toBe(icon);
    expect(createStatusGutter([mark]).className).toBe('entry-status-gutter entry-status-gutter--left');
    expect(createStatusGutter([], 'right').className).toBe('entry-status-gutter entry-status-gutter--right');
  });
});

describe('setupModal', () => {
  function mount(): void {
    document.body.innerHTML =
      '<dialog id="d"><form id="f"><input name="n" value="start"><button type="button" id="close">x</button><button type="button" id="cancel">c</button><p id="inner">p</p></form></dialog>';
  }

  it('closes on its buttons and on the backdrop, which also resets the form, but not on a child', () => {
    mount();
    const setup = setupModal(
      { modalId: 'd', formId: 'f', closeBtnId: 'close', cancelBtnId: 'cancel' },
      () => undefined,
    );
    const modal = setup?.modal as HTMLDialogElement;
    const input = setup?.form.elements.namedItem('n') as HTMLInputElement;

    modal.showModal();
    input.value = 'edited';
    document.getElementById('inner')?.click();
    expect(modal.open).toBe(true);
    document.getElementById('close')?.click();
    expect([modal.open, input.value]).toEqual([false, 'edited']);

    modal.showModal();
    document.getElementById('cancel')?.click();
    expect(modal.open).toBe(false);

    modal.showModal();
    modal.click();
    expect([modal.open, input.value]).toEqual([false, 'start']);
  });

  it('hands the form to the submit callback instead of submitting, until cleaned up', () => {
    mount();
    const onSubmit = vi.fn();
    const setup = setupModal({ modalId: 'd', formId: 'f' }, onSubmit);
    const form = setup?.form as HTMLFormElement;
    const event = new Event('submit', { cancelable: true });
    form.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    expect(onSubmit).toHaveBeenCalledWith(form);
    setup?.cleanup();
    form.dispatchEvent(new Event('submit', { cancelable: true }));
    expect(onSubmit).toHaveBeenCalledTimes(1);
    expect([setup?.closeBtn, setup?.cancelBtn]).toEqual([null, null]);
  });

  it('answers null when the elements are missing or of the wrong kind', () => {
    document.body.innerHTML = '<div id="d"></div><form id="f"></form>';
    expect(setupModal({ modalId: 'd', formId: 'f' }, () => undefined)).toBeNull();
    expect(setupModal({ modalId: 'x', formId: 'f' }, () => undefined)).toBeNull();
  });
});
