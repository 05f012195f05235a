// A captured image's entry shows as soon as the host has made its thumbnail; the full-size data
// (the owner's PNG file as a data URL) follows from the host in parts, and the entry gets it when
// it has arrived. Whoever reads `originalImageData` (a write back, a save, Smart Paste) first waits
// for what is still on its way, so nothing falls back to the thumbnail meanwhile.
import { logger } from '../logger';
import { toErrorMessage } from '../lib/error-utils';
import { sessionClipboardStore } from './store';
import type { ClipboardEntry, ClipboardMetadata } from './types';

interface FullSizeSource {
  read(): Promise<string>;
  release(): void;
}

/** Keyed by the metadata object the capture read made, which a new entry takes over as it is. */
const sources = new WeakMap<ClipboardMetadata, FullSizeSource>();
const arriving = new Set<Promise<void>>();

/**
 * Resolves once the page has drawn the frame after this one (the new row on screen), or after a
 * short while when it draws none (a hidden window): the full-size parts, each a task for the
 * page, then do not hold up the row's first paint.
 */
function afterTheRowIsDrawn(): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, 100);
    if (typeof requestAnimationFrame !== 'function') return;
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        clearTimeout(timer);
        resolve();
      }),
    );
  });
}

/** Remembers where the full-size data of a capture read comes from. */
export function noteFullSizeSource(metadata: ClipboardMetadata, source: FullSizeSource): void {
  sources.set(metadata, source);
}

/** The capture read is no news: the host lets its full-size data go unread. */
export function dropFullSizeSource(metadata: ClipboardMetadata | undefined): void {
  const source = metadata && sources.get(metadata);
  if (!source) return;
  sources.delete(metadata);
  source.release();
}

/**
 * Fetches the full-size data of a capture read for the entry it became. An entry that was only
 * bumped keeps its own metadata (and its own full-size data): the read's data is let go.
 */
export function followFullSizeImage(metadata: ClipboardMetadata | undefined, entry: ClipboardEntry | null): void {
  const source = metadata && sources.get(metadata);
  if (!source) return;
  if (!entry || entry.metadata !== metadata) {
    dropFullSizeSource(metadata);
    return;
  }
  sources.delete(metadata);
  const arrival = afterTheRowIsDrawn()
    .then(() => source.read())
    .then((dataUrl) => sessionClipboardStore.getState().setOriginalImageData(entry.id, dataUrl))
    .catch((error: unknown) => {
      logger.error(`[CLIPBOARD] Error reading/processing image: ${toErrorMessage(error)}`);
    })
    .finally(() => arriving.delete(arrival));
  arriving.add(arrival);
}

/** Resolves once every full-size image on its way has arrived (or failed). */
export async function fullSizeImagesArrived(): Promise<void> {
  while (arriving.size > 0) await Promise.all([...arriving]);
}
