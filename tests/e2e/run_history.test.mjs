// Run history in the real program, driven with the mouse and keyboard: a
// schedule → If → write a file pipeline (the If's No branch to a
// notification) run twice and read back step by step, a written file undone
// into the XDG Trash as trash-cli lists it, the node test's dry run that
// writes nothing, and a run interrupted by kill -9 during a delay, started
// again after the restart; screenshots of each for a person to look at.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, test } from "node:test";

import { openSession, scriptTimeouts } from "./driver.mjs";
import { clickOn, sqlite, startRig, storedPipelines as stored, textsOf as texts } from "./page.mjs";
import { button, chooseOption, css, current, drawn, nextAfter, pick, progress, screenshot, selectNode, setting, state, switchOn, textOf, typeInto, waitFor, waitSaved } from "./ui.mjs";

const runsOf = (id) => sqlite(`SELECT id, status, started_ms FROM runs WHERE workflow_id = '${id}' ORDER BY started_ms DESC`);

// The program the driver started for a session: the driver's child.
function programPid(driver) {
  const out = execFileSync("ps", ["-o", "pid=,comm=", "--ppid", String(driver.pid)]).toString();
  const row = out.split("\n").map((l) => l.trim().split(/\s+/)).find(([, comm]) => comm === "vantrel");
  return row ? Number(row[0]) : null;
}

let rig;
let driver;
let work;
before(async () => {
  rig = await startRig("vantrel-history-");
  ({ driver, work } = rig);
});
after(() => rig?.end());

