import { describe, expect, it } from 'vitest';
import { sameImageDigest } from './image-digest';
import { validateImageDimensions } from './image-processing';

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
});

describe('sameImageDigest', () => {
  const sha = 'ab'.repeat(32);
  it.each([
    { a: 'blake3:4x2:aa', b: 'blake3:4x2:aa', same: true },
    { a: 'blake3:4x2:aa', b: 'blake3:2x4:aa', same: false },
    { a: sha, b: sha, same: true },
    // Digests made in different ways say nothing: the caller compares the content.
    { a: sha, b: 'blake3:4x2:aa', same: undefined },
    { a: undefined, b: 'blake3:4x2:aa', same: undefined },
  ])('$a and $b: $same', ({ a, b, same }) => {
    expect(sameImageDigest(a, b)).toBe(same);
  });
});
