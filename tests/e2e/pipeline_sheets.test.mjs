// The sheets over the Pipelines view in the real program, driven with the
// mouse and the keyboard: a new pipeline switched on through its permission
// review and run by its schedule, whose minute dev.sock brings forward
// (dunst shows the notification, the runs table holds the run), Export…
// and Import… through the GTK file dialog (given its keys with xdotool, out
// of WebDriver's reach), the imported pipeline switched on from the list,
// the set-up sheet over the first-run panel, and the canvas's keys after
// every sheet.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Key } from "selenium-webdriver";

import { checkNow, inPage, openSession, scriptTimeouts, startDriver, until } from "./driver.mjs";
import { answerFileChooser, clickOn, css, ctrl, current, drawn, press, progress, screenshot, state, waitFor } from "./page.mjs";

const database = () => `${process.env.XDG_DATA_HOME}/app.vantrel/pipelines.sqlite3`;
const sqlite = (sql) => JSON.parse(execFileSync("sqlite3", ["-json", database(), sql]).toString() || "[]");
const enabledIn = (id) => sqlite(`SELECT enabled FROM workflows WHERE id = '${id}'`)[0]?.enabled;

const sheet = (kind) => css(`[data-sheet="${kind}"]`);
const sheetButton = (kind, text) => ({ xpath: `//*[@data-sheet="${kind}"]//button[normalize-space()="${text}"]` });
const noSheet = async (session) => (await session.findElements(css("[data-sheet]"))).length === 0;
// A sheet's heading, its section heads, its list items and all its words, as drawn together.
const parts = (session, kind) =>
  session.executeScript((kind) => {
    const el = document.querySelector(`[data-sheet="${kind}"]`);
    const texts = (selector) => [...(el?.querySelectorAll(selector) ?? [])].map((e) => e.textContent);
    return { title: el?.querySelector("h2")?.textContent ?? null, heads: texts("h3"), items: texts("li"), text: el?.innerText ?? "" };
  }, kind);
// The parts of a sheet once it shows.
const sheetShown = (session, kind, what) =>
  waitFor(session, what, async () => {
    const shown = await parts(session, kind);
    return shown.title !== null && shown;
  });
const nodeHead = (id) => css(`.react-flow__node[data-id="${id}"] .pl-node-head`);

// A file dialog by its exact title, answered with a typed path.
const answerFileDialog = (session, title, path, options) =>
  answerFileChooser(session, `the “${title}” dialog opens`, ["--name", `^${title}$`], path, options);

// Import… in the list's head, the file typed into the open dialog: the set-up sheet's parts.
async function importFrom(session, path) {
  await session.findElement(css(".pl-side-head button[title^='Open a pipeline file']")).click();
  await answerFileDialog(session, "Import pipeline", path);
  return sheetShown(session, "draft", "the set-up sheet shows");
}

// N opens the picker and Escape closes it; two steps grouped with Ctrl+G
// and the group taken back with Ctrl+Z.
async function keysStillWork(session, after) {
  progress(`the canvas's keys after ${after}`);
  await waitFor(session, `no sheet is left after ${after}`, () => noSheet(session));
  await clickOn(session, css(".react-flow__pane"));
  await press(session, "n");
  await waitFor(session, `N opens the picker after ${after}`, async () => (await session.findElements(css(".pl-picker"))).length > 0);
  await press(session, Key.ESCAPE);
  await waitFor(session, `Escape closes the picker after ${after}`, async () => (await session.findElements(css(".pl-picker"))).length === 0);
  // Both in view; the right one first, as a lone selection opens the
  // settings column over the canvas's right side.
  await session.findElement(css(".react-flow__controls-fitview")).click();
  await drawn(session);
  const w = await current(session);
  const [a, b] = w.nodes
    .filter((n) => n.kind !== "group")
    .sort((x, y) => y.position.x - x.position.x)
    .map((n) => n.id);
  await clickOn(session, nodeHead(a));
  await clickOn(session, nodeHead(b), true);
  await waitFor(session, `two steps are selected after ${after}`, async () => (await state(session, "(s) => s.selection.length")) === 2);
  await ctrl(session, "g");
  await waitFor(session, `Ctrl+G groups them after ${after}`, async () => (await current(session)).nodes.some((n) => n.kind === "group"));
  await ctrl(session, "z");
  await waitFor(session, `Ctrl+Z takes the group back after ${after}`, async () => !(await current(session)).nodes.some((n) => n.kind === "group"));
}

