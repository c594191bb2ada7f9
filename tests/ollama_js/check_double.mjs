// Talks to the loopback Ollama at process.argv[2] with the official client and
// prints, one JSON line each, what list, show and chat (with a format, then
// streamed) returned.
import { Ollama } from 'ollama';

const ollama = new Ollama({ host: process.argv[2] });
const out = (value) => process.stdout.write(JSON.stringify(value) + '\n');

const list = await ollama.list();
out({ list: list.models.map((m) => m.name) });
const show = await ollama.show({ model: list.models[0].name });
out({ capabilities: show.capabilities, family: show.details.family });
const chat = await ollama.chat({
  model: list.models[0].name,
  messages: [{ role: 'user', content: 'Summarise' }],
  format: { type: 'object', properties: { summary: { type: 'string' } }, required: ['summary'] },
  stream: false,
});
out({ chat: chat.message.content, done: chat.done });
let streamed = '';
let parts = 0;
for await (const part of await ollama.chat({
  model: list.models[0].name,
  messages: [{ role: 'user', content: 'Again' }],
  stream: true,
})) {
  streamed += part.message.content;
  parts += 1;
}
out({ streamed, parts });
try {
  await ollama.chat({ model: 'missing', messages: [{ role: 'user', content: 'x' }], stream: false });
} catch (error) {
  out({ error: error.error ?? error.message, status: error.status_code });
}
