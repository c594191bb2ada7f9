// Streamable HTTP servers on 127.0.0.1, one per path, for the client's tests:
//   /stateful  the v1 SDK's transport with sessions (event streams)
//   /stateless the v1 SDK's transport without sessions (event streams)
//   /json      the same, answering with plain JSON
//   /modern    the v2 SDK's handler (server/discover, no sessions)
//   /key       /stateless behind an X-API-Key check
//   /bearer    /stateless behind a bearer token check
//   /broken    answers 500 with the request's headers in the body
// GET /seen lists what reached the server paths; POST /drop ends every session.
// Prints "listening <port>" once ready.
import { randomUUID } from 'node:crypto';
import express from 'express';
import { getRequestListener } from '@hono/node-server';
import { McpServer as V1Server } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { McpServer as V2Server, createMcpHandler } from '@modelcontextprotocol/server';
import * as z from 'zod';

const seen = [];
const sessions = new Map();

function v1Server() {
  const server = new V1Server({ name: 'v1-http', version: '1.0.0' }, { capabilities: { logging: {} } });
  server.registerTool('echo', { description: 'Echo', inputSchema: { text: z.string() } }, async ({ text }) => ({
    content: [{ type: 'text', text }],
  }));
  server.registerTool('chatty', { description: 'Says something first' }, async (extra) => {
    await extra.sendNotification({ method: 'notifications/message', params: { level: 'info', data: 'working' } });
    return { content: [{ type: 'text', text: 'done talking' }] };
  });
  return server;
}

function v2Server() {
  const server = new V2Server({ name: 'v2-http', version: '2.0.0' }, { capabilities: { tools: {} } });
  server.registerTool('echo', { description: 'Echo', inputSchema: z.object({ text: z.string() }) }, async ({ text }) => ({
    content: [{ type: 'text', text }],
  }));
  return server;
}

async function stateless(req, res, json) {
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: json });
  const server = v1Server();
  res.on('close', () => { transport.close(); server.close(); });
  await server.connect(transport);
  await transport.handleRequest(req, res, req.body);
}

async function stateful(req, res) {
  const id = req.headers['mcp-session-id'];
  if (id) {
    const transport = sessions.get(id);
    if (!transport) {
      res.status(404).json({ jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null });
      return;
    }
    await transport.handleRequest(req, res, req.body);
    return;
  }
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: () => randomUUID(),
    onsessioninitialized: (sessionId) => sessions.set(sessionId, transport),
  });
  transport.onclose = () => { if (transport.sessionId) sessions.delete(transport.sessionId); };
  await v1Server().connect(transport);
  await transport.handleRequest(req, res, req.body);
}

const app = express();
const record = (req, rpc) => seen.push({ path: req.path, method: req.method, headers: req.headers, rpc });

// The v2 handler reads the body itself, so it comes before the JSON parser.
const modern = createMcpHandler(() => v2Server(), { legacy: 'reject' });
const modernListener = getRequestListener(modern.fetch);
app.post('/modern', (req, res) => {
  record(req, req.headers['mcp-method'] ?? null);
  return modernListener(req, res);
});

app.use(express.json({ limit: '20mb' }));
app.use((req, res, next) => {
  if (req.path !== '/seen' && req.path !== '/drop') record(req, req.body?.method ?? null);
  next();
});

app.get('/seen', (req, res) => res.json(seen));
app.post('/drop', async (req, res) => {
  for (const transport of [...sessions.values()]) await transport.close();
  sessions.clear();
  res.json({ dropped: true });
});

app.all('/stateful', (req, res) => stateful(req, res));
app.post('/stateless', (req, res) => stateless(req, res, false));
app.post('/json', (req, res) => stateless(req, res, true));
app.post('/key', (req, res) => {
  if (req.headers['x-api-key'] !== 'key-value-1234') return res.status(401).json({ error: 'no key' });
  return stateless(req, res, true);
});
app.post('/bearer', (req, res) => {
  if (req.headers.authorization !== 'Bearer token-value-5678') {
    res.set('WWW-Authenticate', 'Bearer realm="fixture"');
    return res.status(401).json({ error: 'no token' });
  }
  return stateless(req, res, true);
});
app.post('/broken', (req, res) => res.status(500).type('text/plain').send(JSON.stringify(req.headers)));

const listener = app.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening ${listener.address().port}\n`);
});
// Ends with the test that started it.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
