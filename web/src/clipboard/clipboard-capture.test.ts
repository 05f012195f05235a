import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installShellDouble, type ShellDouble } from '../../tests/shell-double';
import type { ImageEncoder } from '../lib/image-processing';

// Stands in for the canvas: the "PNG" is the pixels themselves, the thumbnail a fixed text, so two
// different images share a thumbnail.
const SHARED_THUMBNAIL = 'data:image/png;base64,VEhVTUI=';
function base64(bytes: Uint8Array): string {
  return btoa(String.fromCharCode(...bytes));
}
const fakeEncoder: ImageEncoder = {
  encode: vi.fn(async (rgba: Uint8Array) => ({
    originalDataUrl: `data:image/png;base64,${base64(rgba)}`,
    thumbnailDataUrl: SHARED_THUMBNAIL,
  })),
};

function imageAnswer(width: number, height: number, fill: number, length = width * height * 4): Uint8Array {
  const answer = new Uint8Array(8 + length).fill(fill);
  const view = new DataView(answer.buffer);
  view.setUint32(0, width, true);
  view.setUint32(4, height, true);
  return answer;
}

interface Modules {
  operations: typeof import('./clipboard-operations');
  events: typeof import('./clipboard-events');
  store: (typeof import('./store'))['sessionClipboardStore'];
  settings: (typeof import('../settings/store'))['settingsStore'];
  logger: (typeof import('../logger'))['logger'];
  flush: () => Promise<void>;
}

async function load(): Promise<Modules> {
  vi.resetModules();
  const imageProcessing = await import('../lib/image-processing');
  imageProcessing.setImageEncoder(fakeEncoder);
  const { sessionClipboardStore } = await import('./store');
  await vi.waitFor(() => expect(sessionClipboardStore.persist.hasHydrated()).toBe(true));
  return {
    operations: await import('./clipboard-operations'),
    events: await import('./clipboard-events'),
    store: sessionClipboardStore,
    settings: (await import('../settings/store')).settingsStore,
    logger: (await import('../logger')).logger,
    flush: (await import('../lib/backend-bridge')).flushAppStoreStorage,
  };
}

let shell: ShellDouble;
let image: Uint8Array | string;
let text: string;
let m: Modules;

beforeEach(async () => {
  shell = installShellDouble();
  image = 'The clipboard is empty';
  text = '';
  shell.handle('plugin:clipboard-manager|read_image', () => {
    if (typeof image === 'string') throw image;
    return image;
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

describe('capture reads', () => {
  it('takes a new image with its full-size data, size and digest', async () => {
    image = imageAnswer(4, 2, 7);
    const result = await m.operations.pollClipboardContent();
    expect(result).toMatchObject({
      contentType: 'image',
      content: SHARED_THUMBNAIL,
      metadata: { imageWidth: 4, imageHeight: 2, mimeType: 'image/png', isThumbnail: true, thumbnailSize: SHARED_THUMBNAIL.length },
    });
    expect(result!.metadata!.originalImageData).toBe(`data:image/png;base64,${base64(new Uint8Array(32).fill(7))}`);
    expect(result!.metadata!.imageDigest).toMatch(/^[0-9a-f]{64}$/);
    expect(fakeEncoder.encode).toHaveBeenLastCalledWith(expect.any(Uint8Array), { width: 4, height: 2 }, { width: 300, height: 150 });
  });

  it.each([
    { name: '8001 x 10', answer: () => imageAnswer(8001, 10, 1, 4), warning: '[CLIPBOARD] Skipping invalid image dimensions: 8001x10' },
    { name: '0 x 5', answer: () => imageAnswer(0, 5, 1, 0), warning: '[CLIPBOARD] Skipping invalid image dimensions: 0x5' },
    { name: '10 x 0', answer: () => imageAnswer(10, 0, 1, 0), warning: '[CLIPBOARD] Skipping invalid image dimensions: 10x0' },
    { name: 'RGBA one byte short', answer: () => imageAnswer(3, 3, 1, 35), warning: '[CLIPBOARD] Invalid or mismatched RGBA data.' },
  ])('skips an image of $name and takes the text', async ({ answer, warning }) => {
    const warn = vi.spyOn(m.logger, 'warn');
    image = answer();
    text = 'fallback';
    expect(await m.operations.pollClipboardContent()).toEqual({ contentType: 'text', content: 'fallback' });
    expect(warn).toHaveBeenCalledWith(warning);
  });

  it('skips an image whose thumbnail would be 0 pixels wide', async () => {
    image = imageAnswer(1, 400, 1);
    text = 'fallback';
    expect(await m.operations.pollClipboardContent()).toEqual({ contentType: 'text', content: 'fallback' });
  });

  it('adds a different image that happens to share the thumbnail of the current one', async () => {
    image = imageAnswer(4, 2, 7);
    const first = await m.operations.pollClipboardContent();
    m.store.getState().addEntry(first!.content, 'image', first!.metadata);
    image = imageAnswer(4, 2, 8);
    const second = await m.operations.pollClipboardContent();
    expect(second?.contentType).toBe('image');
    m.store.getState().addEntry(second!.content, 'image', second!.metadata);
    expect(m.store.getState().entries).toHaveLength(2);
    expect(m.store.getState().entries[0]!.metadata!.originalImageData).toBe(second!.metadata!.originalImageData);
  });

  it('goes on to the text when the image is the current content, and adds nothing without a change', async () => {
    image = imageAnswer(4, 2, 7);
    const first = await m.operations.pollClipboardContent();
    m.store.getState().addEntry(first!.content, 'image', first!.metadata);
    expect(await m.operations.pollClipboardContent()).toBeNull();
    text = '  spaced  ';
    expect(await m.operations.pollClipboardContent()).toEqual({ contentType: 'text', content: '  spaced  ' });
  });

  it.each([
    { name: 'blank', clipboard: ' \n\t ', current: '' },
    { name: 'equal to the current text', clipboard: 'same', current: 'same' },
  ])('gives nothing for a text that is $name', async ({ clipboard, current }) => {
    m.store.getState().setCurrentContent(current);
    text = clipboard;
    expect(await m.operations.pollClipboardContent()).toBeNull();
  });

  it('gives nothing when the text read fails', async () => {
    shell.fail('plugin:clipboard-manager|read_text', 'no access');
    const error = vi.spyOn(m.logger, 'error');
    expect(await m.operations.pollClipboardContent()).toBeNull();
    expect(error).toHaveBeenCalledWith('Failed to read text clipboard: no access');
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
    expect(m.store.getState()).toMatchObject({ currentContent: entry.content, currentContentType: 'image', currentContentDigest: digest });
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
    await vi.waitFor(() => expect(m.store.getState().entries.map((e) => e.content)).toEqual(['copied later', 'initial']));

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
    expect(shell.callsTo('plugin:dialog|message')[0]!.args).toMatchObject({ title: 'Error copying to clipboard', message });
  });

  it('ends the program after the permission dialog', async () => {
    await m.events.initializeClipboard();
    shell.fireEvent('permission-error');
    await vi.waitFor(() => expect(shell.callsTo('exit_app')).toHaveLength(1));
    expect(shell.callsTo('plugin:dialog|message')[0]!.args).toMatchObject({ title: 'Permission denied', kind: 'error' });
  });
});
