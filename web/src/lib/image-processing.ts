// Clipboard images (straight RGBA pixels) to PNG data URLs: the full-size image and a thumbnail
// 150 pixels high. The encoding itself is the page engine's canvas; tests hand in their own.
import { logger } from '../logger';
import { toErrorMessage } from './error-utils';

export const DEFAULT_THUMBNAIL_MAX_HEIGHT = 150;
export const MAX_IMAGE_DIMENSION = 8000;
/**
 * The widest thumbnail we draw. A long strip (8000 x 20) would otherwise ask for a canvas far
 * wider than the engine encodes; such thumbnails keep this width and their aspect ratio.
 */
export const MAX_THUMBNAIL_WIDTH = 8000;

export interface ImageDimensions {
  readonly width: number;
  readonly height: number;
}

export interface ProcessedImage {
  readonly thumbnailDataUrl: string;
  readonly originalDataUrl: string;
  readonly dimensions: ImageDimensions;
  readonly thumbnailSize: number;
  readonly originalSize: number;
  /** SHA-256 of the full-size pixels (see `computeImageDigest`); absent where the page has no digest. */
  readonly digest?: string;
}

/** Turns RGBA pixels into PNG data URLs. */
export interface ImageEncoder {
  encode(
    rgba: Uint8Array,
    size: ImageDimensions,
    thumbnail: ImageDimensions,
  ): Promise<{ readonly originalDataUrl: string; readonly thumbnailDataUrl: string }>;
}

export function validateImageDimensions(width: number, height: number): boolean {
  const valid = (value: number) => Number.isInteger(value) && value >= 1 && value <= MAX_IMAGE_DIMENSION;
  return valid(width) && valid(height);
}

export function validateRgbaData(rgba: Uint8Array | null | undefined, width: number, height: number): boolean {
  return rgba !== null && rgba !== undefined && rgba.byteLength === width * height * 4;
}

/** n / d rounded to the nearest integer, halves up, in exact integer arithmetic. */
function roundedQuotient(n: number, d: number): number {
  return Math.floor((2 * n + d) / (2 * d));
}

/**
 * The thumbnail's size: `maxHeight` high and as wide as the aspect ratio gives (rounded, halves
 * up); a thumbnail wider than MAX_THUMBNAIL_WIDTH is that wide and as high as the ratio gives.
 * A width that rounds to 0 stays 0: such an image has no thumbnail.
 */
export function thumbnailDimensions(width: number, height: number, maxHeight = DEFAULT_THUMBNAIL_MAX_HEIGHT): ImageDimensions {
  const thumbWidth = roundedQuotient(width * maxHeight, height);
  if (thumbWidth <= MAX_THUMBNAIL_WIDTH) return { width: thumbWidth, height: maxHeight };
  return { width: MAX_THUMBNAIL_WIDTH, height: Math.max(1, roundedQuotient(MAX_THUMBNAIL_WIDTH * height, width)) };
}

function toHex(buffer: ArrayBuffer): string {
  return Array.from(new Uint8Array(buffer), (byte) => byte.toString(16).padStart(2, '0')).join('');
}

/**
 * SHA-256 (hex) of width and height (little-endian u32 each) followed by the SHA-256 of the RGBA
 * pixels, or undefined when the page has no digest service (an insecure origin in a plain
 * browser). Hashing the pixels on their own avoids copying a large image once more.
 */
export async function computeImageDigest(rgba: Uint8Array, width: number, height: number): Promise<string | undefined> {
  const subtle = globalThis.crypto?.subtle;
  if (!subtle) return undefined;
  const pixelDigest = await subtle.digest('SHA-256', rgba as Uint8Array<ArrayBuffer>);
  const data = new Uint8Array(8 + pixelDigest.byteLength);
  const header = new DataView(data.buffer);
  header.setUint32(0, width, true);
  header.setUint32(4, height, true);
  data.set(new Uint8Array(pixelDigest), 8);
  return toHex(await subtle.digest('SHA-256', data));
}

function blobToDataUrl(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error('Failed to read image blob'));
    reader.readAsDataURL(blob);
  });
}

