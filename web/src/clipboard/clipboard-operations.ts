// Reads of the system clipboard (image first, then text) and writes back to it, with the
// hide-and-paste sequence when the settings ask for it.
import { t } from '../i18n/i18n';
import { logger } from '../logger';
import {
  invokeHideAndPaste,
  isAppShellAvailable,
  isExpectedClipboardMiss,
  readClipboardImageCapture,
  readText,
  writeImage,
  writeText,
} from '../lib/backend-bridge';
import { dataUrlToBytes } from '../lib/base64';
import { toErrorMessage } from '../lib/error-utils';
import { sameImageDigest } from '../lib/image-digest';
import { logProcessedImage, validateImageDimensions } from '../lib/image-processing';
import { runRendererSpan } from '../lib/observability';
import type { SettingsStoreApi } from '../settings/store';
import type { FullSizeImages } from './full-size-images';
import type { SessionClipboardStoreApi } from './store';
import type { ClipboardContentType, ClipboardEntry, ClipboardMetadata, PollResult } from './types';

interface CurrentContent {
  readonly content: string;
  readonly contentType: ClipboardContentType;
  readonly digest: string | undefined;
}

function causeText(cause: unknown): string {
  return toErrorMessage(cause);
}

/** What the clipboard reads and writes work on. */
export interface ClipboardOperationsDeps {
  readonly clipboard: SessionClipboardStoreApi;
  readonly settings: SettingsStoreApi;
  readonly fullSize: FullSizeImages;
}

