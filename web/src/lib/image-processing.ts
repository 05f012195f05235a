// Clipboard images (straight RGBA pixels) to PNG data URLs: the full-size image and a thumbnail
// 150 pixels high. The encoding itself is the page engine's canvas; tests hand in their own.
import { logger } from '../logger';
import { toErrorMessage } from './error-utils';
import { computeImageDigest } from './image-digest';
import type { EncodeReply, EncodeRequest, EncoderReady } from './image-encoder.worker';

export const DEFAULT_THUMBNAIL_MAX_HEIGHT = 150;
export const MAX_IMAGE_DIMENSION = 8000;
/**
 * The widest thumbnail we draw: no wider than the widest image we take. A long strip would
 * otherwise ask for an absurd canvas (8000 x 1 scaled to 150 high is 1,200,000 pixels wide, which
 * the engine's PNG encoder refuses); such thumbnails keep this width and their aspect ratio.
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

export interface EncodedImage {
  readonly originalDataUrl: string;
  readonly thumbnailDataUrl: string;
  /** The pixel digest, when the encoder made it (it may hand the pixels away). */
  readonly digest?: string;
}

/** Turns RGBA pixels into PNG data URLs. The pixels may be unusable afterwards. */
export interface ImageEncoder {
  encode(rgba: Uint8Array, size: ImageDimensions, thumbnail: ImageDimensions): Promise<EncodedImage>;
  /** Gets ready for a first image (starts threads) without waiting for it. */
  prepare?(): void;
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

/** The page's own canvas; drawing and encoding hold the page's thread while they run. */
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


interface PendingJob {
  resolve(reply: EncodeReply): void;
  reject(error: Error): void;
}

/**
 * Draws, encodes and hashes in a worker with an offscreen canvas, so that even an 8000 x 8000
 * image never holds up the window; the worker answers the data URLs themselves. The pixels are
 * handed to the worker, not copied. Where the engine offers no worker canvas, the page's canvas
 * does the work.
 */
class WorkerImageEncoder implements ImageEncoder {
  private worker: Worker | undefined;
  private ready: Promise<boolean> | undefined;
  private nextId = 1;
  private readonly pending = new Map<number, PendingJob>();

  private start(): Promise<boolean> {
    if (this.ready) return this.ready;
    this.ready = new Promise<boolean>((resolve) => {
      let worker: Worker;
      try {
        worker = new Worker(new URL('./image-encoder.worker.ts', import.meta.url), { type: 'module' });
      } catch (error) {
        logger.warn(`[IMAGE_PROCESSING] No image worker, encoding on the page: ${toErrorMessage(error)}`);
        resolve(false);
        return;
      }
      worker.onmessage = (event: MessageEvent<EncodeReply | EncoderReady>) => {
        const data = event.data;
        if ('ready' in data) {
          if (!data.offscreenCanvas) logger.warn('[IMAGE_PROCESSING] No offscreen canvas in workers, encoding on the page');
          resolve(data.offscreenCanvas);
          return;
        }
        const job = this.pending.get(data.id);
        this.pending.delete(data.id);
        job?.resolve(data);
      };
      worker.onerror = (event) => {
        event.preventDefault();
        logger.error(`[IMAGE_PROCESSING] Image worker failed: ${event.message}`);
        resolve(false);
        for (const job of this.pending.values()) job.reject(new Error('The image worker stopped'));
        this.pending.clear();
        worker.terminate();
        this.worker = undefined;
        this.ready = Promise.resolve(false);
      };
      this.worker = worker;
    });
    return this.ready;
  }

  prepare(): void {
    void this.start();
  }

  async encode(rgba: Uint8Array, size: ImageDimensions, thumbnail: ImageDimensions): Promise<EncodedImage> {
    const worker = (await this.start()) ? this.worker : undefined;
    if (!worker) return canvasImageEncoder.encode(rgba, size, thumbnail);
    const id = this.nextId++;
    const request: EncodeRequest = {
      id,
      pixels: rgba.buffer as ArrayBuffer,
      byteOffset: rgba.byteOffset,
      width: size.width,
      height: size.height,
      thumbnailWidth: thumbnail.width,
      thumbnailHeight: thumbnail.height,
    };
    const reply = await new Promise<EncodeReply>((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      worker.postMessage(request, [request.pixels]);
    });
    if ('error' in reply) throw new Error(reply.error);
    const { originalDataUrl, thumbnailDataUrl, digest } = reply;
    return { originalDataUrl, thumbnailDataUrl, ...(digest === undefined ? {} : { digest }) };
  }
}

function defaultImageEncoder(): ImageEncoder {
  const canUseWorker = typeof Worker === 'function' && typeof OffscreenCanvas === 'function';
  return canUseWorker ? new WorkerImageEncoder() : canvasImageEncoder;
}

let imageEncoder: ImageEncoder | undefined;

/**
 * Starts the encoder's threads ahead of a first image, for instance while an image is being read:
 * a worker compiles its code on first use, which otherwise delays that first image.
 */
export function prepareImageEncoder(): void {
  imageEncoder ??= defaultImageEncoder();
  imageEncoder.prepare?.();
}

/** Replaces the encoder (tests); without an argument the page's default is used again. */
export function setImageEncoder(encoder?: ImageEncoder): void {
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
    imageEncoder ??= defaultImageEncoder();
    const encoded = await imageEncoder.encode(rgba, { width, height }, thumbnail);
    // Pixels that went to the worker are gone from here; the worker hashed them.
    const digest =
      encoded.digest ?? (rgba.byteLength === width * height * 4 ? await computeImageDigest(rgba, width, height) : undefined);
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
