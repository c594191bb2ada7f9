// The Pipelines view in the real program, driven with the mouse and the
// keyboard: the first-run panel, the picker, wiring, frames, undo, tidy-up
// as the database stores it, run pulses, the list's menu and drag-out, and
// what the main window loads before it first paints.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { statSync } from "node:fs";
import { after, before, test } from "node:test";

import { Key, Origin } from "selenium-webdriver";

import { inPage, openSession, scriptTimeouts, startDriver } from "./driver.mjs";
import { clickOn, css, ctrl, current, drawn, progress, saved, screenshot, state, waitFor } from "./page.mjs";

const database = () => `${process.env.XDG_DATA_HOME}/app.vantrel/pipelines.sqlite3`;
const sqlite = (...args) => execFileSync("sqlite3", [...args]).toString();
const FIRST_LOAD_MOST = 400 * 1024;

const stored = () =>
  JSON.parse(sqlite("-json", database(), "SELECT id, name, enabled, graph FROM workflows;") || "[]").map(
    (row) => ({ ...row, ...JSON.parse(row.graph) }),
  );

const nodeSelector = (id) => `.react-flow__node[data-id="${id}"]`;
const handle = (id, port, type) => css(`${nodeSelector(id)} .react-flow__handle.${type}[data-handleid="${port}"]`);

// A mouse drag between the middles of two elements, in window coordinates.
async function drag(session, from, to) {
  // No node selected: the settings column would narrow the canvas under the mouse.
  await inPage(session, () => window.__vantrelStores.pipelines.getState().selectNode(null));
  // A save answered after the drop would also take its sentence away.
  await saved(session);
  await drawn(session);
  await session.findElement(css(".react-flow__controls-fitview")).click();
  await drawn(session);
  const middle = async (locator) => {
    const r = await session.executeScript((el) => el.getBoundingClientRect().toJSON(), await session.findElement(locator));
    return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) };
  };
  const a = await middle(from);
  const b = await middle(to);
  await session
    .actions({ async: true })
    .move({ origin: Origin.VIEWPORT, ...a })
    .press()
    .move({ origin: Origin.VIEWPORT, x: a.x + 12, y: a.y + 4, duration: 100 })
    .move({ origin: Origin.VIEWPORT, x: b.x - 6, y: b.y, duration: 300 })
    .move({ origin: Origin.VIEWPORT, ...b, duration: 100 })
    .release()
    .perform();
  // Let go once the page draws no wire: what the drop did shows by then.
  await waitFor(session, "the wire is let go", async () => (await session.findElements(css(".react-flow__connectionline"))).length === 0);
}

async function escapePicker(session) {
  await session.actions({ async: true }).sendKeys(Key.ESCAPE).perform();
  await waitFor(session, "the picker closes", async () => (await session.findElements(css(".pl-picker"))).length === 0);
}

async function pickerText(session) {
  const el = await session.findElements(css(".pl-picker"));
  return el.length ? el[0].getText() : "";
}

let driver;
before(async () => {
  driver = await startDriver();
});
after(() => driver.stop());

