// Asks the loopback web-search double at process.argv[2] through the official
// client (its fixed https://ollama.com address sent there by a fetch of our
// own, the key from OLLAMA_API_KEY as the client reads it) and prints the
// results it read, as one JSON line, or the error.
import { Ollama } from 'ollama';

const double = process.argv[2];
const ollama = new Ollama({
  fetch: (url, options) => fetch(String(url).replace('https://ollama.com', double), options),
});
try {
  const found = await ollama.webSearch({ query: '"tool" Linux process', maxResults: 5 });
  process.stdout.write(JSON.stringify({ results: found.results }) + '\n');
} catch (error) {
  process.stdout.write(JSON.stringify({ error: error.error ?? error.message, status: error.status_code }) + '\n');
}
