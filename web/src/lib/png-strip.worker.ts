// Compresses one strip of a large image's rows, so that the strips of one PNG file are made on
// several threads at once (see png-encoder).
/// <reference lib="webworker" />
import { encodeStrip } from './png-encoder';

export interface StripRequest {
  readonly id: number;
  /** RGBA rows of the strip, after the row above it when `withAbove`. */
  readonly pixels: ArrayBuffer;
  readonly width: number;
  readonly rows: number;
  readonly withAbove: boolean;
  readonly opaque: boolean;
  readonly final: boolean;
}

export type StripReply =
  | { readonly id: number; readonly chunks: Uint8Array<ArrayBuffer>[]; readonly adler: number; readonly length: number }
  | { readonly id: number; readonly error: string };

const scope = self as unknown as DedicatedWorkerGlobalScope;

// A small strip of each kind at start: the engine compiles the hot loops now, not in the first
// real image, which would otherwise take several times as long.
{
  const width = 512;
  const pixels = new Uint8Array(width * 65 * 4);
  for (let i = 0; i < pixels.length; i++) pixels[i] = (i * 2654435761) >>> 26;
  encodeStrip(pixels, width, 64, true, false, false);
  for (let i = 3; i < pixels.length; i += 4) pixels[i] = 255;
  encodeStrip(pixels, width, 64, true, true, true);
}

scope.onmessage = (event: MessageEvent<StripRequest>) => {
  const { id, pixels, width, rows, withAbove, opaque, final } = event.data;
  try {
    const strip = encodeStrip(new Uint8Array(pixels), width, rows, withAbove, opaque, final);
    scope.postMessage({ id, ...strip } satisfies StripReply, strip.chunks.map((chunk) => chunk.buffer));
  } catch (error) {
    scope.postMessage({ id, error: error instanceof Error ? error.message : String(error) } satisfies StripReply);
  }
};
