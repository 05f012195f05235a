// Runs prompts: saved ones one at a time, with their execution state in the prompts store, and the
// dock's one-off prompts beside them. The answer is marked as the prompt result, written to the
// clipboard and, when the settings ask for it, pasted. Runs never throw; they answer a result.
import type { ClipboardOperations } from '../clipboard/clipboard-operations';
import type { SessionClipboardStoreApi } from '../clipboard/store';
import { t } from '../i18n/i18n';
import { ErrorDialogService } from '../lib/error-dialog-service';
import { toErrorMessage } from '../lib/error-utils';
import { logger } from '../logger';
import type { CompletionClient, PromptApi } from './prompt-api-service';
import { GENERIC_SMART_PASTE_ERROR_CODE, REQUEST_ABORTED } from './providers/quillory/quillory-provider';
import type { PromptsStoreApi } from './store';
import type { PromptExecutionResult } from './types';

export const CLOUD_EXECUTION_TIMEOUT = 30000;
export const QUICK_PROMPT_RESULT_ID = 'quick-prompt';
export const PROMPT_RESULT_PREFIX = 'prompt-';

export interface PromptRunOptions {
  /** Where the prompt goes. */
  readonly client: CompletionClient;
  readonly timeout?: number;
  readonly copyAndPaste?: boolean;
}

export interface AdHocRunOptions extends PromptRunOptions {
  readonly signal: AbortSignal;
  readonly promptResultId?: string;
}

export const CANCELLED_RESULT: PromptExecutionResult = Object.freeze({
  success: false,
  cancelled: true,
  copiedAndPasted: false,
  clipboardSuccess: false,
});

function isCancelled(signal: AbortSignal, failure?: string): boolean {
  return signal.aborted || (typeof failure === 'string' && failure.includes(REQUEST_ABORTED));
}

function showError(title: string, message: string): void {
  try {
    void ErrorDialogService.showError(title, message).catch((error: unknown) => {
      logger.error(`[PROMPT_EXECUTOR] Failed to show error dialog: ${toErrorMessage(error)}`);
    });
  } catch (error) {
    logger.error(`[PROMPT_EXECUTOR] Failed to show error dialog: ${toErrorMessage(error)}`);
  }
}

function userFacingFailure(error: string | undefined): string {
  if (error === undefined || error === '') return t('errors.unknownApiError');
  return error === GENERIC_SMART_PASTE_ERROR_CODE ? t('errors.smartPasteGenericFailure') : error;
}

type AnswerWrites = Pick<ClipboardOperations, 'writeTextDirect' | 'copyTextAndPaste'>;

async function writeAnswer(writes: AnswerWrites, answer: string, copyAndPaste: boolean): Promise<boolean> {
  if (!copyAndPaste) {
    await writes.writeTextDirect(answer);
    return false;
  }
  return writes.copyTextAndPaste(answer);
}

async function runCore(
  { api, clipboard: store, writes }: PromptExecutorDeps,
  client: CompletionClient,
  prompt: string,
  signal: AbortSignal,
  timeout: number,
  copyAndPaste: boolean,
  resultId: string | undefined,
): Promise<PromptExecutionResult> {
  const validation = api.validatePrompt(prompt);
  if (!validation.isValid)
    return { success: false, error: validation.error, copiedAndPasted: false, clipboardSuccess: false };
  try {
    const result = await api.execute(prompt, { client, signal, timeout });
    if (!result.success) {
      if (isCancelled(signal, result.error)) return CANCELLED_RESULT;
      const message = userFacingFailure(result.error);
      showError(t('errors.promptExecutionFailed'), message);
      return { success: false, error: message, copiedAndPasted: false, clipboardSuccess: false };
    }
    // An answer that arrives after the run was cancelled must never reach the clipboard.
    if (signal.aborted) return CANCELLED_RESULT;
    const answer = result.data ?? '';
    const clipboard = store.getState();
    // Marked before the write, so the capture of the written text finds the marker's text and keeps it.
    if (resultId !== undefined) clipboard.setLastPromptResultId(resultId, answer, 'text');
    let copiedAndPasted = false;
    let clipboardSuccess = true;
    try {
      copiedAndPasted = await writeAnswer(writes, answer, copyAndPaste);
    } catch (error) {
      clipboardSuccess = false;
      showError(t('errors.clipboardError'), t('errors.copyResultFailed', { error: toErrorMessage(error) }));
      if (resultId !== undefined && store.getState().getLastPromptResultId() === resultId) {
        store.getState().setLastPromptResultId(undefined, undefined);
      }
    }
    logger.debug(`[PROMPT_EXECUTOR] Answer of ${answer.length} characters written: ${clipboardSuccess}`);
    return { success: true, data: answer, copiedAndPasted, clipboardSuccess };
  } catch (error) {
    if (isCancelled(signal, toErrorMessage(error))) return CANCELLED_RESULT;
    const message = toErrorMessage(error);
    showError(t('errors.promptExecutionFailed'), message);
    return { success: false, error: message, copiedAndPasted: false, clipboardSuccess: false };
  }
}

