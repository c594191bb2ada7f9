// Holds the requests the GitHub steps sent to the loopback GitHub against
// GitHub's own OpenAPI description, then makes the same calls with
// @octokit/rest against the same fake:
//   node check_requests.mjs https://127.0.0.1:port REQUESTS.json
// REQUESTS.json is an array of {"method", "target", "status", "body"}: what
// the fake received and answered. Each request must name an operation of
// api.github.com (path template and method) and send only query parameters
// that operation declares; each 2xx answer with a body must fit the schema
// the operation gives for that status. Prints one JSON line:
// {"problems": [...], "operations": [...], "checked": [...]} (the operation
// and status of each answer held against its schema); the fake
// records @octokit/rest's calls after that.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Octokit } from '@octokit/rest';
import Ajv from 'ajv';
import addFormats from 'ajv-formats';

const here = path.dirname(fileURLToPath(import.meta.url));
const [baseUrl, requestsFile] = process.argv.slice(2);
const description = JSON.parse(
  fs.readFileSync(path.join(here, 'node_modules/@octokit/openapi/generated/api.github.com.json'), 'utf8'),
);
const sent = JSON.parse(fs.readFileSync(requestsFile, 'utf8'));

function resolve(parameter) {
  if (!parameter.$ref) return parameter;
  return parameter.$ref
    .replace(/^#\//, '')
    .split('/')
    .reduce((node, key) => node[key.replace(/~1/g, '/').replace(/~0/g, '~')], description);
}

// OpenAPI 3.0's "nullable" said in JSON Schema, and every reference pointed
// at the description's components, added to the validator under "gh".
function asJsonSchema(node) {
  if (Array.isArray(node)) return node.map(asJsonSchema);
  if (!node || typeof node !== 'object') return node;
  const out = {};
  for (const [key, value] of Object.entries(node)) {
    if (key === 'nullable') continue;
    if (key === '$ref' && typeof value === 'string') out[key] = value.replace(/^#\//, 'gh#/');
    else if (key === 'properties') out[key] = Object.fromEntries(Object.entries(value).map(([n, s]) => [n, asJsonSchema(s)]));
    else out[key] = asJsonSchema(value);
  }
  if (node.nullable !== true) return out;
  if (typeof out.type === 'string') {
    return { ...out, type: [out.type, 'null'], ...(out.enum ? { enum: [...out.enum, null] } : {}) };
  }
  return { anyOf: [out, { type: 'null' }] };
}
const ajv = new Ajv({ strict: false, allErrors: true });
addFormats(ajv);
ajv.addSchema({ components: { schemas: asJsonSchema(description.components.schemas) } }, 'gh');
const validators = new Map();
function answerSchema(operation, status) {
  const response = operation.responses[String(status)];
  if (!response) return undefined;
  const content = resolve(response).content;
  return content && content['application/json'] && content['application/json'].schema;
}

// A template segment "{name}" takes one whole segment; "{base}...{head}" is one too.
function matches(template, segments) {
  const parts = template.split('/').slice(1);
  if (parts.length !== segments.length) return false;
  return parts.every((part, i) => (part.startsWith('{') && part.endsWith('}') ? segments[i] !== '' : part === segments[i]));
}

const problems = [];
const operations = [];
const checked = [];
for (const { method, target, status, body } of sent) {
  const url = new URL(target, 'https://api.github.com');
  const segments = url.pathname.split('/').slice(1);
  const found = Object.entries(description.paths).filter(
    ([template, item]) => item[method.toLowerCase()] && matches(template, segments),
  );
  // A literal segment wins over a parameter, as GitHub routes them.
  found.sort(([a], [b]) => (a.match(/\{/g) || []).length - (b.match(/\{/g) || []).length);
  if (found.length === 0) {
    problems.push(`${method} ${url.pathname}: no operation`);
    continue;
  }
  const [template, item] = found[0];
  const operation = item[method.toLowerCase()];
  operations.push(operation.operationId);
  const declared = new Set(
    [...(item.parameters || []), ...(operation.parameters || [])]
      .map(resolve)
      .filter((p) => p.in === 'query')
      .map((p) => p.name),
  );
  for (const name of url.searchParams.keys()) {
    if (!declared.has(name)) problems.push(`${method} ${template}: query "${name}" isn't a parameter of ${operation.operationId}`);
  }
  if (status < 200 || status > 299 || !body) continue;
  const schema = answerSchema(operation, status);
  if (!schema) {
    problems.push(`${method} ${template}: ${operation.operationId} gives no ${status} with a JSON body`);
    continue;
  }
  const key = `${operation.operationId} ${status}`;
  if (!validators.has(key)) validators.set(key, ajv.compile(asJsonSchema(schema)));
  const validate = validators.get(key);
  checked.push(key);
  if (!validate(JSON.parse(body))) {
    const first = validate.errors.slice(0, 3).map((e) => `${e.instancePath || '/'} ${e.message}`);
    problems.push(`${method} ${url.pathname} answer (${status}) doesn't fit ${operation.operationId}: ${first.join('; ')}`);
  }
}

const octokit = new Octokit({ baseUrl, auth: 'token' });
const owner = 'acme';
const repo = 'web';
await octokit.rest.repos.getBranch({ owner, repo, branch: 'release/1.0' });
await octokit.rest.repos.compareCommitsWithBasehead({ owner, repo, basehead: 'b1...a1' });
await octokit.rest.issues.listForRepo({ owner, repo, per_page: 30, state: 'all', sort: 'created', direction: 'desc' });
await octokit.rest.repos.listActivities({ owner, repo, direction: 'desc', per_page: 100, ref: 'refs/heads/release/1.0' });

console.log(JSON.stringify({ problems, operations, checked }));
