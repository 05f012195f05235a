// @vitest-environment node
import { crc32, inflateSync } from 'node:zlib';
import { describe, expect, it } from 'vitest';
import { encodePng, encodeStrip, huffmanLengths, isOpaque, pngParts, stripRows } from './png-encoder';

interface DecodedPng {
  width: number;
  height: number;
  colorType: number;
  rgba: Uint8Array;
}

/** A strict reader of the files the encoder writes: every chunk's CRC, the zlib stream, the filters. */
function decodePng(parts: Uint8Array[]): DecodedPng {
  const file = Buffer.concat(parts);
  expect([...file.subarray(0, 8)]).toEqual([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  let offset = 8;
  let header: Buffer | undefined;
  const idat: Buffer[] = [];
  const types: string[] = [];
  while (offset < file.length) {
    const length = file.readUInt32BE(offset);
    const type = file.toString('latin1', offset + 4, offset + 8);
    const data = file.subarray(offset + 8, offset + 8 + length);
    expect(file.readUInt32BE(offset + 8 + length), `CRC of ${type}`).toBe(crc32(file.subarray(offset + 4, offset + 8 + length)));
    types.push(type);
    if (type === 'IHDR') header = data;
    if (type === 'IDAT') idat.push(data);
    offset += 12 + length;
  }
  expect(types[0]).toBe('IHDR');
  expect(types.at(-1)).toBe('IEND');
  const width = header!.readUInt32BE(0);
  const height = header!.readUInt32BE(4);
  const colorType = header![9]!;
  expect([header![8], header![10], header![11], header![12]]).toEqual([8, 0, 0, 0]);
  const bpp = colorType === 6 ? 4 : 3;
  const stride = width * bpp;
  const raw = inflateSync(Buffer.concat(idat));
  expect(raw.length).toBe((stride + 1) * height);
  const pixels = new Uint8Array(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)]!;
    for (let i = 0; i < stride; i++) {
      const x = raw[y * (stride + 1) + 1 + i]!;
      const a = i >= bpp ? pixels[y * stride + i - bpp]! : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + i]! : 0;
      const c = y > 0 && i >= bpp ? pixels[(y - 1) * stride + i - bpp]! : 0;
      let predictor = 0;
      if (filter === 1) predictor = a;
      else if (filter === 2) predictor = b;
      else if (filter === 3) predictor = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      } else expect(filter).toBe(0);
      pixels[y * stride + i] = (x + predictor) & 0xff;
    }
  }
  const rgba = new Uint8Array(width * height * 4);
  for (let p = 0; p < width * height; p++) {
    rgba.set(pixels.subarray(p * bpp, p * bpp + 3), p * 4);
    rgba[p * 4 + 3] = bpp === 4 ? pixels[p * 4 + 3]! : 255;
  }
  return { width, height, colorType, rgba };
}

function image(width: number, height: number, pixel: (x: number, y: number) => [number, number, number, number]): Uint8Array {
  const rgba = new Uint8Array(width * height * 4);
  for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) rgba.set(pixel(x, y), (y * width + x) * 4);
  return rgba;
}

function noise(seed: number): () => number {
  let state = seed;
  return () => {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    return state >>> 24;
  };
}

describe('encodePng', () => {
  const random = noise(7);
  const cases: [string, number, number, Uint8Array, number][] = [
    ['one pixel', 1, 1, Uint8Array.of(10, 20, 30, 255), 2],
    ['noise with transparency', 37, 23, image(37, 23, () => [random(), random(), random(), random()]), 6],
    ['a transparent pixel keeps its colour', 3, 2, image(3, 2, (x) => (x === 1 ? [200, 100, 50, 0] : [1, 2, 3, 255])), 6],
    ['opaque noise', 64, 9, image(64, 9, () => [random(), random(), random(), 255]), 2],
    // Runs far longer than one match, across rows and blocks.
    ['a flat screenshot-like picture', 700, 400, image(700, 400, (x, y) => (x > 100 && x < 600 && y % 40 < 3 ? [30, 30, 40, 255] : [244, 244, 244, 255])), 2],
    ['a column', 1, 300, image(1, 300, (_, y) => [y & 0xff, 0, 0, 255]), 2],
    ['a row', 300, 1, image(300, 1, (x) => [0, x & 0xff, 0, x % 2 ? 255 : 128]), 6],
  ];
  it.each(cases)('%s decodes to the same pixels', (_, width, height, rgba, colorType) => {
    const decoded = decodePng(encodePng(rgba, width, height));
    expect({ width: decoded.width, height: decoded.height, colorType: decoded.colorType }).toEqual({ width, height, colorType });
    expect(Buffer.from(decoded.rgba).equals(Buffer.from(rgba))).toBe(true);
  });

  it('uses many blocks and IDAT chunks for a large noisy image and stays decodable', () => {
    const next = noise(3);
    const rgba = image(1200, 500, (x, y) => [next(), (x * y) & 0xff, next() & 0xf0, 255]);
    const parts = encodePng(rgba, 1200, 500);
    expect(parts.length).toBeGreaterThan(4);
    expect(Buffer.from(decodePng(parts).rgba).equals(Buffer.from(rgba))).toBe(true);
  });

  it.each([
    ['opaque', 255],
    ['with transparency', 90],
  ])('strips compressed one by one join into one file (%s)', (_, alpha) => {
    const next = noise(11);
    const width = 50;
    const height = 20;
    const rgba = image(width, height, (x, y) => (y % 7 < 3 ? [9, 9, 9, alpha] : [next(), x, y, alpha]));
    const opaque = isOpaque(rgba);
    const bounds = [0, 5, 6, 13, 20];
    const strips = bounds.slice(1).map((end, i) => {
      const start = bounds[i]!;
      const first = start > 0 ? start - 1 : 0;
      return encodeStrip(rgba.subarray(first * width * 4, end * width * 4), width, end - start, start > 0, opaque, i === bounds.length - 2);
    });
    expect(Buffer.from(decodePng(pngParts(width, height, opaque, strips)).rgba).equals(Buffer.from(rgba))).toBe(true);
  });

  it.each([
    [3840, 2160, 4, 4],
    [300, 200, 4, 1],
    [8000, 1, 4, 1],
  ])('a %ix%i image is split for %i helpers into %i strips', (width, height, helpers, count) => {
    const rows = stripRows(width, height, helpers);
    expect(rows).toHaveLength(count);
    expect(rows.reduce((sum, n) => sum + n, 0)).toBe(height);
  });

  it.each([
    [0, 5, 0],
    [4, 4, 63],
  ])('refuses %ix%i with %i bytes', (width, height, bytes) => {
    expect(() => encodePng(new Uint8Array(bytes), width, height)).toThrow();
  });
});

describe('huffmanLengths', () => {
  it.each([
    ['skewed frequencies stay within the limit', Array.from({ length: 40 }, (_, i) => 2 ** Math.min(i, 30)), 15],
    ['one used symbol still gets a complete code', [0, 0, 9, 0], 15],
    ['the code-length alphabet limit', Array.from({ length: 19 }, (_, i) => 3 ** i), 7],
  ])('%s', (_, freq, limit) => {
    const lengths = huffmanLengths(freq as number[], limit);
    const used = [...lengths].filter((l) => l > 0);
    expect(Math.max(...used)).toBeLessThanOrEqual(limit);
    // Kraft sum exactly 1: a complete prefix code.
    expect(used.reduce((sum, l) => sum + 2 ** -l, 0)).toBe(1);
    freq.forEach((f, s) => {
      if ((f as number) > 0) expect(lengths[s]).toBeGreaterThan(0);
    });
  });
});