function canvasToPng(canvas: HTMLCanvasElement): Promise<Blob | null> {
  return new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
}

function releaseCanvas(canvas: HTMLCanvasElement): void {
  try {
    canvas.getContext('2d')?.clearRect(0, 0, canvas.width, canvas.height);
    canvas.width = 0;
    canvas.height = 0;
  } catch (error) {
    let detail: string;
    try {
      detail = JSON.stringify(error);
    } catch {
      detail = String(error);
    }
    logger.error(`[IMAGE_PROCESSING] Error during canvas cleanup: ${detail}`);
  }
}

/** The page engine's canvas: encoding runs asynchronously so the window stays responsive. */
export const canvasImageEncoder: ImageEncoder = {
  async encode(rgba, size, thumbnail) {
    const source = document.createElement('canvas');
    source.width = size.width;
    source.height = size.height;
    const scaled = document.createElement('canvas');
    try {
      const context = source.getContext('2d');
      if (!context) throw new Error('Failed to get canvas 2D context');
      const pixels = new Uint8ClampedArray(rgba.buffer as ArrayBuffer, rgba.byteOffset, rgba.byteLength);
      context.putImageData(new ImageData(pixels, size.width, size.height), 0, 0);

      const originalBlob = await canvasToPng(source);
      if (!originalBlob) throw new Error('Failed to generate original image blob');
      const originalDataUrl = await blobToDataUrl(originalBlob);

      scaled.width = thumbnail.width;
      scaled.height = thumbnail.height;
      const scaledContext = scaled.getContext('2d');
      if (!scaledContext) throw new Error('Failed to get canvas 2D context for thumbnail');
      scaledContext.drawImage(source, 0, 0, thumbnail.width, thumbnail.height);
      const thumbnailBlob = await canvasToPng(scaled);
      if (!thumbnailBlob) throw new Error('Failed to generate thumbnail blob');
      const thumbnailDataUrl = await blobToDataUrl(thumbnailBlob);
      return { originalDataUrl, thumbnailDataUrl };
    } finally {
      releaseCanvas(source);
      releaseCanvas(scaled);
    }
  },
};

let imageEncoder: ImageEncoder = canvasImageEncoder;

/** Replaces the encoder (tests); without an argument the canvas encoder is used again. */
export function setImageEncoder(encoder: ImageEncoder = canvasImageEncoder): void {
  imageEncoder = encoder;
}

function formatKilobytes(length: number): string {
  return (length / 1024).toFixed(1);
}

function formatMegabytes(length: number): string {
  return (length / (1024 * 1024)).toFixed(1);
}

/** Full-size PNG, thumbnail and pixel digest of an RGBA image, or null when it cannot be encoded. */
export async function processRgbaImage(
  rgba: Uint8Array,
  width: number,
  height: number,
  thumbnailHeight = DEFAULT_THUMBNAIL_MAX_HEIGHT,
): Promise<ProcessedImage | null> {
  try {
    const thumbnail = thumbnailDimensions(width, height, thumbnailHeight);
    // A 1 x 400 strip rounds to a thumbnail 0 pixels wide, which no canvas can encode.
    if (thumbnail.width < 1) throw new Error('Failed to generate thumbnail blob');
    const [encoded, digest] = await Promise.all([
      imageEncoder.encode(rgba, { width, height }, thumbnail),
      computeImageDigest(rgba, width, height),
    ]);
    const processed: ProcessedImage = {
      thumbnailDataUrl: encoded.thumbnailDataUrl,
      originalDataUrl: encoded.originalDataUrl,
      dimensions: { width, height },
      thumbnailSize: encoded.thumbnailDataUrl.length,
      originalSize: encoded.originalDataUrl.length,
      ...(digest === undefined ? {} : { digest }),
    };
    logger.debug(
      `[IMAGE_PROCESSING] Processed image: ${width}x${height}, thumbnail ${formatKilobytes(processed.thumbnailSize)} KB, original ${formatMegabytes(processed.originalSize)} MB`,
    );
    return processed;
  } catch (error) {
    logger.error(`[IMAGE_PROCESSING] Failed to process image: ${toErrorMessage(error)}`);
    return null;
  }
}
