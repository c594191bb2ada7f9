// A server on the v1 SDK whose listing comes in three pages: 250 usable
// tools among two unusable ones (an empty name, a name of 129 bytes).
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const server = new Server({ name: 'many-tools', version: '1.0.0' }, { capabilities: { tools: {} } });
const tool = (i) => ({ name: `tool_${i}`, description: `Tool ${i}`, inputSchema: { type: 'object' } });
const range = (from, to) => Array.from({ length: to - from }, (_, i) => tool(from + i));
const pages = [[{ name: '', inputSchema: { type: 'object' } }, ...range(0, 100), { name: 'x'.repeat(129) }],
               range(100, 200), range(200, 250)];

server.setRequestHandler(ListToolsRequestSchema, async (request) => {
  const page = Number(request.params?.cursor ?? 0);
  return page + 1 < pages.length ? { tools: pages[page], nextCursor: String(page + 1) } : { tools: pages[page] };
});

await server.connect(new StdioServerTransport());
