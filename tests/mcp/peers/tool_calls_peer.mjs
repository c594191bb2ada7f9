// SDK 1.32.2's Client as a paired AI app: starts `<program> --mcp`, makes
// each call of a JSON list of [tool, arguments] in turn and prints one JSON
// line of the results, {text, isError} each. Arguments: the program, the data
// folder its bridge reaches, the client's title and the list.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [program, dataHome, title, list] = process.argv.slice(2);
const transport = new StdioClientTransport({ command: program, args: ['--mcp'], env: { XDG_DATA_HOME: dataHome } });
const client = new Client({ name: 'tool-calls', title, version: '1.0.0' });
await client.connect(transport);
const results = [];
for (const [name, args] of JSON.parse(list)) {
  const result = await client.callTool({ name, arguments: args });
  results.push({ text: result.content?.[0]?.text ?? null, isError: result.isError ?? false });
}
await client.close();
process.stdout.write(JSON.stringify(results) + '\n');
