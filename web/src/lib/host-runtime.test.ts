import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { encodeArgsInSlices, HostError, invoke, LONG_TEXT_CHARS } from './host-runtime';
import { toErrorMessage } from './error-utils';

/** A byte answer arriving in pieces, as the webview delivers a custom-scheme body. */
function answer(pieces: number[][], contentLength?: number): Response {
  const body = new ReadableStream<Uint8Array>({
    start(controller) {
      for (const piece of pieces) controller.enqueue(Uint8Array.from(piece));
      controller.close();
    },
  });
  const headers: Record<string, string> = { 'Content-Type': 'application/octet-stream' };
  if (contentLength !== undefined) headers['Content-Length'] = String(contentLength);
  return new Response(body, { status: 200, headers });
}

beforeEach(() => {
  window.__QUILLORY_INTERNALS__ = {
    platform: 'linux',
    ipcBase: 'ipc://localhost/',
    windowLabel: 'main',
    registerCallback: () => 1,
    unregisterCallback: () => undefined,
  };
});
afterEach(() => {
  delete window.__QUILLORY_INTERNALS__;
  vi.restoreAllMocks();
});

describe('byte answers', () => {
  it.each([
    ['the announced length', 6],
    ['no length', undefined],
    ['a length shorter than the body', 4],
    ['a length longer than the body', 9],
  ])('are read whole with %s', async (_, contentLength) => {
    vi.spyOn(globalThis, 'fetch').mockResolvedValue(answer([[1, 2], [3], [4, 5, 6]], contentLength));
    const bytes = await invoke('plugin:clipboard-manager|read_image');
    expect(bytes).toEqual(Uint8Array.from([1, 2, 3, 4, 5, 6]));
  });
});

describe('failures', () => {
  const failure = (text: string, headers: Record<string, string>) => new Response(text, { status: 400, headers });

  it.each([
    ['the code the host named', { 'Quillory-Error-Code': 'no_format' }, 'no_format'],
    ['"failed" when the host named none', {}, 'failed'],
  ])('reject with the host text unchanged and %s', async (_, headers, code) => {
    const text = 'The clipboard content is not available in the requested format';
    vi.spyOn(globalThis, 'fetch').mockResolvedValue(failure(text, headers));
    const error: unknown = await invoke('plugin:clipboard-manager|read_image').catch((e: unknown) => e);
    expect(error).toBeInstanceOf(HostError);
    expect(error).toMatchObject({ code, message: text });
    // Where the text is shown or logged it reads as before, when rejections were plain texts.
    expect(String(error)).toBe(text);
    expect(`${error as HostError}`).toBe(text);
    expect(toErrorMessage(error)).toBe(text);
  });

  it('reject a request that never reached the host as "failed"', async () => {
    vi.spyOn(globalThis, 'fetch').mockRejectedValue(new TypeError('Load failed'));
    await expect(invoke('show_app')).rejects.toMatchObject({
      code: 'failed',
      message: 'IPC request failed for show_app: TypeError: Load failed',
    });
  });
});

describe('arguments with a long text', () => {
  const long = (piece: string) => piece.repeat(Math.ceil((2.5 * LONG_TEXT_CHARS) / piece.length));
  // A surrogate pair on a slice's edge: the first slice ends one character before the pair's end.
  const pairOnEdge = 'a'.repeat(LONG_TEXT_CHARS - 1) + '\u{1F600}' + 'b'.repeat(LONG_TEXT_CHARS);
  it.each([
    ['quotes, backslashes and line breaks', { rid: 3, key: 'k', value: long('{"a":"b\\c"}\n\t') }],
    ['control characters and lone surrogates', { value: long('\u0001\u001f\ud800x\udc00') }],
    ['a surrogate pair across a slice edge', { value: pairOnEdge }],
    ['members JSON leaves out', { value: long('x'), gone: undefined, also: () => 1, rest: [1, null] }],
    ['short texts only', { rid: 1, key: 'k', value: 'short' }],
  ])('are encoded as JSON.stringify would: %s', async (_, args) => {
    expect(await encodeArgsInSlices(args)).toBe(JSON.stringify(args));
  });
});
