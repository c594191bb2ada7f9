// A server on the v2 SDK's serveStdio: it speaks the revision without
// initialize to clients that ask for it, and the older ones to the rest.
import { McpServer, inputRequired } from '@modelcontextprotocol/server';
import { serveStdio } from '@modelcontextprotocol/server/stdio';
import * as z from 'zod';

serveStdio(() => {
  const server = new McpServer({ name: 'v2-fixture', version: '2.0.0' }, { capabilities: { tools: {} } });
  server.registerTool('whoami', { description: 'Tells what the request carried' }, async (ctx) => ({
    content: [{ type: 'text', text: JSON.stringify(ctx.mcpReq.envelope ?? null) }],
  }));
  server.registerTool('echo', { description: 'Echo', inputSchema: z.object({ text: z.string() }) }, async ({ text }) => ({
    content: [{ type: 'text', text }],
  }));
  server.registerTool('confirm', { description: 'Asks before it acts' }, async () =>
    inputRequired({ requestState: 'waiting-for-the-user' }));
  return server;
});
