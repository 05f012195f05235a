// Turns one received `synced_items` row into the record a local store applies. Rows that cannot
// be trusted (another user's, oversized, the wrong shape) are skipped with a warning that names
// the row, never its content.
import { withoutOriginalImageData, type CloudClipboardEntry } from '../clipboard/types';
import { logger } from '../logger';
import { SyncedClipboardEntrySchema, SyncedPromptEntrySchema, validatePayload } from './schemas';
import type { SyncTargets } from './sync-targets';
import { rowVersion, type SyncedItem } from './types';

/** Larger `content` texts are refused unread: no pinned entry or prompt of this program is that big. */
export const MAX_SYNCED_CONTENT_CHARS = 16 * 1024 * 1024;

export type DecodeOutcome = 'applied' | 'unchanged' | 'skipped';

export class MalformedRowError extends Error {
  constructor(
    readonly rowId: string,
    reason: string,
  ) {
    super(`Malformed synced item ${rowId}: ${reason}`);
    this.name = 'MalformedRowError';
  }
}

/**
 * Applies the row to the stores. A `content` that is not JSON throws `MalformedRowError`; a payload
 * of the wrong shape, another user's row or an oversized one is skipped.
 */
export function processSyncedItem(row: SyncedItem, targets: SyncTargets, userId: string): DecodeOutcome {
  if (row.user_id !== userId) {
    logger.warn(`[SYNC] Skipping row ${row.id} of another user`);
    return 'skipped';
  }
  if (typeof row.content !== 'string' || row.content.length > MAX_SYNCED_CONTENT_CHARS) {
    logger.warn(`[SYNC] Skipping row ${row.id}: content missing or too large`);
    return 'skipped';
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(row.content);
  } catch {
    throw new MalformedRowError(row.id, 'content is not JSON');
  }
  const cloudCreatedAt = typeof row.created_at === 'string' && row.created_at !== '' ? row.created_at : undefined;
  const cloudUpdatedAt = rowVersion(row);

  if (row.type === 'pinned-clip') {
    const result = validatePayload(SyncedClipboardEntrySchema, parsed);
    if (!result.success) {
      logger.warn(`[SYNC] Invalid clipboard schema: ${result.message}`);
      return 'skipped';
    }
    const payload = result.data;
    // The row's id is the one that counts: it is what later writes and deletes address.
    const entry: CloudClipboardEntry = { id: row.id, content: payload.content, contentType: payload.contentType };
    if (payload.sortOrder !== undefined) entry.sortOrder = payload.sortOrder;
    if (payload.timestamp !== undefined) entry.timestamp = payload.timestamp;
    const metadata = withoutOriginalImageData(payload.metadata);
    if (metadata !== undefined) entry.metadata = metadata;
    if (cloudUpdatedAt !== undefined) entry.cloudUpdatedAt = cloudUpdatedAt;
    entry.syncedUserId = userId;
    if (!targets.clipboard.applyCloudEntry(entry)) {
      logger.debug(`[SYNC] Skipping clipboard ${row.id} - no changes`);
      return 'unchanged';
    }
    logger.debug(`[SYNC] Applied pinned item: ${row.id}`);
    return 'applied';
  }

  if (row.type === 'ai-prompt') {
    const result = validatePayload(SyncedPromptEntrySchema, parsed);
    if (!result.success) {
      logger.warn(`[SYNC] Invalid prompt schema: ${result.message}`);
      return 'skipped';
    }
    const prompts = targets.prompts;
    if (!prompts) {
      logger.warn(`[SYNC] Skipping prompt ${row.id}: prompts are not loaded`);
      return 'skipped';
    }
    const payload = result.data;
    prompts.applyCloudPrompt({
      id: row.id,
      description: payload.description,
      content: payload.content,
      sortOrder: payload.sortOrder,
      templateId: payload.templateId,
      createdAt: payload.createdAt,
      updatedAt: payload.updatedAt,
      cloudCreatedAt,
      cloudUpdatedAt,
      syncedUserId: userId,
    });
    logger.debug(`[SYNC] Applied prompt: ${row.id}`);
    return 'applied';
  }
  return 'skipped';
}
