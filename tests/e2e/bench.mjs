// Desktop benchmark: where the time goes from starting the program to its
// first answered command (median of five fresh starts of the real program,
// as a user starts it), the memory of one window with WebKit's processes once
// settled, and 1,000 sequential command round trips (page → C++ → page).
// Beside it the floor: a minimal WebKitGTK program (bench/webkit_floor.c,
// named by VANTREL_WEBKIT_FLOOR) whose page posts one message, started
// alternately with the program, five times each, measured the same way, also
// with WebKit's sandbox on as the program runs it; the last lines are both
// figures and the ratios.
// Run through build/bench/desktop_bench, which gives it a virtual display, a
// session bus and a fresh home.
import { spawn } from "node:child_process";
import { readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { binary, inPage, openSession, startDriver } from "./driver.mjs";

const STARTS = 5;
const ROUND_TRIPS = 1000;
const SETTLE_MS = 3000;

// The marks the program writes with VANTREL_START_TRACE, in the order they
// come, with what the step before each one does.
const STEPS = [
  ["main", "loading the program and its libraries"],
  ["app channel claimed", "moving former data, claiming app.sock"],
  ["gtk ready", "GTK start (display, settings, theme)"],
  ["pages loading", "web context and the main window's view; network process, sandbox and web process launched"],
  ["activate", "application registered, event loop running"],
  ["windows made", "the main window around its view"],
  ["setup done", "setup sequence (menus, tray, settings, pipelines, login item)"],
  ["request /index.html", "web process and its sandbox up, page requested"],
  ["page modules served", "page load: entry and the main window's modules"],
  ["first command", "page start: React renders, the first command is sent"],
  ["first answer", "the first command answered"],
];

const children = (pid) => {
  const out = [];
  try {
    for (const task of readdirSync(`/proc/${pid}/task`)) {
      try {
        out.push(...readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim().split(/\s+/).filter(Boolean).map(Number));
      } catch {
        // the task ended
      }
    }
  } catch {
    // the process ended
  }
  return out;
};
const descendants = (pid) => children(pid).flatMap((child) => [child, ...descendants(child)]);
const comm = (pid) => readFileSync(`/proc/${pid}/comm`, "utf8").trim();
const rollupKb = (pid, field) =>
  Number(new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"))[1]);

// The program and every process it started (WebKit's web and network
// processes, their sandbox and its D-Bus proxy), by name. PSS splits a
// library's pages among every process on the machine that maps them, so it
// moves with whatever else runs; anonymous memory is the program's own.
function memory(pid, field = "Pss") {
  const byName = new Map();
  for (const p of [pid, ...descendants(pid)]) {
    try {
      const name = comm(p);
      byName.set(name, (byName.get(name) ?? 0) + rollupKb(p, field));
    } catch {
      // gone, or not ours to read
    }
  }
  return byName;
}

function readMarks(file) {
  try {
    return Object.fromEntries(
      readFileSync(file, "utf8")
        .split("\n")
        .filter(Boolean)
        .map((line) => {
          const at = line.lastIndexOf(" ");
          return [line.slice(0, at), Number(line.slice(at + 1))];
        }),
    );
  } catch {
    return {};
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const floorBinary = process.env.VANTREL_WEBKIT_FLOOR;

// One start of a program as the user starts it: no arguments, nothing set
// in the environment for it. Answers the marks in ms since the spawn, and the
// memory once settled.
async function timedStart(programPath, index, extraEnv = {}) {
  const trace = join(tmpdir(), `vantrel-start-${process.pid}-${index}`);
  rmSync(trace, { force: true });
  const env = { ...process.env, VANTREL_START_TRACE: trace };
  for (const name of ["NO_AT_BRIDGE", "WEBKIT_DISABLE_DMABUF_RENDERER", "VANTREL_BIN", "VANTREL_WEBKIT_FLOOR"]) {
    delete env[name];
  }
  Object.assign(env, extraEnv);
  const begin = Date.now();
  const program = spawn(programPath, [], { env, stdio: ["ignore", "ignore", "ignore"] });
  const ended = new Promise((resolve) => program.once("exit", resolve));
  let marks = {};
  for (let waited = 0; !("first answer" in marks); waited += 5) {
    if (waited > 30000 || program.exitCode !== null) throw new Error(`start ${index + 1} never answered a command`);
    await sleep(5);
    marks = readMarks(trace);
  }
  await sleep(SETTLE_MS);
  const mem = memory(program.pid);
  const anon = memory(program.pid, "Pss_Anon");
  program.kill("SIGTERM");
  await ended;
  rmSync(trace, { force: true });
  // The last module the main window needs arrives just before React starts.
  const modules = Object.entries(marks).filter(([name]) => name.startsWith("request /assets/"));
  if (modules.length) marks["page modules served"] = Math.max(...modules.map(([, at]) => at));
  return { since: Object.fromEntries(Object.entries(marks).map(([name, at]) => [name, at - begin])), mem, anon };
}

const totalKb = (mem) => [...mem.values()].reduce((a, b) => a + b, 0);

// Alternately, so both see the same machine: a slow moment costs each alike.
const starts = [];
const oursKb = [];
const oursAnonKb = [];
let anon;
const floorStarts = [];
const sandboxedFloorStarts = [];
let mem;
for (let i = 0; i < STARTS; i++) {
  if (floorBinary) {
    floorStarts.push(await timedStart(floorBinary, `floor-${i}`));
    sandboxedFloorStarts.push(await timedStart(floorBinary, `floor-sandbox-${i}`, { VANTREL_FLOOR_SANDBOX: "1" }));
  }
  const start = await timedStart(binary, i);
  starts.push(start.since);
  oursKb.push(totalKb(start.mem));
  oursAnonKb.push(totalKb(start.anon));
  mem = start.mem;
  anon = start.anon;
}

// Round trips through the page, driven by WebKitWebDriver.
const driver = await startDriver();
let trips;
try {
  const session = await openSession(driver);
  try {
    trips = await inPage(
      session,
      async (bridge, count) => {
        await bridge.invoke("app_info");
        const begin = performance.now();
        for (let n = 0; n < count; n++) await bridge.invoke("app_info");
        return performance.now() - begin;
      },
      ROUND_TRIPS,
    );
  } finally {
    await session.quit();
  }
} finally {
  driver.stop();
}

const pad = (text, width) => text + " ".repeat(Math.max(1, width - text.length));
console.log(`start-up, median of ${STARTS} starts (ms since the process was started, and the step before each mark):`);
let previous = 0;
for (const [mark, what] of STEPS) {
  const at = median(starts.map((s) => s[mark]));
  console.log(`  ${pad(mark, 22)} ${String(at).padStart(5)}  +${String(at - previous).padEnd(5)} ${what}`);
  previous = at;
}
console.log(`  each start: ${starts.map((s) => s["first answer"]).join(", ")} ms`);
console.log(`${ROUND_TRIPS} command round trips: ${trips.value.toFixed(0)} ms (${((trips.value / ROUND_TRIPS) * 1000).toFixed(0)} µs each)`);
console.log(`memory (PSS) ${SETTLE_MS / 1000} s after the first answer:`);
for (const [name, kb] of [...mem.entries()].sort((a, b) => b[1] - a[1])) {
  console.log(`  ${pad(name, 22)} ${(kb / 1024).toFixed(1).padStart(6)} MB`);
}
console.log(`  each start: ${oursKb.map((kb) => (kb / 1024).toFixed(1)).join(", ")} MB in all (the list is the last one's)`);
const mb = (kb) => (kb / 1024).toFixed(1);
console.log(`anonymous memory (not shared with other programs) of the same start:`);
for (const [name, kb] of [...anon.entries()].sort((a, b) => b[1] - a[1])) {
  if (kb >= 1024) console.log(`  ${pad(name, 22)} ${mb(kb).padStart(6)} MB`);
}
const oursStart = median(starts.map((s) => s["first answer"]));
const oursMb = median(oursKb) / 1024;
if (floorBinary) {
  const floorEach = floorStarts.map((s) => s.since["first answer"]);
  const floorKb = floorStarts.map((s) => totalKb(s.mem));
  const floorStart = median(floorEach);
  const floorMb = median(floorKb) / 1024;
  console.log(`WebKit floor (one window, one view, one message), median of ${STARTS} starts alternating with the program's:`);
  console.log(`  first message: ${floorStart} ms (each: ${floorEach.join(", ")} ms)`);
  console.log(`  PSS: ${floorMb.toFixed(1)} MB (each: ${floorKb.map((kb) => (kb / 1024).toFixed(1)).join(", ")} MB)`);
  const floorAnonKb = median(floorStarts.map((s) => totalKb(s.anon)));
  console.log(`  anonymous: ${mb(floorAnonKb)} MB, the program's ${mb(median(oursAnonKb))} MB (ratio ${(median(oursAnonKb) / floorAnonKb).toFixed(2)})`);
  const sandboxedEach = sandboxedFloorStarts.map((s) => s.since["first answer"]);
  const sandboxedKb = sandboxedFloorStarts.map((s) => totalKb(s.mem));
  const sandboxedStart = median(sandboxedEach);
  const sandboxedMb = median(sandboxedKb) / 1024;
  console.log(`the same floor with WebKit's sandbox on, as the program runs its pages:`);
  console.log(`  first message: ${sandboxedStart} ms (each: ${sandboxedEach.join(", ")} ms)`);
  console.log(`  PSS: ${sandboxedMb.toFixed(1)} MB (each: ${sandboxedKb.map((kb) => (kb / 1024).toFixed(1)).join(", ")} MB)`);
  console.log(`  ratios against it: memory ${(oursMb / sandboxedMb).toFixed(2)}, start ${(oursStart / sandboxedStart).toFixed(2)}`);
  console.log(`main window PSS: ${oursMb.toFixed(1)} MB`);
  console.log(`first answered command: ${oursStart} ms`);
  console.log(`floor PSS: ${floorMb.toFixed(1)} MB`);
  console.log(`floor first message: ${floorStart} ms`);
  console.log(`memory ratio: ${(oursMb / floorMb).toFixed(2)}`);
  console.log(`start ratio: ${(oursStart / floorStart).toFixed(2)}`);
} else {
  console.log(`main window PSS: ${oursMb.toFixed(1)} MB`);
  console.log(`first answered command: ${oursStart} ms`);
}
