// Checks of the hosted-backend stand-in against a real PostgreSQL, with the program's own client library.
import { createRequire } from 'node:module';

const web = createRequire(new URL('../web/package.json', import.meta.url));

export default {
  resolve: {
    // The client the program ships, not a copy of our own.
    alias: { '@supabase/supabase-js': web.resolve('@supabase/supabase-js') },
  },
  test: {
    root: new URL('.', import.meta.url).pathname,
    include: ['tests/**/*.test.ts'],
    environment: 'node',
    testTimeout: 30000,
    hookTimeout: 60000,
  },
};
