// The quick-prompt dock under the prompts list: a preview of the clipboard content and a box for a
// one-off instruction, run with the submit button or Ctrl+Enter (Cmd+Enter).
import type { SessionClipboardStore, SessionClipboardStoreApi } from '../clipboard/store';
import { LANGUAGE_CHANGED_EVENT, t } from '../i18n/i18n';
import { DisposableStore, listenTo } from '../lib/disposables';
import { logger } from '../logger';
import { isSignedIn, openAccountDialog, type PromptsAuth } from './auth-access';
import type { CompletionClient } from './prompt-api-service';
import { CLOUD_EXECUTION_TIMEOUT, QUICK_PROMPT_RESULT_ID, type PromptExecutor } from './prompt-executor';
import type { PromptsStore, PromptsStoreApi } from './store';

interface DockElements {
  readonly container: HTMLElement;
  readonly preview: HTMLElement;
  readonly previewContent: HTMLElement;
  readonly form: HTMLFormElement;
  readonly input: HTMLTextAreaElement;
  readonly submit: HTMLButtonElement;
}

function findElements(): DockElements | undefined {
  const container = document.getElementById('quick-prompt-container');
  const preview = document.getElementById('quick-prompt-preview');
  const previewContent = document.getElementById('quick-prompt-preview-content');
  const form = document.getElementById('quick-prompt-form');
  const input = document.getElementById('quick-prompt-input');
  const submit = document.getElementById('quick-prompt-submit');
  if (!container || !preview || !previewContent || !(form instanceof HTMLFormElement)) return undefined;
  if (!(input instanceof HTMLTextAreaElement) || !(submit instanceof HTMLButtonElement)) return undefined;
  return { container, preview, previewContent, form, input, submit };
}

function previewParagraph(text: string): HTMLParagraphElement {
  const paragraph = document.createElement('p');
  paragraph.className = 'quick-prompt-preview-text';
  paragraph.textContent = text;
  return paragraph;
}

// The preview shows at most two lines; a long text is cut well before the page has to lay it out.
const PREVIEW_LENGTH = 400;

function anySavedExecuting(state: PromptsStore): boolean {
  return state.prompts.some((prompt) => prompt.isExecuting === true);
}

/** What the dock works with: sign-in, where its prompts go, the clipboard it previews and the saved prompts' runs. */
export interface QuickPromptDeps {
  readonly auth: PromptsAuth;
  readonly client: CompletionClient;
  readonly clipboard: Pick<SessionClipboardStoreApi, 'getState' | 'subscribe'>;
  readonly prompts: Pick<PromptsStoreApi, 'getState' | 'subscribe'>;
  readonly executor: Pick<PromptExecutor, 'executeAdHocPrompt'>;
}

export type QuickPromptHandler = ReturnType<typeof createQuickPromptHandler>;

