// Encodes clipboard images away from the page's thread: a large image (8000 x 8000) takes seconds
// to draw and encode, and the window must stay responsive meanwhile. It answers the data URLs.
/// <reference lib="webworker" />
import { computeImageDigest } from './image-digest';
import { checkPngImage, encodeStrip, isOpaque, pngParts, stripRows, type EncodedStrip } from './png-encoder';
import type { StripReply, StripRequest } from './png-strip.worker';

export interface EncodeRequest {
  readonly id: number;
  readonly pixels: ArrayBuffer;
  readonly byteOffset: number;
  readonly width: number;
  readonly height: number;
  readonly thumbnailWidth: number;
  readonly thumbnailHeight: number;
}

/** The two PNG images as data URLs, made here so that the page never base64-encodes megabytes. */
export type EncodeReply =
  | { readonly id: number; readonly originalDataUrl: string; readonly thumbnailDataUrl: string; readonly digest?: string }
  | { readonly id: number; readonly error: string };

/** Sent once when the worker starts: whether it can draw at all. */
export interface EncoderReady {
  readonly ready: true;
  readonly offscreenCanvas: boolean;
}

const scope = self as unknown as DedicatedWorkerGlobalScope;

function releaseCanvas(canvas: OffscreenCanvas): void {
  canvas.width = 0;
  canvas.height = 0;
}

interface PendingStrip {
  resolve(strip: EncodedStrip): void;
  reject(error: Error): void;
}

/** Helper workers that compress strips of one image at the same time; none where unavailable. */
class StripPool {
  private workers: Worker[] | undefined;
  private nextId = 1;
  private readonly pending = new Map<number, PendingStrip>();

  size(): number {
    if (this.workers) return this.workers.length;
    this.workers = [];
    const count = Math.max(0, Math.min(MAX_HELPERS, (navigator.hardwareConcurrency || 1) - 1));
    try {
      for (let i = 0; i < count; i++) {
        const worker = new Worker(new URL('./png-strip.worker.ts', import.meta.url), { type: 'module' });
        worker.onmessage = (event: MessageEvent<StripReply>) => this.answer(event.data);
        worker.onerror = (event) => {
          event.preventDefault();
          this.stop(new Error(`A PNG helper stopped: ${event.message}`));
        };
        this.workers.push(worker);
      }
    } catch {
      this.stop(new Error('No PNG helpers'));
    }
    return this.workers.length;
  }

  encode(index: number, request: Omit<StripRequest, 'id'>): Promise<EncodedStrip> {
    const worker = this.workers?.[index];
    if (!worker) return Promise.reject(new Error('No PNG helper'));
    const id = this.nextId++;
    return new Promise<EncodedStrip>((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      worker.postMessage({ id, ...request } satisfies StripRequest, [request.pixels]);
    });
  }

  private answer(reply: StripReply): void {
    const job = this.pending.get(reply.id);
    this.pending.delete(reply.id);
    if (!job) return;
    if ('error' in reply) job.reject(new Error(reply.error));
    else job.resolve(reply);
  }

  // A helper that fails takes the pool with it; images are then compressed here.
  private stop(error: Error): void {
    for (const worker of this.workers ?? []) worker.terminate();
    this.workers = [];
    for (const job of this.pending.values()) job.reject(error);
    this.pending.clear();
  }
}

const MAX_HELPERS = 4;
const strips = new StripPool();
// Started with this worker, so that they are ready (and compiled) when the first image comes.
strips.size();

/** The full-size PNG file: strips compressed by the helpers at once, or here when there are none. */
async function encodeFullSize(rgba: Uint8Array, width: number, height: number): Promise<Uint8Array<ArrayBuffer>[]> {
  checkPngImage(rgba, width, height);
  const opaque = isOpaque(rgba);
  const rows = stripRows(width, height, strips.size());
  if (rows.length > 1) {
    try {
      let start = 0;
      const jobs = rows.map((count, index) => {
        const withAbove = start > 0;
        // Each helper gets a copy of its rows (and of the row above, for the filter).
        const pixels = rgba.slice((start - (withAbove ? 1 : 0)) * width * 4, (start + count) * width * 4).buffer;
        start += count;
        return strips.encode(index, { pixels, width, rows: count, withAbove, opaque, final: index === rows.length - 1 });
      });
      return pngParts(width, height, opaque, await Promise.all(jobs));
    } catch {
      // Compressed here instead.
    }
  }
  return pngParts(width, height, opaque, [encodeStrip(rgba, width, height, false, opaque, true)]);
}

interface Base64Bytes {
  toBase64(): string;
}

