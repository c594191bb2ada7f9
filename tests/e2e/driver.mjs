// Starts WebKitWebDriver and opens sessions on the real vantrel binary.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readdirSync, readlinkSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { Builder } from "selenium-webdriver";
import { Executor } from "selenium-webdriver/http/index.js";

import { devCommands } from "../support/dev_socket.mjs";

export const binary = process.env.VANTREL_BIN;
if (!binary) throw new Error("VANTREL_BIN must name the vantrel program to drive");

// Every wait of a test has one bound: the time ctest gives the whole test
// (VANTREL_TEST_TIMEOUT seconds from when tests/e2e/run began), less a margin
// in which a wait that gave up still says what it waited for and the test
// ends what it started. On a loaded machine any one step may take long; only
// a test that stopped moving uses up its budget.
const budget = Number(process.env.VANTREL_TEST_TIMEOUT || 1500) * 1000;
const began = Number(process.env.VANTREL_TEST_BEGAN || Date.now() - process.uptime() * 1000);
export const deadline = began + budget - Math.min(30_000, budget / 10);
// What is left of the test's budget, in ms; never 0, which WebDriver reads as no bound.
export const timeLeft = () => Math.max(1, deadline - Date.now());
// What is left before ctest ends the test: the bound of what a failure still
// does past the budget (its screenshot).
export const timeToLimit = () => Math.max(1, began + budget - Date.now());

// A WebDriver call with no bound of its own (a new session, actions, a
// screenshot) can hang the test until ctest ends it, which prints nothing of
// the test: shortly before then, each call still waiting is said with the
// line of the test that made it.
const waiting = new Map();
let calls = 0;
const send = Executor.prototype.execute;
Executor.prototype.execute = function (command) {
  const id = calls++;
  const limit = Error.stackTraceLimit;
  Error.stackTraceLimit = 50;
  const from = new Error().stack.split("\n").find((line) => line.includes(".test.mjs")) ?? "";
  Error.stackTraceLimit = limit;
  waiting.set(id, { name: command.getName(), at: Date.now(), from: from.trim() });
  return send.call(this, command).finally(() => waiting.delete(id));
};
setTimeout(() => {
  for (const { name, at, from } of waiting.values()) {
    console.error(`WebDriver's ${name} sent ${Math.round((Date.now() - at) / 1000)} s ago is still unanswered ${from}`);
  }
}, Math.max(0, timeToLimit() - 5000)).unref();

// A port nothing listens on now, for a server a test starts.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// With `keepStderr`, what the driver and the program it starts write on
// standard error is also kept, for a test to read with `stderr()`.
export async function startDriver({ keepStderr = false } = {}) {
  const port = await freePort();
  const process = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: ["ignore", "ignore", keepStderr ? "pipe" : "inherit"] });
  let written = "";
  process.stderr?.on("data", (chunk) => {
    written += chunk.toString();
    globalThis.process.stderr.write(chunk);
  });
  const url = `http://127.0.0.1:${port}`;
  await until("WebKitWebDriver listens", async () => {
    if (process.exitCode !== null) throw new Error(`WebKitWebDriver ended with ${process.exitCode}`);
    try {
      return (await fetch(`${url}/status`)).ok;
    } catch {
      return false; // not listening yet
    }
  });
  return {
    url,
    pid: process.pid,
    stop: () => process.kill("SIGTERM"),
    stderr: () => written,
  };
}

// The pids of the processes running `file`, lowest first.
export function pidsOf(file) {
  const found = [];
  for (const pid of readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
    try {
      if (readlinkSync(`/proc/${pid}/exe`) === file) found.push(Number(pid));
    } catch {
      // gone meanwhile
    }
  }
  return found.sort((a, b) => a - b);
}

// Ends what a test started, by pid: the session (and its program), the driver,
// the doubles, child processes, and what still runs from the test's own copies
// of programs (which only the test runs).
export async function endStarted({ session, driver, doubles = [], children = [], copies = [] }) {
  await session?.quit().catch(() => {});
  driver?.stop();
  for (const double of doubles) double?.stop();
  for (const child of children) if (child.exitCode === null) child.kill("SIGKILL");
  for (const pid of copies.flatMap(pidsOf)) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // ended meanwhile
    }
  }
}

// A session drives the program's main window; the program starts with it.
export function openSession(driver, program = binary) {
  return new Builder()
    .usingServer(driver.url)
    .withCapabilities({
      browserName: "Vantrel",
      "webkitgtk:browserOptions": { binary: program, args: ["--automation"] },
    })
    .build();
}

// A page script may take the rest of the test's budget.
export const scriptTimeouts = () => ({ script: timeLeft(), implicit: 0 });

// The main window at the size the screenshots are read at, with no implicit waits.
export async function openWindow(driver, program = binary) {
  const session = await openSession(driver, program);
  await session.manage().setTimeouts(scriptTimeouts());
  await session.manage().window().setRect({ width: 1500, height: 920 });
  return session;
}

