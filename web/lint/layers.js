// The layering of src/. Every top-level folder or module of src/ has a row in LAYERS naming what it
// may import besides itself: the shared layers (lib, ui and the small modules beside them) import
// no feature; a feature imports the shared layers and the features below it; the composition (app/
// and the modules that start the page) may import everything, and nothing imports it. An import is
// judged by the file it names, not by how its path is spelled. A feature's tests (*.test.ts) reach
// across layers to build their fixtures and are judged by neither rule; the shared layers' tests
// keep to their layer's row.
//
// `layers/allowed-imports` checks each import against the table; `layers/no-feature-cycles` refuses
// an import from one feature to another when the second already reaches the first through the
// imports of the shipped sources, whatever the table says.
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';

const BASE = ['config', 'constants', 'env.d'];
const SHARED = [...BASE, 'logger', 'lib', 'i18n', 'ui'];

/** What each folder (or module) of src/ may import, besides itself. */
export const LAYERS = {
  config: [],
  constants: [],
  'env.d': ['config'],
  // The logger and the bridge lean on each other: the bridge logs, the log goes out through it.
  logger: [...BASE, 'lib'],
  lib: [...BASE, 'logger', 'i18n'],
  i18n: [...BASE, 'logger', 'lib'],
  ui: [...BASE, 'logger', 'lib', 'i18n'],

  settings: SHARED,
  entries: SHARED,
  clipboard: [...SHARED, 'entries', 'settings'],
  views: [...SHARED, 'clipboard', 'settings'],
  sync: [...SHARED, 'clipboard', 'settings'],
  auth: [...SHARED, 'settings', 'sync', 'views'],
  prompts: [...SHARED, 'auth', 'clipboard', 'entries', 'settings', 'sync', 'views'],

  // The composition: the start-up, the dispatcher, the store subscriptions and the page entry.
  'store-init': [...SHARED, 'clipboard', 'settings'],
  'app-subscriptions': [...SHARED, 'clipboard', 'views'],
  app: [
    ...SHARED,
    'settings',
    'entries',
    'clipboard',
    'views',
    'sync',
    'auth',
    'prompts',
    'store-init',
    'app-subscriptions',
  ],
  main: [...SHARED, 'settings', 'clipboard', 'views', 'sync', 'auth', 'prompts', 'app', 'app-subscriptions'],
};

/** The feature folders, between which no import cycle is allowed. */
export const FEATURES = ['auth', 'clipboard', 'entries', 'prompts', 'settings', 'sync', 'views'];

function topLevel(src, file) {
  const rel = relative(src, file);
  if (rel === '' || rel.startsWith('..')) return undefined;
  return rel.split(sep)[0].replace(/\.(ts|js)$/, '');
}

const isTest = (file) => /\.test\.ts$/.test(file);

function importVisitors(check) {
  return {
    ImportDeclaration: (node) => check(node, node.source),
    ExportNamedDeclaration: (node) => check(node, node.source),
    ExportAllDeclaration: (node) => check(node, node.source),
    ImportExpression: (node) => check(node, node.source),
  };
}

/** The layer an import names, or undefined when it leaves src/ or is not a relative path. */
function importedLayer(src, filename, source) {
  if (!source || source.type !== 'Literal' || typeof source.value !== 'string' || !source.value.startsWith('.'))
    return undefined;
  return topLevel(src, resolve(dirname(filename), source.value));
}

const list = (layers) => (layers.length === 0 ? 'nothing else' : layers.join(', '));

