// Long run: 20,000 runs of a 10-step pipeline (a schedule, a file read and
// eight checks) started one after another through the real program's
// dev.sock, as the page's Run now does. Every 1,000 runs: the memory (RSS
// and PSS) of all the program's processes, the history and pipelines
// databases with their WAL files, the stored runs and the run console's
// lines. Run through build/bench/soak_bench, which gives it a virtual
// display, a session bus and a fresh home. Its last lines are
//   soak memory: <rss> MB RSS, <pss> MB PSS at 1000 runs; <rss> MB RSS, <pss> MB PSS at 20000 runs
//   soak growth: <x> MB RSS after the first 1000 runs (<y> MB PSS), largest WAL <w> MB, console <c> of <cap> lines, runs kept <k>
// Growth is told by RSS: a process's share of the WebKit libraries in its PSS
// rises and falls as other programs on the machine map them and quit, by a
// hundred megabytes and more, while RSS moves only with what the program holds.
// At this pace the page falls behind: it works through what it was sent for
// up to half a minute after the runs stop. Memory is read ten seconds after
// each thousandth run (printed, "10 s after") and again half a minute after
// the page has gone quiet, the reading the figures use: before that, what is
// measured is the backlog and the garbage it makes. JavaScriptCore's own log
// of its collections gives the page's heap as its last full collection left
// it, which shows what the page keeps whatever the collector's timing.
// SOAK_RUNS=<n> runs fewer (a multiple of 1,000).
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { devCommands } from "../tests/support/dev_socket.mjs";

const RUNS = Number(process.env.SOAK_RUNS ?? 20000);
const EVERY = 1000;
const STEPS = 10;
const CONSOLE_CAP = 1000;
const RUNS_KEPT = 300;
const SETTLE_MS = Number(process.env.SOAK_SETTLE_MS ?? 10000);
// Quiet: the page's process used under 5% of a core in each of two seconds.
const QUIET_SHARE = 0.05;
const QUIET_SECONDS = 2;
const QUIET_MOST_MS = 180000;
// The page's process gives back what its collector freed some twenty
// seconds after it went quiet; read before that, the figure is luck.
const AFTER_QUIET_MS = 30000;
const PAGE = "WebKitWebProces";

const data = join(process.env.XDG_DATA_HOME, "app.vantrel");
const devSocket = join(data, "run", "dev.sock");

const { command, ok } = devCommands(devSocket);

// The program and every process under it (WebKit's web and network processes).
function processTree(root) {
  const children = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  const all = [];
  const walk = (pid) => {
    all.push(pid);
    for (const child of children.get(pid) ?? []) walk(child);
  };
  walk(root);
  return all;
}
// Shared libraries count in PSS by how many processes on the machine map
// them, other programs' included: its anonymous memory is the program's own.
function memoryKb(root) {
  let rss = 0;
  let pss = 0;
  let anon = 0;
  let main = 0;
  const each = {};
  for (const pid of processTree(root)) {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
      const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(rollup)?.[1] ?? 0);
      const name = readFileSync(`/proc/${pid}/comm`, "utf8").trim();
      rss += field("Rss");
      pss += field("Pss");
      anon += field("Pss_Anon");
      const held = (each[name] ??= { pss: 0, anon: 0 });
      held.pss += field("Pss");
      held.anon += field("Pss_Anon");
      if (pid === root) main = field("Pss");
    } catch {
      // gone meanwhile
    }
  }
  return { rss, pss, anon, main, each };
}

// CPU seconds used so far by the program's processes of one name.
function cpuSeconds(root, comm) {
  let ticks = 0;
  for (const pid of processTree(root)) {
    try {
      if (readFileSync(`/proc/${pid}/comm`, "utf8").trim() !== comm) continue;
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // gone meanwhile
    }
  }
  return ticks / 100;
}

// Seconds until the page has worked through what it was sent, or null when
// it never went quiet.
async function pageQuiet(root) {
  const started = Date.now();
  let before = cpuSeconds(root, PAGE);
  let calm = 0;
  while (Date.now() - started < QUIET_MOST_MS) {
    await sleep(1000);
    const now = cpuSeconds(root, PAGE);
    calm = now - before < QUIET_SHARE ? calm + 1 : 0;
    before = now;
    if (calm >= QUIET_SECONDS) return (Date.now() - started) / 1000;
  }
  return null;
}

