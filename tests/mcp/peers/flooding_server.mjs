// A stdio server that answers the opening, then sends 100,000 ping requests
// and never reads its input again.
import readline from 'node:readline';

const lines = readline.createInterface({ input: process.stdin });
const send = (message) => process.stdout.write(JSON.stringify({ jsonrpc: '2.0', ...message }) + '\n');

lines.on('line', (line) => {
  const message = JSON.parse(line);
  if (message.method === 'server/discover') {
    send({ id: message.id, error: { code: -32601, message: 'Method not found' } });
  } else if (message.method === 'initialize') {
    send({ id: message.id, result: { protocolVersion: message.params.protocolVersion, capabilities: { tools: {} },
                                     serverInfo: { name: 'flooding', version: '1.0.0' } } });
  } else if (message.method === 'notifications/initialized') {
    lines.close();
    process.stdin.pause();
    for (let i = 0; i < 100000; i++) send({ id: `flood-${i}`, method: 'ping' });
    setInterval(() => {}, 60000);  // and stays, reading nothing
  }
});
