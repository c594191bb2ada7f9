// One script table, three places: the guest's answers from our sandbox,
// from node running the same guest module with JavaScript host functions,
// and from the native build of the same sources must be byte for byte the
// same, and so must the lines they log.
//   node three_way.mjs GUEST_TABLE PLAIN_GUEST.wasm TABLE.json
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';

const [guestTable, guestWasm, tablePath] = process.argv.slice(2);
const module = new WebAssembly.Module(readFileSync(guestWasm));
const decoder = new TextDecoder('utf-8');

function runTable(mode) {
  const out = execFileSync(guestTable, [mode, tablePath], {
    encoding: 'utf8',
    env: { ...process.env, TZ: 'UTC' },
    maxBuffer: 64 << 20,
  });
  return out.trim().split('\n').map((line) => JSON.parse(line));
}

// The guest in node: a fresh instance per request, as the runner makes one.
function runInNode(request) {
  let instance;
  const logs = [];
  const bytes = (address, length) => new Uint8Array(instance.exports.memory.buffer, address, length);
  instance = new WebAssembly.Instance(module, {
    'vantrel:node/host': {
      log: (address, length) => logs.push(decoder.decode(bytes(address, Math.min(length, 4096)))),
      random: () => 0.5,
    },
    env: { host_now_us: () => Math.floor(Date.now() / 1000) * 1e6 },
  });
  const address = instance.exports.alloc(request.length);
  bytes(address, request.length).set(request);
  const packed = BigInt.asUintN(64, instance.exports.run(address, request.length, 25165824, 262144));
  const answer = Buffer.from(bytes(Number(packed >> 32n), Number(packed & 0xffffffffn)));
  return { answer: answer.toString('hex'), logs };
}

const sandbox = runTable('--sandbox');
const native = runTable('--native');
const table = JSON.parse(readFileSync(tablePath, 'utf8'));
let failures = 0;
const show = (hex) => Buffer.from(hex, 'hex').toString();
if (sandbox.length !== table.length || native.length !== table.length) {
  console.error(`expected ${table.length} answers, got ${sandbox.length} from the sandbox and ${native.length} natively`);
  process.exit(1);
}
for (let i = 0; i < table.length; ++i) {
  const name = table[i].name;
  const ours = sandbox[i];
  const theirs = runInNode(Buffer.from(ours.request, 'hex'));
  const places = { node: theirs, native: native[i] };
  if (native[i].request !== ours.request) {
    console.error(`${name}: the native build was asked something else`);
    ++failures;
  }
  for (const [place, got] of Object.entries(places)) {
    if (got.answer !== ours.answer) {
      console.error(`${name}: ${place} answered\n  ${show(got.answer)}\nbut the sandbox\n  ${show(ours.answer)}`);
      ++failures;
    }
    if (JSON.stringify(got.logs) !== JSON.stringify(ours.logs)) {
      console.error(`${name}: ${place} logged ${JSON.stringify(got.logs)} but the sandbox ${JSON.stringify(ours.logs)}`);
      ++failures;
    }
  }
  if (!show(ours.answer).startsWith('{"ok":') && !table[i].fails) {
    console.error(`${name}: failed in all three places: ${show(ours.answer)}`);
    ++failures;
  }
}
if (failures) process.exit(1);
console.log(`${table.length} scripts answered alike in the sandbox, in node and natively`);
