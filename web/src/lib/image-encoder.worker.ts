// Encodes clipboard images away from the page's thread: a large image (8000 x 8000) takes seconds
// to draw and encode, and the window must stay responsive meanwhile. It answers the data URLs.
/// <reference lib="webworker" />
import { computeImageDigest } from './image-digest';
import { encodePng } from './png-encoder';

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

function dataUrlOf(blob: Blob): Promise<string> {
  if (typeof FileReaderSync === 'function') return Promise.resolve(new FileReaderSync().readAsDataURL(blob));
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error('Failed to read image blob'));
    reader.readAsDataURL(blob);
  });
}

async function encode(request: EncodeRequest): Promise<{ originalDataUrl: string; thumbnailDataUrl: string; digest?: string }> {
  const { width, height, thumbnailWidth, thumbnailHeight } = request;
  const rgba = new Uint8Array(request.pixels, request.byteOffset, width * height * 4);
  // Hashed by the engine meanwhile (it takes its own copy of the bytes).
  const digest = computeImageDigest(rgba, width, height);

  // The thumbnail: drawn scaled by the canvas, as the page would draw it.
  const source = new OffscreenCanvas(width, height);
  const thumbnailCanvas = new OffscreenCanvas(thumbnailWidth, thumbnailHeight);
  let thumbnail: Blob | null;
  try {
    const context = source.getContext('2d');
    if (!context) throw new Error('Failed to get canvas 2D context');
    context.putImageData(new ImageData(new Uint8ClampedArray(request.pixels, request.byteOffset, rgba.byteLength), width, height), 0, 0);
    const thumbnailContext = thumbnailCanvas.getContext('2d');
    if (!thumbnailContext) throw new Error('Failed to get canvas 2D context for thumbnail');
    thumbnailContext.drawImage(source, 0, 0, thumbnailWidth, thumbnailHeight);
    releaseCanvas(source);
    thumbnail = await thumbnailCanvas.convertToBlob({ type: 'image/png' }).catch(() => null);
    if (!thumbnail) throw new Error('Failed to generate thumbnail blob');
  } finally {
    releaseCanvas(source);
    releaseCanvas(thumbnailCanvas);
  }

  // The full-size image from the straight pixels themselves: the canvas keeps them premultiplied
  // (half-transparent colours come back changed) and its encoder takes seconds for a 4K image.
  let original: Blob;
  try {
    original = new Blob(encodePng(rgba, width, height), { type: 'image/png' });
  } catch {
    throw new Error('Failed to generate original image blob');
  }
  const [originalDataUrl, thumbnailDataUrl] = [await dataUrlOf(original), await dataUrlOf(thumbnail)];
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
