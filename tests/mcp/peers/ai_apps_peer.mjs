// The official SDK clients as AI apps: each starts `<program> --mcp` over
// stdio and speaks to the desktop program behind it. Prints one JSON line of
// what they saw. Arguments: the program, the data folder of the running
// desktop program, and one where nothing listens.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { CompleteResultSchema, ResultSchema } from '@modelcontextprotocol/sdk/types.js';
import { Client as ClientV2 } from '@modelcontextprotocol/client';
import { StdioClientTransport as StdioClientTransportV2 } from '@modelcontextprotocol/client/stdio';

const [program, dataHome, emptyDataHome] = process.argv.slice(2);
const bridge = (Transport, data) => new Transport({ command: program, args: ['--mcp'], env: { XDG_DATA_HOME: data } });
const failure = (error) => ({ name: error.constructor.name, code: error.code, message: error.message });
const attempt = async (run) => {
  try {
    return await run();
  } catch (error) {
    return { error: failure(error) };
  }
};
const promptText = (result) => result.messages?.[0]?.content?.text;
const seen = {};

// Nothing listens: the bridge answers the opening itself, and ends with its input.
{
  const transport = bridge(StdioClientTransport, emptyDataHome);
  const start = transport.start.bind(transport);
  let exited;
  transport.start = async () => {
    await start();
    exited = new Promise((resolve) => transport._process.once('exit', (code) => resolve(code)));
  };
  const client = new Client({ name: 'refused', version: '1.0.0' });
  seen.refused = await attempt(async () => {
    await client.connect(transport);
    return { connected: true };
  });
  await client.close();
  seen.refused.exitCode = await exited;
}

// The v1 client: the opening's raw answer, the lists, the prompts and the refusals.
{
  const transport = bridge(StdioClientTransport, dataHome);
  const start = transport.start.bind(transport);
  transport.start = async () => {
    const deliver = transport.onmessage;
    transport.onmessage = (message, extra) => {
      if (message.result?.protocolVersion && !seen.initialize) seen.initialize = message.result;
      deliver(message, extra);
    };
    await start();
  };
  const client = new Client({ name: 'v1-peer', title: 'The v1 peer', version: '9.9.9' });
  await client.connect(transport);
  seen.tools = await client.listTools();
  seen.prompts = await client.listPrompts();
  const getPrompt = (params) => attempt(async () => promptText(await client.getPrompt(params)));
  seen.getPrompt = {
    capitalW: await getPrompt({ name: 'Why_slow' }),
    whySlowWithArguments: await getPrompt({ name: 'why_slow', arguments: { what: 'ignored' } }),
    noArguments: await getPrompt({ name: 'make_pipeline' }),
    numberWhat: await getPrompt({ name: 'make_pipeline', arguments: { what: 42 } }),
    spacesWhat: await getPrompt({ name: 'make_pipeline', arguments: { what: '   ' } }),
    longWhat: await getPrompt({ name: 'make_pipeline', arguments: { what: 'x'.repeat(600) } }),
    brokenWhat: await getPrompt({ name: 'make_pipeline', arguments: { what: 'tidy\nthe\tdownloads' } }),
  };
  const raw = (method, params, schema = ResultSchema) => attempt(() => client.request({ method, params }, schema));
  seen.methods = {
    'resources/read': await raw('resources/read', { uri: 'file:///etc/hostname' }),
    'resources/subscribe': await raw('resources/subscribe', { uri: 'file:///etc/hostname' }),
    'logging/setLevel': await raw('logging/setLevel', { level: 'debug' }),
    'tasks/get': await raw('tasks/get', { taskId: 't1' }),
    'sampling/anything': await raw('sampling/anything', {}),
    'resources/list': await raw('resources/list', {}),
    'resources/templates/list': await raw('resources/templates/list', {}),
    'completion/complete': await raw(
      'completion/complete',
      { ref: { type: 'ref/prompt', name: 'make_pipeline' }, argument: { name: 'what', value: 'ti' } },
      CompleteResultSchema,
    ),
  };
  seen.calls = {
    Machine_summary: await client.callTool({ name: 'Machine_summary', arguments: {} }),
    machine_summary: await client.callTool({ name: 'machine_summary', arguments: {} }),
  };
  await client.close();
}

// The v2 client finds the newest revision, and calls under its own name.
{
  const client = new ClientV2(
    { name: 'v2-peer', title: 'The v2 peer', version: '9.9.9' },
    { versionNegotiation: { mode: 'auto' } },
  );
  await client.connect(bridge(StdioClientTransportV2, dataHome));
  seen.v2 = {
    version: client.getNegotiatedProtocolVersion(),
    call: await client.callTool({ name: 'hardware', arguments: {} }),
  };
  await client.close();
}

process.stdout.write(JSON.stringify(seen) + '\n');
