import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPageServices } from '../app/services';
import { createFullSizeImages } from '../clipboard/full-size-images';
import type { ClipboardEntry } from '../clipboard/types';
import { logger } from '../logger';
import { resolveLatestImageContext } from './image-context-resolver';
import { computeTargetSize, encodeImagePayload, type ImageCodec } from './image-payload-encoding';
import { prepareImagePayloadForCompletion, type ImagePayloadEncoder } from './image-payload-preparer';
import { createPromptApi, normalizePrompt, validatePrompt, type CompletionClient } from './prompt-api-service';
import type { CompletionRequest } from './providers/quillory/quillory-provider';

// Prompts run over the page's session clipboard and settings.
const services = createPageServices();
const sessionClipboardStore = services.clipboard.store;
const { execute } = createPromptApi({
  clipboard: sessionClipboardStore,
  fullSize: createFullSizeImages(sessionClipboardStore),
  settings: services.settings,
});

const PNG = 'data:image/png;base64,iVBORw0KGgo=';

function image(
  id: string,
  overrides: Partial<ClipboardEntry> = {},
  metadata: ClipboardEntry['metadata'] = {},
): ClipboardEntry {
  return {
    id,
    timestamp: 1,
    content: `data:image/png;base64,${id}AAAA`,
    contentType: 'image',
    pinned: false,
    metadata: { mimeType: 'image/png', ...metadata },
    ...overrides,
  };
}

describe('prompt validation and normalisation', () => {
  it.each([
    ['ab', false, 'Prompt too short (minimum 3 characters)'],
    ['   ', false, "Prompt can't be empty"],
    ['abc', true, undefined],
    ['x'.repeat(20000), true, undefined],
    ['x'.repeat(20001), false, 'Prompt too long (maximum 20000 characters)'],
  ])('%#: a prompt of %s characters', (prompt, isValid, error) => {
    expect(validatePrompt(prompt)).toEqual(isValid ? { isValid } : { isValid, error });
  });

  it.each([
    ['Fix {clipboard}\n\n\n\nnow', 'Fix the clipboard content\n\nnow'],
    ['  {clipboard}  ', 'the clipboard content'],
    ['  keep\n\n\n\nme  ', '  keep\n\n\n\nme  '],
  ])('%j is sent as %j', (prompt, sent) => {
    expect(normalizePrompt(prompt)).toBe(sent);
  });
});

describe('choosing the image', () => {
  const cases: [string, ClipboardEntry[], { currentContent: string; currentContentDigest?: string }, string][] = [
    [
      'the current image, not a pinned one above it',
      [image('pinned', { pinned: true }), image('copied')],
      { currentContent: image('copied').content },
      'copied',
    ],
    [
      'by pixel digest when both are known',
      [image('a', {}, { imageDigest: 'd1' }), image('b', { content: image('a').content }, { imageDigest: 'd2' })],
      { currentContent: image('a').content, currentContentDigest: 'd2' },
      'b',
    ],
  ];
  it.each(cases)('%s', (_name, entries, current, expected) => {
    const result = resolveLatestImageContext(() => entries, current);
    expect(result.ok && result.context.entryId).toBe(expected);
  });

  it.each([
    [
      'no image is the current content',
      [image('pinned', { pinned: true })],
      'No clipboard entry found for image context resolution',
    ],
    ['an undeclared type', [image('a', {}, { mimeType: '' })], 'Entry a has no MIME type'],
    [
      'a type outside the list',
      [image('a', {}, { mimeType: 'image/tiff' })],
      'Entry a has invalid MIME type: image/tiff',
    ],
  ])('refuses %s', (_name, entries, message) => {
    const result = resolveLatestImageContext(() => entries, { currentContent: image('a').content });
    expect(!result.ok && result.error.message).toBe(message);
  });

  it('accepts a type in capitals and prefers the full-size data', () => {
    const entry = image('a', {}, { mimeType: 'IMAGE/PNG', originalImageData: PNG, imageWidth: 4, imageHeight: 2 });
    const result = resolveLatestImageContext(() => [entry], { currentContent: entry.content });
    expect(result.ok && result.context).toMatchObject({
      dataUrl: PNG,
      bytes: 'iVBORw0KGgo=',
      mimeType: 'image/png',
      width: 4,
      height: 2,
    });
  });
});

