// Shapes of pinned entries outside this page's memory (the store file and the cloud rows).
import type { ClipboardMetadata } from '../clipboard/types';

/** A copy of the metadata without the full-size image data, or undefined when there is none. */
export function withoutOriginalImageData<M extends ClipboardMetadata>(
  metadata: M | undefined,
): Omit<M, 'originalImageData'> | undefined {
  if (metadata === undefined || metadata === null) return undefined;
  const { originalImageData: _dropped, ...rest } = metadata;
  return rest;
}
