// Idle benchmark: what the real program costs while nobody uses it, as CPU
// (% of one core, from /proc/<pid>/stat) and wake-ups per second (the times
// its threads were scheduled in, from each thread's schedstat) of all its
// processes, in four states of IDLE_MINUTES each (10 by default):
//   - the main window on Pipelines, five switched-on pipelines polling every
//     minute (folder watchers on a folder nothing comes into), the background
//     setting as a new user has it (This computer paused while not shown);
//   - the main window on This computer;
//   - hidden in the background (started at login), This computer sampling;
//   - hidden, the sampler paused by the background setting.
// A fifth, "graph", asked for by name only, shows This computer again beside
// the floor drawing the view's graph as it stood (its boxes, texts and still
// pipes, from the page's own elements and rules) and moving its pipes: what
// the view costs beyond drawing what it shows.
// In the same run, beside the first two, the floor program
// (bench/webkit_floor.c, VANTREL_WEBKIT_FLOOR) in the same display: idle, then
// moving the pipes This computer moved, each the same picture as drawn there
// (its box, curve and its shift into the box, stroke and dashes, in a layer of
// the same transform), at the same speeds with the page's own frame loop.
// Everything runs pinned to the same two cores. IDLE_STATES=pipelines,computer
// (names of the four: pipelines, computer, sampling, paused) measures only
// those. Run through build/bench/idle_bench [minutes]. Its last lines are
//   idle on Pipelines: <x> % of a core, <w> wake-ups/s, floor <f> %
//   idle on This computer: <x> % of a core, <w> wake-ups/s, animated floor <f> % (<r>x)
//   hidden, sampling: <x> % of a core, <w> wake-ups/s
//   hidden, sampler paused: <x> % of a core, <w> wake-ups/s
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";

import { benchCores, comm, family, spawnPinned } from "./bench_procs.mjs";
import { binary, inPage, openSession, startDriver } from "./driver.mjs";

const MINUTES = Number(process.env.IDLE_MINUTES ?? 10);
const SETTLE_MS = Number(process.env.IDLE_SETTLE_S ?? 30) * 1000;
const READ_EVERY_MS = 5000;
const PIPELINES = 5;
const TICKS = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim());
const floorBinary = process.env.VANTREL_WEBKIT_FLOOR;
if (!floorBinary) throw new Error("VANTREL_WEBKIT_FLOOR must name the floor program");
const shots = process.env.IDLE_SHOTS;
const STATES = new Set((process.env.IDLE_STATES ?? "pipelines,computer,sampling,paused").split(","));
const trayHost = process.env.VANTREL_TRAY_HOST;
if (!trayHost) throw new Error("VANTREL_TRAY_HOST must name a StatusNotifier host (the desktop tests' probe)");
// The floor's window stands beside the program's: a covered window would draw nothing.
const FLOOR_X = 1320;

// Per process, its own and its ended threads' CPU ticks; per thread, the
// times it was scheduled in. Processes and threads that end between reads
// keep what was last read of them.
class Counter {
  constructor(pid) {
    this.pid = pid;
    this.first = new Map();
    this.last = new Map();
    this.names = new Map();
    this.threads = new Map();
  }
  read() {
    for (const pid of family(this.pid)) {
      try {
        const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
        const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
        this.note(`cpu ${pid}`, Number(fields[11]) + Number(fields[12]));
        this.names.set(pid, comm(pid));
        for (const tid of readdirSync(`/proc/${pid}/task`)) {
          try {
            const slices = Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, "utf8").trim().split(" ")[2]);
            this.note(`wake ${pid} ${tid}`, slices);
            this.threads.set(`${pid} ${tid}`, readFileSync(`/proc/${pid}/task/${tid}/comm`, "utf8").trim());
          } catch {
            // the thread ended
          }
        }
      } catch {
        // the process ended
      }
    }
  }
  note(key, value) {
    if (!this.first.has(key)) this.first.set(key, this.started ? 0 : value);
    this.last.set(key, value);
  }
  begin() {
    this.read();
    this.started = Date.now();
  }
  end() {
    this.read();
    const seconds = (Date.now() - this.started) / 1000;
    const byProcess = new Map();
    const byThread = new Map();
    let ticks = 0;
    let wakes = 0;
    for (const [key, value] of this.last) {
      const delta = value - this.first.get(key);
      const [kind, pid] = key.split(" ");
      const name = this.names.get(Number(pid)) ?? pid;
      const entry = byProcess.get(name) ?? { ticks: 0, wakes: 0 };
      if (kind === "cpu") {
        ticks += delta;
        entry.ticks += delta;
      } else {
        wakes += delta;
        entry.wakes += delta;
        const thread = `${name}/${this.threads.get(key.slice(5)) ?? "?"}`;
        byThread.set(thread, (byThread.get(thread) ?? 0) + delta);
      }
      byProcess.set(name, entry);
    }
    const percent = (t) => (100 * t) / TICKS / seconds;
    return {
      seconds,
      cpu: percent(ticks),
      wakes: wakes / seconds,
      byProcess: [...byProcess.entries()].map(([name, e]) => ({ name, cpu: percent(e.ticks), wakes: e.wakes / seconds })),
      threads: [...byThread.entries()].map(([name, n]) => ({ name, wakes: n / seconds })),
    };
  }
}

