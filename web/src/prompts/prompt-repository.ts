// Creating, editing and deleting prompts for the dialog and the prompt actions, with the checks
// whose failures the person reads (thrown as translated errors).
import { t } from '../i18n/i18n';
import type { PromptExecutor } from './prompt-executor';
import { validatePrompt } from './prompt-api-service';
import type { PromptsStoreApi } from './store';
import type { PromptEntry } from './types';

function checkTexts(description: string, content: string): void {
  if (description.trim() === '') throw new Error(t('errors.promptDescriptionEmpty'));
  if (content.trim() === '') throw new Error(t('errors.promptContentEmpty'));
  const validation = validatePrompt(content);
  if (!validation.isValid) throw new Error(t('errors.invalidPromptContent', { error: validation.error }));
}

/** The prompts of `store`; a prompt deleted while it runs has its run cancelled by `executor`. */
export function createPromptRepository(
  store: Pick<PromptsStoreApi, 'getState'>,
  executor: Pick<PromptExecutor, 'cancelExecution'>,
) {
  function createPrompt(description: string, content: string): PromptEntry {
    checkTexts(description, content);
    return store.getState().addPrompt(description, content);
  }

  function updatePrompt(promptId: string, description: string, content: string): void {
    const prompt = store.getState().getPromptById(promptId);
    if (!prompt) throw new Error(t('errors.promptNotFound', { promptId }));
    if (prompt.isExecuting) throw new Error(t('errors.promptExecutingUpdate'));
    checkTexts(description, content);
    store.getState().updatePrompt(promptId, description, content);
  }

  function deletePrompt(promptId: string): void {
    const prompt = store.getState().getPromptById(promptId);
    if (!prompt) throw new Error(t('errors.promptNotFound', { promptId }));
    if (prompt.isExecuting) executor.cancelExecution(promptId);
    store.getState().deletePrompt(promptId);
  }

  function getPromptById(promptId: string): PromptEntry | undefined {
    return store.getState().getPromptById(promptId);
  }

  function setError(promptId: string, error?: string): void {
    store.getState().setError(promptId, error);
  }

  return { createPrompt, updatePrompt, deletePrompt, getPromptById, setError };
}

export type PromptRepository = ReturnType<typeof createPromptRepository>;