// Adds an inline script to the document: whether it ran, and the directive
// and the whole policy that refused it. An inline script that is let in runs
// as it is added; a refused one is reported by the policy's event.
export function tryInlineScript(session) {
  return session.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const report = (e) => done({ ran: window.inlineRan === true, refused: e?.effectiveDirective ?? null,
                                 policy: e?.originalPolicy ?? null });
    document.addEventListener("securitypolicyviolation", report, { once: true });
    const script = document.createElement("script");
    script.textContent = "window.inlineRan = true;";
    (document.head || document.documentElement).appendChild(script);
    if (window.inlineRan === true) report(null);`);
}

// Runs `body` (a function of `bridge` and `args`) in the page and answers its
// promise's value, or {error} with the rejection.
export function inPage(session, body, ...args) {
  return session.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     Promise.resolve()
       .then(() => (${body})(window.vantrel, ...Array.from(arguments).slice(0, -1)))
       .then((value) => done({ value }), (error) => done({ error: String(error) }));`,
    ...args,
  );
}

// A named command through the page's bridge, as the page calls it; its
// answer, or a failed assertion with the command's error.
export async function command(session, name, args = {}) {
  const answer = await inPage(session, (bridge, n, a) => bridge.invoke(n, a), name, args);
  assert.equal(answer.error, undefined, `${name}: ${answer.error}`);
  return answer.value;
}

// A pipeline stored switched off through the page's commands, its steps
// wired one after another from the registry's defaults; its id.
export async function storePipeline(session, name, steps) {
  const made = await command(session, "pipelines_create", { name });
  const registry = await command(session, "pipelines_registry");
  const nodes = steps.map(([typeId, settings, kind], i) => {
    const config = structuredClone(registry.types.find((t) => t.typeId === typeId).defaultConfig);
    return { id: `n${i}`, kind, typeId, position: { x: 300 * i, y: 0 }, config: { ...config, ...settings } };
  });
  const edges = nodes.slice(1).map((n, i) => ({ id: `e${i}`, fromNode: `n${i}`, fromPort: "out", toNode: n.id, toPort: "in" }));
  const workflow = { id: made.id, name, enabled: false, nodes, edges, createdAt: made.createdAt, updatedAt: made.updatedAt };
  await command(session, "pipelines_save", { workflow });
  await inPage(session, () => window.__vantrelStores.pipelines.getState().reload());
  return made.id;
}

// Failures of a probe whose state is still moving, after which it is asked
// again: an element the page hasn't drawn yet or has just removed, and the
// probe's own assertions, which may have read a state the page was already
// leaving (a line read just after the bar it belongs to moved on). Any
// other failure (the session or window gone, a script that broke) ends the
// wait at once.
const MOVING = ["StaleElementReferenceError", "NoSuchElementError"];
const movingFailure = (failure) => failure instanceof assert.AssertionError || MOVING.includes(failure?.name);

// Where in our own code a failure was thrown: its first line in a test file, else in a helper.
function thrownAt(failure) {
  const frames = String(failure?.stack ?? "")
    .split("\n")
    .filter((line) => /^\s+at /.test(line) && !line.includes("node_modules") && !line.includes("at until ("));
  return (frames.find((line) => line.includes(".test.mjs")) ?? frames.find((line) => line.includes("/tests/e2e/")) ?? "").trim();
}
const described = (failure) =>
  [`${failure?.name ?? "Error"}: ${failure?.message ?? failure}`, thrownAt(failure)].filter(Boolean).join("\n").replaceAll("\n", "\n    ");

// Waits for `probe` to answer something truthy, for as long as the test's
// budget lasts, asking again 200 ms after each answer. A wait that fails
// says what it waited for, the probe's last answer and the last failure it
// threw (with where it was thrown).
export async function until(what, probe) {
  let answered = false;
  let last;
  let lastThrown = null;
  let threwLast = false;
  const answer = () => (answered ? JSON.stringify(last) : "none");
  for (;;) {
    try {
      last = await probe();
      answered = true;
      threwLast = false;
      if (last) return last;
    } catch (failure) {
      if (!movingFailure(failure)) {
        const ended = new assert.AssertionError({ message: `${what}: ended by ${described(failure)}\n  its last answer before: ${answer()}` });
        ended.cause = failure;
        throw ended;
      }
      lastThrown = failure;
      threwLast = true;
    }
    if (Date.now() >= deadline) break;
    await sleep(200);
  }
  const lines = [`${what}: not within the test's time`];
  if (threwLast) lines.push(`  its last try threw ${described(lastThrown)}`, `  its last answer before: ${answer()}`);
  else lines.push(`  its last answer: ${answer()}`, ...(lastThrown ? [`  an earlier try threw ${described(lastThrown)}`] : []));
  const failed = new assert.AssertionError({ message: lines.join("\n") });
  if (lastThrown) failed.cause = lastThrown;
  throw failed;
}

// A test that would wait out a trigger's interval asks the program's dev.sock
// (a run with VANTREL_DEV_SOCKET=1) to bring the switched-on pipeline's next
// checks forward to now instead; the checks are the program's own.
export async function checkNow(pipelineId) {
  const socket = join(process.env.XDG_DATA_HOME, "app.vantrel", "run", "dev.sock");
  await devCommands(socket).ok("dev_check_now", { pipelineId });
}

// Each pipeline's trigger checked after now, brought forward: what a user who
// waited for the next check would see in the triggers' health.
export async function checkedNow(session, ids) {
  const since = Date.now();
  for (const id of ids) await checkNow(id);
  await until(`a check of each trigger after ${since}`, async () => {
    const health = await command(session, "pipelines_trigger_health");
    return ids.every((id) => health.some((h) => h.workflowId === id && h.checkedAt >= since));
  });
}
