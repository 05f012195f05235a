import { defineConfig } from 'vite';
import { pageDefines } from './build-settings.ts';

// Development builds differ by one flag: QUILLORY_DEV=1.
const dev = process.env.QUILLORY_DEV === '1';

export default defineConfig({
  base: '/',
  define: {
    ...pageDefines(),
    'import.meta.env.QUILLORY_DEV': JSON.stringify(dev),
  },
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
