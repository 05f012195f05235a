// The rules that need type information: a promise nobody awaits or catches loses its failure, and a
// promise handed where a plain callback is expected (an event listener, a condition) is never
// waited for. Run from web/ as `npx eslint -c lint/typed/eslint.config.js src tests`
// (scripts/run-tests does).
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import tseslint from 'typescript-eslint';

const web = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

export default [
  {
    files: ['**/*.ts'],
    languageOptions: {
      parser: tseslint.parser,
      parserOptions: { project: resolve(web, 'tsconfig.json'), tsconfigRootDir: web },
    },
    plugins: { '@typescript-eslint': tseslint.plugin },
    rules: {
      '@typescript-eslint/no-floating-promises': 'error',
      '@typescript-eslint/no-misused-promises': 'error',
    },
    linterOptions: { reportUnusedDisableDirectives: 'off' },
  },
];
