// Differential test: runs every parameterless export of one module in our
// interpreter (through wasm_run), in node's WebAssembly and in wabt's
// wasm-interp, and fails when any result or trap differs.
// usage: node differential.mjs WASM_RUN WASM_INTERP MODULE.wasm ARTIFACT
import { readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';

const [wasmRun, wasmInterp, wasmPath, artifactPath] = process.argv.slice(2);

// Trap texts of each engine, reduced to our categories. V8 does not tell a
// NaN conversion from an out-of-range one, nor a null entry from a
// signature mismatch, so comparisons with node use the coarser names.
const wabtTraps = [
  [/^integer divide by zero/, 'divide'],
  [/^integer overflow/, 'overflow'],
  [/^invalid conversion to integer/, 'conversion'],
  [/^out of bounds memory access/, 'memory'],
  [/^unreachable executed/, 'unreachable'],
  [/^call stack exhausted/, 'stack'],
  [/^(undefined table index|uninitialized table element|indirect call signature mismatch)/, 'indirect'],
];
const v8Traps = [
  [/^(divide|remainder) by zero/, 'divide'],
  [/^(divide result unrepresentable|float unrepresentable in integer range)/, 'overflow-or-conversion'],
  [/^memory access out of bounds/, 'memory'],
  [/^unreachable/, 'unreachable'],
  [/^Maximum call stack size exceeded/, 'stack'],
  [/^(table index is out of bounds|null function or function signature mismatch)/, 'indirect'],
];

function category(table, message) {
  for (const [pattern, name] of table) if (pattern.test(message)) return name;
  return `unrecognised trap "${message}"`;
}

function coarse(line) {
  return line.replace(/error: (overflow|conversion)$/, 'error: overflow-or-conversion');
}

function parse(text) {
  return text.split('\n').map((l) => l.trimEnd()).filter((l) => l.length > 0);
}

function ours(format) {
  return parse(execFileSync(wasmRun, ['--format', format, artifactPath], { encoding: 'utf8' }));
}

function wabt() {
  const out = execFileSync(wasmInterp, ['--run-all-exports', wasmPath], { encoding: 'utf8' });
  return parse(out).map((line) => {
    const m = line.match(/^(.*\(\) =>) error: (.*)$/);
    if (m) return `${m[1]} error: ${category(wabtTraps, m[2])}`;
    return line.replace(/(f32|f64):-?nan/g, '$1:nan');
  });
}

function hexBits(type, value) {
  const view = new DataView(new ArrayBuffer(8));
  if (type === 'f32') {
    view.setFloat32(0, value, true);
    return '0x' + view.getUint32(0, true).toString(16).padStart(8, '0');
  }
  view.setFloat64(0, value, true);
  return '0x' + view.getBigUint64(0, true).toString(16).padStart(16, '0');
}

// Node does not say which type a function returns; our exact output does,
// and wasm-interp checks our types independently.
function node(types) {
  const module = new WebAssembly.Module(readFileSync(wasmPath));
  const instance = new WebAssembly.Instance(module, {});
  const lines = [];
  for (const e of WebAssembly.Module.exports(module)) {
    if (e.kind !== 'function') continue;
    const f = instance.exports[e.name];
    if (f.length !== 0) continue;
    let line = `${e.name}() =>`;
    try {
      const r = f();
      const type = types.get(e.name);
      if (r === undefined) {
        // no result
      } else if (typeof r === 'bigint') {
        line += ` i64:${BigInt.asUintN(64, r)}`;
      } else if (type === 'i32') {
        line += ` i32:${r >>> 0}`;
      } else if (type === 'f32' || type === 'f64') {
        line += Number.isNaN(r) ? ` ${type}:nan` : ` ${type}:${hexBits(type, r)}`;
      } else {
        line += ` ?:${r}`;
      }
    } catch (err) {
      line += ` error: ${category(v8Traps, err.message)}`;
    }
    lines.push(line);
  }
  return lines;
}

function compare(name, expected, actual) {
  let failed = false;
  const n = Math.max(expected.length, actual.length);
  for (let i = 0; i < n; ++i) {
    if (expected[i] !== actual[i]) {
      console.log(`MISMATCH with ${name}:\n  ${name}: ${expected[i] ?? '(missing)'}\n  ours: ${actual[i] ?? '(missing)'}`);
      failed = true;
    }
  }
  return !failed;
}

const exact = ours('exact');
const types = new Map();
for (const line of exact) {
  const m = line.match(/^(.*)\(\) => (i32|i64|f32|f64):/);
  if (m) types.set(m[1], m[2]);
}
let ok = exact.length > 0;
ok = compare('node', node(types), exact.map(coarse)) && ok;
ok = compare('wasm-interp', wabt(), ours('wabt')) && ok;
console.log(`${exact.length} exports compared: ${ok ? 'all agree' : 'DIFFERENCES FOUND'}`);
process.exit(ok ? 0 : 1);
