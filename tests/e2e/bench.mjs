// Desktop benchmark: time from process start to the first answered command,
// the memory of the program idle after start, 1,000 sequential command round
// trips (page → C++ → page), and the memory after them. Run through
// tests/e2e/run (see bench/).
import { readFileSync, readdirSync } from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";

import { inPage, openSession, startDriver } from "./driver.mjs";

const ROUND_TRIPS = 1000;
const STARTS = 5;
const TICKS = 100; // USER_HZ on Linux

const bootMs = Number(/^btime (\d+)$/m.exec(readFileSync("/proc/stat", "utf8"))[1]) * 1000;

function children(pid) {
  const out = [];
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      out.push(...readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim().split(/\s+/).filter(Boolean).map(Number));
    } catch {
      // the task ended
    }
  }
  return out;
}

function descendants(pid) {
  const all = [];
  for (const child of children(pid)) all.push(child, ...descendants(child));
  return all;
}

const comm = (pid) => readFileSync(`/proc/${pid}/comm`, "utf8").trim();

function startedAtMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return bootMs + (Number(fields[19]) * 1000) / TICKS;
}

function memoryKb(pid) {
  const text = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(text)[1]);
  return { rss: field("Rss"), pss: field("Pss") };
}

// WebKit's web and network processes that serve the program.
const webkitHelpers = (pid) =>
  descendants(pid)
    .filter((p) => comm(p).startsWith("WebKit"))
    .map((p) => ({ name: comm(p), ...memoryKb(p) }));

const withHelpers = (program, helpers) => ({
  rss: program.rss + helpers.reduce((s, h) => s + h.rss, 0),
  pss: program.pss + helpers.reduce((s, h) => s + h.pss, 0),
});

function programPid(driverPid) {
  return descendants(driverPid).find((pid) => comm(pid) === "vantrel");
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const driver = await startDriver();
const starts = [];
let report = {};
try {
  for (let i = 0; i < STARTS; i++) {
    const session = await openSession(driver);
    try {
      const pid = programPid(driver.pid);
      const firstAnswer = await session.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        const mark = () => performance.getEntriesByName("vantrel:first-answer")[0];
        const wait = () => (mark() ? done(performance.timeOrigin + mark().startTime) : setTimeout(wait, 5));
        wait();`);
      starts.push(firstAnswer - startedAtMs(pid));

      if (i === STARTS - 1) {
        // Memory once the started program has settled, before any load.
        await sleep(2000);
        const idle = memoryKb(pid);
        report.idleAfterStartKb = { program: idle, total: withHelpers(idle, webkitHelpers(pid)) };

        const trips = await inPage(
          session,
          async (bridge, count) => {
            await bridge.invoke("app_info");
            // The page's clock is coarse; only the whole run is timed.
            const begin = performance.now();
            for (let n = 0; n < count; n++) await bridge.invoke("app_info");
            return { total: performance.now() - begin };
          },
          ROUND_TRIPS,
        );
        // Let the window settle before reading memory.
        await sleep(2000);
        const ui = memoryKb(pid);
        const helpers = webkitHelpers(pid);
        report = {
          ...report,
          roundTrips: {
            count: ROUND_TRIPS,
            totalMs: +trips.value.total.toFixed(1),
            meanUs: +((trips.value.total / ROUND_TRIPS) * 1000).toFixed(0),
          },
          memoryKb: { program: ui, webkitProcesses: helpers, total: withHelpers(ui, helpers) },
        };
      }
    } finally {
      await session.quit();
    }
  }
} finally {
  driver.stop();
}
report.startToFirstAnswerMs = { starts: starts.map((s) => Math.round(s)), median: Math.round(median(starts)) };
console.log(JSON.stringify(report, null, 2));
