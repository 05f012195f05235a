// From a prompt text to one Smart Paste request: validation, the normalisation of old prompt texts,
// the choice between the clipboard text and the clipboard image, and the service call.
import type { FullSizeImages } from '../clipboard/full-size-images';
import type { SessionClipboardStoreApi } from '../clipboard/store';
import { t } from '../i18n/i18n';
import { toErrorMessage } from '../lib/error-utils';
import { logger } from '../logger';
import type { SettingsStoreApi } from '../settings/store';
import type { PromptsAuth } from './auth-access';
import { resolveLatestImageContext } from './image-context-resolver';
import { prepareImagePayloadForCompletion, type CompletionImagePayload } from './image-payload-preparer';
import { DEFAULT_TIMEOUT, QuilloryAIProvider, type CompletionRequest } from './providers/quillory/quillory-provider';
import type { ServiceResult } from './types';

export const CLIPBOARD_PLACEHOLDER = '{clipboard}';
export const MIN_PROMPT_LENGTH = 3;
export const MAX_PROMPT_LENGTH = 20000;
const PLACEHOLDER_TEXT = 'the clipboard content';
const IMAGE_PREFIX = 'Image prompt requires a valid image in clipboard: ';
const EXECUTION_PREFIX = 'Prompt execution failed: ';

export interface PromptValidation {
  readonly isValid: boolean;
  readonly error?: string;
}

/** How a request reaches the service: the real client (`completionClient`) or a test's own. */
export type CompletionClient = (request: CompletionRequest) => Promise<ServiceResult>;

export interface ExecutionOptions {
  readonly client: CompletionClient;
  readonly signal?: AbortSignal;
  readonly timeout?: number;
}

/** The completion service's client, carrying the access token of `auth`'s session. */
export function completionClient(auth: Pick<PromptsAuth, 'getSession'>): CompletionClient {
  return (request) => new QuilloryAIProvider(auth).complete(request);
}

export function validatePrompt(prompt: string): PromptValidation {
  if (prompt.trim() === '') return { isValid: false, error: t('promptValidation.empty') };
  if (prompt.length < MIN_PROMPT_LENGTH)
    return { isValid: false, error: t('promptValidation.tooShort', { min: MIN_PROMPT_LENGTH }) };
  if (prompt.length > MAX_PROMPT_LENGTH)
    return { isValid: false, error: t('promptValidation.tooLong', { max: MAX_PROMPT_LENGTH }) };
  return { isValid: true };
}

export function normalizePrompt(prompt: string): string {
  if (!prompt.includes(CLIPBOARD_PLACEHOLDER)) return prompt;
  logger.debug('[PROMPT_API] Normalizing legacy {clipboard} placeholders before request');
  return prompt
    .replaceAll(CLIPBOARD_PLACEHOLDER, PLACEHOLDER_TEXT)
    .replace(/\n{3,}/g, '\n\n')
    .trim();
}

/** What a prompt runs over: the session clipboard's content, the full-size images the host keeps, and the language. */
export interface PromptInput {
  readonly clipboard: Pick<SessionClipboardStoreApi, 'getState'>;
  readonly fullSize: Pick<FullSizeImages, 'withFullSizeImage'>;
  readonly settings: Pick<SettingsStoreApi, 'getState'>;
}

type Content =
  { readonly clipboardText: string } | { readonly imageData: CompletionImagePayload } | { readonly failure: string };

async function imageContent({ clipboard: store, fullSize }: PromptInput): Promise<Content> {
  const clipboard = store.getState();
  const resolved = resolveLatestImageContext(() => clipboard.getSortedEntries(), {
    currentContent: clipboard.currentContent,
    currentContentDigest: clipboard.currentContentDigest,
  });
  if (!resolved.ok) {
    logger.error(`[PROMPT_API] Image selection failed: ${resolved.error.type}`);
    return { failure: `${IMAGE_PREFIX}${resolved.error.message}` };
  }
  try {
    const entry = clipboard.getEntryById(resolved.context.entryId);
    const imageData = entry
      ? await fullSize.withFullSizeImage(entry, (dataUrl) => prepareImagePayloadForCompletion(dataUrl))
      : await prepareImagePayloadForCompletion(resolved.context.dataUrl);
    return { imageData };
  } catch (error) {
    const message = toErrorMessage(error, '');
    logger.error(`[PROMPT_API] Image preparation failed: ${message}`);
    return { failure: message.trim() === '' ? t('errors.imagePreparationFailedMessage') : message };
  }
}

function textContent({ clipboard }: PromptInput): Content {
  const text = clipboard.getState().getCurrentContent();
  if (typeof text !== 'string' || text.trim() === '') return { failure: t('errors.promptClipboardEmpty') };
  return { clipboardText: text };
}

async function execute(input: PromptInput, prompt: string, options: ExecutionOptions): Promise<ServiceResult> {
  const timeout = options.timeout ?? DEFAULT_TIMEOUT;
  try {
    const contentType = input.clipboard.getState().getCurrentContentType();
    const normalized = normalizePrompt(prompt);
    const content = contentType === 'image' ? await imageContent(input) : textContent(input);
    if ('failure' in content) return { success: false, error: content.failure };
    logger.debug(
      `[PROMPT_API] Running a prompt of ${normalized.length} characters with ${contentType === 'image' ? 'an image' : 'a text'}`,
    );
    return await options.client({
      prompt: normalized,
      ...content,
      signal: options.signal,
      timeout,
      language: input.settings.getState().getLanguage(),
    });
  } catch (error) {
    const message = toErrorMessage(error);
    logger.error(`[PROMPT_API] Execution failed: ${message}`);
    return { success: false, error: `${EXECUTION_PREFIX}${message}` };
  }
}

/** The requests of prompts run over `input`. */
export function createPromptApi(input: PromptInput) {
  return {
    validatePrompt,
    normalizePrompt,
    execute: (prompt: string, options: ExecutionOptions): Promise<ServiceResult> => execute(input, prompt, options),
  };
}

export type PromptApi = ReturnType<typeof createPromptApi>;
