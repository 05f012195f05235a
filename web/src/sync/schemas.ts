// Validation of payloads received from the cloud. Keys not listed are dropped; a listed key with a
// value of the wrong type (null included) fails the whole payload.
// zod's small form: the same checks and issues, a fraction of the script the page loads at start.
import * as z from 'zod/mini';

const SyncedClipboardMetadataSchema = z.object({
  imageWidth: z.optional(z.number()),
  imageHeight: z.optional(z.number()),
  mimeType: z.optional(z.string()),
  isThumbnail: z.optional(z.boolean()),
  thumbnailSize: z.optional(z.number()),
  originalSize: z.optional(z.number()),
  originalImageData: z.optional(z.string()),
  isSynced: z.optional(z.boolean()),
  cloudUpdatedAt: z.optional(z.string()),
});

export const SyncedClipboardEntrySchema = z.object({
  id: z.string(),
  timestamp: z.optional(z.number()),
  content: z.string(),
  contentType: z.enum(['text', 'image']),
  pinned: z.optional(z.boolean()),
  metadata: z.optional(SyncedClipboardMetadataSchema),
  sortOrder: z.optional(z.number()),
  changedAt: z.optional(z.number()),
});

export const SyncedPromptEntrySchema = z.object({
  id: z.string(),
  description: z.string(),
  content: z.string(),
  sortOrder: z.optional(z.number()),
  templateId: z.optional(z.string()),
  createdAt: z.optional(z.string()),
  updatedAt: z.optional(z.string()),
  changedAt: z.optional(z.number()),
});

export type SyncedClipboardEntryPayload = z.infer<typeof SyncedClipboardEntrySchema>;
export type SyncedPromptEntryPayload = z.infer<typeof SyncedPromptEntrySchema>;

export type Validation<T> = { success: true; data: T } | { success: false; message: string };

/** The validated payload, or a message naming the failing keys (never their values). */
export function validatePayload<T>(schema: z.ZodMiniType<T>, value: unknown): Validation<T> {
  const result = schema.safeParse(value);
  if (result.success) return { success: true, data: result.data };
  const message = result.error.issues
    .map((issue) => `${issue.path.length > 0 ? issue.path.join('.') : '(root)'}: ${issue.code}`)
    .join('; ');
  return { success: false, message };
}
