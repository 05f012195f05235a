import { describe, expect, it } from 'vitest';
import * as z from 'zod/mini';
import * as shape from './answer-shape';

// Each shape beside the schema library's form of it (the answer checks used it before): on any
// value the two take and refuse the same, keep the same data and describe a misfit alike.
const pairs: [string, shape.Shape<unknown>, z.ZodMiniType][] = [
  ['string', shape.string(), z.string()],
  ['number', shape.number(), z.number()],
  ['boolean', shape.boolean(), z.boolean()],
  ['unknown', shape.unknown(), z.unknown()],
  ['nullable list of texts', shape.nullable(shape.array(shape.string())), z.nullable(z.array(z.string()))],
  ['pair', shape.tuple([shape.unknown(), shape.boolean()]), z.tuple([z.unknown(), z.boolean()])],
  ['one of', shape.enumOf(['a', 'granted']), z.enum(['a', 'granted'])],
  [
    'object',
    shape.object({ a: shape.string(), b: shape.optional(shape.number()) }),
    z.object({ a: z.string(), b: z.optional(z.number()) }),
  ],
  [
    'loose object',
    shape.looseObject({ a: shape.number(), c: shape.optional(shape.string()) }),
    z.looseObject({ a: z.number(), c: z.optional(z.string()) }),
  ],
  [
    'nested',
    shape.nullable(shape.object({ b: shape.string(), files: shape.array(shape.object({ a: shape.string() })) })),
    z.nullable(z.object({ b: z.string(), files: z.array(z.object({ a: z.string() })) })),
  ],
];

function random(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (state * 1664525 + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
}

const KEYS = ['a', 'b', 'c', 'files', '__proto__'];
const TEXTS = ['', 'a', 'granted', 'x y'];
const NUMBERS = [0, -1, 2.5, Number.NaN, Number.POSITIVE_INFINITY];

function value(next: () => number, depth: number): unknown {
  const pick = <T>(list: readonly T[]): T => list[Math.floor(next() * list.length)]!;
  const kind = Math.floor(next() * (depth > 2 ? 5 : 7));
  if (kind === 0) return null;
  if (kind === 1) return undefined;
  if (kind === 2) return next() < 0.5;
  if (kind === 3) return pick(NUMBERS);
  if (kind === 4) return pick(TEXTS);
  if (kind === 5) return Array.from({ length: Math.floor(next() * 4) }, () => value(next, depth + 1));
  const out: Record<string, unknown> = {};
  for (const key of KEYS)
    if (next() < 0.5) Object.defineProperty(out, key, { value: value(next, depth + 1), enumerable: true });
  return out;
}

describe('answer shapes', () => {
  it('take, refuse and keep what the schema library did, on random values', () => {
    const seed = Number(process.env.SHAPE_SEED ?? Date.now() % 100_000);
    const next = random(seed);
    for (let round = 0; round < 3000; round++) {
      const input = value(next, 0);
      for (const [name, ours, theirs] of pairs) {
        const a = ours.safeParse(input);
        const b = theirs.safeParse(input);
        const where = `seed ${seed}, round ${round}, ${name}, ${JSON.stringify(input)}`;
        expect(a.success, where).toBe(b.success);
        if (a.success && b.success) expect(a.data, where).toStrictEqual(b.data);
        if (!a.success && !b.success) expect(shape.describeIssues(a.issues), where).toBe(z.prettifyError(b.error));
      }
    }
  });

  it('names each misfit and its place in the answer', () => {
    const files = shape.object({ folder: shape.string(), files: shape.array(shape.object({ file: shape.string() })) });
    const result = files.safeParse({ folder: 3, files: [{ file: 'a' }, { file: null }] });
    expect(result.success).toBe(false);
    if (result.success) return;
    expect(shape.describeIssues(result.issues)).toBe(
      ['✖ Invalid input', '  → at folder', '✖ Invalid input', '  → at files[1].file'].join('\n'),
    );
    const flag = shape.boolean().safeParse('yes');
    expect(!flag.success && shape.describeIssues(flag.issues)).toBe('✖ Invalid input');
  });
});
