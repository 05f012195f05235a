import { defineConfig } from 'vite';
import { fileURLToPath } from 'node:url';
import { buildSetting, pageDefines } from './build-settings.ts';

// Development builds differ by one flag: QUILLORY_DEV=1.
const dev = process.env.QUILLORY_DEV === '1';

// Without a DSN no report can ever be sent: the page gets a stand-in instead of the client's code.
const errorReportingClient: Record<string, string> =
  buildSetting('APP_SENTRY_DSN').trim() === ''
    ? { '@sentry/browser': fileURLToPath(new URL('./src/lib/sentry-absent.ts', import.meta.url)) }
    : {};

export default defineConfig({
  base: '/',
  define: {
    ...pageDefines(),
    'import.meta.env.QUILLORY_DEV': JSON.stringify(dev),
  },
  resolve: { alias: errorReportingClient },
  server: { port: 1420, strictPort: true, host: 'localhost' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: true,
    target: 'es2022',
    // The page runs only in a current WebKit: keep the sheet's colour functions as written.
    cssTarget: 'safari18',
    modulePreload: false,
  },
});
