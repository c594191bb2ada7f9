// A feed window in the real program, driven with the mouse and keyboard: a
// feed step's entries show newest first, the ones that came while the window
// was in the background marked new; a Telegram link's Open says so; Clear
// takes one entry away; renaming the named feed in its window renames it in
// the step's Feed field too.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { Key } from "selenium-webdriver";

import { openSession, scriptTimeouts } from "./driver.mjs";
import { focusXWindow, loadedAssets, press, sqlite, startRig, storedPipelines as stored } from "./page.mjs";
import { button, css, current, nextAfter, otherWindow, pick, progress, screenshot, selectNode, setting, switchOn, textOf, typeInto, waitFor, waitSaved } from "./ui.mjs";

const runsOf = (id) => sqlite(`SELECT id, status FROM runs WHERE workflow_id = '${id}' ORDER BY started_ms`);
const entries = (session) => session.findElements(css("[data-window='feed'] .fd-entry"));

let rig;
before(async () => {
  rig = await startRig("vantrel-feed-window-");
});
after(() => rig?.end());

const feedWindow = (session, main) => otherWindow(session, main, "the feed window", "[data-window='feed'] .fd-tools");

async function runOnce(session, id, n) {
  await (await button(session, "Run now", ".pl-header")).click();
  await waitFor(session, `run ${n} ends`, () => {
    const all = runsOf(id);
    return all.length === n && all.every((r) => r.status === "succeeded");
  });
}