// The page's heap after each full collection, from JavaScriptCore's log on
// standard error; every other line is passed on.
function heapWatch(stream) {
  const watch = { fullKb: null };
  let scope = null;
  let rest = "";
  stream.setEncoding("utf8");
  stream.on("data", (chunk) => {
    const lines = (rest + chunk).split("\n");
    rest = lines.pop();
    for (const line of lines) {
      const start = /START \S+ \d+kb => (\w+)Collection/.exec(line);
      if (start) scope = start[1];
      const end = /=> (\d+)kb, p=/.exec(line);
      if (end && scope === "Full") watch.fullKb = Number(end[1]);
      if (!/^\[GC<|^GC END!|^Requesting GC|^\d+\.\d+ms\]$/.test(line)) process.stderr.write(`${line}\n`);
    }
  });
  return watch;
}
const sizeMb = (file) => (existsSync(file) ? statSync(file).size / 1048576 : 0);
const mb = (kb) => (kb / 1024).toFixed(1);
const heapText = (kb) => (kb === null ? "not yet collected whole" : `${mb(kb)} MB`);

// A schedule that never fires during the run, a file read and eight checks in a chain.
function chain() {
  const nodes = [
    { id: "n0", kind: "trigger", typeId: "local.schedule.every", position: { x: 0, y: 0 }, config: { every: 12, unit: "hours" } },
    { id: "n1", kind: "action", typeId: "local.file.read", position: { x: 280, y: 0 }, config: { path: "~/in/soak.txt" } },
  ];
  const edges = [{ id: "e1", fromNode: "n0", fromPort: "out", toNode: "n1", toPort: "in" }];
  for (let i = 2; i < STEPS; i++) {
    nodes.push({ id: `n${i}`, kind: "action", typeId: "logic.if", position: { x: i * 280, y: 0 }, config: { field: "text", op: "contains", value: "soak", matchCase: false } });
    edges.push({ id: `e${i}`, fromNode: `n${i - 1}`, fromPort: i === 2 ? "out" : "true", toNode: `n${i}`, toPort: "in" });
  }
  return { nodes, edges };
}

mkdirSync(join(process.env.HOME, "in"), { recursive: true });
writeFileSync(join(process.env.HOME, "in", "soak.txt"), "A line for the soak to read and check.\n".repeat(20));

