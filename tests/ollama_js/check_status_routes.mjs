// Asks the loopback Ollama at process.argv[2] for its version and loaded
// models with the official client and prints both as one JSON line.
import { Ollama } from 'ollama';

const ollama = new Ollama({ host: process.argv[2] });
const version = await ollama.version();
const ps = await ollama.ps();
process.stdout.write(JSON.stringify({
  version: version.version,
  loaded: ps.models.map((m) => ({ name: m.name, size: m.size, sizeVram: m.size_vram, expiresAt: m.expires_at })),
}) + '\n');
