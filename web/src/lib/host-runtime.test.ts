import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { invoke } from './host-runtime';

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

describe('byte answers', () => {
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