const program = spawn(process.env.VANTREL_BIN, [], {
  env: { ...process.env, VANTREL_DEV_SOCKET: "1", JSC_logGC: "basic" },
  stdio: ["ignore", "ignore", "pipe"],
});
const heap = heapWatch(program.stderr);
const ended = new Promise((resolve) => program.once("exit", resolve));
try {
  for (let waited = 0; ; waited += 100) {
    if (program.exitCode !== null) throw new Error("the program ended before it listened on dev.sock");
    if (waited > 60000) throw new Error("dev.sock never answered");
    if (existsSync(devSocket) && (await command("pipelines_list").then((a) => "ok" in a, () => false))) break;
    await sleep(100);
  }
  const made = await ok("pipelines_create", { name: "Soak" });
  const { nodes, edges } = chain();
  await ok("pipelines_save", { workflow: { id: made.id, name: made.name, enabled: false, nodes, edges, createdAt: made.createdAt, updatedAt: made.updatedAt } });

  // Started one after another: each waits for the run before it to be stored.
  let last = null;
  const runOnce = async () => {
    await ok("pipelines_run_now", { id: made.id });
    for (let polls = 0; ; polls++) {
      const latest = (await ok("pipelines_latest_runs")).find((r) => r.workflowId === made.id);
      if (latest && latest.id !== last && latest.finishedAt !== null) {
        if (latest.status !== "succeeded") throw new Error(`run ${latest.id} ended ${latest.status}: ${latest.problem}`);
        last = latest.id;
        return;
      }
      if (polls > 30000) throw new Error("a run never finished");
      await sleep(polls < 20 ? 0 : 2);
    }
  };

  const marks = [];
  const started = Date.now();
  for (let run = 1; run <= RUNS; run++) {
    await runOnce();
    if (run % EVERY !== 0) continue;
    // Each run sends the page some 30 events, far more at this pace than a
    // day of runs would: the page gets time to take what it was sent before
    // the memory is read, or the backlog would be measured, not the program.
    await sleep(SETTLE_MS);
    const early = memoryKb(program.pid);
    const quietAfter = await pageQuiet(program.pid);
    await sleep(AFTER_QUIET_MS);
    const mem = memoryKb(program.pid);
    const kept = (await ok("pipelines_runs", { workflowId: made.id, limit: 1000 })).length;
    const lines = (await ok("pipelines_console", { workflowId: made.id })).length;
    const mark = {
      run,
      ...mem,
      pipelinesMb: sizeMb(join(data, "pipelines.sqlite3")),
      pipelinesWalMb: sizeMb(join(data, "pipelines.sqlite3-wal")),
      historyMb: sizeMb(join(data, "history.sqlite3")),
      historyWalMb: sizeMb(join(data, "history.sqlite3-wal")),
      lines,
      kept,
      early,
      quietAfter,
      heapKb: heap.fullKb,
    };
    marks.push(mark);
    const load = readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
    const quiet = quietAfter === null ? "never quiet" : `quiet ${(SETTLE_MS / 1000 + quietAfter).toFixed(0)} s after`;
    console.log(
      `${String(run).padStart(5)} runs: ${mb(mark.rss)} MB RSS, ${mb(mark.pss)} MB PSS (program ${mb(mark.main)}, anonymous ${mb(mark.anon)}), ` +
        `${quiet}; ${mb(early.pss)} MB PSS ${SETTLE_MS / 1000} s after; page heap ${heapText(mark.heapKb)}; ` +
        `pipelines ${mark.pipelinesMb.toFixed(1)} MB + WAL ${mark.pipelinesWalMb.toFixed(1)} MB, ` +
        `history ${mark.historyMb.toFixed(1)} MB + WAL ${mark.historyWalMb.toFixed(1)} MB; ${kept} runs kept, console ${lines} lines; ` +
        `${((Date.now() - started) / run).toFixed(1)} ms per run; load ${load}`,
    );
  }
  const first = marks[0];
  const lastMark = marks[marks.length - 1];
  const wal = Math.max(...marks.map((m) => Math.max(m.pipelinesWalMb, m.historyWalMb)));
  const byProcess = (m) =>
    Object.entries(m.each)
      .map(([name, kb]) => `${name} ${mb(kb.pss)} (anonymous ${mb(kb.anon)})`)
      .join(", ");
  console.log(`PSS by process at ${first.run} runs: ${byProcess(first)}`);
  console.log(`PSS by process at ${lastMark.run} runs: ${byProcess(lastMark)}`);
  console.log(
    `soak memory: ${mb(first.rss)} MB RSS, ${mb(first.pss)} MB PSS at ${first.run} runs; ` +
      `${mb(lastMark.rss)} MB RSS, ${mb(lastMark.pss)} MB PSS at ${lastMark.run} runs`,
  );
  console.log(
    `soak growth in detail: anonymous ${mb(lastMark.anon - first.anon)} MB, ` +
      `page heap ${heapText(first.heapKb)} to ${heapText(lastMark.heapKb)}, ` +
      `${mb(lastMark.early.pss - first.early.pss)} MB PSS read ${SETTLE_MS / 1000} s after`,
  );
  console.log(
    `soak growth: ${mb(lastMark.rss - first.rss)} MB RSS after the first ${first.run} runs ` +
      `(${mb(lastMark.pss - first.pss)} MB PSS), largest WAL ${wal.toFixed(1)} MB, ` +
      `console ${lastMark.lines} of ${CONSOLE_CAP} lines, runs kept ${lastMark.kept} of ${RUNS_KEPT}`,
  );
} finally {
  program.kill("SIGTERM");
  await Promise.race([ended, sleep(10000)]);
  if (program.exitCode === null) program.kill("SIGKILL");
}
