import { defineConfig } from 'vite';
import { pageDefines } from './build-settings';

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
    modulePreload: false,
  },
});
