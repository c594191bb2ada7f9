// Reads {"validate": [documents], "markdown": [documents]} on standard input.
// Each "validate" document is checked against Atlassian's own ADF JSON
// schema (draft-04, so with ajv-draft-04); each "markdown" document is read
// back by adf-to-md. Prints {"errors": [null or the schema's complaint],
// "markdown": [text, or {"unread": [node and mark types it can't read]}]}.
import { createRequire } from 'node:module';
import Ajv from 'ajv-draft-04';

const require = createRequire(import.meta.url);
const schema = require('@atlaskit/adf-schema/dist/json-schema/v1/full.json');
const { convert } = require('adf-to-md');

let input = '';
for await (const chunk of process.stdin) input += chunk;
const { validate, markdown } = JSON.parse(input);

const ajv = new Ajv({ allErrors: false, strict: false });
const check = ajv.compile(schema);
const errors = validate.map((document) => (check(document) ? null : ajv.errorsText(check.errors).slice(0, 400)));
// adf-to-md prints a line for each node type it can't read; its warnings say the same.
const log = console.log;
console.log = () => {};
const texts = markdown.map((document) => {
  const { result, warnings } = convert(document);
  return warnings.size ? { unread: [...warnings] } : result;
});
console.log = log;
process.stdout.write(JSON.stringify({ errors, markdown: texts }) + '\n');
