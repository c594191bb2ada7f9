// A new user's first pipeline in the real program, made the way the README's
// Getting started tells it, with the mouse and the keyboard: "+ New", a
// schedule, a desktop notification after it, the notification's settings,
// and the switch turned on; then its first run shows the notification (dunst
// is the notification server), is kept in pipelines.sqlite3 and shows in
// History step by step. The window's screenshot is the README's picture of
// the main window.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { after, before, test } from "node:test";

import { By, Key } from "selenium-webdriver";

import { checkNow, openWindow } from "./driver.mjs";
import { css, current, progress, screenshot, sqlite, startRig, state, waitFor } from "./page.mjs";
import { setting, switchOn, typeInto } from "./ui.mjs";

let rig;
let session;
before(async () => {
  // The schedule's first check is brought forward instead of waited for.
  process.env.VANTREL_DEV_SOCKET = "1";
  rig = await startRig("first-pipeline-");
  session = await openWindow(rig.driver);
});
after(async () => {
  await session?.quit().catch(() => {});
  rig?.end();
});

const inPicker = (text) =>
  waitFor(session, `the picker's “${text}”`, async () => (await session.findElements(By.xpath(`//*[contains(@class, 'pl-picker')]//button[contains(normalize-space(.), "${text}")]`)))[0]);
const pickerSays = (text) =>
  waitFor(session, `the picker says “${text}”`, async () => {
    const found = await session.findElements(css(".pl-picker"));
    return found.length > 0 && (await found[0].getText()).includes(text);
  });

test("a first pipeline made as the README tells it runs on its own", async () => {
  await waitFor(session, "the first-run panel", async () => (await session.findElements(css("[data-panel='first-run']"))).length > 0);

  progress("1. + New");
  await session.findElement(By.xpath("//button[normalize-space(.)='+ New']")).click();
  await waitFor(session, "the picker's field has the focus", () =>
    session.executeScript(() => document.activeElement?.classList.contains("pl-pick-search")),
  );

  progress("2. a trigger: Schedule");
  await session.actions({ async: true }).sendKeys("schedule", Key.ENTER).perform();
  await pickerSays("Schedule added. What next?");

  progress("3. a step: Desktop notification");
  await (await inPicker("Desktop notification")).click();
  await pickerSays("Desktop notification added. What next?");
  await (await inPicker("Done, edit settings")).click();

  progress("4. its settings");
  // What the step can use arrives after the column opens; the settings stay
  // where they were drawn, so a click aimed at one still lands on it.
  const title = await waitFor(session, "the Title field", async () => (await session.findElements(css(setting("title"))))[0]);
  const drawnAt = (await title.getRect()).y;
  await waitFor(session, "Fields you can use shows", async () => (await session.findElements(css(".st-fields-panel summary"))).length > 0);
  assert.equal((await title.getRect()).y, drawnAt, "the Title field stays where it was drawn");
  await typeInto(session, setting("title"), "Time for a break");
  await typeInto(session, setting("body"), "Stand up and look out of the window.");
  const saved = await waitFor(session, "the settings are saved", () => {
    const [row] = sqlite("SELECT graph FROM workflows");
    const notify = row && JSON.parse(row.graph).nodes.find((n) => n.typeId === "local.notify.desktop");
    return notify?.config.body === "Stand up and look out of the window." && notify.config.title === "Time for a break";
  });
  assert.ok(saved);
  const w = await current(session);
  assert.deepEqual(w.nodes.map((n) => n.typeId).sort(), ["local.notify.desktop", "local.schedule.every"]);
  assert.equal(w.edges.length, 1, "the notification is wired after the schedule");

  progress("5. switched on");
  await switchOn(session);
  assert.deepEqual(sqlite("SELECT enabled FROM workflows"), [{ enabled: 1 }]);

  // Every minute, by the schedule's own setting: the check a minute on is
  // the schedule's own, brought forward.
  progress("its first run");
  await checkNow(w.id);
  await waitFor(session, "the notification shows", async () => execFileSync("dunstctl", ["history"]).toString().includes("Time for a break"));
  await waitFor(session, "the run is kept", () => sqlite("SELECT status FROM runs").some((r) => r.status === "succeeded"));
  await waitFor(session, "the list says it ran", async () =>
    /\bran \d/.test(await session.executeScript(() => document.querySelector(".pl-sidebar").textContent)),
  );
  assert.equal(await state(session, "(s) => s.workflows.length"), 1);
  await screenshot(session, "main-window");

  // History lists the run, step by step when opened.
  await session.findElement(By.xpath("//button[normalize-space(.)='History']")).click();
  const row = await waitFor(session, "the run in History", async () => (await session.findElements(css("[data-panel='history'] .rn-row")))[0]);
  assert.match(await row.getText(), /^Succeeded/);
  await row.click();
  const steps = await waitFor(session, "the run's steps", async () => {
    const [list] = await session.findElements(css("[data-panel='history'] .rn-steps"));
    const text = list ? await list.getText() : "";
    return /Schedule/.test(text) && /Desktop notification/.test(text) ? text : null;
  });
  assert.ok(steps);
});