describe('image preparation', () => {
  it.each([
    [5000, 2000, 1568, 627],
    [1, 10000, 1, 1568],
    [10000, 1, 1568, 1],
    [1568, 1000, 1568, 1000],
    [8000, 8000, 1568, 1568],
    [3840, 2160, 1568, 882],
  ])('%i x %i is drawn at %i x %i', (width, height, targetWidth, targetHeight) => {
    expect(computeTargetSize(width, height)).toEqual({ width: targetWidth, height: targetHeight });
  });

  function codec(jpegBytes: number): ImageCodec & { sizes: unknown[]; released: number } {
    const state = { sizes: [] as unknown[], released: 0 };
    return Object.assign(state, {
      decode: async () => ({ width: 3000, height: 1500, source: {} }),
      encodeJpeg: async (_source: unknown, size: unknown) => {
        state.sizes.push(size);
        return new Blob([new Uint8Array(jpegBytes)], { type: 'image/jpeg' });
      },
      release: () => void state.released++,
      toBase64: async () => '/9j/AA==',
    });
  }
  const through =
    (used: ImageCodec): ImagePayloadEncoder =>
    (url) =>
      encodeImagePayload(url, used);

  it('encodes at the target size and passes exactly 4 MiB but not a byte more', async () => {
    const fits = codec(4 * 1024 * 1024);
    await expect(prepareImagePayloadForCompletion(PNG, through(fits))).resolves.toEqual({
      base64: '/9j/AA==',
      mimeType: 'image/jpeg',
    });
    expect(fits.sizes).toEqual([{ width: 1568, height: 784 }]);
    expect(fits.released).toBe(1);
    await expect(prepareImagePayloadForCompletion(PNG, through(codec(4 * 1024 * 1024 + 1)))).rejects.toThrow(
      'The image exceeds the 4MB limit. Use a smaller image and try again.',
    );
  });

  it('turns an empty, undecodable or unencodable image, or a worker that cannot start, into the preparation text', async () => {
    const broken = { ...codec(10), decode: async () => Promise.reject(new Error('bad')) };
    const unencodable = { ...codec(10), encodeJpeg: async () => Promise.reject(new Error('bad')) };
    const noWorker: ImagePayloadEncoder = () => Promise.reject(new Error('Worker is not defined'));
    for (const [url, used] of [
      ['', through(codec(10))],
      [PNG, through(broken)],
      [PNG, through(unencodable)],
      [PNG, noWorker],
    ] as const) {
      await expect(prepareImagePayloadForCompletion(url, used)).rejects.toThrow(
        "Couldn't prepare the clipboard image for Smart Paste.",
      );
    }
  });
  it('fails the images of a worker that stopped, starts a new one for the next, and ends an idle one', async () => {
    vi.useFakeTimers();
    const workers: FakeWorker[] = [];
    class FakeWorker {
      onmessage: ((event: { data: unknown }) => void) | undefined;
      onerror: ((event: { message: string; preventDefault(): void }) => void) | undefined;
      readonly posted: { id: number }[] = [];
      terminated = false;
      constructor() {
        workers.push(this);
      }
      postMessage(message: { id: number }) {
        this.posted.push(message);
      }
      terminate() {
        this.terminated = true;
      }
    }
    vi.stubGlobal('Worker', FakeWorker);
    try {
      const lost = prepareImagePayloadForCompletion(PNG);
      workers[0]!.onerror!({ message: 'out of memory', preventDefault: () => undefined });
      await expect(lost).rejects.toThrow("Couldn't prepare the clipboard image for Smart Paste.");
      expect(workers[0]!.terminated).toBe(true);

      const next = prepareImagePayloadForCompletion(PNG);
      expect(workers).toHaveLength(2);
      workers[1]!.onmessage!({ data: { id: workers[1]!.posted[0]!.id, base64: '/9j/AA==' } });
      await expect(next).resolves.toEqual({ base64: '/9j/AA==', mimeType: 'image/jpeg' });
      vi.advanceTimersByTime(30_000);
      expect(workers[1]!.terminated).toBe(true);
    } finally {
      vi.unstubAllGlobals();
      vi.useRealTimers();
    }
  });
});

describe('execute', () => {
  let requests: CompletionRequest[];
  const client: CompletionClient = async (request) => {
    requests.push(request);
    return { success: true, data: 'answer' };
  };

  beforeEach(() => {
    requests = [];
  });
  afterEach(() => {
    sessionClipboardStore.getState().clearHistory();
  });

  it('sends the clipboard text unchanged with the language, and nothing for a blank clipboard', async () => {
    sessionClipboardStore.getState().setCurrentContent('  teh text\n', 'text');
    await expect(execute('Fix grammar', { client, timeout: 30000 })).resolves.toEqual({
      success: true,
      data: 'answer',
    });
    expect(requests).toEqual([
      expect.objectContaining({ prompt: 'Fix grammar', clipboardText: '  teh text\n', language: 'en', timeout: 30000 }),
    ]);
    expect(requests[0]).not.toHaveProperty('imageData');

    sessionClipboardStore.getState().setCurrentContent('   ', 'text');
    await expect(execute('Fix grammar', { client })).resolves.toEqual({
      success: false,
      error: 'Copy something to your clipboard, then try Smart Paste again.',
    });
    expect(requests).toHaveLength(1);
  });

  it('fails an image prompt without a usable current image before any request', async () => {
    sessionClipboardStore.getState().addEntry(image('pinned').content, 'image', { mimeType: 'image/png' });
    sessionClipboardStore.getState().setCurrentContent('data:image/png;base64,other', 'image');
    await expect(execute('Read it', { client })).resolves.toEqual({
      success: false,
      error: 'Image prompt requires a valid image in clipboard: No clipboard entry found for image context resolution',
    });
    expect(requests).toHaveLength(0);
  });

  it('turns a thrown client error into "Prompt execution failed: " and its message', async () => {
    sessionClipboardStore.getState().setCurrentContent('text', 'text');
    const failing: CompletionClient = async () => {
      throw new Error('Request aborted');
    };
    await expect(execute('Fix it', { client: failing })).resolves.toEqual({
      success: false,
      error: 'Prompt execution failed: Request aborted',
    });
  });

  it('logs no prompt, clipboard or answer text', async () => {
    const lines: string[] = [];
    for (const level of ['trace', 'debug', 'info', 'warn', 'error'] as const) {
      vi.spyOn(logger, level).mockImplementation(
        (message: string, context?: unknown) => void lines.push(`${message} ${String(context ?? '')}`),
      );
    }
    sessionClipboardStore.getState().setCurrentContent('SECRET-CLIPBOARD', 'text');
    await execute('SECRET-PROMPT <instructions>SECRET-SECTION</instructions>', {
      client: async () => ({ success: true, data: 'SECRET-ANSWER' }),
    });
    expect(lines.length).toBeGreaterThan(0);
    expect(lines.join('\n')).not.toMatch(/SECRET/);
  });
});
