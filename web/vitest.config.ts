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
  },
});