const cleanEnv = () => {
  const env = { ...process.env };
  for (const name of ["NO_AT_BRIDGE", "WEBKIT_DISABLE_DMABUF_RENDERER", "VANTREL_BIN", "VANTREL_WEBKIT_FLOOR"]) delete env[name];
  return env;
};

function start(program, args) {
  const child = spawnPinned(program, args, cleanEnv());
  const ended = new Promise((resolve) => child.once("exit", resolve));
  return {
    pid: child.pid,
    stop: async () => {
      child.kill("SIGTERM");
      await ended;
    },
  };
}

function shoot(name) {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  try {
    execFileSync("python3", [new URL("./xshot.py", import.meta.url).pathname, `${shots}/idle-${name}.png`, "0", "0", "2600", "820"]);
  } catch (error) {
    console.error(`no screenshot of ${name}: ${error.message}`);
  }
}

// Changes made through the page, in a session of their own before a state:
// the view the main window opens on is the page's own remembered choice.
async function inSession(what, body, ...args) {
  const driver = await startDriver();
  try {
    const session = await openSession(driver);
    try {
      await session.manage().setTimeouts({ script: 120_000 });
      const answer = await inPage(session, body, ...args);
      if (answer.error) throw new Error(`${what}: ${answer.error}`);
      return answer.value;
    } finally {
      await session.quit();
    }
  } finally {
    driver.stop();
  }
}

// Each body runs in the page; it waits for the stores the page shows under automation.
const prepare = async (bridge, count, notePath, inbox) => {
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  for (let i = 0; i < 400 && !window.__vantrelStores?.appView; i++) await wait(50);
  for (let i = 0; i < 100 && !(await bridge.invoke("pipelines_list").then(() => true, () => false)); i++) await wait(100);
  for (let i = 0; i < count; i++) {
    const made = await bridge.invoke("pipelines_create", { name: `Poll ${i + 1}` });
    const nodes = [
      {
        id: "t",
        kind: "trigger",
        typeId: "local.folder.watch",
        position: { x: 0, y: 0 },
        config: { folder: inbox, events: "new", every: 60 },
      },
      { id: "r", kind: "action", typeId: "local.file.read", position: { x: 300, y: 0 }, config: { path: notePath } },
    ];
    const edges = [{ id: "e", fromNode: "t", fromPort: "out", toNode: "r", toPort: "in" }];
    await bridge.invoke("pipelines_save", {
      workflow: { id: made.id, name: made.name, enabled: false, nodes, edges, createdAt: made.createdAt, updatedAt: made.updatedAt },
    });
    await bridge.invoke("pipelines_set_enabled", { id: made.id, enabled: true, accept: true });
  }
  const listed = await bridge.invoke("pipelines_list");
  return listed.filter((p) => p.enabled).length;
};

// This computer shown and settled as the measured program will be, and every
// pipe it moves then, as drawn, for the floor to draw and move the same
// pictures; withGraph adds the graph's still drawing for the floor to draw too.
const showComputer = async (_bridge, settleMs, withGraph) => {
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  for (let i = 0; i < 400 && !window.__vantrelStores?.appView; i++) await wait(50);
  const stores = window.__vantrelStores;
  stores.appView.getState().setView("processes");
  await wait(settleMs);
  const { graph, tree } = stores.monitor.getState();
  const speeds = new Map([...graph.edges, ...tree.edges].map((e) => [e.id, e.speed]));
  const box = (el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  };
  const pictures = [...document.querySelectorAll("svg[data-moving]")].map((svg) => {
    const path = svg.querySelector("path");
    const style = getComputedStyle(path);
    return {
      left: svg.style.left,
      top: svg.style.top,
      width: svg.style.width,
      height: svg.style.height,
      className: svg.getAttribute("class"),
      d: path.getAttribute("d"),
      transform: path.style.transform,
      strokeWidth: path.getAttribute("stroke-width"),
      dashes: path.getAttribute("stroke-dasharray"),
      linecap: path.getAttribute("stroke-linecap"),
      stroke: style.stroke,
      strokeOpacity: style.strokeOpacity,
      speed: speeds.get(svg.dataset.pipe) ?? 0,
      shown: box(svg),
    };
  });
  const canvas = document.querySelector(".graph-canvas");
  const layer = document.querySelector(".graph-layer");
  if (!canvas || !layer) return null;
  const scene = { canvas: box(canvas), transform: layer.style.transform, pictures };
  if (!withGraph) return scene;
  const css = [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules].map((rule) => rule.cssText)).join("\n");
  const within = [];
  for (let el = canvas.parentElement; el && el !== document.body; el = el.parentElement) within.unshift(el.className);
  return { ...scene, still: { html: layer.outerHTML, css, within } };
};

