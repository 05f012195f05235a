// The image of an image prompt, prepared in a worker (see image-payload.worker.ts) so that the
// window keeps drawing while a large image is decoded, scaled and encoded.
import { t } from '../i18n/i18n';
import { toErrorMessage } from '../lib/error-utils';
import { logger } from '../logger';
import { MAX_IMAGE_BYTES, OUTPUT_MIME_TYPE, type EncodedPayload } from './image-payload-encoding';
import type { PrepareReply, PrepareRequest } from './image-payload.worker';

export interface CompletionImagePayload {
  readonly base64: string;
  readonly mimeType: 'image/jpeg';
}

/** Turns an image data URL into the JPEG's base64 text; the worker unless a test hands in another. */
export type ImagePayloadEncoder = (dataUrl: string) => Promise<EncodedPayload>;

// An idle worker is stopped, so the memory of a large image does not stay with it.
const IDLE_STOP_MS = 30_000;

class PreparationWorker {
  private worker: Worker | undefined;
  private nextId = 1;
  private readonly pending = new Map<number, (payload: EncodedPayload) => void>();
  private idleTimer: ReturnType<typeof setTimeout> | undefined;

  readonly encode: ImagePayloadEncoder = (dataUrl) => {
    const worker = this.start();
    clearTimeout(this.idleTimer);
    const id = this.nextId++;
    return new Promise<EncodedPayload>((resolve) => {
      this.pending.set(id, resolve);
      worker.postMessage({ id, dataUrl } satisfies PrepareRequest);
    });
  };

  private start(): Worker {
    if (this.worker) return this.worker;
    const worker = new Worker(new URL('./image-payload.worker.ts', import.meta.url), { type: 'module' });
    worker.onmessage = (event: MessageEvent<PrepareReply>) => {
      const done = this.pending.get(event.data.id);
      this.pending.delete(event.data.id);
      done?.(event.data);
      if (this.pending.size === 0) this.idleTimer = setTimeout(() => this.stop(), IDLE_STOP_MS);
    };
    worker.onerror = (event) => {
      event.preventDefault();
      logger.error(`[PROMPT_API] Image preparation worker failed: ${event.message}`);
      this.stop();
    };
    this.worker = worker;
    return worker;
  }

  /** Ends the worker; images it was still preparing fail, and the next one starts a new worker. */
  private stop(): void {
    clearTimeout(this.idleTimer);
    this.worker?.terminate();
    this.worker = undefined;
    for (const done of this.pending.values()) done({ failure: 'failed' });
    this.pending.clear();
  }
}

const preparationWorker = new PreparationWorker();

function preparationFailed(): Error {
  return new Error(t('errors.imagePreparationFailedMessage'));
}

export async function prepareImagePayloadForCompletion(
  dataUrl: string,
  encode: ImagePayloadEncoder = preparationWorker.encode,
): Promise<CompletionImagePayload> {
  if (dataUrl === '') throw preparationFailed();
  let payload: EncodedPayload;
  try {
    payload = await encode(dataUrl);
  } catch (error) {
    logger.error(`[PROMPT_API] Image preparation could not start: ${toErrorMessage(error)}`);
    throw preparationFailed();
  }
  if ('base64' in payload) return { base64: payload.base64, mimeType: OUTPUT_MIME_TYPE };
  if (payload.failure === 'too-large') {
    throw new Error(t('errors.imageTooLargeMessage', { maxSizeMB: MAX_IMAGE_BYTES / (1024 * 1024) }));
  }
  throw preparationFailed();
}
