// Creating, editing and deleting prompts for the dialog and the prompt actions, with the checks
// whose failures the person reads (thrown as translated errors).
import { t } from '../i18n/i18n';
import { cancelExecution } from './prompt-executor';
import { validatePrompt } from './prompt-api-service';
import { promptsStore } from './store';
import type { PromptEntry } from './types';

function checkTexts(description: string, content: string): void {
  if (description.trim() === '') throw new Error(t('errors.promptDescriptionEmpty'));
  if (content.trim() === '') throw new Error(t('errors.promptContentEmpty'));
  const validation = validatePrompt(content);
  if (!validation.isValid) throw new Error(t('errors.invalidPromptContent', { error: validation.error }));
}

export function createPrompt(description: string, content: string): PromptEntry {
  checkTexts(description, content);
  return promptsStore.getState().addPrompt(description, content);
}

export function updatePrompt(promptId: string, description: string, content: string): void {
  const prompt = promptsStore.getState().getPromptById(promptId);
  if (!prompt) throw new Error(t('errors.promptNotFound', { promptId }));
  if (prompt.isExecuting) throw new Error(t('errors.promptExecutingUpdate'));
  checkTexts(description, content);
  promptsStore.getState().updatePrompt(promptId, description, content);
}

export function deletePrompt(promptId: string): void {
  const prompt = promptsStore.getState().getPromptById(promptId);
  if (!prompt) throw new Error(t('errors.promptNotFound', { promptId }));
  if (prompt.isExecuting) cancelExecution(promptId);
  promptsStore.getState().deletePrompt(promptId);
}

export function getPromptById(promptId: string): PromptEntry | undefined {
  return promptsStore.getState().getPromptById(promptId);
}

export function setError(promptId: string, error?: string): void {
  promptsStore.getState().setError(promptId, error);
}

export const promptRepository = { createPrompt, updatePrompt, deletePrompt, getPromptById, setError };
