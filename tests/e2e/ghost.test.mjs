// The drag ghost in the real program: its size bounds, the dragged row's
// name intact in its page, one ghost at most, a late ready leaving it off
// screen, and the row as a screenshot shows it.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { inflateSync } from "node:zlib";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, test } from "node:test";

import { inPage, openSession, startDriver } from "./driver.mjs";

const GHOST_TITLE = "Vantrel drag copy";

// "IsViewable", "IsUnMapped" or "IsUnviewable", as the X server says; "none"
// before the window was first realised.
function mapState() {
  try {
    const info = execFileSync("xwininfo", ["-name", GHOST_TITLE], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
    return /Map State: (\w+)/.exec(info)?.[1] ?? "none";
  } catch {
    return "none";
  }
}

// RGBA pixels of an 8-bit, non-interlaced PNG (colour types 2 and 6).
function pngPixels(png) {
  let at = 8;
  let width = 0;
  let height = 0;
  let channels = 4;
  const data = [];
  while (at < png.length) {
    const length = png.readUInt32BE(at);
    const type = png.toString("latin1", at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assert.equal(body[8], 8, "8 bits a sample");
      channels = body[9] === 6 ? 4 : 3;
    } else if (type === "IDAT") {
      data.push(body);
    }
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const out = Buffer.alloc(width * height * 4);
  let previous = Buffer.alloc(stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? line[i - channels] : 0;
      const b = previous[i];
      const c = i >= channels ? previous[i - channels] : 0;
      const p = a + b - c;
      const pa = Math.abs(p - a);
      const pb = Math.abs(p - b);
      const pc = Math.abs(p - c);
      const paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      const add = [0, a, b, (a + b) >> 1, paeth][filter];
      line[i] = (line[i] + add) & 0xff;
    }
    for (let x = 0; x < width; x++) {
      for (let k = 0; k < 4; k++) out[(y * width + x) * 4 + k] = k < channels ? line[x * channels + k] : 255;
    }
    previous = line;
  }
  return { width, height, pixels: out };
}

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
    const ghostHandle = async (before) => {
      let found;
      await session.wait(async () => {
        const handles = await session.getAllWindowHandles();
        found = handles.find((handle) => handle !== main);
        return handles.length === 2 && found !== before;
      }, 5000);
      return found;
    };
    // The ghost's own view of itself: its size and the row it drew.
    const inGhost = async (handle) => {
      await session.switchTo().window(handle);
      await session.wait(async () => (await session.findElements({ css: "[data-window='ghost']" })).length, 5000);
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

    // The page said it was ready: the ghost is on screen, and shows the row.
    await session.wait(async () => mapState() === "IsViewable", 5000);
    await session.switchTo().window(handle);
    const shot = pngPixels(Buffer.from(await session.takeScreenshot(), "base64"));
    await session.switchTo().window(main);
    assert.ok(shot.width >= 400, `a screenshot ${shot.width} wide`);
    const colours = new Set();
    let rowBackground = 0;
    for (let i = 0; i < shot.pixels.length; i += 4) {
      const [r, g, b] = [shot.pixels[i], shot.pixels[i + 1], shot.pixels[i + 2]];
      colours.add((r << 16) | (g << 8) | b);
      if (Math.abs(r - 0x0d) < 6 && Math.abs(g - 0x22) < 6 && Math.abs(b - 0x36) < 6) rowBackground++;
    }
    assert.ok(rowBackground > (shot.pixels.length / 4) * 0.5, "the row's background fills the ghost");
    assert.ok(colours.size > 20, `text drawn on the row (${colours.size} colours)`);

    // The drag ends; the page's ready comes late and leaves the ghost hidden.
    assert.deepEqual(await inPage(session, (bridge) => bridge.invoke("pipelines_ghost_hide")), { value: null });
    await session.wait(async () => mapState() !== "IsViewable", 5000);
    await session.switchTo().window(handle);
    const late = await inPage(session, (bridge) => bridge.invoke("pipelines_ghost_ready"));
    await session.switchTo().window(main);
    assert.deepEqual(late, { value: null });
    await sleep(300);
    assert.equal(mapState(), "IsUnMapped");
    assert.equal((await session.getAllWindowHandles()).length, 2, "hidden, not destroyed");
  } finally {
    await session.quit();
  }
});
