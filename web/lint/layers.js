// The layering of src/: lib and ui are shared by every feature, so they import no feature folder
// and none of the start-up wiring that puts the features together; a feature may use lib, ui and
// other features. An import is judged by the file it names, not by how its path is spelled.
import { dirname, relative, resolve, sep } from 'node:path';

/** Folders (or modules) of src/ that lib and ui must not import. */
export const FEATURES = ['app', 'auth', 'clipboard', 'entries', 'prompts', 'settings', 'sync', 'views'];
export const WIRING = ['main', 'app-subscriptions', 'store-init'];
const SHARED = ['lib', 'ui'];

function topLevel(src, file) {
  const rel = relative(src, file);
  if (rel.startsWith('..')) return undefined;
  return rel.split(sep)[0].replace(/\.(ts|js)$/, '');
}

/** @type {import('eslint').Rule.RuleModule} */
const sharedImportsNoFeature = {
  meta: {
    type: 'problem',
    docs: { description: 'src/lib and src/ui import no feature folder and no start-up wiring' },
    schema: [],
    messages: {
      feature: 'src/{{layer}} is shared by every feature and may not import {{target}} (src/{{name}}): inject it or move this code into the feature.',
    },
  },
  create(context) {
    const src = resolve(context.cwd, 'src');
    const layer = topLevel(src, context.filename);
    if (!SHARED.includes(layer)) return {};
    const check = (node, source) => {
      if (!source || source.type !== 'Literal' || typeof source.value !== 'string' || !source.value.startsWith('.')) return;
      const target = resolve(dirname(context.filename), source.value);
      const name = topLevel(src, target);
      if (!name || !(FEATURES.includes(name) || WIRING.includes(name))) return;
      context.report({ node, messageId: 'feature', data: { layer, target: source.value, name: relative(src, target) } });
    };
    return {
      ImportDeclaration: (node) => check(node, node.source),
      ExportNamedDeclaration: (node) => check(node, node.source),
      ExportAllDeclaration: (node) => check(node, node.source),
      ImportExpression: (node) => check(node, node.source),
    };
  },
};

export default { rules: { 'shared-imports-no-feature': sharedImportsNoFeature } };
