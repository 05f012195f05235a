// The saved Smart Paste prompt and the options and results of running one.

export interface PromptMetadata {
  /** Id of the default template the prompt was seeded from. */
  templateId?: string;
  createdAt?: string;
  updatedAt?: string;
  cloudCreatedAt?: string;
  cloudUpdatedAt?: string;
  lastSyncedCloudUpdatedAt?: string;
  isSynced?: boolean;
  /** The account whose cloud row the prompt is in step with. */
  syncedUserId?: string;
  /** The account the prompt belongs to (`lib/item-account`); this device's own mark, never sent. */
  ownerUserId?: string;
}

export interface PromptEntry {
  id: string;
  timestamp: number;
  description: string;
  content: string;
  sortOrder?: number;
  metadata?: PromptMetadata;
  // Memory only, never written to the store file.
  isExecuting?: boolean;
  abortController?: AbortController;
  error?: string;
}

/** A prompt as read from a cloud row. */
export type { CloudPrompt as CloudPromptInput } from '../sync/sync-targets';

/** What the service client and `execute` answer. */
export interface ServiceResult {
  readonly success: boolean;
  readonly data?: string;
  readonly error?: string;
}

export interface PromptExecutionResult {
  readonly success: boolean;
  readonly data?: string;
  readonly error?: string;
  readonly copiedAndPasted: boolean;
  readonly cancelled?: boolean;
  readonly clipboardSuccess: boolean;
}

/** Seeded defaults carry this as both times, so they count as untouched while neither changed. */
export const DEFAULT_PROMPT_CREATED_AT = '1970-01-01T00:00:00.000Z';

/** A seeded default prompt the person has not edited since. */
export function isUntouchedDefaultPrompt(prompt: PromptEntry): boolean {
  const metadata = prompt.metadata;
  return (
    typeof metadata?.templateId === 'string' &&
    metadata.templateId !== '' &&
    metadata.createdAt === DEFAULT_PROMPT_CREATED_AT &&
    metadata.updatedAt === DEFAULT_PROMPT_CREATED_AT
  );
}
