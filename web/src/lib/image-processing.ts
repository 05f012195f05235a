// The limits of clipboard images the history takes. The host makes the full-size PNG (the owner's
// own file) and the thumbnail; the page only checks and records them.
import { logger } from '../logger';

export const MAX_IMAGE_DIMENSION = 8000;

export function validateImageDimensions(width: number, height: number): boolean {
  const valid = (value: number) => Number.isInteger(value) && value >= 1 && value <= MAX_IMAGE_DIMENSION;
  return valid(width) && valid(height);
}

function formatKilobytes(length: number): string {
  return (length / 1024).toFixed(1);
}

function formatMegabytes(length: number): string {
  return (length / (1024 * 1024)).toFixed(1);
}

export function logProcessedImage(width: number, height: number, thumbnailSize: number, originalSize: number): void {
  logger.debug(
    `[IMAGE_PROCESSING] Processed image: ${width}x${height}, thumbnail ${formatKilobytes(thumbnailSize)} KB, original ${formatMegabytes(originalSize)} MB`,
  );
}
