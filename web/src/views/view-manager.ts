// The view controller: marks the tabs, tells the style sheet which view to show (data-view on #app)
// and renders the current view with the user's focus kept in place. Re-rendering is driven by the
// store subscriptions; this module only knows how to render.
import type { SessionClipboardStoreApi } from '../clipboard/store';
import { renderClipboardView } from '../clipboard/clipboard-renderer';
import { Views } from '../constants';
import { focusActiveSearchInput, isActiveSearchInput, leaveClosedSearchField } from './search-utils';
import { SelectionScopes } from '../lib/list-selection';
import { isMobile } from '../lib/platform';
import { uiStateStore, type ViewType } from '../ui/ui-state-store';

/** What the prompts view renderer gets besides the prompts it draws. */
export interface PromptsViewInput {
  readonly searchQuery: string;
  readonly lastPromptResultId: string | undefined;
  readonly selectedIds: readonly string[];
}

export type PromptsViewRenderer = (container: HTMLElement, input: PromptsViewInput) => void | Promise<void>;

/** What the view controller renders besides the clipboard: the prompts view and the settings view's refresh. */
export interface ViewManagerDeps {
  /** The session clipboard the clipboard view draws. */
  readonly clipboard: Pick<SessionClipboardStoreApi, 'getState'>;
  /** Smart Paste's renderer of the prompts view; without it the view stays as it is. */
  readonly renderPrompts?: PromptsViewRenderer;
  readonly refreshSettingsView: () => void;
}

/** Marks the tab of the view and names the view on #app. */
export function applyViewState(view: ViewType): void {
  for (const button of document.querySelectorAll<HTMLButtonElement>('button[data-view]')) {
    if (button.dataset.view === view) {
      button.classList.add('active');
      button.setAttribute('aria-current', 'page');
      button.setAttribute('tabindex', '0');
    } else {
      button.classList.remove('active');
      button.removeAttribute('aria-current');
      button.setAttribute('tabindex', '-1');
    }
  }
  document.getElementById('app')?.setAttribute('data-view', view);
}

function selectedIdsOf(scope: string): readonly string[] {
  const selection = uiStateStore.getState().listSelection;
  return selection.scope === scope ? selection.selectedIds : [];
}

export interface ViewManager {
  initialize(): void;
  cleanup(): void;
  switchToView(view: ViewType): Promise<void>;
  /** Renders the current view; the focused search field or row (by element id) keeps the focus. */
  updateCurrentView(): Promise<void>;
}

export function createViewManager(deps: ViewManagerDeps): ViewManager {
  async function renderView(view: ViewType, searchQuery: string): Promise<void> {
    if (view === Views.PROMPTS) {
      const container = document.getElementById('prompts-content');
      if (container && deps.renderPrompts) {
        await deps.renderPrompts(container, {
          searchQuery,
          lastPromptResultId: deps.clipboard.getState().getLastPromptResultId(),
          selectedIds: selectedIdsOf(SelectionScopes.PROMPTS),
        });
      }
      return;
    }
    if (view === Views.SETTINGS) {
      deps.refreshSettingsView();
      return;
    }
    const container = document.getElementById('clipboard-content');
    if (!container) return;
    const clipboard = deps.clipboard.getState();
    renderClipboardView(
      container,
      clipboard.getSortedEntries(),
      {
        currentContent: clipboard.getCurrentContent(),
        currentContentType: clipboard.getCurrentContentType(),
        isLoading: uiStateStore.getState().isLoading,
      },
      searchQuery,
      selectedIdsOf(SelectionScopes.CLIPBOARD_PINNED),
      deps.clipboard,
    );
  }

  let unsubscribe: (() => void) | undefined;

  return {
    initialize(): void {
      unsubscribe?.();
      let applied = uiStateStore.getState().currentView;
      applyViewState(applied);
      unsubscribe = uiStateStore.subscribe((state) => {
        if (state.currentView === applied) return;
        applied = state.currentView;
        applyViewState(applied);
      });
    },

    cleanup(): void {
      unsubscribe?.();
      unsubscribe = undefined;
    },

    async switchToView(view: ViewType): Promise<void> {
      uiStateStore.getState().setCurrentView(view);
    },

    /** Renders the current view; the focused search field or row (by element id) keeps the focus. */
    async updateCurrentView(): Promise<void> {
      const { currentView, searchQuery } = uiStateStore.getState();
      const focused = document.activeElement;
      const hadFocus = focused instanceof HTMLElement ? focused : undefined;
      const restoreSearch = hadFocus !== undefined && isActiveSearchInput(hadFocus);
      const focusedId = hadFocus !== undefined && !isMobile() && hadFocus.id !== '' ? hadFocus.id : undefined;

      await renderView(currentView, searchQuery);

      if (restoreSearch) {
        // Back into the new field while the search is open; out of the hidden one once it closed.
        focusActiveSearchInput();
        leaveClosedSearchField();
      } else if (focusedId !== undefined) {
        const again = document.getElementById(focusedId);
        if (again instanceof HTMLElement && again !== document.activeElement) again.focus();
      }
    },
  };
}
