// The image of an image prompt as the service takes it: at most 1568 pixels on its longest side,
// transparent areas white, JPEG at quality 0.82, no larger than 4 MiB. Runs in the preparation
// worker; it has no page dependencies, so the page and tests can use its rules too.

export const MAX_IMAGE_DIMENSION = 1568;
export const OUTPUT_MIME_TYPE = 'image/jpeg';
export const OUTPUT_QUALITY = 0.82;
export const MAX_IMAGE_BYTES = 4 * 1024 * 1024;

export interface TargetSize {
  readonly width: number;
  readonly height: number;
}

/** The size the image is drawn at: unchanged up to the limit, else scaled so its longer side fits. */
export function computeTargetSize(width: number, height: number, limit: number = MAX_IMAGE_DIMENSION): TargetSize {
  const longest = Math.max(width, height);
  if (longest <= limit) return { width, height };
  const scale = limit / longest;
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

export interface DecodedImage<Source> {
  readonly width: number;
  readonly height: number;
  readonly source: Source;
}

/** Decoding, drawing and encoding: the worker's offscreen canvas, or a test's own. */
export interface ImageCodec<Source = unknown> {
  decode(dataUrl: string): Promise<DecodedImage<Source>>;
  /** Draws the source stretched over a white canvas of the size and encodes it; always releases the canvas. */
  encodeJpeg(source: Source, size: TargetSize, quality: number): Promise<Blob>;
  /** Frees the decoded pixels once drawn. */
  release?(source: Source): void;
  toBase64(blob: Blob): Promise<string>;
}

/** Why an image could not be prepared; the page turns it into the person's text. */
export type PreparationFailure = 'failed' | 'too-large';

export type EncodedPayload = { readonly base64: string } | { readonly failure: PreparationFailure };

export async function encodeImagePayload<Source>(dataUrl: string, codec: ImageCodec<Source>): Promise<EncodedPayload> {
  if (dataUrl === '') return { failure: 'failed' };
  let decoded: DecodedImage<Source>;
  try {
    decoded = await codec.decode(dataUrl);
  } catch {
    return { failure: 'failed' };
  }
  if (decoded.width < 1 || decoded.height < 1) {
    codec.release?.(decoded.source);
    return { failure: 'failed' };
  }
  let jpeg: Blob;
  try {
    jpeg = await codec.encodeJpeg(decoded.source, computeTargetSize(decoded.width, decoded.height), OUTPUT_QUALITY);
  } catch {
    return { failure: 'failed' };
  } finally {
    codec.release?.(decoded.source);
  }
  if (jpeg.size > MAX_IMAGE_BYTES) return { failure: 'too-large' };
  let base64: string;
  try {
    base64 = await codec.toBase64(jpeg);
  } catch {
    return { failure: 'failed' };
  }
  return base64 === '' ? { failure: 'failed' } : { base64 };
}
