// Desktop benchmark: the real program against its floor, a minimal WebKitGTK
// program (bench/webkit_floor.c, named by VANTREL_WEBKIT_FLOOR) that runs
// WebKit's sandbox as the program does and shows a page of the program's
// shape (React and zustand rendering a list that one command at mount fills,
// built by the page's Vite configuration; its build folder is
// VANTREL_FLOOR_PAGE). Both are started alternately, seven times each, pinned
// to the same two cores, as a user starts them: where the time goes to the
// first answered command, and the memory of all their processes 6 s after the
// start. Then 1,000 sequential command round trips (page → C++ → page).
// Run through build/bench/desktop_bench, which gives it a virtual display, a
// session bus and a fresh home. Its first line names the floor,
//   floor: WebKit sandbox on, a React page of <n> KB
// and its last lines are
//   memory ratio: <x>
//   start ratio: <x>
import { rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { benchCores, folderKb, median, memory, readMarks, residentCodeKb, spawnPinned, totalKb } from "./bench_procs.mjs";
import { binary, inPage, openSession, startDriver } from "./driver.mjs";

const STARTS = 7;
const ROUND_TRIPS = 1000;
const MEMORY_AT_MS = 6000;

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
// The floor's marks: the same names where it does the same step.
const FLOOR_STEPS = [
  ["main", "loading the program and its libraries"],
  ["gtk ready", "GTK start"],
  ["pages loading", "web context and the view; network process, sandbox and web process launched"],
  ["request /index.html", "window shown, web process and its sandbox up, page requested"],
  ["page modules served", "page load: its script and style"],
  ["first command", "page start: React renders, the command is sent"],
  ["first answer", "the command answered"],
];

const floorBinary = process.env.VANTREL_WEBKIT_FLOOR;
const floorPage = process.env.VANTREL_FLOOR_PAGE;
if (!floorBinary || !floorPage) throw new Error("VANTREL_WEBKIT_FLOOR and VANTREL_FLOOR_PAGE must name the floor");
console.log(`floor: WebKit sandbox on, a React page of ${folderKb(floorPage)} KB`);
console.log(`pinned to cores ${benchCores()}; ${STARTS} starts of each, alternating`);

// One start: no arguments, nothing set in the environment for it. Answers
// the marks in ms since the spawn, and the memory 6 s after it.
async function timedStart(programPath, index) {
  const trace = join(tmpdir(), `vantrel-start-${process.pid}-${index}`);
  rmSync(trace, { force: true });
  const env = { ...process.env, VANTREL_START_TRACE: trace };
  for (const name of ["NO_AT_BRIDGE", "WEBKIT_DISABLE_DMABUF_RENDERER", "VANTREL_BIN", "VANTREL_WEBKIT_FLOOR", "VANTREL_FLOOR_PAGE"]) {
    delete env[name];
  }
  const begin = Date.now();
  const program = spawnPinned(programPath, [], env);
  const ended = new Promise((resolve) => program.once("exit", resolve));
  let marks = {};
  for (let waited = 0; !("first answer" in marks); waited += 5) {
    if (waited > 30000 || program.exitCode !== null) throw new Error(`start ${index} never answered a command`);
    await sleep(5);
    marks = readMarks(trace);
  }
  await sleep(Math.max(0, begin + MEMORY_AT_MS - Date.now()));
  const mem = memory(program.pid);
  const anon = memory(program.pid, "Pss_Anon");
  const code = residentCodeKb(program.pid);
  program.kill("SIGTERM");
  await ended;
  rmSync(trace, { force: true });
  // The last module the window needs arrives just before React starts.
  const modules = Object.entries(marks).filter(([name]) => name.startsWith("request /assets/"));
  if (modules.length) marks["page modules served"] = Math.max(...modules.map(([, at]) => at));
  return { since: Object.fromEntries(Object.entries(marks).map(([name, at]) => [name, at - begin])), mem, anon, code };
}

// Alternately, so both see the same machine: a slow moment costs each alike.
const ours = [];
const floor = [];
for (let i = 0; i < STARTS; i++) {
  floor.push(await timedStart(floorBinary, `floor-${i}`));
  ours.push(await timedStart(binary, `ours-${i}`));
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
const mb = (kb) => (kb / 1024).toFixed(1);
function printStarts(who, steps, runs) {
  console.log(`${who}: start-up, median of ${STARTS} starts (ms since the process was started, and the step before each mark):`);
  let previous = 0;
  for (const [mark, what] of steps) {
    const at = median(runs.map((s) => s.since[mark]));
    console.log(`  ${pad(mark, 22)} ${String(at).padStart(5)}  +${String(at - previous).padEnd(5)} ${what}`);
    previous = at;
  }
  console.log(`  each start: ${runs.map((s) => s.since["first answer"]).join(", ")} ms`);
}
// The run of median total PSS stands for the processes' shares.
function printMemory(who, runs) {
  const sorted = [...runs].sort((a, b) => totalKb(a.mem) - totalKb(b.mem));
  const middle = sorted[Math.floor(sorted.length / 2)];
  console.log(`${who}: memory (PSS) ${MEMORY_AT_MS / 1000} s after the start, by process (the median start's):`);
  for (const [name, kb] of [...middle.mem.entries()].sort((a, b) => b[1] - a[1])) {
    console.log(`  ${pad(name, 22)} ${mb(kb).padStart(6)} MB, ${mb(middle.anon.get(name) ?? 0).padStart(5)} MB of it anonymous`);
  }
  console.log(`  each start: ${runs.map((s) => mb(totalKb(s.mem))).join(", ")} MB in all`);
  console.log(`  its own code resident: ${mb(median(runs.map((s) => s.code)))} MB (median)`);
}
printStarts("floor", FLOOR_STEPS, floor);
printStarts("program", STEPS, ours);
printMemory("floor", floor);
printMemory("program", ours);
console.log(`${ROUND_TRIPS} command round trips: ${trips.value.toFixed(0)} ms (${((trips.value / ROUND_TRIPS) * 1000).toFixed(0)} µs each)`);

const oursStart = median(ours.map((s) => s.since["first answer"]));
const floorStart = median(floor.map((s) => s.since["first answer"]));
const oursKb = median(ours.map((s) => totalKb(s.mem)));
const floorKb = median(floor.map((s) => totalKb(s.mem)));
console.log(`main window PSS: ${mb(oursKb)} MB`);
console.log(`first answered command: ${oursStart} ms`);
console.log(`floor PSS: ${mb(floorKb)} MB`);
console.log(`floor first answer: ${floorStart} ms`);
console.log(`memory ratio: ${(oursKb / floorKb).toFixed(2)}`);
console.log(`start ratio: ${(oursStart / floorStart).toFixed(2)}`);