/** The dock's handler; `initialize` finds the dock and listens, `cleanup` lets go of it and cancels a run. */
export function createQuickPromptHandler({ auth, client, clipboard, prompts, executor }: QuickPromptDeps) {
  let elements: DockElements | undefined;
  let quickRunning = false;
  let savedRunning = false;
  let controller: AbortController | undefined;
  // The dock's listeners and subscriptions of one initialisation.
  let running = new DisposableStore();

  function cleanup(): void {
    running.dispose();
    running = new DisposableStore();
    controller?.abort();
    controller = undefined;
    quickRunning = false;
    savedRunning = false;
    elements = undefined;
  }

  function isBusy(): boolean {
    return quickRunning || savedRunning;
  }

  function updateHighlight(): void {
    if (!elements) return;
    const onClipboard = clipboard.getState().getLastPromptResultId() === QUICK_PROMPT_RESULT_ID && !isBusy();
    elements.container.classList.toggle('is-on-clipboard', onClipboard);
  }

  function updateInteractiveState(): void {
    if (!elements) return;
    const busy = isBusy();
    elements.submit.classList.toggle('loading', busy);
    elements.submit.disabled = busy || elements.input.value.trim() === '';
    updateHighlight();
  }

  function drawPreview(): void {
    if (!elements) return;
    const { currentContent, currentContentType } = clipboard.getState();
    const present = currentContentType === 'image' ? currentContent !== '' : currentContent.trim() !== '';
    const { preview, previewContent } = elements;
    preview.classList.toggle('is-empty', !present);
    preview.classList.toggle('is-image', present && currentContentType === 'image');
    preview.classList.toggle('is-text', present && currentContentType !== 'image');
    if (!present) {
      previewContent.replaceChildren(previewParagraph(t('quickPrompt.previewEmpty')));
      return;
    }
    if (currentContentType === 'image') {
      const image = document.createElement('img');
      image.alt = t('clipboard.imageAlt');
      image.decoding = 'async';
      image.addEventListener(
        'error',
        () => previewContent.replaceChildren(previewParagraph(t('clipboard.imageLoadFailed'))),
        { once: true },
      );
      image.src = currentContent;
      previewContent.replaceChildren(image);
      return;
    }
    previewContent.replaceChildren(previewParagraph(currentContent.slice(0, PREVIEW_LENGTH)));
  }

  function resizeInput(): void {
    if (!elements) return;
    const { input } = elements;
    input.style.height = 'auto';
    input.style.height = `${input.scrollHeight}px`;
    const limit = window.innerHeight * 0.38;
    input.style.overflowY = input.scrollHeight > limit ? 'auto' : 'hidden';
  }

  async function submit(): Promise<void> {
    if (!elements || isBusy()) return;
    const text = elements.input.value.trim();
    if (text === '') return;
    if (!isSignedIn(auth)) {
      openAccountDialog(auth);
      return;
    }
    quickRunning = true;
    updateInteractiveState();
    const run = new AbortController();
    controller = run;
    try {
      const result = await executor.executeAdHocPrompt(text, {
        client,
        signal: run.signal,
        timeout: CLOUD_EXECUTION_TIMEOUT,
        promptResultId: QUICK_PROMPT_RESULT_ID,
      });
      if (result.success) logger.info('[QUICK_PROMPT] Prompt executed successfully, result copied to clipboard');
    } finally {
      if (controller === run) {
        controller = undefined;
        quickRunning = false;
      }
      updateInteractiveState();
    }
  }

  function onClipboardChange(state: SessionClipboardStore, previous: SessionClipboardStore): void {
    if (state.lastPromptResultId !== previous.lastPromptResultId) updateHighlight();
    if (
      state.currentContent !== previous.currentContent ||
      state.currentContentType !== previous.currentContentType ||
      state.entries !== previous.entries
    ) {
      drawPreview();
    }
  }

  function onPromptsChange(state: PromptsStore): void {
    const running = anySavedExecuting(state);
    if (running === savedRunning) return;
    savedRunning = running;
    updateInteractiveState();
  }

  return {
    initialize(): void {
      cleanup();
      const found = findElements();
      if (!found) {
        logger.warn('[QUICK_PROMPT] Could not find quick prompt elements');
        return;
      }
      elements = found;
      const onInput = (): void => {
        updateInteractiveState();
        resizeInput();
      };
      const onSubmit = (event: SubmitEvent): void => {
        event.preventDefault();
        void submit();
      };
      const onKeyDown = (event: KeyboardEvent): void => {
        if (event.key !== 'Enter' || !(event.ctrlKey || event.metaKey) || event.isComposing) return;
        event.preventDefault();
        // The dock takes the key; the page's own Enter handling must not see it too.
        event.stopPropagation();
        if (!found.submit.disabled) found.form.requestSubmit();
      };
      const onLanguage = (): void => drawPreview();
      running.add(listenTo(found.input, 'input', onInput));
      running.add(listenTo(found.form, 'submit', onSubmit));
      running.add(listenTo(found.input, 'keydown', onKeyDown));
      running.add(listenTo(window, LANGUAGE_CHANGED_EVENT, onLanguage));
      savedRunning = anySavedExecuting(prompts.getState());
      updateInteractiveState();
      drawPreview();
      running.addCleanup(clipboard.subscribe(onClipboardChange));
      running.addCleanup(prompts.subscribe(onPromptsChange));
    },

    cleanup,
  };
}
