import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { freshStorage } from '../../tests/fresh-storage';
import { hostFailure, installShellDouble, type ShellDouble } from '../../tests/shell-double';
import { logger } from '../logger';
import { createSettingsStore } from '../settings/store';
import { createActionsDialog } from '../entries/dialog';
import { createKeyboardHandler } from '../lib/keyboard-handler';
import { createClipboardFeature } from './clipboard-feature';
import { createSessionClipboard } from './store';

// The host's capture answers (see readClipboardImageCapture): the images here share a thumbnail
// and differ only in their full-size file and digest. The host keeps each file under its ticket,
// serves its data URL in two parts and lets it go as the clipboard plugin does.
const SHARED_THUMBNAIL = 'data:image/png;base64,VEhVTUI=';
const GONE = 'The full-size clipboard image is no longer held';
interface FakeImage {
  width: number;
  height: number;
  fill?: number;
  error?: string;
}
function originalOf(fill: number): string {
  return `data:image/png;base64,${btoa(String(fill).repeat(6))}`;
}
const kept = new Map<string, string>();
let nextTicket = 1;
const ticketNumber = (ticket: string) => Number(ticket.slice('original-'.length));

function imageAnswer({ width, height, fill = 7, error }: FakeImage): () => Record<string, unknown> {
  return () => {
    const inLimits = width >= 1 && width <= 8000 && height >= 1 && height <= 8000;
    const original = originalOf(fill);
    if (error) return { width, height, error };
    if (!inLimits) return { width, height };
    const ticket = `original-${nextTicket++}`;
    kept.set(ticket, original);
    return {
      width,
      height,
      digest: `blake3:${width}x${height}:${fill}`,
      thumbnail: SHARED_THUMBNAIL,
      thumbnailLength: SHARED_THUMBNAIL.length,
      originalLength: original.length,
      originalParts: 2,
      original: ticket,
    };
  };
}
function keptImageHost(args: Record<string, unknown>): unknown {
  const ticket = args.ticket as string;
  if (args.form === 'release') {
    kept.delete(ticket);
    return null;
  }
  if (args.form === 'retain') {
    const tickets = args.tickets as string[];
    for (const t of [...kept.keys()])
      if (ticketNumber(t) <= (args.upTo as number) && !tickets.includes(t)) kept.delete(t);
    return null;
  }
  const original = kept.get(ticket);
  if (original === undefined) throw GONE;
  return args.part === 0 ? original.slice(0, 10) : original.slice(10);
}

/** Capture, the reads and writes and the full-size images over a session clipboard and settings of their own. */
async function load() {
  const storage = freshStorage();
  const clipboard = createSessionClipboard({ storeFile: storage.storeFile, persisted: storage.persisted });
  await vi.waitFor(() => expect(clipboard.store.persist.hasHydrated()).toBe(true));
  const settings = createSettingsStore({ persisted: storage.persisted });
  const { operations, fullSize, events } = createClipboardFeature({
    clipboard: clipboard.store,
    settings,
    sheet: createActionsDialog(),
    keyboard: createKeyboardHandler(),
  });
  return {
    operations,
    fullSize,
    events,
    store: clipboard.store,
    settings,
    logger,
    // The store's newest record, then the file, while this test's shell is there.
    flush: async () => {
      await clipboard.flushPendingClipboardWrite();
      await storage.flushAppStoreStorage();
    },
  };
}

let shell: ShellDouble;
let image: (() => Record<string, unknown>) | string;
let text: string;
let m: Awaited<ReturnType<typeof load>>;