test("the pipelines view, built with the mouse and the keyboard", async () => {
  const session = await openSession(driver);
  try {
    await session.manage().setTimeouts(scriptTimeouts());
    // No pipeline yet: the first-run panel, and no canvas code asked for.
    const panel = await waitFor(session, "the first-run panel shows", async () => {
      const found = await session.findElements(css("[data-panel='first-run']"));
      return found.length ? found[0].getText() : null;
    });
    assert.match(panel, /Let your computer do things for you/);
    await drawn(session);
    // The program's scheme gives neither resource timing nor fetch: what the
    // document asked for is its scripts, module preloads and style sheets, all
    // of it by now (a superset of what came before the first paint); their
    // sizes are those of the built files the program carries.
    const requested = await session.executeScript(() =>
      [...document.querySelectorAll("script[src], link[rel='modulepreload'], link[rel='stylesheet']")].map(
        (el) => new URL(el.getAttribute("src") ?? el.getAttribute("href"), location.href).pathname,
      ),
    );
    const counted = [...new Set(requested)].map((path) => [path, statSync(`${process.env.VANTREL_E2E_UI_DIST}${path}`).size]);
    const bytes = counted.reduce((sum, [, size]) => sum + size, 0);
    assert.ok(!requested.some((path) => /\/Canvas-[^/]*\.(js|css)$/.test(path)), `no canvas chunk without a pipeline: ${requested.join(" ")}`);
    console.log(`first load: ${bytes} bytes of JavaScript and CSS: ${JSON.stringify(counted)}`);
    assert.ok(bytes <= FIRST_LOAD_MOST, `${bytes} bytes before the first paint`);
    await screenshot(session, "first-run");

    progress('"+ New" opens the picker');
    // "+ New" opens the picker with its field focused; "every" and Enter add the schedule.
    await session.findElement(css(".pl-side-head .pl-primary")).click();
    await waitFor(session, "the picker's field has the focus", () =>
      session.executeScript(() => document.activeElement?.classList.contains("pl-pick-search")),
    );
    await session.actions({ async: true }).sendKeys("every").perform();
    await session.actions({ async: true }).sendKeys(Key.ENTER).perform();
    const withTrigger = await waitFor(session, "the schedule trigger is added", async () => {
      const w = await current(session);
      return w?.nodes.some((n) => n.typeId.startsWith("local.schedule.")) ? w : null;
    });
    const scheduled = withTrigger.nodes.find((n) => n.typeId.startsWith("local.schedule."));
    const trigger = scheduled.id;
    const scheduleName = await state(session, `(s) => s.registry.types.find((t) => t.typeId === ${JSON.stringify(scheduled.typeId)}).name`);
    await waitFor(session, "the picker asks what comes next", async () => (await pickerText(session)).includes(`${scheduleName} added. What next?`));
    await escapePicker(session);

    progress('Its output offers only kinds');
    // Its output offers only kinds that take what it gives.
    await session.findElement(handle(trigger, "out", "source")).click();
    await waitFor(session, "the picker opens on the output", async () => (await session.findElements(css(".pl-pick-search"))).length > 0);
    const categories = await session.findElements(css(".pl-pick-cat[data-category]"));
    assert.ok(categories.length > 0, "more than ten kinds fit: the picker shows categories");
    await screenshot(session, "picker-categories");
    await session.actions({ async: true }).sendKeys("file").perform();
    // The list read with the field it answers: typed keys can still be on their way.
    const offered = await waitFor(session, "kinds are listed for “file”", () =>
      session.executeScript(() => {
        const ids = [...document.querySelectorAll(".pl-pick-kind[data-kind]")].map((k) => k.dataset.kind);
        return document.querySelector(".pl-pick-search")?.value === "file" && ids.length ? ids : null;
      }),
    );
    assert.ok(offered.includes("local.file.read"), offered.join(" "));
    assert.ok(!offered.includes("local.file.move"), "a step taking files doesn't fit after a schedule");
    assert.ok(!offered.includes("local.folder.watch"), "a trigger doesn't fit after an output");
    // A desktop notification after it.
    // Erased with keys: clear() empties the field behind React's back, and a
    // render in between (a save's answer landing) puts "file" back.
    const field = await session.findElement(css(".pl-pick-search"));
    await field.sendKeys(Key.END, Key.BACK_SPACE.repeat("file".length), "desktop notification", Key.ENTER);
    await waitFor(session, "the notification is added", async () => /Desktop notification added\. What next\?/.test(await pickerText(session)));
    await escapePicker(session);
    let w = await current(session);
    const notify = w.nodes.find((n) => n.typeId === "local.notify.desktop").id;
    assert.ok(w.edges.some((e) => e.fromNode === trigger && e.toNode === notify), "the notification is wired after the schedule");

    progress('More steps through the store');
    // More steps through the store, to wire by hand.
    const registry = await state(session, "(s) => s.registry.types.map((t) => ({ typeId: t.typeId, sendsOut: t.sendsOut, inputs: t.inputs }))");
    const sender = registry.find((t) => t.sendsOut && t.inputs.some((p) => p.dataType === "any" && p.id !== "via"));
    const add = (typeId, x, y) =>
      inPage(
        session,
        (bridge, typeId, x, y) => {
          const store = window.__vantrelStores.pipelines;
          const s = store.getState();
          const k = s.registry.types.find((t) => t.typeId === typeId);
          const id = crypto.randomUUID();
          s.edit(s.currentId, (g) => ({
            ...g,
            nodes: [...g.nodes, { id, kind: k.kind, typeId, position: { x, y }, config: structuredClone(k.defaultConfig), parent: null }],
          }));
          return id;
        },
        typeId,
        x,
        y,
      ).then((r) => r.value);
    const clip = await add("local.clipboard.changed", 0, 300);
    const move = await add("local.file.move", 320, 420);
    const read = await add("local.file.read", 640, 300);
    const delay = await add("logic.delay", 640, 60);
    await waitFor(session, "the new nodes are drawn", async () => (await session.findElements(css(nodeSelector(delay)))).length > 0);
    await session.findElement(css(".react-flow__controls-fitview")).click();
    await drawn(session);

    progress('A type mismatch');
    // A type mismatch doesn't connect.
    await drag(session, handle(clip, "out", "source"), handle(move, "in", "target"));
    w = await current(session);
    assert.ok(!w.edges.some((e) => e.fromNode === clip && e.toNode === move), "copied text doesn't feed a step taking files");
    await escapePicker(session);
    // A fitting wire does.
    await drag(session, handle(clip, "out", "source"), handle(read, "in", "target"));
    await waitFor(session, "the clipboard is wired into the read step", async () => {
      const g = await current(session);
      return g.edges.some((e) => e.fromNode === clip && e.toNode === read);
    });
    await drag(session, handle(notify, "out", "source"), handle(delay, "in", "target"));
    await waitFor(session, "the notification is wired into the delay", async () => {
      const g = await current(session);
      return g.edges.some((e) => e.fromNode === notify && e.toNode === delay);
    });
    if (sender) {
      const out = await add(sender.typeId, 960, 300);
      await waitFor(session, "the sending step is drawn", async () => (await session.findElements(css(nodeSelector(out)))).length > 0);
      const port = sender.inputs.find((p) => p.dataType === "any" && p.id !== "via").id;
      await drag(session, handle(read, "out", "source"), handle(out, port, "target"));
      const error = await waitFor(session, "the restricted-data sentence is the store's error", () => state(session, "(s) => s.error"));
      assert.match(error, /can't get what you copy from/);
      // It needs a cloud model's key to run; the run below is the rest's.
      await inPage(
        session,
        (bridge, id) => {
          const s = window.__vantrelStores.pipelines.getState();
          s.edit(s.currentId, (g) => ({ ...g, nodes: g.nodes.filter((n) => n.id !== id), edges: g.edges.filter((e) => e.toNode !== id && e.fromNode !== id) }));
        },
        out,
      );
      await waitFor(session, "the sending step is gone", async () => (await session.findElements(css(nodeSelector(out)))).length === 0);
      // Its save's answer takes the sentence away.
      await saved(session);
    } else {
      console.log("no kind in the catalogue sends data out: the restricted-data wire is left to the graph rules' tests");
    }
    await session.findElement(css(".react-flow__controls-fitview")).click();
    await drawn(session);
    await screenshot(session, "wired-six");

    progress('Two nodes grouped');
    // Two nodes grouped with Ctrl+G, ungrouped with Ctrl+Shift+G, and Ctrl+Z undoes.
    // The right one first: a lone selection opens the settings column on the right.
    const clickAt = (id, withCtrl) => clickOn(session, css(`${nodeSelector(id)} .pl-node-head`), withCtrl);
    await clickAt(read, false);
    await clickAt(clip, true);
    await waitFor(session, "two nodes are selected", async () => (await state(session, "(s) => s.selection.length")) === 2);
    await ctrl(session, "g");
    const grouped = await waitFor(session, "a frame holds both", async () => {
      const g = await current(session);
      const frame = g.nodes.find((n) => n.kind === "group");
      return frame && g.nodes.filter((n) => n.parent === frame.id).length === 2 ? { g, frame } : null;
    });
    assert.equal(grouped.frame.config.title, "Group");
    await drawn(session);
    await screenshot(session, "group-frame");
    await ctrl(session, Key.SHIFT, "g");
    await waitFor(session, "the frame is gone, the steps stay", async () => {
      const g = await current(session);
      return !g.nodes.some((n) => n.kind === "group") && g.nodes.some((n) => n.id === clip && !n.parent);
    });
    await session.findElement(css(".react-flow__pane")).click();
    await ctrl(session, "z");
    await waitFor(session, "undo brings the frame back", async () => (await current(session)).nodes.some((n) => n.kind === "group"));
    await ctrl(session, "z");
    await waitFor(session, "undo again removes it", async () => !(await current(session)).nodes.some((n) => n.kind === "group"));

    progress('Tidy up, saved');
    // Tidy up, saved: multiples of 300 and 140 in the database.
    await session.findElement(css(".pl-toolbar button[title^='Tidy up']")).click();
    await inPage(session, () => window.__vantrelStores.pipelines.getState().flushSave());
    const id = (await current(session)).id;
    const tidied = await waitFor(session, "the tidied graph is stored", async () => {
      const row = stored().find((r) => r.id === id);
      const flow = row?.nodes.filter((n) => !n.parent && ["trigger", "action", "ai", "logic", "approval"].includes(n.kind)) ?? [];
      return flow.length >= 5 && flow.every((n) => n.position.x % 300 === 0 && n.position.y % 140 === 0) ? row : null;
    });
    assert.equal(tidied.nodes.find((n) => n.id === trigger).position.x, 0);

    progress("A node dragged with the mouse");
    // A node dragged with the mouse: its edge follows it, the stored graph keeps
    // where it was dropped, and Ctrl+Z puts it back.
    await inPage(session, () => window.__vantrelStores.pipelines.getState().selectNode(null));
    await session.findElement(css(".react-flow__controls-fitview")).click();
    await drawn(session);
    const before = (await current(session)).nodes.find((n) => n.id === notify).position;
    const leaving = (await current(session)).edges.find((e) => e.fromNode === notify);
    const look = () =>
      session.executeScript(
        (node, edge) => {
          const box = document.querySelector(node).getBoundingClientRect();
          const zoom = Number(/scale\(([\d.]+)\)/.exec(document.querySelector(".react-flow__viewport").style.transform)[1]);
          const start = document.querySelector(edge).getAttribute("d").match(/-?[\d.]+/g).slice(0, 2).map(Number);
          return { x: box.x, y: box.y, zoom, start };
        },
        `${nodeSelector(notify)} .pl-node-head`,
        `.react-flow__edge[data-id="${leaving.id}"] .react-flow__edge-path`,
      );
    const seen = await look();
    // The drag starts with the first move past a pixel, and counts from there.
    const from = { x: Math.round(seen.x + 20), y: Math.round(seen.y + 8) };
    await session
      .actions({ async: true })
      .move({ origin: Origin.VIEWPORT, ...from })
      .press()
      .move({ origin: Origin.VIEWPORT, x: from.x + 2, y: from.y + 1 })
      .move({ origin: Origin.VIEWPORT, x: from.x + 42, y: from.y + 21, duration: 200 })
      .move({ origin: Origin.VIEWPORT, x: from.x + 122, y: from.y + 61, duration: 300 })
      .release()
      .perform();
    const moved = { x: before.x + 120 / seen.zoom, y: before.y + 60 / seen.zoom };
    const dropped = await waitFor(session, "the stored graph keeps the drop", async () => {
      const p = (await current(session)).nodes.find((n) => n.id === notify).position;
      return Math.abs(p.x - moved.x) <= 2 && Math.abs(p.y - moved.y) <= 2 ? p : null;
    });
    const after = await look();
    assert.ok(Math.abs(after.x - seen.x - 120) <= 2 && Math.abs(after.y - seen.y - 60) <= 2, JSON.stringify({ seen, after }));
    const followed = [after.start[0] - seen.start[0], after.start[1] - seen.start[1]];
    assert.ok(Math.abs(followed[0] - (dropped.x - before.x)) <= 2 && Math.abs(followed[1] - (dropped.y - before.y)) <= 2, `the edge moved by ${followed}`);
    await session.findElement(css(".react-flow__pane")).click();
    await ctrl(session, "z");
    await waitFor(session, "undo puts the node back", async () => {
      const p = (await current(session)).nodes.find((n) => n.id === notify).position;
      return p.x === before.x && p.y === before.y;
    });
    await waitFor(session, "the canvas draws it back in its place", async () => {
      const back = await look();
      return Math.abs(back.x - seen.x) <= 2 && Math.abs(back.y - seen.y) <= 2 && back.start.every((v, i) => Math.abs(v - seen.start[i]) <= 1);
    });

    progress('Run now:');
    // Run now: pulses travel the wired edges.
    const pulsesSeen = inPage(session, async () => {
      // Bounded by the script's time-out, the test's budget.
      while (!document.querySelector("circle.pl-pulse")) await new Promise((resolve) => requestAnimationFrame(resolve));
      return true;
    });
    await session.findElement(css(".pl-header button[title^='Run this pipeline once now']")).click();
    assert.deepEqual(await pulsesSeen, { value: true });

    progress('Eight nodes bring');
    // Eight nodes bring the overview map.
    const count = (await current(session)).nodes.length;
    for (let n = count; n < 7; n++) await add("core.note", 300 * (n - count), -200);
    await waitFor(session, "seven nodes are drawn", async () => (await session.findElements(css(".react-flow__node"))).length === 7);
    assert.equal((await session.findElements(css(".react-flow__minimap"))).length, 0, "seven nodes, no map");
    await add("core.note", 0, -350);
    await waitFor(session, "the overview map shows at eight nodes", async () => (await session.findElements(css(".react-flow__minimap"))).length > 0);
    await drawn(session);
    await screenshot(session, "overview-map");

    progress('The "$" and "Uses Ollama" tags');
    // The "$" tag opens the kind's prices; "Uses Ollama" names the local model's keep-alive.
    // Above the rest, so that their notes open over the canvas.
    const priced = await add("aws.trigger.alarm", 0, -600);
    const summary = await add("ai.summarize", 300, -600);
    await waitFor(session, "the priced and AI steps are drawn", async () => (await session.findElements(css(nodeSelector(summary)))).length > 0);
    await inPage(session, () => window.__vantrelStores.pipelines.getState().selectNode(null));
    await session.findElement(css(".react-flow__controls-fitview")).click();
    await drawn(session);
    const tagText = async (nodeId, tag) => {
      await session.executeScript((el) => el.click(), await session.findElement(css(`${nodeSelector(nodeId)} .pl-tag${tag}`)));
      return waitFor(session, "the tag's note opens", async () => {
        const found = await session.findElements(css(`${nodeSelector(nodeId)} .pl-popover`));
        return found.length ? found[0].getText() : null;
      });
    };
    const prices = await tagText(priced, ".pl-cost");
    assert.match(prices, /^This step costs money\s*CloudWatch API requests, per 1,000 \(the first million a month free\)\s*\$0\.01/);
    assert.match(prices, /Billed by AWS, on the bill of the AWS account you choose\. Vantrel itself charges nothing for it\./);
    await screenshot(session, "price-panel");
    // No local AI runs here: the note names no model, and the keep-alive the local AI reports.
    const note = await tagText(summary, ":not(.pl-cost)");
    assert.match(note, /^When this step runs, Vantrel asks Ollama \(the model chosen in Ask → Settings\) to summarize what reaches this step in one sentence\./);
    assert.match(note, /frees it 5 minutes after the last question/);

    progress('Duplicate:');
    // Duplicate: a switched-off copy right below.
    await inPage(session, () => window.__vantrelStores.pipelines.getState().flushSave());
    const item = await session.findElement(css(`.pl-item[data-item="${id}"]`));
    await session.actions({ async: true }).contextClick(item).perform();
    await session.findElement(css(".pl-menu button[title^='A switched-off copy']")).click();
    const list = await waitFor(session, "the copy follows the original", async () => {
      const ids = await state(session, "(s) => s.workflows.map((w) => ({ id: w.id, enabled: w.enabled, name: w.name }))");
      return ids.length === 2 ? ids : null;
    });
    assert.equal(list[0].id, id);
    assert.equal(list[1].enabled, false);

    progress('An item released past');
    // An item released past the window's edge opens in its own window.
    const main = await session.getWindowHandle();
    const source = await session.findElement(css(`.pl-item[data-item="${list[1].id}"]`));
    const rect = await source.getRect();
    const size = await session.executeScript(() => ({ width: window.innerWidth, height: window.innerHeight }));
    const startX = Math.round(rect.x + 30);
    const startY = Math.round(rect.y + rect.height / 2);
    // WebKitWebDriver refuses pointer moves past the window's edge, and a refused
    // action can leave its button held; the page gets the same pointer events itself.
    await inPage(
      session,
      async (bridge, itemId, x, y, width) => {
        const el = document.querySelector(`.pl-item[data-item="${itemId}"]`);
        const fire = (type, cx) =>
          el.dispatchEvent(
            new PointerEvent(type, { bubbles: true, pointerId: 7, button: 0, buttons: type === "pointerup" ? 0 : 1, clientX: cx, clientY: y, screenX: window.screenX + cx, screenY: window.screenY + y }),
          );
        el.setPointerCapture = () => {};
        fire("pointerdown", x);
        await new Promise((r) => setTimeout(r, 50));
        fire("pointermove", x + 10);
        await new Promise((r) => setTimeout(r, 50));
        fire("pointermove", width + 60);
        await new Promise((r) => setTimeout(r, 50));
        fire("pointerup", width + 60);
      },
      list[1].id,
      startX,
      startY,
      size.width,
    );
    const opened = await waitFor(session, "the pipeline opens in a window of its own", async () => {
      for (const h of await session.getAllWindowHandles()) {
        if (h === main) continue;
        await session.switchTo().window(h);
        const found = await session.findElements(css("[data-window='pipeline']"));
        if (found.length) return h;
      }
      await session.switchTo().window(main);
      return null;
    });
    const single = await waitFor(session, "its window shows that pipeline without the list", () =>
      state(session, "(s) => s.loaded && s.currentId && { s: s.currentId, sidebar: document.querySelectorAll('.pl-sidebar').length }"),
    );
    assert.deepEqual(single, { s: list[1].id, sidebar: 0 });
    assert.ok(opened);
    await session.switchTo().window(main);

    progress('A feed with new entries');
    // A feed step's new entry puts a button on its list item, which opens the feed's window.
    const fed = (
      await inPage(session, async (bridge) => {
        const s = window.__vantrelStores.pipelines.getState();
        const config = (typeId) => structuredClone(s.registry.types.find((t) => t.typeId === typeId).defaultConfig);
        const made = await bridge.invoke("pipelines_create", { name: "Feed me" });
        const nodes = [
          { id: "t", kind: "trigger", typeId: "local.schedule.every", position: { x: 0, y: 0 }, config: config("local.schedule.every") },
          { id: "f", kind: "action", typeId: "local.notify.feed", position: { x: 300, y: 0 }, config: { ...config("local.notify.feed"), text: "Hello", title: "Greetings" } },
        ];
        const edges = [{ id: "e", fromNode: "t", fromPort: "out", toNode: "f", toPort: "in" }];
        await bridge.invoke("pipelines_save", { workflow: { id: made.id, name: made.name, enabled: false, nodes, edges, createdAt: made.createdAt, updatedAt: made.updatedAt } });
        await s.reload();
        await bridge.invoke("pipelines_run_now", { id: made.id });
        return made.id;
      })
    ).value;
    assert.ok(fed);
    const feedButton = await waitFor(session, "the item offers the feed's new entry", async () => {
      const found = await session.findElements(css(`.pl-item[data-item="${fed}"] .pl-item-feed`));
      return found.length && (await found[0].getText()) === "Open window · 1 new" ? found[0] : null;
    });
    assert.ok(await feedButton.getAttribute("title"), "the button names its feed");
    await feedButton.click();
    await waitFor(session, "the feed opens in its window", async () => {
      for (const h of await session.getAllWindowHandles()) {
        if (h === main) continue;
        await session.switchTo().window(h);
        if ((await session.findElements(css("[data-window='feed']"))).length) return h;
      }
      await session.switchTo().window(main);
      return null;
    });
    await session.switchTo().window(main);
  } finally {
    await session.quit();
  }
});

// Where each character of an element's text is drawn, left to right on screen.
const drawnAt = (session, selector) =>
  session.executeScript((selector) => {
    const el = document.querySelector(selector);
    if (!el) return { chars: [], right: 0, width: window.innerWidth };
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    const out = [];
    for (let t = walker.nextNode(); t; t = walker.nextNode()) {
      for (let i = 0; i < t.data.length; i++) {
        const range = document.createRange();
        range.setStart(t, i);
        range.setEnd(t, i + 1);
        const r = range.getBoundingClientRect();
        if (r.width > 0) out.push({ c: t.data[i], x: r.x });
      }
    }
    return { chars: out, right: el.getBoundingClientRect().right, width: window.innerWidth };
  }, selector);

test("a name that turns text around or runs long stays inside its own place", async () => {
  const session = await openSession(driver);
  try {
    await session.manage().setTimeouts(scriptTimeouts());
    await waitFor(session, "the pipelines are loaded", () => state(session, "(s) => s.loaded && s.registry !== null"));
    // A right-to-left override with nothing to end it, as a pasted or imported name can hold.
    const turned = "\u202Eevil name";
    const made = await inPage(
        session,
        async (bridge, name) => {
          const s = window.__vantrelStores.pipelines.getState();
          const config = (typeId) => structuredClone(s.registry.types.find((t) => t.typeId === typeId).defaultConfig);
          const made = await bridge.invoke("pipelines_create", { name });
          const nodes = [
            { id: "t", kind: "trigger", typeId: "local.schedule.every", position: { x: 0, y: 0 }, config: config("local.schedule.every") },
            { id: "d", kind: "logic", typeId: "logic.delay", position: { x: 300, y: 0 }, config: config("logic.delay") },
          ];
          const edges = [{ id: "e", fromNode: "t", fromPort: "out", toNode: "d", toPort: "in" }];
          await bridge.invoke("pipelines_save", { workflow: { id: made.id, name: made.name, enabled: false, nodes, edges, createdAt: made.createdAt, updatedAt: made.updatedAt } });
          await s.reload();
          await s.select(made.id);
          return made.id;
        },
        turned,
      );
    assert.ok(made.value, JSON.stringify(made));
    const id = made.value;
    // The activity line names the pipeline, then the trigger's kind, which reads as written.
    const runNow = await waitFor(session, "its header shows", async () => (await session.findElements(css(".pl-header button[title^='Run this pipeline once now']")))[0]);
    await runNow.click();
    const line = await waitFor(session, "the run shows in the activity feed", async () => {
      const at = await drawnAt(session, ".pl-activity li");
      return at.chars.length ? at.chars : null;
    }).catch(() => null);
    assert.ok(line, "the activity feed shows the run");
    const word = line.filter((p) => "Schedule".includes(p.c)).slice(-"Schedule".length);
    assert.deepEqual(word.map((p) => p.c).join(""), "Schedule");
    assert.ok(word.every((p, i) => i === 0 || p.x > word[i - 1].x), `"Schedule" drawn in order: ${JSON.stringify(word)}`);
    // The Delete button's closing quote ends the button, after the whole name.
    await inPage(session, (bridge, id) => window.__vantrelStores.pipelines.getState().askDelete(id), id);
    const asked = await waitFor(session, "the Delete button asks to confirm", async () => {
      const at = await drawnAt(session, ".pl-header button.pl-danger");
      return at.chars.length ? at : null;
    });
    const closing = asked.chars.find((p) => p.c === "”");
    assert.ok(asked.chars.every((p) => p === closing || p.x < closing.x), `the closing quote is last: ${JSON.stringify(asked.chars)}`);
    await screenshot(session, "name-turned");
    // A long name that can't wrap keeps the button inside the window.
    await inPage(session, (bridge, id) => window.__vantrelStores.pipelines.getState().rename(id, "W".repeat(120)), id);
    const long = await waitFor(session, "the Delete button names the long name", async () => {
      const at = await drawnAt(session, ".pl-header button.pl-danger");
      return at.chars.filter((p) => p.c === "W").length >= 10 ? at : null;
    });
    assert.ok(long.right <= long.width, `the Delete button ends at ${long.right} in a window ${long.width} wide`);
    await screenshot(session, "name-long");
  } finally {
    await session.quit();
  }
});

test("a list width kept from a wider window takes at most 40 % of this one", async () => {
  const session = await openSession(driver);
  try {
    await session.manage().setTimeouts(scriptTimeouts());
    await waitFor(session, "the pipelines are loaded", () => state(session, "(s) => s.loaded && s.workflows.length > 0"));
    // 40 % of a window 2,400 px wide, as the app view keeps it.
    await session.executeScript(() => localStorage.setItem("vantrel.panes.v1", JSON.stringify({ pipelinesList: 960, ask: 400, nodeSettings: 320 })));
    await session.navigate().refresh();
    const edge = await waitFor(session, "the list shows again", async () => (await session.findElements(css(".pl-sidebar .pl-pane-edge")))[0]);
    const width = () => session.executeScript(() => ({ list: document.querySelector(".pl-sidebar").getBoundingClientRect().width, window: window.innerWidth }));
    const shown = await width();
    assert.ok(shown.list <= Math.round(shown.window * 0.4) + 1, `the list is ${shown.list} px wide in a window of ${shown.window}`);
    // Dragging its edge starts from the width on screen.
    const r = await edge.getRect();
    const at = { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) };
    await session
      .actions({ async: true })
      .move({ origin: Origin.VIEWPORT, ...at })
      .press()
      .move({ origin: Origin.VIEWPORT, x: at.x - 20, y: at.y, duration: 100 })
      .move({ origin: Origin.VIEWPORT, x: at.x - 60, y: at.y, duration: 200 })
      .release()
      .perform();
    const dragged = await width();
    assert.ok(Math.abs(dragged.list - (shown.list - 60)) <= 2, `60 px to the left: from ${shown.list} to ${dragged.list}`);
    await screenshot(session, "list-width");
  } finally {
    await session.quit();
  }
});