test("a new user reads what runs did, undoes a step, tests a node and runs an interrupted run again", async () => {
  const out = join(work, "written");
  mkdirSync(out);
  let session = await openSession(driver);
  let id;
  let write;
  let delay;
  try {
    await session.manage().setTimeouts(scriptTimeouts());
    await waitFor(session, "the first-run panel shows", async () => (await session.findElements(css("[data-panel='first-run']"))).length > 0);

    progress("schedule → If → write a file, the No branch to a notification");
    await session.findElement(css(".pl-side-head .pl-primary")).click();
    const trigger = await pick(session, "schedule", "local.schedule.every");
    await nextAfter(session, trigger);
    const check = await pick(session, "if", "logic.if");
    await nextAfter(session, check, "true");
    write = await pick(session, "write text file", "local.file.write");
    await nextAfter(session, check, "false");
    const notify = await pick(session, "desktop notification", "local.notify.desktop");
    id = (await current(session)).id;
    session.pipelineId = id;

    await selectNode(session, trigger);
    await typeInto(session, setting("every"), "12");
    await chooseOption(session, setting("unit"), "hours");
    await selectNode(session, check);
    await typeInto(session, setting("field"), "firedAt");
    await chooseOption(session, setting("op"), "isn't empty");
    await selectNode(session, write);
    await typeInto(session, setting("folder"), out);
    await typeInto(session, setting("name"), "tick");
    await typeInto(session, setting("text"), "Fired at {{trigger.firedAt}}");
    await selectNode(session, notify);
    await typeInto(session, setting("title"), "It was empty");
    await waitSaved(session, stored, "the settings are saved", (w) => {
      const c = (n) => w.nodes.find((x) => x.id === n).config;
      return c(trigger).unit === "hours" && c(check).op === "not_empty" && c(write).name === "tick" && c(notify).title === "It was empty";
    });
    await switchOn(session);

    progress("two runs from Run now");
    for (let i = 1; i <= 2; i++) {
      await (await button(session, "Run now", ".pl-header")).click();
      await waitFor(session, `run ${i} succeeded`, async () => runsOf(id).filter((r) => r.status === "succeeded").length === i);
      await sleep(50);
    }
    const files = readdirSync(out);
    assert.equal(files.length, 2, `two files: ${files}`);

    progress("History lists both with durations; the newest opens step by step");
    await (await button(session, "History", ".pl-header")).click();
    const took = await waitFor(session, "both runs are listed with how long they took", async () => {
      const found = await texts(session, "[data-panel='history'] .rn-row .rn-took");
      return found.length === 2 ? found : null;
    });
    for (const t of took) assert.match(t, /^\d+ ms$|^\d\.\d s$/);
    assert.deepEqual(await texts(session, "[data-panel='history'] .rn-row .rn-status"), ["Succeeded", "Succeeded"]);
    const newest = runsOf(id)[0];
    await clickOn(session, css(`[data-run="${newest.id}"] .rn-row`));
    const words = await waitFor(session, "the open run shows each step's status word", async () => {
      const found = await texts(session, `[data-open-run="${newest.id}"] .rn-word`);
      return found.length === 4 ? found : null;
    });
    assert.deepEqual(words, ["ran", "ran", "ran", "skipped"]);
    assert.equal(await textOf(session, `[data-open-run="${newest.id}"] [data-step="${check}"] .rn-port`), "→ Yes");
    assert.equal(await textOf(session, `[data-open-run="${newest.id}"] [data-step="${notify}"] .rn-word`), "skipped");
    await clickOn(session, css(`[data-open-run="${newest.id}"] [data-step="${write}"] .rn-step-row`));
    const shown = await waitFor(session, "the write step's input and output unfold", async () => {
      const values = await texts(session, `[data-open-run="${newest.id}"] [data-step="${write}"] .rn-value`);
      return values.length === 2 ? values : null;
    });
    assert.match(shown[0], /"firedAt": \d+/);
    assert.ok(shown[1].includes(out), shown[1]);
    await screenshot(session, "history-open-run");

    progress("Undo moves the written file to the Trash");
    const undo = await button(session, "Undo: Move the file to the Trash", `[data-step="${write}"]`);
    await undo.click();
    const note = await waitFor(session, "the undo's answer shows", () => textOf(session, `[data-step="${write}"] .rn-undo-note`));
    assert.match(note, /^Moved tick.*to the Trash\.$/);
    await waitFor(session, "the undo list is read again: no Undo is left", async () => (await session.findElements(css(`[data-step="${write}"] .rn-undo`))).length === 0);
    const trashed = execFileSync("trash-list").toString();
    assert.ok(trashed.includes(out), `trash-list: ${trashed}`);
    assert.equal(readdirSync(out).length, 1);

    progress("Test this node: a dry run that writes nothing");
    await selectNode(session, write);
    await (await button(session, "Test this node", ".st-column")).click();
    const head = await waitFor(session, "the test's result shows", () => textOf(session, ".rn-result-head"));
    assert.match(head, /^ran · dry run, nothing was done$/);
    assert.equal(readdirSync(out).length, 1, "the test wrote nothing");
    assert.match(await textOf(session, ".rn-test"), /Input from the last time this node ran\./);
    await (await button(session, "Example values", ".rn-test")).click();
    const madeUp = await waitFor(session, "example values are marked made up", () =>
      session.executeScript(() => {
        const t = document.querySelector(".rn-test")?.innerText ?? "";
        return /Example values, made up: nothing real was read\./.test(t) && document.querySelector(".rn-input .rn-line.made-up .rn-badge") ? t : null;
      }),
    );
    assert.match(madeUp, /Every field is made up\.|Made up: /);
    await waitFor(session, "the example test ran", () => textOf(session, ".rn-result-head"));
    assert.equal(readdirSync(out).length, 1, "the example test wrote nothing");
    await session.executeScript(() => document.querySelector(".rn-test").scrollIntoView({ block: "start" }));
    await drawn(session);
    await screenshot(session, "node-test-made-up");

    progress("a 3 s delay after the write, interrupted by kill -9");
    await nextAfter(session, write);
    delay = await pick(session, "delay", "logic.delay");
    await selectNode(session, delay);
    await typeInto(session, setting("amount"), "3");
    await chooseOption(session, setting("unit"), "seconds");
    await waitSaved(session, stored, "the delay is saved", (w) => w.nodes.find((n) => n.id === delay)?.config.unit === "seconds");
    await (await button(session, "Run now", ".pl-header")).click();
    await waitFor(session, "the run waits in the delay", () =>
      sqlite(`SELECT s.status FROM steps s JOIN runs r ON r.id = s.run_id WHERE r.workflow_id = '${id}' AND s.node_id = '${delay}' AND r.status = 'running'`).length > 0,
    );
    const pid = programPid(driver);
    assert.ok(pid, "the program's pid");
    process.kill(pid, "SIGKILL");
  } finally {
    await session.quit().catch(() => {});
  }

  progress("after the restart: Interrupted, and Run again starts the newest run");
  session = await openSession(driver);
  try {
    await session.manage().setTimeouts(scriptTimeouts());
    const cut = await waitFor(session, "the interrupted run is closed as such", () => runsOf(id).find((r) => r.status === "interrupted"));
    await waitFor(session, "the pipeline shows", async () => (await state(session, "(s) => s.currentId")) === id);
    await (await button(session, "History", ".pl-header")).click();
    await waitFor(session, "the interrupted run is listed", async () => (await textOf(session, `[data-run="${cut.id}"] .rn-row`)).startsWith("Interrupted"));
    await clickOn(session, css(`[data-run="${cut.id}"] .rn-row`));
    const again = await button(session, "Run again", `[data-open-run="${cut.id}"]`);
    await again.click();
    await waitFor(session, "it says it started again", async () => (await textOf(session, `[data-open-run="${cut.id}"] .rn-again`)).includes("Started again; it’s the newest run."));
    const fresh = await waitFor(session, "a new run is the newest", async () => {
      const [top] = runsOf(id);
      return top && top.id !== cut.id && top.started_ms > cut.started_ms ? top : null;
    });
    await waitFor(session, "the new run heads the list", async () => (await session.findElements(css(`[data-panel='history'] .rn-runs > li:first-child[data-run="${fresh.id}"]`))).length > 0);
    await waitFor(session, "the new run finishes", () => runsOf(id).find((r) => r.id === fresh.id)?.status === "succeeded");
    await screenshot(session, "history-run-again");
  } finally {
    await session.quit().catch(() => {});
  }
});