beforeEach(async () => {
  shell = installShellDouble();
  image = 'The clipboard is empty';
  text = '';
  kept.clear();
  nextTicket = 1;
  shell.handle('plugin:clipboard-manager|read_image', (args) => {
    if (args.form !== 'capture') return keptImageHost(args);
    expect(args).toEqual({ form: 'capture' });
    if (typeof image === 'string') throw hostFailure(image, 'clipboard_empty');
    return image();
  });
  shell.handle('plugin:clipboard-manager|write_image', (args) => {
    if (args.ticket !== undefined && !kept.has(args.ticket as string)) throw GONE;
    return null;
  });
  shell.handle('plugin:clipboard-manager|read_text', () => text);
  m = await load();
});
afterEach(async () => {
  // Pending store writes belong to this test's shell.
  await new Promise((resolve) => setTimeout(resolve, 10));
  await m.flush();
  shell.uninstall();
});

describe('capture start', () => {
  it('sends the permission check after the four listeners and reads the first entry without waiting for its answer', async () => {
    let answer: (value: null) => void = () => undefined;
    shell.handle('check_accessibility_permissions', () => new Promise<null>((resolve) => (answer = resolve)));
    text = 'first';
    await m.events.initializeClipboard();
    expect(m.store.getState().entries.map((entry) => entry.content)).toEqual(['first']);
    const sent = shell.calls
      .map((call) => call.cmd)
      .filter((cmd) => cmd === 'plugin:event|listen' || cmd === 'check_accessibility_permissions');
    expect(sent).toEqual([...Array<string>(4).fill('plugin:event|listen'), 'check_accessibility_permissions']);
    answer(null);
  });
});

