// The image of an image prompt as the service takes it: at most 1568 pixels on its longest side,
// transparent areas white, JPEG at quality 0.82, no larger than 4 MiB.
import { t } from '../i18n/i18n';

export const MAX_IMAGE_DIMENSION = 1568;
export const OUTPUT_MIME_TYPE = 'image/jpeg';
export const OUTPUT_QUALITY = 0.82;
export const MAX_IMAGE_BYTES = 4 * 1024 * 1024;

export interface CompletionImagePayload {
  readonly base64: string;
  readonly mimeType: 'image/jpeg';
}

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

/** Decoding, drawing and encoding; the page's canvas unless a test hands in its own. */
export interface ImageCodec {
  decode(dataUrl: string): Promise<{ readonly width: number; readonly height: number; readonly source: CanvasImageSource }>;
  /** Draws the source stretched over a white canvas of the size and encodes it; always releases the canvas. */
  encodeJpeg(source: CanvasImageSource, size: TargetSize, quality: number): Promise<Blob>;
  toDataUrl(blob: Blob): Promise<string>;
}

function preparationFailed(): Error {
  return new Error(t('errors.imagePreparationFailedMessage'));
}

function decodeWithImageElement(dataUrl: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.decoding = 'async';
    image.onload = () => resolve(image);
    image.onerror = () => reject(preparationFailed());
    image.src = dataUrl;
  });
}

export const browserImageCodec: ImageCodec = {
  async decode(dataUrl) {
    const image = await decodeWithImageElement(dataUrl);
    // Decoding off the main thread where the engine can, so a large image does not stall the page.
    if (typeof image.decode === 'function') await image.decode().catch(() => undefined);
    if (image.naturalWidth === 0 || image.naturalHeight === 0) throw preparationFailed();
    return { width: image.naturalWidth, height: image.naturalHeight, source: image };
  },

  async encodeJpeg(source, size, quality) {
    const canvas = document.createElement('canvas');
    try {
      canvas.width = size.width;
      canvas.height = size.height;
      const context = canvas.getContext('2d');
      if (!context) throw preparationFailed();
      context.fillStyle = '#ffffff';
      context.fillRect(0, 0, size.width, size.height);
      context.imageSmoothingQuality = 'high';
      context.drawImage(source, 0, 0, size.width, size.height);
      return await new Promise<Blob>((resolve, reject) => {
        canvas.toBlob((blob) => (blob ? resolve(blob) : reject(preparationFailed())), OUTPUT_MIME_TYPE, quality);
      });
    } finally {
      canvas.width = 0;
      canvas.height = 0;
    }
  },

  toDataUrl(blob) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => (typeof reader.result === 'string' ? resolve(reader.result) : reject(preparationFailed()));
      reader.onerror = () => reject(preparationFailed());
      reader.readAsDataURL(blob);
    });
  },
};

export async function prepareImagePayloadForCompletion(dataUrl: string, codec: ImageCodec = browserImageCodec): Promise<CompletionImagePayload> {
  if (dataUrl === '') throw preparationFailed();
  let decoded: Awaited<ReturnType<ImageCodec['decode']>>;
  try {
    decoded = await codec.decode(dataUrl);
  } catch {
    throw preparationFailed();
  }
  const size = computeTargetSize(decoded.width, decoded.height);
  let jpeg: Blob;
  try {
    jpeg = await codec.encodeJpeg(decoded.source, size, OUTPUT_QUALITY);
  } catch {
    throw preparationFailed();
  }
  if (jpeg.size > MAX_IMAGE_BYTES) {
    throw new Error(t('errors.imageTooLargeMessage', { maxSizeMB: MAX_IMAGE_BYTES / (1024 * 1024) }));
  }
  let encoded: string;
  try {
    encoded = await codec.toDataUrl(jpeg);
  } catch {
    throw preparationFailed();
  }
  const comma = encoded.indexOf(',');
  const base64 = comma >= 0 ? encoded.slice(comma + 1) : '';
  if (base64 === '') throw preparationFailed();
  return { base64, mimeType: OUTPUT_MIME_TYPE };
}
