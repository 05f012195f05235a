// Shapes of pinned entries and prompts outside this page's memory (the store file and the cloud rows).
import { withoutOriginalImageData, type ClipboardEntry, type ClipboardMetadata } from '../clipboard/types';
import { withoutDeviceMarks } from '../lib/item-account';

/** The payload of a pinned entry's row; key order is the order written. */
export interface PinnedClipSyncContent {
  id: string;
  timestamp?: number;
  content: string;
  contentType: ClipboardEntry['contentType'];
  pinned: boolean;
  metadata?: Omit<ClipboardMetadata, 'originalImageData'>;
  sortOrder?: number;
  /** When the change this row carries was made, on the backend's clock (ms since the epoch). */
  changedAt?: number;
}

export interface PinnedClipSyncOptions {
  /** Run-time writes carry the capture time; the initial merge's pushes do not. */
  includeTimestamp: boolean;
  /** When the change was made, on the backend's clock (ms). */
  changedAt?: number;
}

export function buildPinnedClipSyncContent(
  entry: Pick<ClipboardEntry, 'id' | 'timestamp' | 'content' | 'contentType' | 'pinned' | 'sortOrder' | 'metadata'>,
  options: PinnedClipSyncOptions,
): PinnedClipSyncContent {
  const payload: PinnedClipSyncContent = { id: entry.id } as PinnedClipSyncContent;
  if (options.includeTimestamp) payload.timestamp = entry.timestamp;
  payload.content = entry.content;
  payload.contentType = entry.contentType;
  payload.pinned = entry.pinned;
  const metadata = withoutOriginalImageData(entry.metadata);
  if (metadata !== undefined) {
    withoutDeviceMarks(metadata);
    payload.metadata = metadata;
  }
  if (entry.sortOrder !== undefined) payload.sortOrder = entry.sortOrder;
  if (options.changedAt !== undefined) payload.changedAt = Math.round(options.changedAt);
  return payload;
}

/** The payload of a prompt's row. */
export interface SyncedPromptContent {
  id: string;
  description: string;
  content: string;
  sortOrder?: number;
  templateId?: string;
  createdAt?: string;
  updatedAt?: string;
  /** When the change this row carries was made, on the backend's clock (ms since the epoch). */
  changedAt?: number;
}

interface PromptTimes {
  templateId?: string;
  createdAt?: string;
  updatedAt?: string;
}

/** A prompt record (times in its metadata) or a flat record carrying them itself. */
export interface PromptSyncSource extends PromptTimes {
  id: string;
  description: string;
  content: string;
  sortOrder?: number;
  metadata?: PromptTimes;
}

function nonEmpty(value: unknown): value is string {
  return typeof value === 'string' && value !== '';
}

export function buildPromptSyncContent(
  source: PromptSyncSource,
  id: string = source.id,
  changedAt?: number,
): SyncedPromptContent {
  const payload: SyncedPromptContent = { id, description: source.description, content: source.content };
  if (source.sortOrder !== undefined) payload.sortOrder = source.sortOrder;
  for (const key of ['templateId', 'createdAt', 'updatedAt'] as const) {
    const value = nonEmpty(source[key]) ? source[key] : source.metadata?.[key];
    if (nonEmpty(value)) payload[key] = value;
  }
  if (changedAt !== undefined) payload.changedAt = Math.round(changedAt);
  return payload;
}
