// The real program watching this computer: a pipeline made in one click from
// "when vtwatch opens", switched on, runs once when a program of that name
// starts; the running apps offered for monitor triggers include it. Its
// checks are brought forward through dev.sock rather than waited for.
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync } from "node:fs";
import { spawn } from "node:child_process";
import { after, before, test } from "node:test";

import { checkNow, checkedNow, command, openSession, startDriver, until } from "./driver.mjs";

let driver;
let session;
let watched;
before(async () => {
  process.env.VANTREL_DEV_SOCKET = "1";
  driver = await startDriver();
  session = await openSession(driver);
});
after(async () => {
  if (watched) watched.kill("SIGTERM");
  await session?.quit();
  driver.stop();
});

const invoke = (name, args) => command(session, name, args);

test("a pipeline from an app target runs once when the app opens", async () => {
  const made = await invoke("pipelines_from_machine", { target: { kind: "appOpened", app: "vtwatch" } });
  assert.equal(made.enabled, false);
  assert.deepEqual(made.nodes.map((n) => n.typeId), ["local.app.opened", "local.notify.desktop"]);
  const on = await invoke("pipelines_set_enabled", { id: made.id, enabled: true, accept: true });
  assert.equal(on.enabled, true);

  // Its first check, once the monitor has measured, only learns that vtwatch isn't running.
  const running = () => invoke("pipelines_running_apps");
  await until("the monitor's running apps", async () => (await running()).length > 0);
  await checkedNow(session, [made.id]);
  const bin = `${process.env.HOME}/bin`;
  mkdirSync(bin, { recursive: true });
  copyFileSync("/usr/bin/sleep", `${bin}/vtwatch`);
  watched = spawn(`${bin}/vtwatch`, ["120"], { stdio: "ignore" });
  // The next check once the monitor sees it, as the running apps offered for monitor triggers show it.
  await until("vtwatch among the running apps", async () => (await running()).includes("vtwatch"));
  await checkNow(made.id);

  const runs = await until("a run of the pipeline", async () => {
    const listed = await invoke("pipelines_runs", { workflowId: made.id });
    return listed.length > 0 && listed;
  });
  const run = await until("the run's steps", async () => {
    const detail = await invoke("pipelines_run", { id: runs[0].id });
    return detail.steps?.length === 2 && detail.status !== "running" && detail;
  });
  const trigger = run.steps.find((s) => s.typeId === "local.app.opened");
  assert.equal(trigger.output.event, "opened");
  assert.equal(trigger.output.app, "vtwatch");

  const names = await invoke("pipelines_running_apps");
  assert.ok(names.includes("vtwatch"), JSON.stringify(names));
  assert.ok(!names.includes("bash"), JSON.stringify(names));

  // The check after the run's finds vtwatch still running: no second run.
  await checkedNow(session, [made.id]);
  assert.equal((await invoke("pipelines_runs", { workflowId: made.id })).length, 1);
});
