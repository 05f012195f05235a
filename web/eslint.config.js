// Lint of the interface's sources: only the layering between folders (see lint/layers.js); the
// formatting is Prettier's. TypeScript is read with Babel's parser, which needs no type information.
import babelParser from '@babel/eslint-parser';
import layers from './lint/layers.js';

export default [
  {
    files: ['src/**/*.ts'],
    languageOptions: {
      parser: babelParser,
      parserOptions: {
        requireConfigFile: false,
        babelOptions: { babelrc: false, configFile: false, plugins: ['@babel/plugin-syntax-typescript'] },
      },
    },
    plugins: { layers },
    rules: { 'layers/allowed-imports': 'error', 'layers/no-feature-cycles': 'error' },
    linterOptions: { reportUnusedDisableDirectives: 'off' },
  },
];
