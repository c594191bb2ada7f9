// The Approvals window in the real program, driven with the mouse and
// keyboard: a run that asks opens the window by itself, a field of its card
// edited and approved reaches the next step (the written file holds it), a
// second run shown in the side panel too and rejected in the window reads
// "Rejected" among the decided and leaves the panel, its preferences are
// stored, and "Clear decided" empties the list after its question.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Key } from "selenium-webdriver";

import { openSession, scriptTimeouts } from "./driver.mjs";
import { clickOn, loadedAssets, press, sqlite, startRig, storedPipelines as stored } from "./page.mjs";
import { button, chooseOption, css, current, nextAfter, otherWindow, pick, progress, screenshot, selectNode, setting, switchOn, textOf, typeInto, waitFor, waitSaved } from "./ui.mjs";

// The window's stored preferences; none until a choice was made.
const storedPrefs = () => {
  const file = `${process.env.XDG_DATA_HOME}/app.vantrel/approvals-window.json`;
  return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : {};
};
const runsOf = (id) => sqlite(`SELECT id, status FROM runs WHERE workflow_id = '${id}' ORDER BY started_ms`);
const field = (name) => ({ xpath: `//article[contains(@class,'ap-card')]//label[span[normalize-space()='${name}']]//*[self::input or self::textarea]` });

let rig;
before(async () => {
  rig = await startRig("vantrel-approvals-window-");
});
after(() => rig?.end());

// The approvals window, once the back end has opened it.
const approvalsWindow = (session, main) => otherWindow(session, main, "the approvals window", "[data-window='approvals'] .ap-prefs");

