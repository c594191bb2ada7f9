// Connects an official SDK client (v1 or v2) to the server program given on
// the command line, calls the whoami tool and prints one JSON line:
// {"version", "server", "tools", "whoami"}.
const [era, program, ...args] = process.argv.slice(2);

let Client;
let StdioClientTransport;
if (era === 'v1') {
  ({ Client } = await import('@modelcontextprotocol/sdk/client/index.js'));
  ({ StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js'));
} else {
  ({ Client } = await import('@modelcontextprotocol/client'));
  ({ StdioClientTransport } = await import('@modelcontextprotocol/client/stdio'));
}

// The v2 client speaks the newest revision only when told to look for it.
const options = era === 'v1' ? {} : { versionNegotiation: { mode: 'auto' } };
const client = new Client({ name: `${era}-peer`, title: `The ${era} peer`, version: '9.9.9' }, options);
await client.connect(new StdioClientTransport({ command: program, args }));
const tools = await client.listTools();
const whoami = await client.callTool({ name: 'whoami', arguments: {} });
process.stdout.write(JSON.stringify({
  version: client.getNegotiatedProtocolVersion?.() ?? null,
  server: client.getServerVersion(),
  tools: tools.tools.map((tool) => tool.name),
  whoami: whoami.structuredContent ?? whoami.content,
}) + '\n');
await client.close();
