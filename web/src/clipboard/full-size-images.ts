// The full-size data of a captured image (the owner's PNG file) stays with the host under a
// ticket; the page keeps the thumbnail in the entry and fetches the full-size data only for what
// needs it as data (a save, Smart Paste). A write back goes by the ticket alone. When entries
// leave the history the host is told which tickets the page still holds, and lets the rest go:
// a history of screenshots then costs the page nothing beyond its thumbnails.
import { logger } from '../logger';
import { releaseKeptImage, retainKeptImages } from '../lib/backend-bridge';
import { toErrorMessage } from '../lib/error-utils';
import type { SessionClipboardStoreApi } from './store';
import type { ClipboardEntry, ClipboardMetadata } from './types';

export interface FullSizeSource {
  /** The host's ticket: "original-" and a number that grows with every capture. */
  readonly ticket: string;
  /** The full-size data URL, fetched from the host. */
  read(): Promise<string>;
  /** Writes the full-size file to the clipboard. */
  write(): Promise<void>;
}

interface Held {
  /** The content the entry had when it took the image: an entry that changes it drops the image. */
  readonly content: string;
  readonly source: FullSizeSource;
}

const KEPT_IMAGE_GONE = 'The full-size clipboard image is no longer held';

/** The images the host keeps for one session clipboard, as the page's capture and writes use them. */
export function createFullSizeImages(clipboard: Pick<SessionClipboardStoreApi, 'getState' | 'subscribe'>) {
  /** Capture reads not yet in the history, keyed by the metadata object a new entry takes over. */
  const pending = new Map<ClipboardMetadata, FullSizeSource>();
  /** By entry id. */
  const held = new Map<string, Held>();
  let highestTicket = 0;
  let unsubscribe: (() => void) | undefined;
  let retainQueued = false;

  function ticketNumber(ticket: string): number {
    const match = /^original-([1-9][0-9]*)$/.exec(ticket);
    return match ? Number(match[1]) : 0;
  }

  function queueRetain(): void {
    if (retainQueued) return;
    retainQueued = true;
    // One message for every entry that went in the same task (a Clear History, many deletes).
    queueMicrotask(() => {
      retainQueued = false;
      const tickets = [
        ...[...held.values()].map((h) => h.source.ticket),
        ...[...pending.values()].map((s) => s.ticket),
      ];
      retainKeptImages(tickets, highestTicket).catch((error: unknown) => {
        logger.warn(`[CLIPBOARD] Failed to let the host drop full-size images: ${toErrorMessage(error)}`);
      });
    });
  }

  /** Drops the images of entries that left the history or whose content changed. */
  function forgetGoneEntries(entries: readonly ClipboardEntry[]): void {
    if (held.size === 0) return;
    const present = new Map<string, string>();
    for (const entry of entries) if (entry.contentType === 'image') present.set(entry.id, entry.content);
    let dropped = false;
    for (const [id, image] of held) {
      if (present.get(id) === image.content) continue;
      held.delete(id);
      dropped = true;
    }
    if (dropped) queueRetain();
  }

  function watchTheHistory(): void {
    if (unsubscribe) return;
    unsubscribe = clipboard.subscribe((state, previous) => {
      if (state.entries !== previous.entries) forgetGoneEntries(state.entries);
    });
  }

  /**
   * Before a page's first capture: the host lets go of whatever an earlier page (one the web
   * process reloaded) left with it. Its requests run in order, so captures after this keep theirs.
   */
  async function forgetEarlierPagesImages(): Promise<void> {
    if (highestTicket > 0 || held.size > 0 || pending.size > 0) return;
    try {
      await retainKeptImages([], Number.MAX_SAFE_INTEGER);
    } catch (error) {
      logger.warn(`[CLIPBOARD] Failed to let the host drop full-size images: ${toErrorMessage(error)}`);
    }
  }

  /** Remembers where the full-size data of a capture read is kept. */
  function noteFullSizeSource(metadata: ClipboardMetadata, source: FullSizeSource): void {
    highestTicket = Math.max(highestTicket, ticketNumber(source.ticket));
    pending.set(metadata, source);
  }

  /** The capture read is no news: the host lets its full-size data go. */
  function dropFullSizeSource(metadata: ClipboardMetadata | undefined): void {
    const source = metadata && pending.get(metadata);
    if (!source) return;
    pending.delete(metadata);
    releaseKeptImage(source.ticket);
  }

  /**
   * The full-size data of a capture read belongs to the entry it became. An entry that was only
   * bumped keeps its own metadata (and its own full-size data): the read's data is let go.
   */
  function followFullSizeImage(metadata: ClipboardMetadata | undefined, entry: ClipboardEntry | null): void {
    const source = metadata && pending.get(metadata);
    if (!source) return;
    if (!entry || entry.metadata !== metadata) {
      dropFullSizeSource(metadata);
      return;
    }
    pending.delete(metadata);
    watchTheHistory();
    held.set(entry.id, { content: entry.content, source });
    // The entry may have gone again in the meantime.
    forgetGoneEntries(clipboard.getState().entries);
  }

  function heldFor(entry: ClipboardEntry): FullSizeSource | undefined {
    const image = held.get(entry.id);
    return image && entry.contentType === 'image' && image.content === entry.content ? image.source : undefined;
  }

  /** Whether the host keeps the entry's full-size image. */
  function hostKeepsFullSizeImage(entry: ClipboardEntry): boolean {
    return heldFor(entry) !== undefined;
  }

  /** Whether the host keeps the entry's full-size image (or the entry carries it itself). */
  function holdsFullSizeImage(entry: ClipboardEntry): boolean {
    const original = entry.metadata?.originalImageData;
    return heldFor(entry) !== undefined || (typeof original === 'string' && original !== '');
  }

  /** The entry's image as a data URL: the full-size one when held, else its thumbnail. */
  function ownImageData(entry: ClipboardEntry): string {
    const original = entry.metadata?.originalImageData;
    return typeof original === 'string' && original !== '' ? original : entry.content;
  }

  /**
   * Runs `use` with the entry's image as a data URL: the full-size data fetched from the host when
   * it keeps it, else what the entry itself holds (its thumbnail). The fetched text is the caller's
   * only for the call.
   */
  async function withFullSizeImage<T>(entry: ClipboardEntry, use: (dataUrl: string) => Promise<T>): Promise<T> {
    const source = heldFor(entry);
    if (!source) return use(ownImageData(entry));
    let dataUrl: string;
    try {
      dataUrl = await source.read();
    } catch (error) {
      logger.warn(`[CLIPBOARD] Full-size image not available, using the thumbnail: ${toErrorMessage(error)}`);
      return use(ownImageData(entry));
    }
    return use(dataUrl);
  }

  /**
   * Writes the entry's full-size image to the clipboard from the host's file; false when the host
   * keeps none for it (the caller writes what the entry holds).
   */
  async function writeFullSizeImage(entry: ClipboardEntry): Promise<boolean> {
    const source = heldFor(entry);
    if (!source) return false;
    try {
      await source.write();
    } catch (error) {
      // Not expected while the entry is in the history; the thumbnail is better than nothing.
      if (toErrorMessage(error) !== KEPT_IMAGE_GONE) throw error;
      held.delete(entry.id);
      return false;
    }
    return true;
  }

  return {
    forgetEarlierPagesImages,
    noteFullSizeSource,
    dropFullSizeSource,
    followFullSizeImage,
    hostKeepsFullSizeImage,
    holdsFullSizeImage,
    withFullSizeImage,
    writeFullSizeImage,
  };
}

export type FullSizeImages = ReturnType<typeof createFullSizeImages>;
