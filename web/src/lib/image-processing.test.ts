import { afterEach, describe, expect, it, vi } from 'vitest';
import { computeImageDigest } from './image-digest';
import {
  MAX_THUMBNAIL_WIDTH,
  processRgbaImage,
  setImageEncoder,
  thumbnailDimensions,
  validateImageDimensions,
  validateRgbaData,
} from './image-processing';

afterEach(() => setImageEncoder());

describe('image limits', () => {
  it.each([
    [8000, 8000, true],
    [1, 1, true],
    [8001, 10, false],
    [0, 5, false],
    [10, 0, false],
    [2.5, 4, false],
  ])('%i x %i valid: %s', (width, height, valid) => {
    expect(validateImageDimensions(width, height)).toBe(valid);
  });

  it('wants exactly width x height x 4 bytes', () => {
    expect(validateRgbaData(new Uint8Array(36), 3, 3)).toBe(true);
    expect(validateRgbaData(new Uint8Array(35), 3, 3)).toBe(false);
    expect(validateRgbaData(null, 3, 3)).toBe(false);
  });
});

describe('thumbnailDimensions', () => {
  it.each([
    { size: [300, 100], thumb: [450, 150] },
    { size: [100, 300], thumb: [50, 150] },
    { size: [1, 3], thumb: [50, 150] },
    { size: [3, 2], thumb: [225, 150] },
    { size: [1, 400], thumb: [0, 150] },
    { size: [7, 900], thumb: [1, 150] },
    // Wider than the canvas encodes: capped, aspect ratio kept.
    { size: [8000, 10], thumb: [MAX_THUMBNAIL_WIDTH, 10] },
    { size: [8000, 1], thumb: [MAX_THUMBNAIL_WIDTH, 1] },
    { size: [8000, 100], thumb: [MAX_THUMBNAIL_WIDTH, 100] },
    { size: [8000, 150], thumb: [8000, 150] },
  ])('$size.0 x $size.1 gives $thumb.0 x $thumb.1', ({ size, thumb }) => {
    expect(thumbnailDimensions(size[0]!, size[1]!)).toEqual({ width: thumb[0], height: thumb[1] });
  });
});

describe('computeImageDigest', () => {
  it('tells apart pixels and the sizes they are laid out in', async () => {
    const pixels = new Uint8Array(64).fill(9);
    const digest = await computeImageDigest(pixels, 4, 4);
    expect(digest).toMatch(/^[0-9a-f]{64}$/);
    expect(await computeImageDigest(new Uint8Array(64).fill(9), 4, 4)).toBe(digest);
    expect(await computeImageDigest(pixels, 2, 8)).not.toBe(digest);
    expect(await computeImageDigest(new Uint8Array(64).fill(8), 4, 4)).not.toBe(digest);
  });
});

describe('processRgbaImage', () => {
  it('asks the encoder for the capped thumbnail of a very wide strip', async () => {
    const encode = vi.fn(async () => ({ originalDataUrl: 'data:image/png;base64,AAAA', thumbnailDataUrl: 'data:image/png;base64,BB' }));
    setImageEncoder({ encode });
    const processed = await processRgbaImage(new Uint8Array(8000 * 2 * 4), 8000, 2);
    expect(encode).toHaveBeenCalledWith(expect.any(Uint8Array), { width: 8000, height: 2 }, { width: MAX_THUMBNAIL_WIDTH, height: 2 });
    expect(processed).toMatchObject({ originalSize: 26, thumbnailSize: 24, dimensions: { width: 8000, height: 2 } });
  });

  it('answers null when encoding fails', async () => {
    setImageEncoder({
      encode: async () => {
        throw new Error('Failed to generate thumbnail blob');
      },
    });
    expect(await processRgbaImage(new Uint8Array(16), 2, 2)).toBeNull();
  });
});
