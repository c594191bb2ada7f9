// Pulls process.argv[3] from the loopback Ollama at process.argv[2] with the
// official client's streamed pull and prints one JSON line: the statuses it
// read in order (each run of one status once), the last counts, the number of
// parts, and the error it threw, if any. With "--quiet" only the part count
// and the time taken are printed, for the benchmark.
import { Ollama } from 'ollama';

const ollama = new Ollama({ host: process.argv[2] });
const quiet = process.argv[4] === '--quiet';
const statuses = [];
let parts = 0;
let last = null;
let error = null;
const began = performance.now();
try {
  for await (const part of await ollama.pull({ model: process.argv[3], stream: true })) {
    parts += 1;
    if (statuses[statuses.length - 1] !== part.status) statuses.push(part.status);
    last = { completed: part.completed ?? null, total: part.total ?? null };
  }
} catch (e) {
  error = e.error ?? e.message;
}
const ms = performance.now() - began;
process.stdout.write(JSON.stringify(quiet ? { parts, ms } : { statuses, last, parts, error }) + '\n');