const setView = async (_bridge, view) => {
  for (let i = 0; i < 400 && !window.__vantrelStores?.appView; i++) await new Promise((r) => setTimeout(r, 50));
  window.__vantrelStores.appView.getState().setView(view);
  await new Promise((resolve) => setTimeout(resolve, 500));
  return view;
};

const setPause = async (bridge, on) => {
  for (let i = 0; i < 100 && !(await bridge.invoke("background_settings").then(() => true, () => false)); i++) {
    await new Promise((r) => setTimeout(r, 100));
  }
  await bridge.invoke("background_set", { change: { what: "pauseThisComputer", on } });
  return on;
};

// One state: the program (and the floor beside it, if given) settled, then
// measured for the same minutes.
async function measure(name, args, floorArgs = null) {
  const program = start(binary, args);
  await sleep(SETTLE_MS);
  const floor = floorArgs ? start(floorBinary, floorArgs) : null;
  if (floor) await sleep(10_000);
  const ours = new Counter(program.pid);
  const theirs = floor ? new Counter(floor.pid) : null;
  ours.begin();
  theirs?.begin();
  const end = Date.now() + MINUTES * 60_000;
  let shot = false;
  while (Date.now() < end) {
    await sleep(Math.min(READ_EVERY_MS, end - Date.now()));
    ours.read();
    theirs?.read();
    if (!shot && Date.now() > end - (MINUTES * 60_000) / 2) {
      shoot(name);
      shot = true;
    }
  }
  const result = { ours: ours.end(), floor: theirs?.end() };
  await floor?.stop();
  await program.stop();
  return result;
}

// A helper process, ready once it has printed "ready", kept while body runs
// and ended after. Answers body's answer and all the helper printed.
async function whileRunning(program, args, body) {
  const child = spawn(program, args, { stdio: ["ignore", "pipe", "inherit"] });
  let out = "";
  // "close", not "exit": what it prints as it ends must be read too.
  const ended = new Promise((resolve) => child.once("close", resolve));
  await new Promise((resolve, reject) => {
    child.stdout.on("data", (chunk) => {
      out += chunk;
      if (out.includes("ready")) resolve();
    });
    child.once("exit", () => reject(new Error(`${program} ended before it was ready`)));
  });
  let answer;
  try {
    answer = await body();
  } finally {
    child.kill("SIGTERM");
    await ended;
  }
  return { answer, printed: out };
}

// The tray the program hides into, while it is hidden: WebKitWebDriver's
// sessions lose their window when the program starts with a tray.
const withTray = async (body) => (await whileRunning(trayHost, ["host"], body)).answer;

const note = `${process.env.HOME}/idle-note.txt`;
writeFileSync(note, "A line for the pipelines to read.\n");
// The watchers look at this folder every minute; nothing comes into it, so they
// poll without starting a run.
const inbox = `${process.env.HOME}/idle-inbox`;
mkdirSync(inbox, { recursive: true });
console.log(`idle: ${MINUTES} min a state, pinned to cores ${benchCores()}`);
const on = await inSession("making the pipelines", prepare, PIPELINES, note, inbox);
if (on !== PIPELINES) throw new Error(`only ${on} of ${PIPELINES} pipelines switched on`);
console.log(`${on} pipelines switched on, polling every minute`);
const drawn = (pictures) => `${pictures.length} pipes, ${Math.round(pictures.reduce((a, p) => a + p.shown.width * p.shown.height, 0))} px²`;
// The floor draws and moves the same pictures and writes what it drew to <file>.drawn.
const sceneFile = `${process.env.HOME}/idle-pipes.json`;

