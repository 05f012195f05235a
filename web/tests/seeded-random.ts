// The seeded randomised tests' generator (xorshift32): the same numbers in [0, 1) for a seed on every
// run, so a failing seed replays. Seed 0 counts as 1, which xorshift would otherwise never leave.
export function seededRandom(seed: number): () => number {
  let state = seed >>> 0 || 1;
  return () => {
    state ^= state << 13;
    state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5;
    state >>>= 0;
    return state / 0x100000000;
  };
}
