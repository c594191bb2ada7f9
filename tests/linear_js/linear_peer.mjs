// Linear's GraphQL endpoint for the Linear node tests: a TLS server on
// loopback that reads every request with npm graphql against the schema
// subset beside it (linear.graphql), answers one Linear would refuse with
// Linear's error, and hands the rest to the test's scripted answers (its
// loopback Linear, the upstream) with the fields the document selects.
//   node linear_peer.mjs KEY.pem CERT.pem
// Prints {"port"} once. Reads JSON lines:
//   {"upstream": {"port", "ca"}}  where the requests it accepts go from now on
//   {"ping": n}                   answered {"pong": n} after all before
import https from 'node:https';
import fs from 'node:fs';
import readline from 'node:readline';
import {
  Kind,
  buildSchema,
  getOperationAST,
  getVariableValues,
  parse,
  validate,
} from 'graphql';

const [keyFile, certFile] = process.argv.slice(2);
const schema = buildSchema(fs.readFileSync(new URL('./linear.graphql', import.meta.url), 'utf8'));
const kBodyLimit = 1 << 20;
let upstream = null;

// Linear's shape of a refusal: HTTP 400, each error with its code and type.
function refuse(res, errors, code) {
  const body = {
    errors: errors.map((error) => ({
      message: error.message,
      ...(error.locations ? { locations: error.locations } : {}),
      extensions: { code, type: 'graphql error', userError: true },
    })),
  };
  res.writeHead(400, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(body));
}

// Every response path the operation selects, by alias where it has one.
function selectedFields(document, operation) {
  const fragments = new Map();
  for (const definition of document.definitions) {
    if (definition.kind === Kind.FRAGMENT_DEFINITION) fragments.set(definition.name.value, definition);
  }
  const fields = new Set();
  const walk = (selectionSet, prefix, seen) => {
    for (const selection of selectionSet.selections) {
      if (selection.kind === Kind.FIELD) {
        const path = prefix + (selection.alias ?? selection.name).value;
        fields.add(path);
        if (selection.selectionSet) walk(selection.selectionSet, path + '.', seen);
      } else if (selection.kind === Kind.INLINE_FRAGMENT) {
        walk(selection.selectionSet, prefix, seen);
      } else if (!seen.has(selection.name.value)) {
        walk(fragments.get(selection.name.value).selectionSet, prefix, new Set([...seen, selection.name.value]));
      }
    }
  };
  walk(operation.selectionSet, '', new Set());
  return [...fields].sort();
}

function pass(req, res, body, fields) {
  if (!upstream) {
    res.writeHead(503, { 'Content-Type': 'text/plain' });
    res.end('no upstream');
    return;
  }
  const headers = { ...req.headers, 'x-linear-fields': JSON.stringify(fields) };
  delete headers.connection;
  delete headers.expect;
  const forward = https.request(
    {
      host: '127.0.0.1',
      port: upstream.port,
      servername: 'api.linear.app',
      ca: upstream.ca,
      method: req.method,
      path: req.url,
      headers,
      agent: false,
    },
    (answer) => {
      const { connection, 'transfer-encoding': chunked, ...kept } = answer.headers;
      res.writeHead(answer.statusCode, kept);
      answer.pipe(res);
    });
  forward.on('error', (error) => {
    res.writeHead(502, { 'Content-Type': 'text/plain' });
    res.end(`upstream: ${error.message}`);
  });
  forward.end(body);
}

function answer(req, res, body) {
  if (req.method !== 'POST' || req.url.split('?')[0] !== '/graphql') {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('Not found');
    return;
  }
  if (!/^application\/json\b/i.test(req.headers['content-type'] ?? '')) {
    refuse(res, [{ message: 'POST requests must have the content type application/json.' }], 'BAD_REQUEST');
    return;
  }
  let request;
  try {
    request = JSON.parse(body.toString('utf8'));
  } catch {
    refuse(res, [{ message: 'The body is not JSON.' }], 'BAD_REQUEST');
    return;
  }
  if (request === null || typeof request !== 'object' || typeof request.query !== 'string') {
    refuse(res, [{ message: 'Must provide query string.' }], 'BAD_REQUEST');
    return;
  }
  const variables = request.variables ?? {};
  if (variables === null || typeof variables !== 'object' || Array.isArray(variables)) {
    refuse(res, [{ message: 'Variables must be an object.' }], 'BAD_REQUEST');
    return;
  }
  let document;
  try {
    document = parse(request.query);
  } catch (error) {
    refuse(res, [error], 'GRAPHQL_PARSE_FAILED');
    return;
  }
  const invalid = validate(schema, document);
  if (invalid.length) {
    refuse(res, invalid, 'GRAPHQL_VALIDATION_FAILED');
    return;
  }
  const operation = getOperationAST(document, request.operationName);
  if (!operation) {
    refuse(res, [{ message: 'Must provide operation name if query contains multiple operations.' }], 'BAD_REQUEST');
    return;
  }
  const coerced = getVariableValues(schema, operation.variableDefinitions ?? [], variables);
  if (coerced.errors) {
    refuse(res, coerced.errors, 'BAD_USER_INPUT');
    return;
  }
  pass(req, res, body, selectedFields(document, operation));
}

const server = https.createServer(
  { key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) },
  (req, res) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > kBodyLimit) {
        res.writeHead(413, { 'Content-Type': 'text/plain' });
        res.end('Too large');
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => {
      if (size <= kBodyLimit) answer(req, res, Buffer.concat(chunks));
    });
  });
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));

const say = (event) => process.stdout.write(JSON.stringify(event) + '\n');
say({ port: server.address().port });

const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  const command = JSON.parse(line);
  if ('upstream' in command) upstream = command.upstream;
  if ('ping' in command) say({ pong: command.ping });
});
input.on('close', () => {
  server.close();
  process.exit(0);
});
