// Holds the schema subset the Linear peer serves (linear.graphql) against
// @linear/sdk's declarations, which Linear generates from its full schema:
// every type, field, argument, input member, enum value and scalar of the
// subset must be declared there, with the same nullability and list shape.
//   node check_schema.mjs
// Prints each difference and ends with status 1 when there is any.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  buildSchema,
  isEnumType,
  isInputObjectType,
  isObjectType,
  isScalarType,
  isSpecifiedScalarType,
} from 'graphql';

const here = path.dirname(fileURLToPath(import.meta.url));
const schema = buildSchema(fs.readFileSync(path.join(here, 'linear.graphql'), 'utf8'));
const dist = path.join(here, 'node_modules', '@linear', 'sdk', 'dist');
const declarations = fs
  .readdirSync(dist)
  .filter((name) => name.endsWith('.d.mts'))
  .map((name) => fs.readFileSync(path.join(dist, name), 'utf8'))
  .join('\n')
  .replace(/\/\*[\s\S]*?\*\//g, '');

// `type Name = Interface & { member: Type; ... };`: the members by name.
const records = new Map();
for (const [, name, body] of declarations.matchAll(/\btype (\w+) = (?:[\w\s&]*&\s*)?\{([^{}]*)\}/g)) {
  const members = new Map();
  for (const part of body.split(';')) {
    const member = /^\s*(\w+)(\??):\s*([\s\S]+?)\s*$/.exec(part);
    if (member && !member[1].startsWith('__')) members.set(member[1], { optional: member[2] === '?', type: member[3] });
  }
  if (!records.has(name)) records.set(name, members);
}
// `enum Name { Key = "value", ... }`: the values.
const enums = new Map();
for (const [, name, body] of declarations.matchAll(/\benum (\w+) \{([^}]*)\}/g)) {
  enums.set(name, new Set([...body.matchAll(/=\s*["']([^"']+)["']/g)].map((m) => m[1])));
}
// `type Scalars = { Name: TypeScriptType; ... }`
const scalars = records.get('Scalars') ?? new Map();

// The declarations name types in PascalCase, as Linear's generator writes
// them: IDComparator is IdComparator there.
const declared = (name) =>
  name.match(/[A-Z]+(?![a-z])|[A-Z]?[a-z]+|\d+/g).map((word) => word[0] + word.slice(1).toLowerCase()).join('');

// The GraphQL type a TypeScript member type stands for: "[Issue!]!", "String".
function graphqlType(ts) {
  const type = ts.trim();
  const maybe = /^(?:Input)?Maybe<([\s\S]*)>$/.exec(type);
  if (maybe) return graphqlType(maybe[1]).replace(/!$/, '');
  const list = /^Array<([\s\S]*)>$/.exec(type);
  if (list) return `[${graphqlType(list[1])}]!`;
  const scalar = /^Scalars\[["'](\w+)["']\](?:\[["'](?:input|output)["']\])?$/.exec(type);
  if (scalar) return `${scalar[1]}!`;
  if (/^\w+$/.test(type)) return `${type}!`;
  return `(unread: ${type})`;
}

const problems = [];
// `want` as the declarations would write it: "[IdComparator!]".
const spelled = (type) => String(type).replace(/\w+/g, (name) => (isScalarType(schema.getType(name)) ? name : declared(name)));

function compare(where, members, name, want) {
  const member = members?.get(name);
  if (!member) {
    problems.push(`${where}: not declared by @linear/sdk`);
    return;
  }
  const got = graphqlType(member.type);
  if (got !== want) {
    problems.push(`${where}: the subset says ${want}, @linear/sdk says ${got}`);
  } else if (member.optional && want.endsWith('!')) {
    problems.push(`${where}: optional in @linear/sdk`);
  }
}

const capital = (text) => text[0].toUpperCase() + text.slice(1);
let checked = 0;
for (const type of Object.values(schema.getTypeMap())) {
  if (type.name.startsWith('__')) continue;
  if (isScalarType(type)) {
    if (!isSpecifiedScalarType(type) && !scalars.has(type.name)) problems.push(`scalar ${type.name}: not declared`);
  } else if (isEnumType(type)) {
    for (const value of type.getValues()) {
      if (!enums.get(declared(type.name))?.has(value.name)) problems.push(`${type.name}.${value.name}: not declared`);
    }
  } else if (isObjectType(type) || isInputObjectType(type)) {
    const members = records.get(declared(type.name));
    if (!members) {
      problems.push(`${type.name}: not declared by @linear/sdk`);
      continue;
    }
    for (const field of Object.values(type.getFields())) {
      compare(`${type.name}.${field.name}`, members, field.name, spelled(field.type));
      for (const arg of field.args ?? []) {
        const argsType = `${declared(type.name)}${capital(field.name)}Args`;
        compare(`${type.name}.${field.name}(${arg.name})`, records.get(argsType), arg.name, spelled(arg.type));
      }
    }
  }
  ++checked;
}

for (const problem of problems) console.log(problem);
console.log(`${checked} types of the subset checked against @linear/sdk, ${problems.length} differences`);
process.exit(problems.length ? 1 : 0);