/** Where the answers go and what the runs read: the prompts, the session clipboard and its writes. */
export interface PromptExecutorDeps {
  readonly prompts: Pick<PromptsStoreApi, 'getState'>;
  readonly clipboard: Pick<SessionClipboardStoreApi, 'getState'>;
  readonly writes: AnswerWrites;
  readonly api: Pick<PromptApi, 'validatePrompt' | 'execute'>;
}

/** The page's prompt runs: one saved prompt at a time, the dock's beside it. */
export function createPromptExecutor(deps: PromptExecutorDeps) {
  const { prompts } = deps;
  let executing: { readonly promptId: string; readonly controller: AbortController } | undefined;

  /** Cancels the prompt's run, if any; the prompt is idle at once. */
  function cancelExecution(promptId: string): void {
    if (executing?.promptId === promptId) {
      executing.controller.abort();
      executing = undefined;
    }
    prompts.getState().getPromptById(promptId)?.abortController?.abort();
    prompts.getState().clearExecutingState(promptId);
  }

  async function executePrompt(promptId: string, options: PromptRunOptions): Promise<PromptExecutionResult> {
    if (executing !== undefined && executing.promptId !== promptId) cancelExecution(executing.promptId);
    const store = prompts.getState();
    const prompt = store.getPromptById(promptId);
    if (!prompt) {
      const error = `Prompt not found: ${promptId}`;
      logger.error(`[PROMPT_EXECUTOR] ${error}`);
      return { success: false, error, copiedAndPasted: false, clipboardSuccess: false };
    }
    const controller = new AbortController();
    const run = { promptId, controller };
    executing = run;
    try {
      store.clearAllErrors();
      prompts.getState().setExecuting(promptId, true, controller);
      const result = await runCore(
        deps,
        options.client,
        prompt.content,
        controller.signal,
        options.timeout ?? CLOUD_EXECUTION_TIMEOUT,
        options.copyAndPaste !== false,
        `${PROMPT_RESULT_PREFIX}${promptId}`,
      );
      if (!result.success && !result.cancelled && result.error) prompts.getState().setError(promptId, result.error);
      return result;
    } finally {
      if (executing === run) executing = undefined;
      // A newer run of the same prompt keeps its own state.
      const current = prompts.getState().getPromptById(promptId);
      if (current?.abortController === undefined || current.abortController === controller) {
        prompts.getState().clearExecutingState(promptId);
      }
    }
  }

  function executeAdHocPrompt(prompt: string, options: AdHocRunOptions): Promise<PromptExecutionResult> {
    return runCore(
      deps,
      options.client,
      prompt,
      options.signal,
      options.timeout ?? CLOUD_EXECUTION_TIMEOUT,
      options.copyAndPaste !== false,
      options.promptResultId,
    );
  }

  /** The saved prompt now running, for tests and the dock. */
  function getExecutingPromptId(): string | undefined {
    return executing?.promptId;
  }

  return { executePrompt, executeAdHocPrompt, cancelExecution, getExecutingPromptId };
}

export type PromptExecutor = ReturnType<typeof createPromptExecutor>;
