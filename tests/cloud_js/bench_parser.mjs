// Times eventsource-parser over the stream in argv[2], fed in the chunk sizes
// listed in argv[3] through a streaming UTF-8 decoder; prints MB/s.
import { readFileSync } from 'node:fs';
import { createParser } from 'eventsource-parser';

const bytes = readFileSync(process.argv[2]);
const sizes = readFileSync(process.argv[3], 'utf8').trim().split('\n').map(Number);
let events = 0;
const parser = createParser({ onEvent: () => { events += 1; } });
const decoder = new TextDecoder('utf-8');
const started = process.hrtime.bigint();
let at = 0;
for (const size of sizes) {
  parser.feed(decoder.decode(bytes.subarray(at, at + size), { stream: true }));
  at += size;
}
parser.feed(decoder.decode());
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
process.stdout.write(`${(bytes.length / 1e6 / seconds).toFixed(0)} MB/s (${events} events)\n`);