/** @type {import('eslint').Rule.RuleModule} */
const allowedImports = {
  meta: {
    type: 'problem',
    docs: { description: 'each folder of src/ imports only the layers its row of the table names' },
    schema: [],
    messages: {
      layer: 'src/{{layer}} may import {{allowed}}; not src/{{target}} ({{source}}). See ARCHITECTURE.md.',
      unknown: 'src/{{layer}} has no row in the layer table (web/lint/layers.js): add one.',
    },
  },
  create(context) {
    const src = resolve(context.cwd, 'src');
    const layer = topLevel(src, context.filename);
    if (!layer || (isTest(context.filename) && !SHARED.includes(layer))) return {};
    const allowed = LAYERS[layer];
    if (!allowed) {
      return { Program: (node) => context.report({ node, messageId: 'unknown', data: { layer } }) };
    }
    return importVisitors((node, source) => {
      const target = importedLayer(src, context.filename, source);
      if (!target || target === layer || allowed.includes(target)) return;
      context.report({
        node,
        messageId: 'layer',
        data: { layer, allowed: list(allowed), target, source: source.value },
      });
    });
  },
};

// The folder graph of the shipped sources, read once per lint run and source tree.
const graphs = new Map();

const IMPORT_PATTERN =
  /(?:^|[\s;])(?:import|export)\s(?:[^'"]*?\sfrom\s)?\s*['"](\.[^'"]+)['"]|\bimport\(\s*['"](\.[^'"]+)['"]\s*\)/g;

function sourceFiles(folder) {
  const files = [];
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) files.push(...sourceFiles(path));
    else if (/\.ts$/.test(entry.name) && !isTest(entry.name)) files.push(path);
  }
  return files;
}

/** Edges between features: from -> (to -> one file of `from` that imports `to`). */
export function featureGraph(src) {
  const cached = graphs.get(src);
  if (cached) return cached;
  const graph = new Map(FEATURES.map((feature) => [feature, new Map()]));
  for (const file of sourceFiles(src)) {
    const from = topLevel(src, file);
    if (!FEATURES.includes(from)) continue;
    const text = readFileSync(file, 'utf8');
    for (const match of text.matchAll(IMPORT_PATTERN)) {
      const to = topLevel(src, resolve(dirname(file), match[1] ?? match[2]));
      if (!to || to === from || !FEATURES.includes(to) || graph.get(from).has(to)) continue;
      graph.get(from).set(to, relative(src, file));
    }
  }
  graphs.set(src, graph);
  return graph;
}

/** The shortest chain of imports from `start` to `goal` as a list of features, or undefined. */
export function importPath(graph, start, goal) {
  const previous = new Map([[start, undefined]]);
  const queue = [start];
  while (queue.length > 0) {
    const current = queue.shift();
    if (current === goal) {
      const path = [];
      for (let step = goal; step !== undefined; step = previous.get(step)) path.unshift(step);
      return path;
    }
    for (const next of graph.get(current)?.keys() ?? []) {
      if (previous.has(next)) continue;
      previous.set(next, current);
      queue.push(next);
    }
  }
  return undefined;
}

/** @type {import('eslint').Rule.RuleModule} */
const noFeatureCycles = {
  meta: {
    type: 'problem',
    docs: { description: 'no import cycle between the feature folders of src/' },
    schema: [],
    messages: {
      cycle:
        'src/{{layer}} imports src/{{target}}, but src/{{target}} already reaches src/{{layer}} ({{path}}): features import one way only; move the shared part into lib/ or ui/, or hand it over from src/app.',
    },
  },
  create(context) {
    const src = resolve(context.cwd, 'src');
    const layer = topLevel(src, context.filename);
    if (!FEATURES.includes(layer) || isTest(context.filename)) return {};
    return importVisitors((node, source) => {
      const target = importedLayer(src, context.filename, source);
      if (!target || target === layer || !FEATURES.includes(target)) return;
      const path = importPath(featureGraph(src), target, layer);
      if (!path) return;
      const graph = featureGraph(src);
      const steps = path.slice(1).map((to, index) => `${path[index]} -> ${to} in ${graph.get(path[index]).get(to)}`);
      context.report({ node, messageId: 'cycle', data: { layer, target, path: steps.join(', ') } });
    });
  },
};

export default { rules: { 'allowed-imports': allowedImports, 'no-feature-cycles': noFeatureCycles } };