function hasBase64(): boolean {
  return typeof (Uint8Array.prototype as Partial<Base64Bytes>).toBase64 === 'function';
}

/** Base64 of the parts one after the other (each part's leftover bytes go with the next). */
function base64OfParts(parts: readonly Uint8Array[]): string {
  const pieces: string[] = [];
  let carry: number[] = [];
  for (const part of parts) {
    let start = 0;
    if (carry.length > 0) {
      while (carry.length < 3 && start < part.length) carry.push(part[start++]!);
      if (carry.length < 3) continue;
      pieces.push((Uint8Array.from(carry) as unknown as Base64Bytes).toBase64());
      carry = [];
    }
    const end = start + Math.floor((part.length - start) / 3) * 3;
    pieces.push((part.subarray(start, end) as unknown as Base64Bytes).toBase64());
    for (let i = end; i < part.length; i++) carry.push(part[i]!);
  }
  if (carry.length > 0) pieces.push((Uint8Array.from(carry) as unknown as Base64Bytes).toBase64());
  return pieces.join('');
}

function readAsDataUrl(blob: Blob): Promise<string> {
  if (typeof FileReaderSync === 'function') return Promise.resolve(new FileReaderSync().readAsDataURL(blob));
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error('Failed to read image blob'));
    reader.readAsDataURL(blob);
  });
}

/** A PNG data URL of the file's parts; without the engine's own base64 encoder, through a blob. */
function pngDataUrl(parts: Uint8Array<ArrayBuffer>[]): Promise<string> {
  if (hasBase64()) return Promise.resolve(`data:image/png;base64,${base64OfParts(parts)}`);
  return readAsDataUrl(new Blob(parts, { type: 'image/png' }));
}

async function encode(request: EncodeRequest): Promise<{ originalDataUrl: string; thumbnailDataUrl: string; digest?: string }> {
  const { width, height, thumbnailWidth, thumbnailHeight } = request;
  const rgba = new Uint8Array(request.pixels, request.byteOffset, width * height * 4);
  // Compressed by the helpers (sent off first) and hashed by the engine while the thumbnail is
  // drawn here. The full-size image comes from the straight pixels themselves: the canvas keeps
  // them premultiplied (half-transparent colours come back changed), and its encoder takes
  // seconds for a 4K image.
  const original = encodeFullSize(rgba, width, height);
  original.catch(() => undefined);
  const digest = computeImageDigest(rgba, width, height);

  // The thumbnail: drawn scaled by the canvas, as the page would draw it.
  const source = new OffscreenCanvas(width, height);
  const thumbnailCanvas = new OffscreenCanvas(thumbnailWidth, thumbnailHeight);
  let thumbnailDataUrl: string;
  try {
    const context = source.getContext('2d');
    if (!context) throw new Error('Failed to get canvas 2D context');
    context.putImageData(new ImageData(new Uint8ClampedArray(request.pixels, request.byteOffset, rgba.byteLength), width, height), 0, 0);
    const thumbnailContext = thumbnailCanvas.getContext('2d');
    if (!thumbnailContext) throw new Error('Failed to get canvas 2D context for thumbnail');
    thumbnailContext.drawImage(source, 0, 0, thumbnailWidth, thumbnailHeight);
    releaseCanvas(source);
    const thumbnail = await thumbnailCanvas.convertToBlob({ type: 'image/png' }).catch(() => null);
    if (!thumbnail) throw new Error('Failed to generate thumbnail blob');
    thumbnailDataUrl = await readAsDataUrl(thumbnail);
  } finally {
    releaseCanvas(source);
    releaseCanvas(thumbnailCanvas);
  }

  let parts: Uint8Array<ArrayBuffer>[];
  try {
    parts = await original;
  } catch {
    throw new Error('Failed to generate original image blob');
  }
  const originalDataUrl = await pngDataUrl(parts);
  const pixelDigest = await digest.catch(() => undefined);
  return pixelDigest === undefined ? { originalDataUrl, thumbnailDataUrl } : { originalDataUrl, thumbnailDataUrl, digest: pixelDigest };
}

scope.postMessage({ ready: true, offscreenCanvas: typeof OffscreenCanvas === 'function' } satisfies EncoderReady);

scope.onmessage = (event: MessageEvent<EncodeRequest>) => {
  const request = event.data;
  encode(request).then(
    (encoded) => scope.postMessage({ id: request.id, ...encoded } satisfies EncodeReply),
    (error: unknown) =>
      scope.postMessage({ id: request.id, error: error instanceof Error ? error.message : String(error) } satisfies EncodeReply),
  );
};