describe('capture reads', () => {
  it('takes a new image with the thumbnail, size and digest the host made; the full-size file stays with the host', async () => {
    image = imageAnswer({ width: 4, height: 2 });
    const result = await m.operations.pollClipboardContent();
    expect(result).toEqual({
      contentType: 'image',
      content: SHARED_THUMBNAIL,
      metadata: {
        imageWidth: 4,
        imageHeight: 2,
        mimeType: 'image/png',
        isThumbnail: true,
        thumbnailSize: SHARED_THUMBNAIL.length,
        originalSize: originalOf(7).length,
        imageDigest: 'blake3:4x2:7',
      },
    });
    expect(shell.callsTo('plugin:clipboard-manager|read_image')).toHaveLength(1);
  });

  it('writes a captured image back by its ticket and fetches its full-size data only for a save or Smart Paste', async () => {
    image = imageAnswer({ width: 4, height: 2 });
    await m.events.initializeClipboard();
    const [entry] = m.store.getState().entries;
    m.store.getState().setCurrentContent('other');
    await m.operations.writeEntryToClipboardOnly(entry!.timestamp);
    expect(shell.callsTo('plugin:clipboard-manager|write_image').map((c) => [c.args, c.body])).toEqual([
      [{ ticket: 'original-1' }, undefined],
    ]);
    expect(m.store.getState()).toMatchObject({ currentContentType: 'image', currentContentDigest: 'blake3:4x2:7' });
    const fetches = () =>
      shell.callsTo('plugin:clipboard-manager|read_image').filter((c) => c.args.form === 'original');
    expect(fetches()).toHaveLength(0);
    expect(m.store.getState().entries[0]!.metadata!.originalImageData).toBeUndefined();

    // As often as asked: a save, then Smart Paste.
    for (let i = 0; i < 2; i++)
      expect(await m.fullSize.withFullSizeImage(entry!, async (dataUrl) => dataUrl)).toBe(originalOf(7));
    expect(fetches()).toHaveLength(4);
  });

  it('lets the host drop the files of entries that leave the history, and keeps those of the rest', async () => {
    image = imageAnswer({ width: 4, height: 2, fill: 1 });
    await m.events.initializeClipboard();
    for (const fill of [2, 3, 4]) {
      image = imageAnswer({ width: 4, height: 2, fill });
      shell.fireEvent('clipboard-changed');
      await vi.waitFor(() => expect(m.store.getState().entries).toHaveLength(fill));
    }
    // Entries newest first: fills 4, 3, 2, 1 under tickets 4, 3, 2, 1.
    const [fourth, third, , first] = m.store.getState().entries;
    m.store.getState().togglePin(first!.timestamp);
    m.store.getState().deleteEntry(third!.timestamp);
    await vi.waitFor(() => expect([...kept.keys()].sort()).toEqual(['original-1', 'original-2', 'original-4']));
    m.operations.clearHistory();
    await vi.waitFor(() => expect([...kept.keys()]).toEqual(['original-1']));
    const retains = shell.callsTo('plugin:clipboard-manager|read_image').filter((c) => c.args.form === 'retain');
    expect(retains.map((c) => ({ ...c.args, tickets: [...(c.args.tickets as string[])].sort() }))).toEqual([
      // What an earlier page left with the host goes before the first capture.
      { form: 'retain', tickets: [], upTo: Number.MAX_SAFE_INTEGER },
      { form: 'retain', tickets: ['original-1', 'original-2', 'original-4'], upTo: 4 },
      { form: 'retain', tickets: ['original-1'], upTo: 4 },
    ]);
    // The pinned one is still written and fetched in full; the deleted ones are gone.
    const pinned = m.store.getState().entries[0]!;
    expect(await m.fullSize.withFullSizeImage(pinned, async (dataUrl) => dataUrl)).toBe(originalOf(1));
    expect(m.fullSize.holdsFullSizeImage(fourth!)).toBe(false);
  });

  it('falls back to the thumbnail when the host no longer holds the file', async () => {
    image = imageAnswer({ width: 4, height: 2 });
    await m.events.initializeClipboard();
    const entry = m.store.getState().entries[0]!;
    kept.clear();
    const warn = vi.spyOn(m.logger, 'warn');
    expect(await m.fullSize.withFullSizeImage(entry, async (dataUrl) => dataUrl)).toBe(SHARED_THUMBNAIL);
    expect(warn).toHaveBeenCalledWith(`[CLIPBOARD] Full-size image not available, using the thumbnail: ${GONE}`);
    await m.operations.writeEntryToClipboardOnly(entry.timestamp);
    const writes = shell.callsTo('plugin:clipboard-manager|write_image');
    expect(writes.map((c) => c.args.ticket)).toEqual(['original-1', undefined]);
    expect(String.fromCharCode(...writes[1]!.body!)).toBe(atob(SHARED_THUMBNAIL.split(',')[1]!));
  });

  it.each([
    {
      name: '8001 x 10',
      answer: { width: 8001, height: 10 },
      log: 'warn',
      line: '[CLIPBOARD] Skipping invalid image dimensions: 8001x10',
    },
    {
      name: '0 x 5',
      answer: { width: 0, height: 5 },
      log: 'warn',
      line: '[CLIPBOARD] Skipping invalid image dimensions: 0x5',
    },
    {
      name: '10 x 0',
      answer: { width: 10, height: 0 },
      log: 'warn',
      line: '[CLIPBOARD] Skipping invalid image dimensions: 10x0',
    },
    {
      name: '1 x 400 (a thumbnail 0 pixels wide)',
      answer: { width: 1, height: 400, error: 'Failed to generate thumbnail blob' },
      log: 'error',
      line: '[IMAGE_PROCESSING] Failed to process image: Failed to generate thumbnail blob',
    },
  ] as const)('skips an image of $name and takes the text', async ({ answer, log, line }) => {
    const spy = vi.spyOn(m.logger, log);
    image = imageAnswer(answer);
    text = 'fallback';
    expect(await m.operations.pollClipboardContent()).toEqual({ contentType: 'text', content: 'fallback' });
    expect(spy).toHaveBeenCalledWith(line);
  });

  it('skips a malformed answer and takes the text', async () => {
    const answer = imageAnswer({ width: 4, height: 2 });
    image = () => ({ ...answer(), thumbnailLength: 3 });
    text = 'fallback';
    expect(await m.operations.pollClipboardContent()).toEqual({ contentType: 'text', content: 'fallback' });
  });

  it('adds a different image that happens to share the thumbnail of the current one', async () => {
    image = imageAnswer({ width: 4, height: 2, fill: 7 });
    await m.events.initializeClipboard();
    image = imageAnswer({ width: 4, height: 2, fill: 8 });
    shell.fireEvent('clipboard-changed');
    await vi.waitFor(() => expect(m.store.getState().entries).toHaveLength(2));
    const data = await Promise.all(
      m.store.getState().entries.map((e) => m.fullSize.withFullSizeImage(e, async (d) => d)),
    );
    expect(data).toEqual([originalOf(8), originalOf(7)]);
  });

  it('goes on to the text when the image is the current content, and adds nothing without a change', async () => {
    image = imageAnswer({ width: 4, height: 2 });
    await m.events.initializeClipboard();
    expect(await m.operations.pollClipboardContent()).toBeNull();
    text = '  spaced  ';
    expect(await m.operations.pollClipboardContent()).toEqual({ contentType: 'text', content: '  spaced  ' });
    // The host's full-size file of each read that was no news is let go unread.
    const forms = shell.callsTo('plugin:clipboard-manager|read_image').map((call) => call.args.form);
    expect(forms).toEqual(['retain', 'capture', 'capture', 'release', 'capture', 'release']);
  });

  it.each([
    { name: 'blank', clipboard: ' \n\t ', current: '' },
    { name: 'equal to the current text', clipboard: 'same', current: 'same' },
  ])('gives nothing for a text that is $name', async ({ clipboard, current }) => {
    m.store.getState().setCurrentContent(current);
    text = clipboard;
    expect(await m.operations.pollClipboardContent()).toBeNull();
  });

  it.each([
    { why: 'fails', message: 'no access', code: undefined, level: 'error' },
    // An empty clipboard at start is no fault, nor one holding only an image.
    { why: 'finds the clipboard empty', message: 'The clipboard is empty', code: 'clipboard_empty', level: 'debug' },
    { why: 'finds no text', message: 'not in the requested format', code: 'no_format', level: 'debug' },
  ] as const)('gives nothing when the text read $why, logged at $level level', async ({ message, code, level }) => {
    shell.fail('plugin:clipboard-manager|read_text', message, code);
    const error = vi.spyOn(m.logger, 'error');
    const debug = vi.spyOn(m.logger, 'debug');
    expect(await m.operations.pollClipboardContent()).toBeNull();
    const line = `Failed to read text clipboard: ${message}`;
    expect(level === 'error' ? error : debug).toHaveBeenCalledWith(line);
    expect(level === 'error' ? debug : error).not.toHaveBeenCalledWith(line);
  });
});