test("a wire let go over the list opens nothing; on empty canvas it opens the picker", async () => {
  const session = await openSession(driver);
  try {
    await session.manage().setTimeouts(scriptTimeouts());
    await waitFor(session, "the pipelines are loaded", () => state(session, "(s) => s.loaded && s.registry !== null"));
    await inPage(session, async (bridge) => {
      const s = window.__vantrelStores.pipelines.getState();
      const made = await bridge.invoke("pipelines_create", { name: "Loose wires" });
      const config = structuredClone(s.registry.types.find((t) => t.typeId === "local.schedule.every").defaultConfig);
      const nodes = [{ id: "t", kind: "trigger", typeId: "local.schedule.every", position: { x: 0, y: 0 }, config }];
      await bridge.invoke("pipelines_save", { workflow: { id: made.id, name: made.name, enabled: false, nodes, edges: [], createdAt: made.createdAt, updatedAt: made.updatedAt } });
      await s.reload();
      await s.select(made.id);
    });
    // Where the trigger's output, the list and the canvas are drawn, once the
    // output shows on the canvas and the page holds still: an element found
    // while the view still comes up is no longer drawn by the time it is
    // pressed (WebKitWebDriver calls it not interactable), and a press beside
    // the output selects the page's text instead.
    const layout = () =>
      waitFor(session, "the trigger is drawn beside the list, at rest", async () => {
        await drawn(session);
        return session.executeScript((selector) => {
          const box = (s) => document.querySelector(s)?.getBoundingClientRect();
          const [out, list, pane] = [box(selector), box(".pl-sidebar"), box(".pl-canvas")];
          if (!out?.width || !list?.width || !pane?.width) return null;
          const middle = { x: out.x + out.width / 2, y: out.y + out.height / 2 };
          if (middle.x < pane.left || middle.x > pane.right || middle.y < pane.top || middle.y > pane.bottom) return null;
          return { out: { x: Math.round(middle.x), y: Math.round(middle.y) }, list: list.toJSON(), pane: pane.toJSON() };
        }, `${nodeSelector("t")} .react-flow__handle.source[data-handleid="out"]`);
      });
    // A wire from the output to the point `to` picks in the layout.
    const wireTo = async (to) => {
      await (await waitFor(session, "the canvas's fit button", async () => (await session.findElements(css(".react-flow__controls-fitview")))[0])).click();
      const at = await layout();
      const a = at.out;
      await session
        .actions({ async: true })
        .move({ origin: Origin.VIEWPORT, ...a })
        .press()
        .move({ origin: Origin.VIEWPORT, x: a.x + 20, y: a.y, duration: 100 })
        .move({ origin: Origin.VIEWPORT, ...to(at), duration: 300 })
        .release()
        .perform();
      // Let go once the page draws no wire: what the drop opened shows by then.
      await waitFor(session, "the wire is let go", async () => (await session.findElements(css(".react-flow__connectionline"))).length === 0);
    };
    await wireTo(({ list }) => ({ x: Math.round(list.x + list.width / 2), y: Math.round(list.y + list.height - 80) }));
    assert.equal(await state(session, "(s) => s.picker"), null, "no picker over the list");
    await wireTo(({ pane }) => ({ x: Math.round(pane.x + pane.width / 2), y: Math.round(pane.y + pane.height - 120) }));
    const picker = await waitFor(session, "the picker opens where the wire was let go", () => state(session, "(s) => s.picker"));
    assert.deepEqual({ stage: picker?.stage, from: picker?.from, dropped: picker?.dropped }, { stage: "pick", from: { nodeId: "t", port: "out" }, dropped: true });
  } finally {
    await session.quit();
  }
});
