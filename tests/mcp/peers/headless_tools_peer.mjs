// Both official SDK clients as paired AI apps of a program running without a
// display: each starts `<program> --mcp` and calls the tools that read the
// machine, the pipelines and the catalogue. Prints one JSON line of the
// answers, by client and call. Arguments: the program, the data folder of the
// running program, then the draft files to check.
import { readFileSync } from 'node:fs';
import { basename } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { Client as ClientV2 } from '@modelcontextprotocol/client';
import { StdioClientTransport as StdioClientTransportV2 } from '@modelcontextprotocol/client/stdio';

const [program, dataHome, ...drafts] = process.argv.slice(2);
const bridge = (Transport) => new Transport({ command: program, args: ['--mcp'], env: { XDG_DATA_HOME: dataHome } });

// The tool's text as JSON, or the failure as the client saw it.
const answerOf = (result) => {
  const text = result.content?.[0]?.text ?? '';
  if (result.isError) return { error: text };
  try {
    return JSON.parse(text);
  } catch {
    return { text };
  }
};

async function calls(client) {
  const call = async (name, args = {}) => {
    try {
      return answerOf(await client.callTool({ name, arguments: args }));
    } catch (error) {
      return { thrown: error.message };
    }
  };
  const seen = {
    hardware: await call('hardware'),
    app_detail: await call('app_detail', { app: ' vantrel ' }),
    list_flows: await call('list_flows'),
    check_pipeline: {},
  };
  for (const file of drafts) {
    seen.check_pipeline[basename(file)] = await call('check_pipeline', { pipeline: JSON.parse(readFileSync(file, 'utf8')) });
  }
  return seen;
}

const seen = {};
{
  const client = new Client({ name: 'headless-v1', title: 'Headless v1 peer', version: '1.0.0' });
  await client.connect(bridge(StdioClientTransport));
  seen.v1 = await calls(client);
  await client.close();
}
{
  const client = new ClientV2(
    { name: 'headless-v2', title: 'Headless v2 peer', version: '1.0.0' },
    { versionNegotiation: { mode: 'auto' } },
  );
  await client.connect(bridge(StdioClientTransportV2));
  seen.v2 = await calls(client);
  await client.close();
}
process.stdout.write(JSON.stringify(seen) + '\n');
