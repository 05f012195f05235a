// The records of the clipboard history: one entry, its metadata (and the copy of it that leaves
// memory), one clipboard read and a pinned entry as it arrives from the cloud.

export type ClipboardContentType = 'text' | 'image';

export interface ClipboardMetadata {
  imageWidth?: number;
  imageHeight?: number;
  mimeType?: string;
  /** True when `content` holds a thumbnail of a larger image. */
  isThumbnail?: boolean;
  /** Length in characters of the thumbnail data URL. */
  thumbnailSize?: number;
  /** Length in characters of the full-size data URL. */
  originalSize?: number;
  /** The full-size image as a PNG data URL; memory only, never persisted or synced. */
  originalImageData?: string;
  /**
   * Digest of the full-size image's size and RGBA pixels, made by the host. Two captures are the
   * same image only when these agree (`sameImageDigest`); thumbnails can collide.
   */
  imageDigest?: string;
  /** Taken from or matched with the cloud. */
  isSynced?: boolean;
  /** ISO 8601 update time of the cloud row last applied. */
  cloudUpdatedAt?: string;
  /** The account whose cloud row the entry is in step with; this device's own mark, never sent. */
  syncedUserId?: string;
  /** The account the entry belongs to (`lib/item-account`); this device's own mark, never sent. */
  ownerUserId?: string;
}

/** A copy of the metadata without the full-size image data, or undefined when there is none. */
export function withoutOriginalImageData<M extends ClipboardMetadata>(
  metadata: M | undefined,
): Omit<M, 'originalImageData'> | undefined {
  if (metadata === undefined || metadata === null) return undefined;
  const { originalImageData: _dropped, ...rest } = metadata;
  return rest;
}

export interface ClipboardEntry {
  /** Random UUID, or the id the caller or the cloud supplied; never changes. */
  id: string;
  /** Capture time in ms since the epoch; unique among the entries. */
  timestamp: number;
  /** The text as copied, or the PNG data URL of an image's thumbnail. */
  content: string;
  contentType: ClipboardContentType;
  pinned: boolean;
  /** Manual position among pinned entries (0 first). */
  sortOrder?: number;
  metadata?: ClipboardMetadata;
  /** Written by earlier versions; nothing reads it and it is dropped whenever the entry is touched. */
  label?: string;
}

/** What one clipboard read yields. */
export interface PollResult {
  contentType: ClipboardContentType;
  content: string;
  metadata?: ClipboardMetadata;
}

/** A pinned entry as received from the cloud. */
export interface CloudClipboardEntry {
  id: string;
  content: string;
  contentType: ClipboardContentType;
  sortOrder?: number;
  timestamp?: number;
  metadata?: Omit<ClipboardMetadata, 'originalImageData'>;
  cloudUpdatedAt?: string;
  /** The account the row was read from. */
  syncedUserId?: string;
}

export interface AddEntryOptions {
  id?: string;
  pinned?: boolean;
}
