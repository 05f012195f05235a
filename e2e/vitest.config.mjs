// End-to-end tests of the built program on a virtual desktop (run inside scripts/with-desktop).
export default {
  test: {
    root: new URL('.', import.meta.url).pathname,
    // QUILLORY_E2E_FILE: exactly that file (a file argument would be a filter, matching every name ending in it).
    include: [process.env.QUILLORY_E2E_FILE ?? '**/*.e2e.ts'],
    environment: 'node',
    globals: true,
    fileParallelism: false,
    // A case starts the program once or twice and waits on conditions with limits of its own; on a
    // loaded two-core machine a start alone can take tens of seconds, so the case's own limit is wide.
    testTimeout: 180000,
    hookTimeout: 120000,
  },
};
