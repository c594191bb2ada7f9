// The Approvals panel and the run console in the real program, driven with
// the mouse and keyboard: a pipeline that asks to be approved parks until
// the panel's card approves it (the runs table says it succeeded), the
// console shows each run's lines in order and opens by itself when a step
// fails, two selected lines are copied to the clipboard (xclip reads them),
// and "Open new approvals in a window" stays on across a restart.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Key } from "selenium-webdriver";

import { descendants } from "./bench_procs.mjs";
import { openSession, scriptTimeouts, until } from "./driver.mjs";
import { clickOn, ctrl, press, sqlite, startRig, storedPipelines as stored, textsOf as texts } from "./page.mjs";
import { button, chooseOption, css, current, nextAfter, pick, progress, screenshot, selectNode, setting, switchOn, textOf, typeInto, waitFor, waitSaved } from "./ui.mjs";

const data = () => `${process.env.XDG_DATA_HOME}/app.vantrel`;
const runsOf = (id) => sqlite(`SELECT id, status FROM runs WHERE workflow_id = '${id}' ORDER BY started_ms`);
const consoleTexts = (session) => texts(session, ".rn-console-line .rn-console-text");
const status = async (session) => (await texts(session, ".rn-console-status"))[0] ?? null;

const menuItem = (label) => ({ xpath: `//div[contains(@class,'ap-menu')]//button[contains(normalize-space(), '${label}')]` });

let rig;
let driver;
let work;
before(async () => {
  rig = await startRig("vantrel-approvals-");
  ({ driver, work } = rig);
});
after(() => rig?.end());

// Run now, then the card the run waits on, approved from the panel.
async function runAndApprove(session, id, runs) {
  await (await button(session, "Run now", ".pl-header")).click();
  await waitFor(session, "the run parks for approval", () => runsOf(id).filter((r) => r.status === "waiting").length === 1);
  await waitFor(session, "the Approvals count reads 1", async () => (await textOf(session, ".ap-button .pl-count")) === "1");
  if ((await session.findElements(css("[data-panel='approvals']"))).length === 0) await clickOn(session, css(".ap-button > button:first-child"));
  const card = await waitFor(session, "the panel shows the card", async () => (await session.findElements(css("[data-panel='approvals'] .ap-card")))[0]);
  assert.match(await card.getText(), /^Pipeline 1\s*Write the file\?\s*It goes into the written folder\.\s*asked \d\d:\d\d:\d\d · waits until .*firedAt/s);
  // What the trigger passes on, in a field of its own.
  const firedAt = await card.findElement({ xpath: ".//label[span[normalize-space()='firedAt']]//input" });
  assert.match(await firedAt.getAttribute("value"), /^\d+$/);
  if (runs === 1) await screenshot(session, "approvals-panel");
  await (await button(session, "Approve", "[data-panel='approvals'] .ap-card")).click();
  await waitFor(session, "the card is gone", async () => (await session.findElements(css("[data-panel='approvals'] .ap-card"))).length === 0);
  assert.match(await textOf(session, "[data-panel='approvals']"), /Nothing is waiting\./);
  return waitFor(session, "the run ends", () => {
    const all = runsOf(id);
    return all.length === runs && all.every((r) => r.status !== "waiting" && r.status !== "running") ? all : null;
  });
}

