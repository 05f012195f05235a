// The arguments of each command of the page's contract (src/lib/host-commands.ts), read from its
// source: each command's argument type (the first type argument of `done` or `command`), with the
// aliases of the same file resolved. For the host's side of the check (host-command-args.test.ts).
// @babel/parser comes with the page's lint (its TypeScript is Babel's).
import { readFileSync } from 'node:fs';
import { parse } from '@babel/parser';
import type * as t from '@babel/types';

/** What a value of an argument may be: a JSON kind, a list of one, or anything. */
export type ArgKind = 'boolean' | 'string' | 'number' | 'object' | 'any' | `${string}[]`;

export interface ArgSpec {
  /** Every kind the page may send under the name (a union of argument types may differ). */
  kinds: ArgKind[];
  /** Absent from at least one form of the arguments, or marked optional. */
  optional: boolean;
}

export interface CommandArgs {
  args: Record<string, ArgSpec>;
  mobileOnly: boolean;
}

type Aliases = Map<string, t.TSType>;

function kindsOf(type: t.TSType, aliases: Aliases): ArgKind[] {
  switch (type.type) {
    case 'TSBooleanKeyword':
      return ['boolean'];
    case 'TSStringKeyword':
      return ['string'];
    case 'TSNumberKeyword':
      return ['number'];
    case 'TSUnknownKeyword':
    case 'TSAnyKeyword':
      return ['any'];
    case 'TSTypeLiteral':
      return ['object'];
    case 'TSLiteralType':
      if (type.literal.type === 'StringLiteral') return ['string'];
      if (type.literal.type === 'NumericLiteral') return ['number'];
      if (type.literal.type === 'BooleanLiteral') return ['boolean'];
      return ['any'];
    case 'TSArrayType':
      return kindsOf(type.elementType, aliases).map((kind) => `${kind}[]` as ArgKind);
    case 'TSUnionType':
      return [...new Set(type.types.flatMap((member) => kindsOf(member, aliases)))];
    case 'TSParenthesizedType':
      return kindsOf(type.typeAnnotation, aliases);
    case 'TSTypeReference': {
      const name = type.typeName.type === 'Identifier' ? type.typeName.name : '';
      const alias = aliases.get(name);
      if (alias) return kindsOf(alias, aliases);
      // A type of another module (the event target): an object the host reads as it likes.
      return ['object'];
    }
    default:
      throw new Error(`host-commands.ts: an argument type this reader does not know (${type.type})`);
  }
}

/** The object types an argument type is made of: one, or each member of a union. */
function forms(type: t.TSType, aliases: Aliases): t.TSTypeElement[][] {
  if (type.type === 'TSUnionType') return type.types.flatMap((member) => forms(member, aliases));
  if (type.type === 'TSParenthesizedType') return forms(type.typeAnnotation, aliases);
  if (type.type === 'TSTypeLiteral') return [type.members];
  // NoArgs: Record<string, never>, no argument at all.
  if (type.type === 'TSTypeReference' && type.typeName.type === 'Identifier' && type.typeName.name === 'Record')
    return [[]];
  if (type.type === 'TSTypeReference' && type.typeName.type === 'Identifier') {
    const alias = aliases.get(type.typeName.name);
    if (alias) return forms(alias, aliases);
  }
  throw new Error(`host-commands.ts: arguments that are not an object type (${type.type})`);
}

function describeArgs(type: t.TSType, aliases: Aliases): Record<string, ArgSpec> {
  const all = forms(type, aliases);
  const args: Record<string, ArgSpec> = {};
  for (const members of all) {
    for (const member of members) {
      if (member.type !== 'TSPropertySignature' || member.key.type !== 'Identifier' || !member.typeAnnotation) continue;
      const name = member.key.name;
      const kinds = kindsOf(member.typeAnnotation.typeAnnotation, aliases);
      const spec = (args[name] ??= { kinds: [], optional: false });
      spec.kinds = [...new Set([...spec.kinds, ...kinds])];
      if (member.optional) spec.optional = true;
    }
  }
  // A name that some form of the arguments goes without is optional.
  for (const [name, spec] of Object.entries(args)) {
    const inEvery = all.every((members) =>
      members.some((m) => m.type === 'TSPropertySignature' && m.key.type === 'Identifier' && m.key.name === name),
    );
    if (!inEvery) spec.optional = true;
  }
  return args;
}

/** The type arguments of `done<…>()` or `command<…>(…)`, seen through `mobileOnly(…)`. */
function commandCall(node: t.Expression): { call: t.CallExpression; mobileOnly: boolean } {
  if (node.type !== 'CallExpression' || node.callee.type !== 'Identifier')
    throw new Error('host-commands.ts: a command that is not made by done, command or mobileOnly');
  if (node.callee.name === 'mobileOnly') {
    const inner = node.arguments[0];
    if (!inner || inner.type === 'SpreadElement' || inner.type === 'ArgumentPlaceholder')
      throw new Error('host-commands.ts: mobileOnly without a command');
    return { call: commandCall(inner as t.Expression).call, mobileOnly: true };
  }
  return { call: node, mobileOnly: false };
}

/** Each command of hostCommands with its arguments. */
export function describeCommandArgs(file: string): Record<string, CommandArgs> {
  const ast = parse(readFileSync(file, 'utf8'), { sourceType: 'module', plugins: ['typescript'] });
  const aliases: Aliases = new Map();
  let table: t.ObjectExpression | undefined;
  for (const statement of ast.program.body) {
    const declaration =
      statement.type === 'ExportNamedDeclaration' && statement.declaration ? statement.declaration : statement;
    if (declaration.type === 'TSTypeAliasDeclaration') aliases.set(declaration.id.name, declaration.typeAnnotation);
    if (declaration.type === 'VariableDeclaration')
      for (const each of declaration.declarations)
        if (each.id.type === 'Identifier' && each.id.name === 'hostCommands' && each.init?.type === 'ObjectExpression')
          table = each.init;
  }
  if (!table) throw new Error('host-commands.ts has no hostCommands table');
  const commands: Record<string, CommandArgs> = {};
  for (const property of table.properties) {
    if (property.type !== 'ObjectProperty') continue;
    const key = property.key;
    const name = key.type === 'Identifier' ? key.name : key.type === 'StringLiteral' ? key.value : '';
    const { call, mobileOnly } = commandCall(property.value as t.Expression);
    const argsType = call.typeParameters?.params[0];
    commands[name] = { args: argsType ? describeArgs(argsType, aliases) : {}, mobileOnly };
  }
  return commands;
}