test("a new user reads a feed window, opens and clears entries and renames the feed", async () => {
  const session = await openSession(rig.driver);
  try {
    await session.manage().setTimeouts(scriptTimeouts());
    await waitFor(session, "the first-run panel shows", async () => (await session.findElements(css("[data-panel='first-run']"))).length > 0);
    const main = await session.getWindowHandle();

    progress("schedule → show in the named feed “News”, with a Telegram link");
    await session.findElement(css(".pl-side-head .pl-primary")).click();
    const trigger = await pick(session, "schedule", "local.schedule.every");
    await nextAfter(session, trigger);
    const feed = await pick(session, "feed window", "local.notify.feed");
    const id = (await current(session)).id;
    session.pipelineId = id;
    await selectNode(session, trigger);
    await typeInto(session, setting("every"), "12");
    await selectNode(session, feed);
    await typeInto(session, setting("text"), "Checked at {{firedAt}}");
    await typeInto(session, setting("open"), "tg://resolve?domain=vantrel");
    // “New feed…” in the Feed field, once the column draws the field.
    await waitFor(session, "the Feed field offers “New feed…”", async () => {
      const select = (await session.findElements(css(".st-column [data-setting='feed'] select")))[0];
      if (!select) return false;
      for (const option of await select.findElements(css("option"))) {
        if ((await option.getText()) === "New feed…") {
          await option.click();
          return true;
        }
      }
      return false;
    });
    await typeInto(session, "input[aria-label='Feed name']", "News");
    await (await button(session, "Save", ".st-column")).click();
    const saved = await waitSaved(session, stored, "the step writes to the named feed", (w) => w.nodes.find((n) => n.id === feed).config.feed !== "" && w.nodes.find((n) => n.id === feed).config.open.startsWith("tg:"));
    const feedId = saved.nodes.find((n) => n.id === feed).config.feed;
    await switchOn(session);

    progress("the first entry opens the window; bringing it to the front is switched off there");
    await runOnce(session, id, 1);
    await feedWindow(session, main);
    await waitFor(session, "one entry", async () => (await entries(session)).length === 1);
    // Looked at: the first entry is no longer new.
    focusXWindow("News · Vantrel");
    await waitFor(session, "the entry is seen", async () => (await session.findElements(css(".fd-new"))).length === 0);
    assert.equal(await textOf(session, ".fd-title-button"), "News");
    const bring = await session.findElement({ xpath: "//label[contains(., 'Bring this window to the front')]/input" });
    assert.equal(await bring.isSelected(), true);
    await bring.click();
    await waitFor(session, "it is off", async () => !(await session.findElement({ xpath: "//label[contains(., 'Bring this window to the front')]/input" }).isSelected()));

    progress("two more runs while the main window is in front");
    await session.switchTo().window(main);
    focusXWindow(await session.getTitle());
    await runOnce(session, id, 2);
    await runOnce(session, id, 3);
    await session.switchTo().window((await session.getAllWindowHandles()).find((h) => h !== main));
    const three = await waitFor(session, "three entries", async () => {
      const all = await entries(session);
      return all.length === 3 ? all : null;
    });
    const ids = await Promise.all(three.map((e) => e.getAttribute("data-entry")));
    assert.deepEqual([...ids].sort((a, b) => Number(b) - Number(a)), ids, "newest first");
    const marks = await Promise.all(three.map(async (e) => (await e.getAttribute("class")).includes("fd-new")));
    assert.deepEqual(marks, [true, true, false]);
    const first = await three[0].getText();
    assert.match(first, /^Today \d\d:\d\d · Schedule\s*New\s*Open\s*Clear\s*Checked at \d+$/);
    assert.doesNotMatch(first, /Pipeline 1/);
    await screenshot(session, "feed-window");
    const assets = await loadedAssets(session);
    console.log(`feed window: first paint at ${assets.paint} ms; ${assets.bytes} bytes of JS and CSS: ${assets.files.join(", ")}`);
    assert.ok(assets.bytes <= 250 * 1024, `${assets.bytes} bytes`);
    assert.ok(!assets.files.some((f) => /\/(PipelinesView|MonitorView|ComputerView)-/.test(f)), assets.files.join(", "));

    progress("Open on a Telegram link says so; Clear takes one entry away");
    const open = await three[0].findElement({ xpath: ".//button[normalize-space()='Open']" });
    assert.equal(await open.getAttribute("title"), "Telegram");
    const clear = await three[1].findElement({ xpath: ".//button[normalize-space()='Clear']" });
    assert.equal(await clear.getAttribute("title"), "Clear this entry");
    await clear.click();
    const left = await waitFor(session, "two entries are left", async () => {
      const shown = await session.executeScript(() => [...document.querySelectorAll("[data-window='feed'] .fd-entry")].map((e) => e.getAttribute("data-entry")));
      return shown.length === 2 ? shown : null;
    });
    assert.deepEqual(left, [ids[0], ids[2]]);

    progress("the title renamed with Enter; Escape leaves it");
    await (await session.findElement(css(".fd-title-button"))).click();
    const name = await waitFor(session, "the name field", async () => (await session.findElements(css("input[aria-label='Feed name']")))[0]);
    assert.equal(await session.switchTo().activeElement().getAttribute("aria-label"), "Feed name");
    await press(session, Key.ESCAPE);
    await waitFor(session, "Escape cancels", async () => (await textOf(session, ".fd-title-button")) === "News");
    await (await session.findElement(css(".fd-title-button"))).click();
    await waitFor(session, "the name field again", async () => (await session.findElements(css("input[aria-label='Feed name']")))[0]);
    await session.actions({ async: true }).keyDown(Key.CONTROL).sendKeys("a").keyUp(Key.CONTROL).sendKeys("Morning news", Key.ENTER).perform();
    await waitFor(session, "the new title shows", async () => (await textOf(session, ".fd-title-button")) === "Morning news");
    void name;
    await screenshot(session, "feed-window-renamed");

    progress("the step's Feed field shows the new name");
    await session.switchTo().window(main);
    await waitFor(session, "the feed field reads the new name", () =>
      session.executeScript((id) => {
        const field = document.querySelector(".st-column [data-setting='feed'] select");
        return field?.options[field.selectedIndex]?.text === "Morning news" && field.value === id;
      }, feedId),
    );

    progress("Clear all asks first, then empties the window");
    await session.switchTo().window((await session.getAllWindowHandles()).find((h) => h !== main));
    await (await button(session, "Clear all")).click();
    await waitFor(session, "it asks", async () => (await textOf(session, ".ap-confirm")).startsWith("Clear all 2?"));
    assert.equal(await session.switchTo().activeElement().getText(), "Clear");
    await (await button(session, "Clear", ".ap-confirm")).click();
    await waitFor(session, "the window is empty", async () => (await textOf(session, "[data-window='feed']")).includes("Nothing yet. New entries appear here, newest first."));
  } finally {
    await session.quit().catch(() => {});
  }
});
