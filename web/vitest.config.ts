import { defineConfig } from 'vitest/config';
import { pageDefines } from './build-settings.ts';

export default defineConfig({
  define: {
    ...pageDefines(),
    'import.meta.env.QUILLORY_DEV': JSON.stringify(false),
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts', 'packages/**/*.test.ts', 'tests/**/*.test.ts', 'locales/**/*.test.ts'],
    restoreMocks: true,
    // Files that import the page's modules afresh pay for transforming them in their first test; on a
    // busy machine that alone can pass vitest's 5 s default.
    testTimeout: 30000,
    hookTimeout: 30000,
  },
});
