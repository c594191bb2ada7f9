// Steps added with the settings column open, in the real program with the
// mouse and the keyboard, at a small and a large window: each step added
// after the right-most one, and one added with "+ Add node", lands whole
// inside the canvas and beside the column, never under it.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { Origin } from "selenium-webdriver";

import { openSession, scriptTimeouts, startDriver } from "./driver.mjs";
import { css, current, progress, screenshot, state, waitFor } from "./page.mjs";
import { settingsShown } from "./ui.mjs";

const nodeSelector = (id) => `.react-flow__node[data-id="${id}"]`;

let driver;
before(async () => {
  driver = await startDriver();
});
after(() => driver.stop());

// The node's, the canvas's and the column's boxes as drawn.
const boxes = (session, id) =>
  session.executeScript((selector) => {
    const box = (s) => document.querySelector(s)?.getBoundingClientRect().toJSON() ?? null;
    return { node: box(selector), pane: box(".pl-canvas"), column: box("aside.pl-settings") };
  }, nodeSelector(id));

// Whole inside the canvas, and left of the column.
const inView = ({ node, pane, column }) =>
  node && pane && column && node.width > 0 &&
  node.left >= pane.left && node.top >= pane.top && node.right <= pane.right && node.bottom <= pane.bottom &&
  node.right <= column.left;

// Waits for the node to be in view and for the view to come to rest there.
async function restsInView(session, id, what) {
  let last = null;
  try {
    return await waitFor(session, what, async () => {
      const now = await boxes(session, id);
      const same = last && JSON.stringify(now) === JSON.stringify(last.seen);
      if (!same) last = { seen: now, since: Date.now() };
      return inView(now) && same && Date.now() - last.since >= 400 ? now : null;
    });
  } catch (failure) {
    assert.fail(`${failure.message}; drawn: ${JSON.stringify(last?.seen)}`);
  }
}

// A click in the middle of what `selector` finds (CSS, or a locator), as a hand does.
async function clickMiddle(session, selector) {
  const locator = typeof selector === "string" ? css(selector) : selector;
  const el = await waitFor(session, `${JSON.stringify(selector)} is drawn`, async () => (await session.findElements(locator))[0]);
  const r = await session.executeScript((e) => e.getBoundingClientRect().toJSON(), el);
  await session
    .actions({ async: true })
    .move({ origin: Origin.VIEWPORT, x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) })
    .click()
    .perform();
}

// Types into the open picker and chooses the kind, then goes on to its
// settings ("Done, edit settings" when the picker asks what comes next).
// Answers the new node's id.
async function choose(session, query, typeId) {
  const field = await waitFor(session, "the picker's field", async () => (await session.findElements(css(".pl-pick-search")))[0]);
  const before = new Set((await current(session)).nodes.map((n) => n.id));
  await field.sendKeys(query);
  await clickMiddle(session, `.pl-pick-kind[data-kind="${typeId}"]`);
  const added = await waitFor(session, `${typeId} is added`, async () =>
    (await current(session)).nodes.find((n) => n.typeId === typeId && !before.has(n.id)),
  );
  const next = await waitFor(session, "the picker asks what next, or the step is selected", async () => {
    const s = await state(session, "(s) => ({ stage: s.picker?.stage ?? null, selected: s.selectedNodeId })");
    return s.stage === "next" || s.selected === added.id ? s : null;
  });
  if (next.stage === "next") {
    await clickMiddle(session, { xpath: "//*[contains(@class, 'pl-picker')]//button[normalize-space()='Done, edit settings']" });
  }
  await settingsShown(session, added.id);
  return added.id;
}

for (const [width, height] of [
  [1280, 800],
  [1920, 1080],
]) {
  test(`at ${width}×${height}, a step added beside the open settings column lands in view`, async () => {
    const session = await openSession(driver);
    try {
      await session.manage().setTimeouts(scriptTimeouts());
      await session.manage().window().setRect({ width, height });
      await waitFor(session, "the pipelines are loaded", () => state(session, "(s) => s.loaded"));

      progress("a new pipeline with a schedule");
      await clickMiddle(session, ".pl-side-head .pl-primary");
      let last = await choose(session, "every", "local.schedule.every");

      // Each step after the right-most one, from its output, until the
      // steps have crossed the canvas's width once.
      for (let i = 1; i <= 6; i++) {
        progress(`step ${i} after the right-most one`);
        await clickMiddle(session, `${nodeSelector(last)} .react-flow__handle.source[data-handleid="out"]`);
        last = await choose(session, "delay", "logic.delay");
        const seen = await restsInView(session, last, `step ${i} lies whole in the canvas, beside the column`);
        assert.ok(seen.node.right <= seen.column.left, JSON.stringify(seen));
        if (i === 3) await screenshot(session, `new-node-beside-column-${width}`);
      }

      progress('"+ Add node" with the column open');
      await clickMiddle(session, ".pl-toolbar .pl-primary");
      const added = await choose(session, "delay", "logic.delay");
      await restsInView(session, added, "the added step lies whole in the canvas, beside the column");
    } finally {
      await session.quit();
    }
  });
}
