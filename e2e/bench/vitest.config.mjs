// End-to-end benchmarks of the built program on a virtual desktop (run inside scripts/with-desktop).
export default {
  test: {
    root: new URL('.', import.meta.url).pathname,
    include: ['**/*.bench.ts'],
    environment: 'node',
    globals: true,
    fileParallelism: false,
    // The first run also builds the empty-page shell it compares against.
    testTimeout: 40 * 60 * 1000,
    hookTimeout: 40 * 60 * 1000,
  },
};
