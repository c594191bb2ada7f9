// The first pipeline made with the keyboard alone, in the real window: keys
// go to whatever has the focus, nothing is clicked. After every action the
// focus is on the control a person would name, never on the page itself,
// and it shows a ring; axe-core's WCAG 2.1 A and AA checks find nothing in
// any of the states on the way. A screenshot is taken at each step.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { Key } from "selenium-webdriver";

import { assertFocus, axeViolations, focused, tabTo } from "./a11y.mjs";
import { openWindow } from "./driver.mjs";
import { css, ctrl, current, press, progress, screenshot, startRig, state, waitFor } from "./page.mjs";

let rig;
let session;
before(async () => {
  rig = await startRig("keyboard-road-");
  session = await openWindow(rig.driver);
});
after(async () => {
  await session?.quit().catch(() => {});
  rig?.end();
});

let shot = 0;
// The state on screen: looked at in its screenshot, and checked by axe.
async function checked(name) {
  await screenshot(session, `keyboard-${String(++shot).padStart(2, "0")}-${name}`);
  assert.deepEqual(await axeViolations(session), [], `axe finds nothing wrong with ${name}`);
}

const shown = (selector) => waitFor(session, selector, async () => (await session.findElements(css(selector))).length > 0);
const problemsLine = () => session.executeScript(() => document.querySelector(".pl-header [data-line='problems']")?.textContent ?? null);
const gone = (selector) => waitFor(session, `${selector} is gone`, async () => (await session.findElements(css(selector))).length === 0);

