// Encodes clipboard images away from the page's thread: a large image (8000 x 8000) takes seconds
// to draw and encode, and the window must stay responsive meanwhile.
/// <reference lib="webworker" />
import { computeImageDigest } from './image-digest';

export interface EncodeRequest {
  readonly id: number;
  readonly pixels: ArrayBuffer;
  readonly byteOffset: number;
  readonly width: number;
  readonly height: number;
  readonly thumbnailWidth: number;
  readonly thumbnailHeight: number;
}

export type EncodeReply =
  | { readonly id: number; readonly original: Blob; readonly thumbnail: Blob; readonly digest?: string }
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

async function encode(request: EncodeRequest): Promise<{ original: Blob; thumbnail: Blob; digest?: string }> {
  const { width, height, thumbnailWidth, thumbnailHeight } = request;
  const source = new OffscreenCanvas(width, height);
  const thumbnailCanvas = new OffscreenCanvas(thumbnailWidth, thumbnailHeight);
  try {
    const context = source.getContext('2d');
    if (!context) throw new Error('Failed to get canvas 2D context');
    const pixels = new Uint8ClampedArray(request.pixels, request.byteOffset, width * height * 4);
    const digest = computeImageDigest(new Uint8Array(request.pixels, request.byteOffset, width * height * 4), width, height);
    context.putImageData(new ImageData(pixels, width, height), 0, 0);
    const original = await source.convertToBlob({ type: 'image/png' }).catch(() => null);
    if (!original) throw new Error('Failed to generate original image blob');
    const thumbnailContext = thumbnailCanvas.getContext('2d');
    if (!thumbnailContext) throw new Error('Failed to get canvas 2D context for thumbnail');
    thumbnailContext.drawImage(source, 0, 0, thumbnailWidth, thumbnailHeight);
    const thumbnail = await thumbnailCanvas.convertToBlob({ type: 'image/png' }).catch(() => null);
    if (!thumbnail) throw new Error('Failed to generate thumbnail blob');
    const pixelDigest = await digest.catch(() => undefined);
    return pixelDigest === undefined ? { original, thumbnail } : { original, thumbnail, digest: pixelDigest };
  } finally {
    releaseCanvas(source);
    releaseCanvas(thumbnailCanvas);
  }
}

scope.postMessage({ ready: true, offscreenCanvas: typeof OffscreenCanvas === 'function' } satisfies EncoderReady);

scope.onmessage = (event: MessageEvent<EncodeRequest>) => {
  const request = event.data;
  encode(request).then(
    (blobs) => scope.postMessage({ id: request.id, ...blobs } satisfies EncodeReply),
    (error: unknown) =>
      scope.postMessage({ id: request.id, error: error instanceof Error ? error.message : String(error) } satisfies EncodeReply),
  );
};