describe('clipboard writes', () => {
  function addImage(original?: string) {
    const entry = m.store.getState().addEntry('data:image/png;base64,AQID', 'image', {
      imageDigest: 'd1',
      ...(original ? { originalImageData: original } : {}),
    })!;
    m.store.getState().setCurrentContent('', 'text');
    return entry;
  }

  it.each([
    { hide: true, paste: true, pastes: true },
    { hide: true, paste: false, pastes: false },
    { hide: false, paste: false, pastes: false },
  ])('selecting a text with hide-on-select $hide and auto-paste $paste', async ({ hide, paste, pastes }) => {
    m.settings.getState().setHideOnSelect(hide);
    m.settings.getState().setAutoPasteOnSelect(paste);
    const entry = m.store.getState().addEntry('<b>hello</b>')!;
    m.store.getState().setCurrentContent('other');
    await m.operations.writeEntryToClipboardAndHide(entry.timestamp);
    expect(shell.callsTo('plugin:clipboard-manager|write_text').map((c) => c.args)).toEqual([{ text: '<b>hello</b>' }]);
    expect(shell.callsTo('hide_and_paste')).toHaveLength(pastes ? 1 : 0);
    expect(m.store.getState()).toMatchObject({ currentContent: '<b>hello</b>', currentContentType: 'text' });
  });

  it.each([
    { name: 'its full-size data when held', original: 'data:image/png;base64,BAUG', bytes: [4, 5, 6], digest: 'd1' },
    { name: 'its thumbnail otherwise', original: undefined, bytes: [1, 2, 3], digest: undefined },
  ])('writes an image entry from $name', async ({ original, bytes, digest }) => {
    const entry = addImage(original);
    await m.operations.writeEntryToClipboardOnly(entry.timestamp);
    const [call] = shell.callsTo('plugin:clipboard-manager|write_image');
    expect(Array.from(call!.body!)).toEqual(bytes);
    expect(shell.callsTo('hide_and_paste')).toHaveLength(0);
    expect(m.store.getState()).toMatchObject({
      currentContent: entry.content,
      currentContentType: 'image',
      currentContentDigest: digest,
    });
  });

  it('a capture read that starts during an entry write compares with the entry written', async () => {
    const entry = m.store.getState().addEntry('written back')!;
    m.store.getState().setCurrentContent('other');
    text = 'written back';
    const write = m.operations.writeEntryToClipboardOnly(entry.timestamp);
    expect(await m.operations.pollClipboardContent()).toBeNull();
    await write;
  });

  it('reports a failed write and leaves the current content alone', async () => {
    const entry = m.store.getState().addEntry('hello')!;
    m.store.getState().setCurrentContent('before');
    shell.fail('plugin:clipboard-manager|write_text', 'owner gone');
    await expect(m.operations.writeEntryToClipboardOnly(entry.timestamp)).rejects.toThrow(
      'Failed to write text to clipboard: owner gone',
    );
    expect(m.store.getState().currentContent).toBe('before');
  });

  it.each([
    { reason: 'Window did not hide', message: 'Window did not hide' },
    { reason: '', message: 'Hide and paste failed.' },
  ])('passes on a failed hide_and_paste as "$message"', async ({ reason, message }) => {
    shell.fail('hide_and_paste', reason);
    await expect(m.operations.copyTextAndPaste('answer')).rejects.toThrow(message);
  });
});