test("a new user decides in the Approvals window and clears what was decided", async () => {
  const { work } = rig;
  const out = join(work, "written");
  mkdirSync(out);
  const note = join(work, "note.txt");
  writeFileSync(note, "draft text");
  const session = await openSession(rig.driver);
  try {
    await session.manage().setTimeouts(scriptTimeouts());
    await waitFor(session, "the first-run panel shows", async () => (await session.findElements(css("[data-panel='first-run']"))).length > 0);
    const main = await session.getWindowHandle();

    progress("schedule → read a file → Ask me to approve → write what was approved");
    await session.findElement(css(".pl-side-head .pl-primary")).click();
    const trigger = await pick(session, "schedule", "local.schedule.every");
    await nextAfter(session, trigger);
    const read = await pick(session, "read text file", "local.file.read");
    await nextAfter(session, read);
    const ask = await pick(session, "approve", "logic.approval");
    await nextAfter(session, ask);
    const write = await pick(session, "write text file", "local.file.write");
    const id = (await current(session)).id;
    session.pipelineId = id;
    await selectNode(session, trigger);
    await typeInto(session, setting("every"), "12");
    await chooseOption(session, setting("unit"), "hours");
    await selectNode(session, read);
    await typeInto(session, setting("path"), note);
    await selectNode(session, ask);
    await typeInto(session, setting("title"), "Write the note?");
    await typeInto(session, setting("message"), "Change its text if you like.");
    await selectNode(session, write);
    await typeInto(session, setting("folder"), out);
    await typeInto(session, setting("name"), "approved");
    await typeInto(session, setting("text"), "{{text}}");
    await waitSaved(session, stored, "the settings are saved", (w) => w.nodes.find((n) => n.id === write).config.text === "{{text}}" && w.nodes.find((n) => n.id === read).config.path === note);
    await switchOn(session);

    progress("a run asks: the window opens with its card");
    await (await button(session, "Run now", ".pl-header")).click();
    await approvalsWindow(session, main);
    const card = await waitFor(session, "the waiting card", async () => (await session.findElements(css("[data-section='waiting'] .ap-card")))[0]);
    assert.match(await card.getText(), /^Pipeline 1\s*Write the note\?\s*Change its text if you like\.\s*asked \d\d:\d\d:\d\d · waits until /);
    assert.equal(await textOf(session, "[data-section='waiting'] .ap-pipeline"), "Pipeline 1");
    await screenshot(session, "approvals-window-plain");
    const assets = await loadedAssets(session);
    console.log(`approvals window: first paint at ${assets.paint} ms; ${assets.bytes} bytes of JS and CSS: ${assets.files.join(", ")}`);
    assert.ok(assets.bytes <= 250 * 1024, `${assets.bytes} bytes`);
    assert.ok(!assets.files.some((f) => /\/(PipelinesView|MonitorView|ComputerView)-/.test(f)), assets.files.join(", "));

    progress("the text field edited, then approved with edits");
    const text = await waitFor(session, "the text field", async () => (await session.findElements(field("text")))[0]);
    assert.equal(await text.getAttribute("value"), "draft text");
    await text.click();
    await session.actions({ async: true }).keyDown(Key.CONTROL).sendKeys("a").keyUp(Key.CONTROL).sendKeys("final text").perform();
    const approve = await button(session, "Approve with edits", "[data-section='waiting']");
    await screenshot(session, "approvals-window-edited");
    await approve.click();
    await waitFor(session, "it moves to Decided", async () => (await textOf(session, "[data-section='decided'] .ap-outcome")).startsWith("Approved with edits"));
    await waitFor(session, "the run ends", () => {
      const all = runsOf(id);
      return all.length === 1 && all.every((r) => r.status === "succeeded");
    });
    assert.deepEqual(readdirSync(out), ["approved.txt"]);
    assert.equal(readFileSync(join(out, "approved.txt"), "utf8"), "final text");
    assert.match(await textOf(session, "[data-section='waiting'], .ap-window-list"), /Nothing is waiting\./);

    progress("a second run waits in both windows and is rejected in one");
    await session.switchTo().window(main);
    await clickOn(session, css(".ap-button > button:first-child"));
    await (await button(session, "Run now", ".pl-header")).click();
    await waitFor(session, "the second run parks", () => runsOf(id).filter((r) => r.status === "waiting").length === 1);
    await waitFor(session, "the side panel shows it too", async () => (await session.findElements(css("[data-panel='approvals'] .ap-card"))).length === 1);
    await approvalsWindow(session, main);
    await (await button(session, "Reject", "[data-section='waiting']")).click();
    await waitFor(session, "two decided, the newest rejected", async () => {
      const outcomes = await session.findElements(css("[data-section='decided'] .ap-outcome"));
      return outcomes.length === 2 && (await outcomes[0].getText()).startsWith("Rejected · ");
    });
    await waitFor(session, "the second run ends", () => {
      const all = runsOf(id);
      return all.length === 2 && all.every((r) => r.status !== "waiting" && r.status !== "running");
    });
    assert.deepEqual(readdirSync(out), ["approved.txt"]);
    await screenshot(session, "approvals-window-decided");
    // Decided once: the main window's card goes, and nothing is left to decide twice.
    await session.switchTo().window(main);
    await waitFor(session, "the side panel's card is gone", async () => (await session.findElements(css("[data-panel='approvals'] .ap-card"))).length === 0);
    assert.match(await textOf(session, "[data-panel='approvals']"), /Nothing is waiting\./);
    assert.equal(runsOf(id).length, 2);
    await approvalsWindow(session, main);

    progress("the window's preferences are stored");
    await chooseOption(session, "select[aria-label='How many approvals to show']", "100");
    await waitFor(session, "keep 100 is stored", () => storedPrefs().keep === 100);
    await clickOn(session, { xpath: "//label[contains(., 'Bring this window to the front')]/input" });
    await waitFor(session, "bring to front off is stored", () => storedPrefs().openInWindow === false);

    progress("Clear decided asks first; Escape keeps them, Clear empties the list");
    await (await button(session, "Clear decided")).click();
    await waitFor(session, "it asks", async () => (await textOf(session, ".ap-confirm")).startsWith("Clear all 2?"));
    assert.equal(await session.switchTo().activeElement().getText(), "Clear");
    await screenshot(session, "approvals-window-clear");
    await press(session, Key.ESCAPE);
    await waitFor(session, "Escape cancels", async () => (await session.findElements(css(".ap-confirm"))).length === 0);
    assert.equal((await session.findElements(css("[data-section='decided'] .ap-card"))).length, 2);
    await (await button(session, "Clear decided")).click();
    await (await button(session, "Clear", ".ap-confirm")).click();
    await waitFor(session, "Decided is gone", async () => (await session.findElements(css("[data-section='decided']"))).length === 0);
    assert.equal((await session.findElements(css("[data-section='waiting']"))).length, 0);
  } finally {
    await session.quit().catch(() => {});
  }
});
