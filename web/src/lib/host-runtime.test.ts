import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { HostError, invoke } from './host-runtime';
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
    const bytes = await invoke<Uint8Array>('plugin:clipboard-manager|read_image');
    expect(bytes).toBeInstanceOf(Uint8Array);
    expect([...bytes]).toEqual([1, 2, 3, 4, 5, 6]);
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