const ran = (state, body) => (STATES.has(state) ? body() : null);
const onPipelines = await ran("pipelines", async () => {
  // Seen from outside the program: a watcher that stopped checking would make
  // the state look cheaper than it is.
  const reads = new URL("./folder_reads.py", import.meta.url).pathname;
  const { answer, printed } = await whileRunning("python3", [reads, inbox], () =>
    measure("pipelines", [], ["--x", String(FLOOR_X)]),
  );
  const rounds = Number(printed.trim().split("\n").at(-1));
  if (!(rounds >= MINUTES)) throw new Error(`the watchers looked at their folder ${rounds} times in ${MINUTES} min`);
  return answer;
});
// This computer beside the floor, given the scene as drawn.
const besideFloor = async (name, withGraph) => {
  const scene = await inSession("showing This computer", showComputer, SETTLE_MS, withGraph);
  if (!scene?.pictures.length) throw new Error("This computer moved no pipes to hand to the floor");
  writeFileSync(sceneFile, JSON.stringify(scene));
  rmSync(`${sceneFile}.drawn`, { force: true });
  const result = await measure(name, [], ["--x", String(FLOOR_X), "--pipes", sceneFile]);
  await inSession("back to Pipelines", setView, "pipelines");
  let floorDrew = "reported nothing";
  try {
    floorDrew = readFileSync(`${sceneFile}.drawn`, "utf8").trim();
  } catch {
    // the floor never reported
  }
  return { ...result, moved: drawn(scene.pictures), floorDrew };
};
const onComputer = await ran("computer", () => besideFloor("computer", false));
const onGraph = await ran("graph", () => besideFloor("graph", true));
const sampling = await ran("sampling", async () => {
  await inSession("letting the sampler sample in the background", setPause, false);
  return withTray(() => measure("hidden-sampling", ["--background"]));
});
const paused = await ran("paused", async () => {
  await inSession("pausing the sampler", setPause, true);
  return withTray(() => measure("hidden-paused", ["--background"]));
});

const f = (x, digits = 2) => x.toFixed(digits);
function detail(who, r) {
  console.log(`  ${who}: ${f(r.cpu, 3)} % of a core, ${f(r.wakes, 1)} wake-ups/s over ${f(r.seconds / 60, 1)} min`);
  for (const p of r.byProcess.sort((a, b) => b.cpu - a.cpu)) {
    console.log(`    ${p.name.padEnd(20)} ${f(p.cpu, 3).padStart(7)} %  ${f(p.wakes, 1).padStart(6)} wake-ups/s`);
  }
  const busiest = r.threads.sort((a, b) => b.wakes - a.wakes).slice(0, 6);
  console.log(`    busiest threads: ${busiest.map((t) => `${t.name} ${f(t.wakes, 1)}/s`).join(", ")}`);
}
if (onPipelines) {
  console.log("main window on Pipelines:");
  detail("program", onPipelines.ours);
  detail("floor, idle", onPipelines.floor);
}
if (onComputer) {
  console.log(`main window on This computer (it moved ${onComputer.moved}; the floor ${onComputer.floorDrew}):`);
  detail("program", onComputer.ours);
  detail("floor, animated", onComputer.floor);
}
if (onGraph) {
  console.log(`main window on This computer, the floor drawing its graph (it moved ${onGraph.moved}; the floor ${onGraph.floorDrew}):`);
  detail("program", onGraph.ours);
  detail("floor, the graph animated", onGraph.floor);
  console.log(`  against the floor drawing the graph: ${f(onGraph.ours.cpu / onGraph.floor.cpu)}x`);
}
if (sampling) {
  console.log("hidden in the background, sampling:");
  detail("program", sampling.ours);
}
if (paused) {
  console.log("hidden in the background, the sampler paused:");
  detail("program", paused.ours);
}

const line = (r) => `${f(r.cpu)} % of a core, ${f(r.wakes, 1)} wake-ups/s`;
if (onPipelines) {
  console.log(`idle on Pipelines: ${line(onPipelines.ours)}, floor ${f(onPipelines.floor.cpu)} % (${f(onPipelines.floor.wakes, 1)} wake-ups/s)`);
}
if (onComputer) {
  console.log(
    `idle on This computer: ${line(onComputer.ours)}, animated floor ${f(onComputer.floor.cpu)} % (${f(onComputer.ours.cpu / onComputer.floor.cpu)}x)`,
  );
}
if (sampling) console.log(`hidden, sampling: ${line(sampling.ours)}`);
if (paused) console.log(`hidden, sampler paused: ${line(paused.ours)}`);