// dunst as the desktop's notification server, before the program starts.
let dunst;
const dunstctl = (...args) => execFileSync("dunstctl", args, { stdio: ["ignore", "pipe", "pipe"] }).toString().trim();
let driver;
before(async () => {
  const dir = mkdtempSync(join(tmpdir(), "vantrel-dunst-"));
  writeFileSync(join(dir, "dunstrc"), "[global]\n    markup = full\n    timeout = 0\n");
  dunst = spawn("dunst", ["-config", join(dir, "dunstrc")], { stdio: "ignore" });
  await until("dunst answers", () => {
    try {
      dunstctl("count", "displayed");
      return true;
    } catch {
      return false;
    }
  });
  process.env.VANTREL_DEV_SOCKET = "1";
  driver = await startDriver();
});
after(() => {
  driver?.stop();
  if (dunst?.pid) process.kill(dunst.pid);
});

test("switching on, export and import through the sheets, with the mouse and the keyboard", async () => {
  const session = await openSession(driver);
  const file = join(process.env.HOME, "exported.vantrel-pipeline.json");
  try {
    await session.manage().setTimeouts(scriptTimeouts());
    await waitFor(session, "the first-run panel shows", async () => (await session.findElements(css("[data-panel='first-run']"))).length > 0);

    progress("a schedule and a notification through the picker");
    await session.findElement(css(".pl-side-head .pl-primary")).click();
    await waitFor(session, "the picker's field has the focus", () =>
      session.executeScript(() => document.activeElement?.classList.contains("pl-pick-search")),
    );
    // "Schedule", highlighted with the arrow keys among what "every" finds.
    await press(session, "every");
    const highlighted = () => session.findElement(css(".pl-pick-kind.active")).getAttribute("data-kind");
    await waitFor(session, "“every” finds the schedule", async () => (await session.findElements(css(".pl-pick-kind[data-kind='local.schedule.every']"))).length > 0);
    for (let i = 0; i < 10 && (await highlighted()) !== "local.schedule.every"; i++) await press(session, Key.ARROW_DOWN);
    assert.equal(await highlighted(), "local.schedule.every");
    await press(session, Key.ENTER);
    await waitFor(session, "the picker offers what comes next", async () => (await session.findElements(css(".pl-picker[data-stage='next'] .pl-pick-kind[data-kind='local.notify.desktop']"))).length > 0);
    await session.findElement(css(".pl-picker[data-stage='next'] .pl-pick-kind[data-kind='local.notify.desktop']")).click();
    const added = await waitFor(session, "the notification follows the schedule", async () => {
      const w = await current(session);
      const notify = w?.nodes.find((n) => n.typeId === "local.notify.desktop");
      return notify && w.edges.some((e) => e.toNode === notify.id) ? { w, notify: notify.id } : null;
    });
    const id = added.w.id;
    const trigger = added.w.nodes.find((n) => n.typeId === "local.schedule.every").id;
    await session.findElement({ xpath: "//div[contains(@class,'pl-picker')]//button[normalize-space()='Done, edit settings']" }).click();
    const chosen = await waitFor(session, "“Done, edit settings” closes the picker and shows the step", () =>
      state(session, "(s) => (document.querySelector('.pl-picker') ? null : s.selectedNodeId)"),
    );
    assert.equal(chosen, added.notify);

    progress("switched on with the header's switch, through the review");
    await session.findElement(css(".pl-header .pl-switch")).click();
    const review = await sheetShown(session, "review", "the permission review shows");
    assert.deepEqual(
      { title: review.title, heads: review.heads, items: review.items },
      { title: "Switch on Pipeline 1?", heads: ["Changes this computer"], items: ["Shows notifications"] },
    );
    assert.ok(review.text.includes("You'll be asked again only if an edit makes it do more."), review.text);
    assert.equal(enabledIn(id), 0, "still off while the review asks");
    await screenshot(session, "sheet-review");
    await session.findElement(sheetButton("review", "Switch on")).click();
    const switchedAt = Date.now();
    await waitFor(session, "it is on", async () => enabledIn(id) === 1 && (await session.findElement(css(".pl-header .pl-switch")).getAttribute("aria-checked")) === "true");
    await keysStillWork(session, "the review");

    progress("its schedule runs it: dunst and the runs table");
    await checkNow(id);
    await waitFor(session, "dunst shows the scheduled notification", async () => Number(dunstctl("count", "displayed")) > 0);
    const ran = sqlite(`SELECT status, trigger_node_id AS node FROM runs WHERE workflow_id = '${id}'`);
    assert.ok(ran.length >= 1, "a run is recorded");
    assert.equal(ran[0].node, trigger);
    console.log(`the scheduled run came ${Date.now() - switchedAt} ms after the switch`);
    await screenshot(session, "scheduled-notification", { x: 0, y: 0, width: 1600, height: 1000 });
    dunstctl("close-all");
    const notice = JSON.parse(dunstctl("history")).data[0][0];
    assert.equal(notice.appname.data, "Vantrel");
    assert.equal(notice.summary.data, "Vantrel");
    assert.match(notice.message.data, /Your pipeline ran\./);

    progress("off and on again asks nothing, from the header and from the list");
    for (const where of [".pl-header .pl-switch", `.pl-item[data-item="${id}"] .pl-switch`]) {
      await session.findElement(css(where)).click();
      await waitFor(session, `${where} switches it off`, () => enabledIn(id) === 0);
      await session.findElement(css(where)).click();
      await waitFor(session, `${where} switches it on again`, () => enabledIn(id) === 1);
      await drawn(session);
      assert.ok(await noSheet(session), "no review the second time");
    }

    progress("Export… through the file dialog");
    // The settings column isn't part of this page yet: the message is
    // changed as its form would change it, to see what the file keeps.
    await inPage(
      session,
      (bridge, pipelineId, nodeId) => {
        const s = window.__vantrelStores.pipelines.getState();
        s.edit(pipelineId, (w) => ({ ...w, nodes: w.nodes.map((n) => (n.id === nodeId ? { ...n, config: { ...n.config, body: "Coffee is ready" } } : n)) }));
        return s.flushSave();
      },
      id,
      added.notify,
    );
    await session.findElement(css(".pl-header button[title^='Save this pipeline as a file']")).click();
    const exported = await waitFor(session, "the export sheet shows what the file keeps", async () => {
      const shown = await parts(session, "export");
      return shown.text.includes("Kept in the file") && shown;
    });
    assert.equal(exported.title, "Export “Pipeline 1”");
    assert.deepEqual(exported.heads, ["Left out", "Kept in the file"]);
    assert.ok(exported.items.includes("Run history, and whether it’s switched on"), exported.items.join(" | "));
    assert.ok(exported.items.includes("Desktop notification · MessageCoffee is ready"), exported.items.join(" | "));
    // The message's tick taken off: it goes back to its default in the file.
    await session.findElement({ xpath: `//*[@data-sheet="export"]//li[.//span[contains(., "· Message")]]//input[@type="checkbox"]` }).click();
    await screenshot(session, "sheet-export");
    await session.findElement(sheetButton("export", "Save…")).click();
    await answerFileDialog(session, "Export pipeline", file, { field: "ctrl+a" });
    await waitFor(session, "the sheet says where it saved", async () => (await session.findElement(sheet("export")).getText()).includes(`Saved to ${file}`));
    const written = JSON.parse(readFileSync(file, "utf8"));
    const notifyInFile = written.nodes.find((n) => n.typeId === "local.notify.desktop");
    assert.equal(notifyInFile.config.body, "Your pipeline ran.", "the unticked message is back to its default");
    assert.equal(notifyInFile.config.title, "Vantrel");
    assert.ok(!("enabled" in written), "the file doesn't say whether it's on");
    await session.findElement(sheetButton("export", "Done")).click();
    await keysStillWork(session, "the export sheet");

    progress("Import… of that file through the file dialog");
    const draft = await importFrom(session, file);
    assert.equal(draft.title, "Set up Pipeline 1");
    assert.ok(draft.text.includes("Nothing to connect. It's added switched off; nothing runs until you turn it on."), draft.text);
    await screenshot(session, "sheet-draft");
    await session.findElement(sheetButton("draft", "Add pipeline")).click();
    // The pipeline and the selection read together: it shows, then its trigger is selected.
    const imported = await waitFor(session, "the imported pipeline is added and shown", async () => {
      const shown = await state(session, "(s) => ({ w: s.workflows.find((w) => w.id === s.currentId), selected: s.selectedNodeId })");
      if (!shown.w || shown.w.id === id) return null;
      assert.equal(shown.selected, shown.w.nodes.find((n) => n.kind === "trigger")?.id, "its trigger is selected");
      return shown.w;
    });
    assert.equal(enabledIn(imported.id), 0, "added switched off");
    assert.equal(imported.nodes.find((n) => n.typeId === "local.notify.desktop").config.body, "Your pipeline ran.");
    await keysStillWork(session, "the set-up sheet");

    progress("Import… of a shared file with choices to make, then Escape");
    const shared = join(process.cwd(), "..", "pipelines", "exchange", "fixtures", "export.golden.json");
    assert.equal((await importFrom(session, shared)).title, "Set up Morning mail: digest");
    const rows = await session.executeScript(() =>
      [...document.querySelectorAll("[data-sheet='draft'] [data-slot]")].map((row) => ({
        label: row.querySelector("span")?.textContent,
        chosen: row.querySelector("select")?.selectedOptions[0]?.textContent ?? null,
        make: row.querySelector(":scope > button")?.textContent ?? null,
      })),
    );
    await screenshot(session, "sheet-draft-choices");
    // What the back end makes of the file: one slot for each Google sign-in
    // it used, and the MCP server; nothing here to choose from yet.
    assert.deepEqual(rows, [
      { label: "Google account · used by 1 step", chosen: "Choose later", make: "Connect Google…" },
      { label: "Google account · used by 1 step", chosen: "Choose later", make: "Connect Google…" },
      { label: "MCP server (was “Files”) · used by 2 steps", chosen: "Choose later", make: "Add an MCP server…" },
    ]);
    const draftWords = await session.findElement(sheet("draft")).getText();
    assert.ok(draftWords.includes("Needs the tools a, b."), draftWords);
    assert.ok(draftWords.includes("Anything left for later says so on the canvas; the pipeline can’t be turned on until it’s filled in."), draftWords);
    // A make-one button opens the side panel where accounts are connected.
    await session.findElement({ xpath: `(//*[@data-sheet="draft"]//button[normalize-space()="Connect Google…"])[1]` }).click();
    assert.deepEqual(await state(session, "(s) => [s.side, s.guideFor]"), ["accounts", "google"]);
    await press(session, Key.ESCAPE);
    await waitFor(session, "Escape lets the draft go", () => state(session, "(s) => s.draft === null && !document.querySelector('[data-sheet]')"));
    assert.equal(await state(session, "(s) => s.workflows.length"), 2, "nothing was added");
    await keysStillWork(session, "the set-up sheet let go with Escape");

    progress("the list's switch on the imported pipeline asks first");
    const listSwitch = css(`.pl-item[data-item="${imported.id}"] .pl-switch`);
    await session.findElement(listSwitch).click();
    await waitFor(session, "the review asks for the imported pipeline", async () => (await session.findElements(sheet("review"))).length > 0);
    await press(session, Key.ESCAPE);
    await waitFor(session, "Escape closes the review", () => noSheet(session));
    assert.equal(enabledIn(imported.id), 0, "Escape leaves it off");
    await session.findElement(listSwitch).click();
    await waitFor(session, "the review asks again", async () => (await session.findElements(sheet("review"))).length > 0);
    await session.findElement(sheetButton("review", "Switch on")).click();
    await waitFor(session, "the list's switch turned it on", () => enabledIn(imported.id) === 1);

    progress("with no pipeline left, Import… over the first-run panel");
    for (let left = 2; left > 0; left--) {
      await session.findElement({ xpath: "//header[contains(@class,'pl-header')]//button[normalize-space()='Delete']" }).click();
      await session.findElement(css(".pl-header button.pl-danger")).click();
      await waitFor(session, "the pipeline is deleted", async () => (await state(session, "(s) => s.workflows.length")) === left - 1);
    }
    await waitFor(session, "the first-run panel shows again", async () => (await session.findElements(css("[data-panel='first-run']"))).length > 0);
    assert.equal((await importFrom(session, file)).title, "Set up Pipeline 1");
    assert.equal((await session.findElements(css("[data-panel='first-run']"))).length, 1, "the sheet sits over the first-run panel");
    await screenshot(session, "sheet-draft-first-run");
    await session.findElement(sheetButton("draft", "Add pipeline")).click();
    await waitFor(session, "its canvas shows", async () => (await session.findElements(css(".react-flow__node"))).length >= 2);
    assert.ok(existsSync(database()));
    await keysStillWork(session, "the set-up sheet over the first-run panel");
  } finally {
    await session.quit();
  }
});
