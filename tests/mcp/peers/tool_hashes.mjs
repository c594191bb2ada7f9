// Lists a stdio server's tools with the official SDK client and prints, as
// one JSON object, each tool's hash: SHA-256 of the canonical JSON (members
// sorted by name) of [name, description, inputSchema, outputSchema], cut to
// 16 hex digits. Arguments: the server's program and its arguments.
import { createHash } from 'node:crypto';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const canonical = (value) => {
  if (Array.isArray(value)) return value.map(canonical);
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.keys(value).sort().map((key) => [key, canonical(value[key])]));
  }
  return value;
};
const isObject = (value) => value && typeof value === 'object' && !Array.isArray(value);

const [command, ...args] = process.argv.slice(2);
const client = new Client({ name: 'tool-hashes', version: '1.0.0' });
await client.connect(new StdioClientTransport({ command, args, stderr: 'ignore' }));
const hashes = {};
let cursor;
do {
  const page = await client.listTools(cursor ? { cursor } : {});
  for (const tool of page.tools) {
    const parts = [tool.name, tool.description ?? null, isObject(tool.inputSchema) ? tool.inputSchema : { type: 'object' },
                   isObject(tool.outputSchema) ? tool.outputSchema : null];
    hashes[tool.name] = createHash('sha256').update(JSON.stringify(canonical(parts))).digest('hex').slice(0, 16);
  }
  cursor = page.nextCursor;
} while (cursor);
process.stdout.write(JSON.stringify(hashes) + '\n');
await client.close();
