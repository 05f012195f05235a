import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// A clipboard renderer that rebuilds the whole list on every render, as a worst case for focus:
// every row and the search field are new elements afterwards.
const drawn = vi.hoisted(() => ({ rows: ['a', 'b'], calls: [] as unknown[][] }));
vi.mock('../clipboard/clipboard-renderer', () => ({
  renderClipboardView: (container: HTMLElement, ...rest: unknown[]) => {
    // What the view is drawn from; the store a pinned drag reorders is left out.
    drawn.calls.push(rest.slice(0, 4));
    container.innerHTML = `
      <div class="list-title-actions"><input data-inline-search-input="true" value="${String(rest[2])}"></div>
      ${drawn.rows.map((id) => `<div id="entry-${id}" class="clipboard-entry" tabindex="0"></div>`).join('')}`;
  },
}));

import { createPageServices } from '../app/services';
import { createSettingsManager } from '../settings/settings-manager';
import { uiStateStore } from '../ui/ui-state-store';
import { createViewManager, type ViewManager } from './view-manager';

// The page's stores, and its view controller and settings refresh over them.
const services = createPageServices();
const sessionClipboardStore = services.clipboard.store;
const { refreshSettingsView } = createSettingsManager({ settings: services.settings, platform: services.platform });
const viewManager: ViewManager = createViewManager({ clipboard: sessionClipboardStore, refreshSettingsView });

const PAGE = `
  <button id="titlebar-clipboard" data-view="clipboard"></button>
  <button id="titlebar-prompts" data-view="prompts"></button>
  <button id="titlebar-settings" data-view="settings"></button>
  <button id="mobile-tab-settings" data-view="settings"></button>
  <div id="app" data-view="clipboard">
    <div id="clipboard-content"></div>
    <div id="prompts-content"></div>
    <input type="checkbox" id="auto-paste-on-select">
    <span id="auto-paste-description"></span>
  </div>`;

function tabState(id: string) {
  const button = document.getElementById(id);
  return {
    active: button?.classList.contains('active'),
    current: button?.getAttribute('aria-current'),
    tabindex: button?.getAttribute('tabindex'),
  };
}

beforeEach(() => {
  document.body.innerHTML = PAGE;
  drawn.rows = ['a', 'b'];
  drawn.calls = [];
  uiStateStore.setState(uiStateStore.getInitialState());
});

afterEach(() => {
  viewManager.cleanup();
});

describe('switching views', () => {
  it('marks the tab of the current view and names it on #app, following later switches', async () => {
    viewManager.initialize();
    expect(document.getElementById('app')?.dataset.view).toBe('clipboard');
    expect(tabState('titlebar-clipboard')).toEqual({ active: true, current: 'page', tabindex: '0' });

    await viewManager.switchToView('settings');

    expect(document.getElementById('app')?.dataset.view).toBe('settings');
    expect(tabState('titlebar-settings')).toEqual({ active: true, current: 'page', tabindex: '0' });
    expect(tabState('mobile-tab-settings')).toEqual({ active: true, current: 'page', tabindex: '0' });
    for (const id of ['titlebar-clipboard', 'titlebar-prompts']) {
      expect(tabState(id)).toEqual({ active: false, current: null, tabindex: '-1' });
    }
  });

  it('leaves the page alone once cleaned up, and a second initialize does not double the subscription', () => {
    viewManager.initialize();
    viewManager.initialize();
    const setAttribute = vi.spyOn(document.getElementById('app') as HTMLElement, 'setAttribute');
    uiStateStore.getState().setCurrentView('prompts');
    expect(setAttribute).toHaveBeenCalledTimes(1);
    viewManager.cleanup();
    uiStateStore.getState().setCurrentView('settings');
    expect(document.getElementById('app')?.dataset.view).toBe('prompts');
  });
});

describe('rendering the current view', () => {
  it('hands the clipboard renderer the history, the current content, the search and the pinned selection', async () => {
    uiStateStore.setState({ searchQuery: 'q', isLoading: false });
    uiStateStore.getState().toggleListSelection('clipboard-pinned', 'entry-x');
    await viewManager.updateCurrentView();
    const clipboard = sessionClipboardStore.getState();
    expect(drawn.calls).toEqual([
      [
        clipboard.getSortedEntries(),
        {
          currentContent: clipboard.getCurrentContent(),
          currentContentType: clipboard.getCurrentContentType(),
          isLoading: false,
        },
        'q',
        ['entry-x'],
      ],
    ]);
  });

  it('keeps a focused row focused across a re-render that replaces it', async () => {
    await viewManager.updateCurrentView();
    document.getElementById('entry-b')?.focus();
    const before = document.activeElement;

    await viewManager.updateCurrentView();

    expect(document.activeElement).not.toBe(before);
    expect(document.activeElement?.id).toBe('entry-b');
  });

  it('leaves the focus where the render left it when the focused row is gone', async () => {
    await viewManager.updateCurrentView();
    document.getElementById('entry-b')?.focus();
    drawn.rows = ['a'];
    await viewManager.updateCurrentView();
    expect(document.activeElement?.id).not.toBe('entry-a');
  });

  it('puts the focus back into the new search field with the caret after the text', async () => {
    uiStateStore.setState({ isSearchVisible: true, searchQuery: 'abc' });
    await viewManager.updateCurrentView();
    (document.querySelector('[data-inline-search-input]') as HTMLInputElement).focus();

    await viewManager.updateCurrentView();

    const input = document.activeElement as HTMLInputElement;
    expect(input.dataset.inlineSearchInput).toBe('true');
    expect([input.selectionStart, input.selectionEnd]).toEqual([3, 3]);
  });

  it('never puts the focus back into the field of a search that closed', async () => {
    uiStateStore.setState({ isSearchVisible: true, searchQuery: '' });
    await viewManager.updateCurrentView();
    (document.querySelector('[data-inline-search-input]') as HTMLInputElement).focus();
    uiStateStore.setState({ isSearchVisible: false });

    await viewManager.updateCurrentView();

    expect(document.activeElement).toBe(document.body);
  });

  it('renders the prompts through the renderer it was handed and refreshes the settings checkbox', async () => {
    const render = vi.fn(async () => undefined);
    const views = createViewManager({ clipboard: sessionClipboardStore, renderPrompts: render, refreshSettingsView });
    uiStateStore.getState().setCurrentView('prompts');
    uiStateStore.getState().toggleListSelection('prompts', 'prompt-1');
    await views.updateCurrentView();
    expect(render).toHaveBeenCalledWith(document.getElementById('prompts-content'), {
      searchQuery: '',
      lastPromptResultId: undefined,
      selectedIds: ['prompt-1'],
    });

    uiStateStore.getState().setCurrentView('settings');
    await views.updateCurrentView();
    expect((document.getElementById('auto-paste-on-select') as HTMLInputElement).checked).toBe(true);
    expect(document.getElementById('auto-paste-description')?.hidden).toBe(true);
    expect(drawn.calls).toHaveLength(0);
  });
});