test("a first pipeline, switched on, its history, Settings and an app's details, with the keyboard alone", async () => {
  await shown("[data-panel='first-run']");
  await checked("first-run");

  progress("+ New");
  await tabTo(session, "“+ New”", (f) => f.text === "+ New");
  await press(session, Key.ENTER);
  await assertFocus(session, "the picker's search", (f) => f.classes.includes("pl-pick-search"));
  await checked("picker");

  progress("Schedule, typed and highlighted");
  await press(session, "schedule");
  const highlighted = await waitFor(session, "the search tells which node is highlighted", () =>
    session.executeScript(() => {
      const search = document.querySelector(".pl-pick-search");
      const option = document.getElementById(search?.getAttribute("aria-activedescendant") ?? "");
      return option?.getAttribute("role") === "option" && option.getAttribute("aria-selected") === "true" ? option.textContent : null;
    }),
  );
  assert.match(highlighted, /^Schedule/);
  await checked("picker-search");
  await press(session, Key.ENTER);
  await assertFocus(session, "the picker's first next step", (f) => f.within.includes(".pl-picker") && f.text.startsWith("Desktop notification"));
  // What the header says it lacks is of the graph on screen, the trigger in it.
  await waitFor(session, "the header asks for a step after the Schedule", async () => (await problemsLine()) === "To turn it on: Connect Schedule to something to do.");
  await checked("picker-next");

  progress("Desktop notification");
  await press(session, Key.ENTER);
  await waitFor(session, "the picker asks after the notification", async () =>
    (await session.findElement(css(".pl-picker")).getText()).includes("Desktop notification added. What next?"),
  );
  await assertFocus(session, "the notification's first next step", (f) => f.within.includes(".pl-picker") && f.tag === "button");
  await waitFor(session, "the header has nothing left to ask", async () => (await problemsLine()) === null);
  await tabTo(session, "“Done, edit settings”", (f) => f.text === "Done, edit settings");
  await press(session, Key.ENTER);
  await assertFocus(session, "the notification's Title", (f) => f.setting === "title" && f.tag === "input");
  await checked("settings");

  progress("its Title");
  // What the field holds is replaced, as a person does.
  await ctrl(session, "a");
  await press(session, "Time for a break");
  await waitFor(session, "the Title is kept", async () =>
    (await current(session))?.nodes.find((n) => n.typeId === "local.notify.desktop")?.config.title === "Time for a break",
  );
  assert.deepEqual((await current(session)).nodes.map((n) => n.typeId).sort(), ["local.notify.desktop", "local.schedule.every"]);

  progress("the picker, opened and left with Escape");
  await tabTo(session, "“+ Add node”", (f) => f.text === "+ Add node", { back: true });
  await press(session, Key.ENTER);
  await assertFocus(session, "the picker's search", (f) => f.classes.includes("pl-pick-search"));
  await press(session, Key.ESCAPE);
  await gone(".pl-picker");
  await assertFocus(session, "“+ Add node” again", (f) => f.text === "+ Add node");

  progress("switched on through the review");
  await tabTo(session, "the pipeline's switch", (f) => f.role === "switch" && f.within.includes(".pl-header"), { back: true, most: 60 });
  await press(session, Key.ENTER);
  await assertFocus(session, "the review's first button", (f) => f.within.includes("[data-sheet]") && f.text === "Not now");
  // Round the review and back: Tab never leaves it.
  const stops = await session.executeScript(() => document.querySelectorAll("[data-sheet='review'] button, [data-sheet='review'] summary").length);
  for (let i = 0; i <= stops; i++) {
    await press(session, Key.TAB);
    const f = await focused(session);
    assert.ok(f.within.includes("[data-sheet]"), `Tab ${i + 1} stays in the review (${JSON.stringify(f)})`);
  }
  await checked("review");
  await tabTo(session, "“Switch on”", (f) => f.text === "Switch on");
  await press(session, Key.ENTER);
  await waitFor(session, "the pipeline is on", async () => (await current(session))?.enabled === true);
  await gone("[data-sheet='review']");
  await assertFocus(session, "the switch, on", (f) => f.role === "switch" && f.within.includes(".pl-header") && f.text === "On");

  progress("its History");
  await tabTo(session, "“History”", (f) => f.text === "History");
  await press(session, Key.ENTER);
  await shown("[data-panel='history']");
  await assertFocus(session, "“History”, with the panel open", (f) => f.text === "History");
  await checked("history");

  progress("Settings, opened and closed");
  await tabTo(session, "the window's Settings", (f) => f.text === "Settings" && f.within.includes(".top-bar"), { back: true, most: 40 });
  await press(session, Key.ENTER);
  await assertFocus(session, "Settings' Close", (f) => f.within.includes("[role=dialog]") && f.text === "Close");
  for (let i = 0; i < 12; i++) {
    await press(session, Key.TAB);
    assert.ok((await focused(session)).within.includes("[role=dialog]"), `Tab ${i + 1} stays in Settings`);
  }
  await checked("settings-dialog");
  await press(session, Key.ESCAPE);
  await gone("[role=dialog][aria-label='Settings']");
  await assertFocus(session, "the window's Settings again", (f) => f.text === "Settings" && f.within.includes(".top-bar"));

  progress("This computer, by the view tabs' arrow keys");
  await tabTo(session, "the Pipelines tab", (f) => f.role === "tab" && f.text.startsWith("Pipelines"), { back: true });
  await press(session, Key.ARROW_RIGHT);
  await assertFocus(session, "the This computer tab", (f) => f.role === "tab" && f.text === "This computer");
  await waitFor(session, "This computer shows", async () => (await state(session, "() => window.__vantrelStores.appView.getState().view")) === "processes");
  await shown(".graph-canvas .node.app");

  progress("an app's details");
  await tabTo(session, "the graph's boxes", (f) => f.within.includes(".graph-canvas") && f.classes.includes("node"));
  let box = await focused(session);
  for (let i = 0; i < 30 && !(box.classes.includes("app") && box.classes.includes("kind-app")); i++) {
    await press(session, Key.ARROW_DOWN);
    box = await assertFocus(session, "a box of the graph", (f) => f.classes.includes("node"));
  }
  assert.ok(box.classes.includes("kind-app"), `the arrows reach an app (${JSON.stringify(box)})`);
  await press(session, Key.ENTER);
  await waitFor(session, "the app's details", () =>
    session.executeScript(() => Boolean(document.querySelector(".detail-panel h2, .detail-panel h3")) && !document.querySelector(".detail-panel > .loading")),
  );
  await assertFocus(session, `${box.label}, with its details open`, (f) => f.label === box.label && f.classes.includes("node"));
  await checked("app-details");

  progress("the List's rows and their menu");
  await tabTo(session, "the Tree tab", (f) => f.role === "tab" && f.text === "Tree", { back: true });
  await press(session, Key.ARROW_RIGHT);
  await assertFocus(session, "the List tab", (f) => f.role === "tab" && f.text === "List");
  await shown(".list-view tr[data-app]");
  let row = await tabTo(session, "a row of the first table", (f) => f.tag === "tr");
  // The program's own row offers no menu.
  for (let i = 0; i < 15 && row.text.includes("this app"); i++) {
    await press(session, Key.ARROW_DOWN);
    row = await assertFocus(session, "a row of the table", (f) => f.tag === "tr");
  }
  await session.actions({ async: true }).keyDown(Key.SHIFT).sendKeys(Key.F10).keyUp(Key.SHIFT).perform();
  await assertFocus(session, "the row's menu", (f) => f.role === "menuitem");
  await checked("list-menu");
  await press(session, Key.ESCAPE);
  await gone(".context-menu");
  // The row may belong to another test's process, which can quit meanwhile:
  // then the row that moved up into its place has the keyboard.
  await assertFocus(
    session,
    "the row again, or the one in its place once its app is gone",
    (f) => f.tag === "tr" && f.app !== null && (f.app === row.app || f.present === false),
    `[aria-label="Top 15 by CPU"] tr[data-app=${JSON.stringify(row.app)}]`,
  );
});
