// Decodes each file named on the command line with eventsource-parser, fed
// one byte at a time through a streaming UTF-8 decoder, and prints its events
// as one JSON line per file: [{data, event}].
import { readFileSync } from 'node:fs';
import { createParser } from 'eventsource-parser';

for (const file of process.argv.slice(2)) {
  const bytes = readFileSync(file);
  const events = [];
  const parser = createParser({ onEvent: (e) => events.push({ data: e.data, event: e.event ?? null }) });
  const decoder = new TextDecoder('utf-8');
  for (let i = 0; i < bytes.length; i += 1) parser.feed(decoder.decode(bytes.subarray(i, i + 1), { stream: true }));
  parser.feed(decoder.decode());
  // The body's end completes a last event that had no blank line after it.
  parser.feed('\n\n');
  process.stdout.write(JSON.stringify(events) + '\n');
}
