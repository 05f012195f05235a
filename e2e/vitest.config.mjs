// End-to-end tests of the built program on a virtual desktop (run inside scripts/with-desktop).
export default {
  test: {
    root: new URL('.', import.meta.url).pathname,
    include: ['**/*.e2e.ts'],
    environment: 'node',
    globals: true,
    fileParallelism: false,
    testTimeout: 60000,
    hookTimeout: 60000,
  },
};
