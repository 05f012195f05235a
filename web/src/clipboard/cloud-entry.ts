// The merge rule for a pinned entry that arrives from the cloud.
import { largestTimestamp, sortNewestFirst } from './history';
import type { ClipboardEntry, ClipboardMetadata, CloudClipboardEntry } from './types';

const METADATA_FIELDS = [
  'imageWidth',
  'imageHeight',
  'mimeType',
  'isThumbnail',
  'thumbnailSize',
  'originalSize',
  'originalImageData',
  'imageDigest',
  'isSynced',
  'cloudUpdatedAt',
] as const satisfies readonly (keyof ClipboardMetadata)[];

function isValidTimestamp(value: number | undefined): value is number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0;
}

/**
 * The preferred timestamp when it is valid and no other entry has it; otherwise one above the
 * largest timestamp present (the merged entry's own included), or the clock when there is none.
 */
function resolveTimestamp(entries: readonly ClipboardEntry[], preferred: number | undefined, id: string): number {
  if (isValidTimestamp(preferred) && !entries.some((entry) => entry.id !== id && entry.timestamp === preferred)) {
    return preferred;
  }
  const largest = largestTimestamp(entries);
  return largest > 0 ? largest + 1 : Date.now();
}

function mergeMetadata(existing: ClipboardMetadata | undefined, cloud: CloudClipboardEntry): ClipboardMetadata {
  const merged: ClipboardMetadata = { ...existing, ...cloud.metadata, isSynced: true };
  if (typeof cloud.cloudUpdatedAt === 'string' && cloud.cloudUpdatedAt !== '') merged.cloudUpdatedAt = cloud.cloudUpdatedAt;
  return merged;
}

function sameEntry(a: ClipboardEntry, b: ClipboardEntry): boolean {
  if (
    a.id !== b.id ||
    a.timestamp !== b.timestamp ||
    a.content !== b.content ||
    a.contentType !== b.contentType ||
    a.pinned !== b.pinned ||
    a.sortOrder !== b.sortOrder
  ) {
    return false;
  }
  const ma = a.metadata ?? {};
  const mb = b.metadata ?? {};
  return METADATA_FIELDS.every((field) => ma[field] === mb[field]);
}

/** A new list with the cloud entry merged in, or the very same list when nothing changes. */
export function mergeCloudClipboardEntry(
  entries: ClipboardEntry[],
  cloud: CloudClipboardEntry,
): ClipboardEntry[] {
  const index = entries.findIndex((entry) => entry.id === cloud.id);
  if (index >= 0) {
    const existing = entries[index]!;
    const candidate: ClipboardEntry = {
      ...existing,
      timestamp: resolveTimestamp(entries, cloud.timestamp ?? existing.timestamp, cloud.id),
      content: cloud.content,
      contentType: cloud.contentType,
      pinned: true,
      metadata: mergeMetadata(existing.metadata, cloud),
    };
    if (cloud.sortOrder === undefined) delete candidate.sortOrder;
    else candidate.sortOrder = cloud.sortOrder;
    if (sameEntry(candidate, existing)) return entries;
    const list = [...entries];
    list[index] = candidate;
    return sortNewestFirst(list);
  }
  const added: ClipboardEntry = {
    id: cloud.id,
    timestamp: resolveTimestamp(entries, cloud.timestamp, cloud.id),
    content: cloud.content,
    contentType: cloud.contentType,
    pinned: true,
    metadata: mergeMetadata(undefined, cloud),
  };
  if (cloud.sortOrder !== undefined) added.sortOrder = cloud.sortOrder;
  return sortNewestFirst([...entries, added]);
}
