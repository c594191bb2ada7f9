// The drag ghost in the real program: its size bounds, the dragged row's
// name intact in its page, one ghost at most, a late ready leaving it off
// screen, and the row as the screen shows it.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { after, before, test } from "node:test";

import { inPage, openSession, startDriver, until } from "./driver.mjs";

const GHOST_TITLE = "Vantrel drag copy";

// The desktop probe reads the ghost's window as the X server has it.
function probe(...args) {
  return execFileSync(process.env.VANTREL_DESKTOP_PROBE, args, { encoding: "utf8" }).trim();
}
// "shown", "hidden", or "none" before the window was first realised.
const ghostState = () => probe("state", GHOST_TITLE);

let driver;
before(async () => {
  driver = await startDriver();
});
after(() => driver.stop());

test("the drag ghost follows a dragged row", async () => {
  const session = await openSession(driver);
  try {
    const main = await session.getWindowHandle();
    const item = { name: "Mail & news = 2 days", meta: "Every day · ran 2 min ago", enabled: true, current: false };
    const show = (width, height) =>
      inPage(session, (bridge, args) => bridge.invoke("pipelines_ghost_show", args), {
        item,
        x: 200,
        y: 150,
        width,
        height,
      });
    // The ghost's handle once it is the only window beside the main one and not `before`.
    const ghostHandle = (before) =>
      until("the ghost's window", async () => {
        const handles = await session.getAllWindowHandles();
        const found = handles.find((handle) => handle !== main);
        return handles.length === 2 && found !== before && found;
      });
    // The ghost's own view of itself: its size and the row it drew.
    const inGhost = async (handle) => {
      await session.switchTo().window(handle);
      await until("the ghost's page", async () => (await session.findElements({ css: "[data-window='ghost']" })).length);
      // Laid out once the window is on screen, after the page said it was ready.
      await until("the ghost laid out", () => session.executeScript(() => window.innerWidth > 0));
      const seen = await session.executeScript(() => ({
        width: window.innerWidth,
        height: window.innerHeight,
        name: document.querySelector(".ghost-name")?.textContent,
        meta: document.querySelector(".ghost-meta")?.textContent,
        on: document.querySelector(".ghost-switch.on") !== null,
      }));
      await session.switchTo().window(main);
      return seen;
    };

    assert.deepEqual(await show(10, 5), { value: null });
    const first = await ghostHandle();
    const small = await inGhost(first);
    assert.deepEqual(small, { width: 40, height: 20, name: item.name, meta: item.meta, on: true });

    assert.deepEqual(await show(1000, 300), { value: null });
    const handle = await ghostHandle(first);
    assert.equal((await session.getAllWindowHandles()).length, 2, "two shows leave one ghost");
    const large = await inGhost(handle);
    assert.deepEqual({ width: large.width, height: large.height }, { width: 800, height: 200 });

    // The page said it was ready: the ghost is on screen, and the screen shows the row.
    await until("the ghost on screen", async () => ghostState() === "shown");
    // The first frame may come a moment after the window is mapped.
    let seen = [];
    await until("the ghost's first frame", async () => {
      seen = probe("pixels", GHOST_TITLE, "0d2236").split(" ").map(Number);
      return seen[1] > seen[0] * 0.5;
    }).catch(() => undefined);
    const [pixels, rowBackground, colours] = seen;
    assert.equal(pixels, 800 * 200);
    assert.ok(rowBackground > pixels * 0.5, `the row's background fills the ghost (${rowBackground} of ${pixels})`);
    assert.ok(colours > 20, `text drawn on the row (${colours} colours)`);

    // The drag ends; the page's ready comes late and leaves the ghost hidden.
    assert.deepEqual(await inPage(session, (bridge) => bridge.invoke("pipelines_ghost_hide")), { value: null });
    await until("the ghost hidden", async () => ghostState() === "hidden");
    await session.switchTo().window(handle);
    const late = await inPage(session, (bridge) => bridge.invoke("pipelines_ghost_ready"));
    await session.switchTo().window(main);
    assert.deepEqual(late, { value: null });
    // A show would come from work the ready left on the main thread: it has
    // run by the time the window list, read there, is answered.
    assert.equal((await session.getAllWindowHandles()).length, 2, "hidden, not destroyed");
    assert.equal(ghostState(), "hidden");
  } finally {
    await session.quit();
  }
});
