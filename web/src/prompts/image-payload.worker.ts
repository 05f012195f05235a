// Prepares the image of an image prompt away from the page's thread: decoding a 4K screenshot,
// scaling it and encoding the JPEG hold a thread for longer than a frame, and an 8000 x 8000
// image for seconds. It answers the JPEG's base64 text or why there is none.
/// <reference lib="webworker" />
import { encodeImagePayload, OUTPUT_MIME_TYPE, type EncodedPayload, type ImageCodec } from './image-payload-encoding';

export interface PrepareRequest {
  readonly id: number;
  readonly dataUrl: string;
}

export type PrepareReply = { readonly id: number } & EncodedPayload;

const scope = self as unknown as DedicatedWorkerGlobalScope;

interface Base64Codec {
  toBase64(): string;
}
interface Base64Decoder {
  fromBase64(text: string): Uint8Array<ArrayBuffer>;
}

function decodeBase64(text: string): Uint8Array<ArrayBuffer> {
  const decoder = Uint8Array as unknown as Partial<Base64Decoder>;
  if (typeof decoder.fromBase64 === 'function') return decoder.fromBase64(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function encodeBase64(bytes: Uint8Array): string {
  const encoder = bytes as unknown as Partial<Base64Codec>;
  if (typeof encoder.toBase64 === 'function') return encoder.toBase64();
  const url = new FileReaderSync().readAsDataURL(new Blob([bytes as Uint8Array<ArrayBuffer>]));
  return url.slice(url.indexOf(',') + 1);
}

/** The file a base64 image data URL holds, typed as it declares. */
function dataUrlToBlob(dataUrl: string): Blob {
  const comma = dataUrl.indexOf(',');
  const header = comma > 0 ? dataUrl.slice(0, comma) : '';
  if (!header.startsWith('data:image/') || !header.endsWith(';base64')) throw new Error('Not a base64 image data URL');
  const type = header.slice('data:'.length, header.indexOf(';'));
  return new Blob([decodeBase64(dataUrl.slice(comma + 1))], { type });
}

const offscreenCodec: ImageCodec<ImageBitmap> = {
  async decode(dataUrl) {
    const bitmap = await createImageBitmap(dataUrlToBlob(dataUrl));
    return { width: bitmap.width, height: bitmap.height, source: bitmap };
  },

  async encodeJpeg(source, size, quality) {
    const canvas = new OffscreenCanvas(size.width, size.height);
    try {
      const context = canvas.getContext('2d');
      if (!context) throw new Error('No 2D context');
      context.fillStyle = '#ffffff';
      context.fillRect(0, 0, size.width, size.height);
      context.imageSmoothingQuality = 'high';
      context.drawImage(source, 0, 0, size.width, size.height);
      return await canvas.convertToBlob({ type: OUTPUT_MIME_TYPE, quality });
    } finally {
      canvas.width = 0;
      canvas.height = 0;
    }
  },

  release(source) {
    source.close();
  },

  async toBase64(blob) {
    return encodeBase64(new Uint8Array(await blob.arrayBuffer()));
  },
};

scope.onmessage = (event: MessageEvent<PrepareRequest>) => {
  const { id, dataUrl } = event.data;
  encodeImagePayload(dataUrl, offscreenCodec).then(
    (payload) => scope.postMessage({ id, ...payload } satisfies PrepareReply),
    () => scope.postMessage({ id, failure: 'failed' } satisfies PrepareReply),
  );
};