test("a new user approves from the panel, follows runs in the console and keeps a preference", async () => {
  const out = join(work, "written");
  mkdirSync(out);
  writeFileSync(join(work, "plain-file"), "not a folder");
  let session = await openSession(driver);
  let id;
  try {
    await session.manage().setTimeouts(scriptTimeouts());
    await waitFor(session, "the first-run panel shows", async () => (await session.findElements(css("[data-panel='first-run']"))).length > 0);

    progress("Open new approvals in a window, from the gear's menu: on at first, switched off");
    await clickOn(session, css(".ap-gear"));
    const item = await waitFor(session, "the menu opens", async () => (await session.findElements(menuItem("Open new approvals in a window")))[0]);
    await waitFor(session, "it is on, as it starts", async () => (await item.getAttribute("aria-checked")) === "true");
    await screenshot(session, "approvals-menu");
    await item.click();
    await waitFor(session, "the choice is stored", () => JSON.parse(readFileSync(`${data()}/approvals-window.json`, "utf8")).openInWindow === false);
    await waitFor(session, "choosing closes the menu", async () => (await session.findElements(css(".ap-menu"))).length === 0);
    await clickOn(session, css(".ap-gear"));
    await waitFor(session, "the check mark is gone", async () => (await session.findElement(menuItem("Open new approvals in a window")).getAttribute("aria-checked")) === "false");
    await press(session, Key.ESCAPE);
    await waitFor(session, "Escape closes the menu", async () => (await session.findElements(css(".ap-menu"))).length === 0);

    progress("schedule → Ask me to approve → write a file");
    await session.findElement(css(".pl-side-head .pl-primary")).click();
    const trigger = await pick(session, "schedule", "local.schedule.every");
    await nextAfter(session, trigger);
    const ask = await pick(session, "approve", "logic.approval");
    await nextAfter(session, ask);
    const write = await pick(session, "write text file", "local.file.write");
    id = (await current(session)).id;
    session.pipelineId = id;
    await selectNode(session, trigger);
    await typeInto(session, setting("every"), "12");
    await chooseOption(session, setting("unit"), "hours");
    await selectNode(session, ask);
    await typeInto(session, setting("title"), "Write the file?");
    await typeInto(session, setting("message"), "It goes into the written folder.");
    await selectNode(session, write);
    await typeInto(session, setting("folder"), out);
    await typeInto(session, setting("name"), "approved");
    await typeInto(session, setting("text"), "yes");
    await waitSaved(session, stored, "the settings are saved", (w) => w.nodes.find((n) => n.id === write).config.text === "yes" && w.nodes.find((n) => n.id === ask).config.title === "Write the file?");
    await switchOn(session);

    progress("the run parks; the panel's card approves it");
    const [first] = await runAndApprove(session, id, 1);
    assert.equal(first.status, "succeeded");
    assert.deepEqual(readdirSync(out), ["approved.txt"]);

    progress("the console shows the run's lines in order");
    await (await button(session, "Console", ".pl-toolbar")).click();
    const lines = await waitFor(session, "the console shows the run to its end", async () => {
      const found = await consoleTexts(session);
      return found.some((t) => t.startsWith("Run finished")) ? found : null;
    });
    console.log(`console: ${JSON.stringify(lines)}`);
    const at = (pattern) => lines.findIndex((t) => pattern.test(t));
    const order = [/^Schedule checks every 12 h$/, /^Run started$/, /^Schedule: done in /, /^Ask me to approve: waiting for your approval/, /^Ask me to approve: done in /, /^Write text file: done in /, /^Run finished in /].map(at);
    assert.ok(order.every((i, k) => i >= 0 && (k === 0 || i > order[k - 1])), `in order: ${order}`);
    await clickOn(session, css(".rn-console-close"));
    await waitFor(session, "the console closes", async () => (await session.findElements(css(".rn-console"))).length === 0);

    progress("a step that fails opens the console by itself");
    await selectNode(session, write);
    await typeInto(session, setting("folder"), join(work, "plain-file", "inside"));
    await waitSaved(session, stored, "the broken folder is saved", (w) => w.nodes.find((n) => n.id === write).config.folder.endsWith("inside"));
    await session.findElement(css(".st-close")).click();
    const [, second] = await runAndApprove(session, id, 2);
    assert.equal(second.status, "failed");
    // Its lines and its head read together, once the second run's end is among them.
    const { head, lines: again } = await waitFor(session, "the console opens with the error, to the run's end", () =>
      session.executeScript(() => {
        const lines = [...document.querySelectorAll(".rn-console-line .rn-console-text")].map((el) => el.textContent);
        const ended = lines.slice(lines.lastIndexOf("Run started")).some((t) => t.startsWith("Run failed after "));
        const error = document.querySelector(".rn-console .rn-console-line.level-error") !== null;
        return error && ended ? { head: document.querySelector(".rn-console-head").innerText, lines } : null;
      }),
    );
    assert.match(head, / · \d+ errors/);
    const since = again.lastIndexOf("Run started");
    const secondLines = [/^Run started$/, /^Schedule: done in /, /^Ask me to approve: waiting for your approval/, /^Ask me to approve: done in /, /^Write text file failed: /, /^Run failed after /].map((p) =>
      again.findIndex((t, i) => i >= since && p.test(t)),
    );
    assert.ok(since > lines.length - 1 && secondLines.every((i, k) => i >= 0 && (k === 0 || i > secondLines[k - 1])), `the second run in order: ${JSON.stringify(again.slice(since))}`);
    await screenshot(session, "console-error");
    // What the button hands to Ask, as Ask's toggle receives it.
    await session.executeScript(() => window.addEventListener("vantrel-open-ask", (e) => (window.__askedFor = e.detail), { once: true }));
    await (await button(session, "Check issues with AI", ".rn-console")).click();
    const asked = await waitFor(session, "Ask is opened with the question", () => session.executeScript(() => window.__askedFor ?? null));
    assert.deepEqual(asked, { scope: id, question: "Check this pipeline's console and recent runs for problems: what went wrong or looks slow, why, and how do I fix it?" });

    progress("two lines selected with a click and a shift-click, copied with Ctrl+C");
    const all = await session.findElements(css(".rn-console-line"));
    const last = all.length - 1;
    await all[last - 1].click();
    await session.actions({ async: true }).keyDown(Key.SHIFT).perform();
    await all[last].click();
    await session.actions({ async: true }).keyUp(Key.SHIFT).perform();
    await waitFor(session, "two lines are selected", async () => (await status(session)) === "2 selected");
    const wanted = (await consoleTexts(session)).slice(-2);
    await ctrl(session, "c");
    await waitFor(session, "it says it copied them", async () => (await status(session)) === "Copied 2 lines");
    const copied = execFileSync("xclip", ["-o", "-selection", "clipboard"]).toString().split("\n");
    assert.equal(copied.length, 2, JSON.stringify(copied));
    copied.forEach((l, i) => assert.match(l, new RegExp(`^\\d\\d:\\d\\d:\\d\\d\\.\\d{3}  [A-Z]+ {1,8}  ${wanted[i].replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`)));
    await press(session, Key.ESCAPE);
    await waitFor(session, "Escape clears the selection", async () => (await status(session))?.startsWith("Click a line"));

    progress("Open new approvals in a window, from the gear's menu: back on");
    await clickOn(session, css(".ap-gear"));
    await session.findElement(menuItem("Open new approvals in a window")).click();
    await waitFor(session, "the choice is stored", () => JSON.parse(readFileSync(`${data()}/approvals-window.json`, "utf8")).openInWindow === true);
  } finally {
    await session.quit().catch(() => {});
  }

  progress("after a restart the choice is still on");
  await until("the program has ended", () => descendants(driver.pid).length === 0);
  session = await openSession(driver);
  try {
    await session.manage().setTimeouts(scriptTimeouts());
    await waitFor(session, "the pipeline shows", async () => (await session.findElements(css(".ap-gear"))).length > 0);
    await clickOn(session, css(".ap-gear"));
    const item = await waitFor(session, "the menu opens", async () => (await session.findElements(menuItem("Open new approvals in a window")))[0]);
    await waitFor(session, "it is still on", () => session.executeScript((e) => e.getAttribute("aria-checked") === "true" && e.textContent.trim().startsWith("✓"), item));
  } finally {
    await session.quit().catch(() => {});
  }
});