/** The reads and writes of the system clipboard for one session clipboard and its settings. */
export function createClipboardOperations({ clipboard, settings, fullSize }: ClipboardOperationsDeps) {
  // ---- Reads -------------------------------------------------------------------------------------

  async function readImage(): Promise<PollResult | null> {
    try {
      // The host answers a thumbnail and the digest; no pixels cross to the page.
      const image = await runRendererSpan('clipboard.read_image', { operation: 'clipboard_read', phase: 'image' }, () =>
        readClipboardImageCapture(),
      );
      if (!image) return null;
      const { width, height } = image;
      if (!validateImageDimensions(width, height)) {
        logger.warn(`[CLIPBOARD] Skipping invalid image dimensions: ${width}x${height}`);
        return null;
      }
      const { thumbnailDataUrl, originalLength, ticket, readOriginal, writeOriginal } = image;
      if (
        image.error !== undefined ||
        !thumbnailDataUrl ||
        originalLength === undefined ||
        !ticket ||
        !readOriginal ||
        !writeOriginal
      ) {
        logger.error(`[IMAGE_PROCESSING] Failed to process image: ${image.error ?? 'no image data'}`);
        return null;
      }
      logProcessedImage(width, height, thumbnailDataUrl.length, originalLength);
      const metadata: ClipboardMetadata = {
        imageWidth: width,
        imageHeight: height,
        mimeType: 'image/png',
        isThumbnail: true,
        thumbnailSize: thumbnailDataUrl.length,
        originalSize: originalLength,
        ...(image.digest === undefined ? {} : { imageDigest: image.digest }),
      };
      // The full-size file stays with the host; the entry it becomes keeps its ticket (full-size-images.ts).
      fullSize.noteFullSizeSource(metadata, { ticket, read: readOriginal, write: writeOriginal });
      return { contentType: 'image', content: thumbnailDataUrl, metadata };
    } catch (error) {
      logger.error(`[CLIPBOARD] Error reading/processing image: ${toErrorMessage(error)}`);
      return null;
    }
  }

  /**
   * Whether the image read is what the interface last put on the clipboard. With both digests at
   * hand they decide: a different image may well share the thumbnail.
   */
  function isUnchangedImage(image: PollResult, current: CurrentContent): boolean {
    if (current.contentType !== 'image') return false;
    return sameImageDigest(image.metadata?.imageDigest, current.digest) ?? current.content === image.content;
  }

  // Entry writes under way, until each has recorded its current content. The poller learns of a
  // write at once (the program takes the clipboard), so the capture read it starts waits for the
  // record; otherwise it would find the entry just written new and move it to the top.
  const entryWrites = new Set<Promise<void>>();

  function recordedWrite(write: () => Promise<void>): Promise<void> {
    const done = write();
    const settled = done.catch(() => undefined).finally(() => entryWrites.delete(settled));
    entryWrites.add(settled);
    return done;
  }

  /** One capture read: a new image, else a new text, else null. */
  async function pollClipboardContent(): Promise<PollResult | null> {
    if (!isAppShellAvailable()) return null;
    if (entryWrites.size > 0) await Promise.all([...entryWrites]);
    // Compare against the content as it is now, even if the store changes while the reads wait.
    const state = clipboard.getState();
    const current: CurrentContent = {
      content: state.currentContent,
      contentType: state.currentContentType,
      digest: state.currentContentDigest,
    };

    const image = await readImage();
    if (image && !isUnchangedImage(image, current)) return image;
    if (image) fullSize.dropFullSizeSource(image.metadata);

    let text: string;
    try {
      text = await runRendererSpan('clipboard.read_text', { operation: 'clipboard_read', phase: 'text' }, () =>
        readText(),
      );
    } catch (error) {
      // An empty clipboard (at start, or after its owner quit) or one holding only an image.
      if (isExpectedClipboardMiss(error)) logger.debug(`Failed to read text clipboard: ${toErrorMessage(error)}`);
      else logger.error(`Failed to read text clipboard: ${toErrorMessage(error)}`);
      return null;
    }
    if (typeof text !== 'string' || text.trim() === '') return null;
    if (current.contentType === 'text' && current.content === text) return null;
    return { contentType: 'text', content: text };
  }

  // ---- Writes ------------------------------------------------------------------------------------

  async function writeTextToClipboard(text: string): Promise<void> {
    if (!isAppShellAvailable()) return;
    try {
      await runRendererSpan('clipboard.write_text', { operation: 'clipboard_write', phase: 'text' }, () =>
        writeText(text),
      );
    } catch (cause) {
      throw new Error(`Failed to write text to clipboard: ${causeText(cause)}`);
    }
  }

  async function writeImageToClipboard(entry: ClipboardEntry): Promise<void> {
    if (!isAppShellAvailable()) return;
    try {
      await runRendererSpan('clipboard.write_image', { operation: 'clipboard_write', phase: 'image' }, async () => {
        // The full-size file goes from the host's own copy; none crosses to the page and back.
        if (fullSize.hostKeepsFullSizeImage(entry)) {
          logger.debug('[CLIPBOARD] Writing original image to clipboard');
          if (await fullSize.writeFullSizeImage(entry)) return;
        }
        const original = entry.metadata?.originalImageData;
        const useOriginal = typeof original === 'string' && original !== '';
        const bytes = dataUrlToBytes(useOriginal ? original : entry.content);
        logger.debug(`[CLIPBOARD] Writing ${useOriginal ? 'original' : 'thumbnail'} image to clipboard`);
        await writeImage(bytes);
      });
    } catch (cause) {
      throw new Error(`Failed to write image to clipboard: ${causeText(cause)}`);
    }
  }

  /** Writes an entry to the system clipboard: an image from its full-size data when held. */
  async function writeClipboardContent(entry: ClipboardEntry): Promise<void> {
    if (!isAppShellAvailable()) return;
    if (!entry || typeof entry.content !== 'string' || entry.content === '') {
      throw new Error('Invalid clipboard entry data provided to writeClipboardContent');
    }
    if (entry.contentType === 'image') await writeImageToClipboard(entry);
    else await writeTextToClipboard(entry.content);
  }

  /** Hides the window and pastes when hide-on-select and auto-paste are both on; true when started. */
  async function hideAndPasteWhenEnabled(prefix: string): Promise<boolean> {
    const current = settings.getState();
    if (!current.getHideOnSelect() || !current.getAutoPasteOnSelect()) return false;
    logger.debug(`${prefix} Invoking unified hide_and_paste command`);
    try {
      await runRendererSpan('clipboard.hide_and_paste', { operation: 'clipboard_paste', phase: 'hide_and_paste' }, () =>
        invokeHideAndPaste(),
      );
    } catch (cause) {
      const reason = toErrorMessage(cause, '');
      throw new Error(reason.trim() === '' ? t('errors.hideAndPasteFailed') : reason);
    }
    logger.debug(`${prefix} Hide and paste sequence initiated successfully`);
    return true;
  }

  async function writeTextInBrowser(text: string): Promise<void> {
    try {
      await navigator.clipboard.writeText(text);
    } catch (error) {
      logger.error(`[CLIPBOARD] Failed to copy to clipboard (web): ${toErrorMessage(error)}`);
      throw new Error(t('errors.copyToClipboardFailed'));
    }
  }

  async function copyAndPaste(entry: ClipboardEntry): Promise<void> {
    if (!isAppShellAvailable()) {
      if (entry.contentType === 'image') {
        logger.warn('[CLIPBOARD] Image copying not supported in web environment');
        throw new Error('Image copying not supported in web environment');
      }
      await writeTextInBrowser(entry.content);
      return;
    }
    await writeClipboardContent(entry);
    await hideAndPasteWhenEnabled('[CLIPBOARD]');
  }

  /** The digest of what a write of the entry puts on the clipboard, when known. */
  function writtenImageDigest(entry: ClipboardEntry): string | undefined {
    return entry.contentType === 'image' && fullSize.holdsFullSizeImage(entry)
      ? entry.metadata?.imageDigest
      : undefined;
  }

  function recordAsCurrent(entry: ClipboardEntry): void {
    clipboard.getState().setCurrentContent(entry.content, entry.contentType, writtenImageDigest(entry));
  }

  // Writes the entry of `timestamp` with `write` and records it as the current content; a missing
  // entry writes nothing, and only the copy-only action says so.
  function writeEntry(
    timestamp: number,
    write: (entry: ClipboardEntry) => Promise<void>,
    warnWhenMissing: boolean,
  ): Promise<void> {
    return recordedWrite(async () => {
      const entry = clipboard.getState().getEntryByTimestamp(timestamp);
      if (!entry) {
        if (warnWhenMissing) logger.warn(`[CLIPBOARD] No entry found for timestamp: ${timestamp}`);
        return;
      }
      try {
        await write(entry);
        recordAsCurrent(entry);
      } catch (error) {
        logger.error(`[CLIPBOARD] Error writing entry to clipboard: ${toErrorMessage(error)}`);
        throw error;
      }
    });
  }

  /** Selecting an entry: write it, hide and paste when enabled, and record it as the current content. */
  function writeEntryToClipboardAndHide(timestamp: number): Promise<void> {
    return writeEntry(timestamp, copyAndPaste, false);
  }

  /** The copy-only action: write the entry without hiding or pasting. */
  function writeEntryToClipboardOnly(timestamp: number): Promise<void> {
    return writeEntry(timestamp, writeClipboardContent, true);
  }

  /** Writes a text without touching the history or the current content. */
  function writeTextDirect(text: string): Promise<void> {
    return writeTextToClipboard(text);
  }

  /** Writes a text, then hides and pastes when enabled; true when the paste sequence was started. */
  async function copyTextAndPaste(text: string): Promise<boolean> {
    if (!isAppShellAvailable()) {
      await writeTextInBrowser(text);
      return false;
    }
    await writeTextToClipboard(text);
    return hideAndPasteWhenEnabled('[CLIPBOARD] (prompt)');
  }

  /** Clears the unpinned history (after the user confirmed). */
  function clearHistory(): void {
    logger.debug('[CLIPBOARD] clearHistory called');
    clipboard.getState().clearHistory();
  }

  return {
    pollClipboardContent,
    writeClipboardContent,
    writeEntryToClipboardAndHide,
    writeEntryToClipboardOnly,
    writeTextDirect,
    copyTextAndPaste,
    clearHistory,
  };
}

export type ClipboardOperations = ReturnType<typeof createClipboardOperations>;
