// Which history entry supplies the image of an image prompt, and whether it can be sent.
import type { ClipboardEntry } from '../clipboard/types';
import { dataUrlToBase64 } from '../lib/base64';

export const VALID_IMAGE_MIME_TYPES: readonly string[] = Object.freeze([
  'image/png',
  'image/jpeg',
  'image/jpg',
  'image/gif',
  'image/webp',
  'image/avif',
  'image/bmp',
  'image/svg+xml',
]);

export interface ImageContext {
  readonly entryId: string;
  readonly dataUrl: string;
  readonly bytes: string;
  readonly mimeType: string;
  readonly width?: number;
  readonly height?: number;
}

export type ImageContextError =
  | { readonly type: 'MISSING_ENTRY'; readonly message: string }
  | {
      readonly type: 'NON_IMAGE_ENTRY';
      readonly message: string;
      readonly entryId: string;
      readonly contentType: string;
    }
  | { readonly type: 'MISSING_BYTES'; readonly message: string; readonly entryId: string }
  | { readonly type: 'MISSING_MIME_TYPE'; readonly message: string; readonly entryId: string }
  | {
      readonly type: 'INVALID_MIME_TYPE';
      readonly message: string;
      readonly entryId: string;
      readonly mimeType: string;
    };

export type ImageContextResult =
  { readonly ok: true; readonly context: ImageContext } | { readonly ok: false; readonly error: ImageContextError };

const MISSING_ENTRY: ImageContextError = {
  type: 'MISSING_ENTRY',
  message: 'No clipboard entry found for image context resolution',
};

function failure(error: ImageContextError): ImageContextResult {
  return { ok: false, error };
}

/** The checks for one entry; a data URL that is not a base64 image throws. */
export function resolveImageContext(entry: ClipboardEntry | undefined | null): ImageContextResult {
  if (!entry) return failure(MISSING_ENTRY);
  const entryId = entry.id;
  if (entry.contentType !== 'image') {
    return failure({
      type: 'NON_IMAGE_ENTRY',
      message: `Entry ${entryId} is not an image (contentType: ${entry.contentType})`,
      entryId,
      contentType: entry.contentType,
    });
  }
  const original = entry.metadata?.originalImageData;
  const dataUrl = typeof original === 'string' && original !== '' ? original : entry.content;
  if (typeof dataUrl !== 'string' || dataUrl === '') {
    return failure({ type: 'MISSING_BYTES', message: `Entry ${entryId} has no image bytes`, entryId });
  }
  const bytes = dataUrlToBase64(dataUrl);
  const declared = entry.metadata?.mimeType;
  if (typeof declared !== 'string' || declared === '') {
    return failure({ type: 'MISSING_MIME_TYPE', message: `Entry ${entryId} has no MIME type`, entryId });
  }
  const mimeType = declared.toLowerCase();
  if (!VALID_IMAGE_MIME_TYPES.includes(mimeType)) {
    return failure({
      type: 'INVALID_MIME_TYPE',
      message: `Entry ${entryId} has invalid MIME type: ${declared}`,
      entryId,
      mimeType: declared,
    });
  }
  const context: ImageContext = {
    entryId,
    dataUrl,
    bytes,
    mimeType,
    ...(entry.metadata?.imageWidth !== undefined ? { width: entry.metadata.imageWidth } : {}),
    ...(entry.metadata?.imageHeight !== undefined ? { height: entry.metadata.imageHeight } : {}),
  };
  return { ok: true, context };
}

export interface CurrentClipboardImage {
  readonly currentContent: string;
  readonly currentContentDigest?: string;
}

/**
 * The image entry that is the current clipboard content: the one whose thumbnail (and, when both
 * are known, pixel digest) matches it. Only that image may leave the machine; the first image of
 * the list may be a private pinned one the person did not mean to send.
 */
export function resolveLatestImageContext(
  getSortedEntries: () => readonly ClipboardEntry[],
  current?: CurrentClipboardImage,
): ImageContextResult {
  const images = getSortedEntries().filter((entry) => entry.contentType === 'image');
  const entry =
    current === undefined
      ? images[0]
      : images.find((candidate) => {
          const digest = candidate.metadata?.imageDigest;
          if (digest !== undefined && current.currentContentDigest !== undefined)
            return digest === current.currentContentDigest;
          return candidate.content === current.currentContent;
        });
  return resolveImageContext(entry);
}