describe('clipboard events', () => {
  it('registers the listeners, adds the initial content and captures each change', async () => {
    text = 'initial';
    await m.events.initializeClipboard();
    for (const event of ['clipboard-changed', 'permission-error', 'accessibility-warning', 'paste-error']) {
      expect(shell.listenerCount(event)).toBe(1);
    }
    expect(m.store.getState().entries.map((e) => e.content)).toEqual(['initial']);
    text = 'copied later';
    shell.fireEvent('clipboard-changed');
    await vi.waitFor(() =>
      expect(m.store.getState().entries.map((e) => e.content)).toEqual(['copied later', 'initial']),
    );

    await m.events.initializeClipboard();
    expect(shell.listenerCount('clipboard-changed')).toBe(1);
    m.events.cleanupClipboardListeners();
    await vi.waitFor(() => expect(shell.listenerCount('paste-error')).toBe(0));
  });

  it.each([
    { payload: 'XTest is not available', message: 'XTest is not available' },
    { payload: '', message: 'Hide and paste failed.' },
  ])('shows a paste failure "$message"', async ({ payload, message }) => {
    await m.events.initializeClipboard();
    shell.fireEvent('paste-error', payload);
    await vi.waitFor(() => expect(shell.callsTo('plugin:dialog|message')).toHaveLength(1));
    expect(shell.callsTo('plugin:dialog|message')[0]!.args).toMatchObject({
      title: 'Error copying to clipboard',
      message,
    });
  });

  it('ends the program after the permission dialog', async () => {
    await m.events.initializeClipboard();
    shell.fireEvent('permission-error');
    await vi.waitFor(() => expect(shell.callsTo('exit_app')).toHaveLength(1));
    expect(shell.callsTo('plugin:dialog|message')[0]!.args).toMatchObject({
      title: 'Permission denied',
      kind: 'error',
    });
  });
});
