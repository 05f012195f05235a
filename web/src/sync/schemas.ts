// Validation of payloads received from the cloud. Keys not listed are dropped; a listed key with a
// value of the wrong type (null included) fails the whole payload.
import { z } from 'zod';

const SyncedClipboardMetadataSchema = z.object({
  imageWidth: z.number().optional(),
  imageHeight: z.number().optional(),
  mimeType: z.string().optional(),
  isThumbnail: z.boolean().optional(),
  thumbnailSize: z.number().optional(),
  originalSize: z.number().optional(),
  originalImageData: z.string().optional(),
  isSynced: z.boolean().optional(),
  cloudUpdatedAt: z.string().optional(),
});

export const SyncedClipboardEntrySchema = z.object({
  id: z.string(),
  timestamp: z.number().optional(),
  content: z.string(),
  contentType: z.enum(['text', 'image']),
  pinned: z.boolean().optional(),
  metadata: SyncedClipboardMetadataSchema.optional(),
  sortOrder: z.number().optional(),
  changedAt: z.number().optional(),
});

export const SyncedPromptEntrySchema = z.object({
  id: z.string(),
  description: z.string(),
  content: z.string(),
  sortOrder: z.number().optional(),
  templateId: z.string().optional(),
  createdAt: z.string().optional(),
  updatedAt: z.string().optional(),
  changedAt: z.number().optional(),
});

export type SyncedClipboardEntryPayload = z.infer<typeof SyncedClipboardEntrySchema>;
export type SyncedPromptEntryPayload = z.infer<typeof SyncedPromptEntrySchema>;

export type Validation<T> = { success: true; data: T } | { success: false; message: string };

/** The validated payload, or a message naming the failing keys (never their values). */
export function validatePayload<T>(schema: z.ZodType<T>, value: unknown): Validation<T> {
  const result = schema.safeParse(value);
  if (result.success) return { success: true, data: result.data };
  const message = result.error.issues
    .map((issue) => `${issue.path.length > 0 ? issue.path.join('.') : '(root)'}: ${issue.code}`)
    .join('; ');
  return { success: false, message };
}
