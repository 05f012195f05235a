// The identity of a clipboard image: a digest of its size and pixels. Thumbnails cannot tell two
// images apart (a one-pixel change rarely shows at 150 pixels high); this can.

function toHex(buffer: ArrayBuffer): string {
  return Array.from(new Uint8Array(buffer), (byte) => byte.toString(16).padStart(2, '0')).join('');
}

/**
 * SHA-256 (hex) of width and height (little-endian u32 each) followed by the SHA-256 of the RGBA
 * pixels, or undefined when the page has no digest service (an insecure origin in a plain
 * browser). Hashing the pixels on their own avoids copying a large image once more.
 */
export async function computeImageDigest(rgba: Uint8Array, width: number, height: number): Promise<string | undefined> {
  const subtle = globalThis.crypto?.subtle;
  if (!subtle) return undefined;
  const pixelDigest = await subtle.digest('SHA-256', rgba as Uint8Array<ArrayBuffer>);
  const data = new Uint8Array(8 + pixelDigest.byteLength);
  const header = new DataView(data.buffer);
  header.setUint32(0, width, true);
  header.setUint32(4, height, true);
  data.set(new Uint8Array(pixelDigest), 8);
  return toHex(await subtle.digest('SHA-256', data));
}
