// The page's pipeline store in the real program: the main window's store
// loads what the database holds, a save made in a pipeline's own window
// reaches it, its own saves reload nothing, and the database ends up with
// exactly the graphs it shows.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { after, before, test } from "node:test";

import { inPage, openSession, scriptTimeouts, startDriver, until } from "./driver.mjs";

const database = () => `${process.env.XDG_DATA_HOME}/app.vantrel/pipelines.sqlite3`;
const sqlite = (...args) => execFileSync("sqlite3", [...args]).toString();

const first = {
  id: "wf-first",
  name: "Morning files",
  nodes: [
    { id: "t1", kind: "trigger", typeId: "local.schedule.every", position: { x: 0, y: 0.5 }, config: { every: 5, unit: "minutes" } },
    { id: "r1", kind: "action", typeId: "local.file.read", position: { x: 300, y: 0 }, config: { path: "/tmp/in.txt" } },
  ],
  edges: [{ id: "e1", fromNode: "t1", fromPort: "out", toNode: "r1", toPort: "in" }],
};
const second = {
  id: "wf-second",
  name: "Notes “kept”",
  nodes: [{ id: "n1", kind: "note", typeId: "core.note", position: { x: -20, y: 40 }, config: { text: "a <b>note</b>" } }],
  edges: [],
};

const graphText = (w) => JSON.stringify({ nodes: w.nodes, edges: w.edges }).replaceAll("'", "''");
const plant = (w, at) =>
  `INSERT INTO workflows VALUES ('${w.id}', '${w.name}', 0, '${graphText(w)}', ${at}, ${at});`;
const shape = (w) => ({ id: w.id, name: w.name, nodes: w.nodes, edges: w.edges });

// What the database holds now, in the same shape.
const stored = () =>
  JSON.parse(sqlite("-json", database(), "SELECT id, name, graph FROM workflows ORDER BY created_ms;")).map((row) => ({
    id: row.id,
    name: row.name,
    ...JSON.parse(row.graph),
  }));

// Resolves once the window's store has finished its first load.
const storeLoaded = (session) =>
  inPage(session, async () => {
    // Bounded by the script's time-out, the test's budget.
    while (!window.__vantrelStores?.pipelines?.getState().loaded) await new Promise((resolve) => setTimeout(resolve, 50));
    return true;
  });

let driver;
before(async () => {
  driver = await startDriver();
  // The first start makes the data folder and its database.
  const session = await openSession(driver);
  try {
    await until("the pipelines store opens", async () => "value" in (await inPage(session, (bridge) => bridge.invoke("pipelines_list"))));
  } finally {
    await session.quit();
  }
  sqlite(database(), plant(first, 1) + plant(second, 2));
});
after(() => driver.stop());

test("the pipeline store loads the database, hears other windows' saves and not its own", async () => {
  const session = await openSession(driver);
  try {
    await session.manage().setTimeouts(scriptTimeouts());
    assert.deepEqual(await storeLoaded(session), { value: true });
    const loaded = await inPage(session, () => {
      const state = window.__vantrelStores.pipelines.getState();
      return {
        webdriver: navigator.webdriver,
        catalogue: state.registry?.types.some((t) => t.typeId === "core.note"),
        currentId: state.currentId,
        workflows: state.workflows.map((w) => ({ id: w.id, name: w.name, nodes: w.nodes, edges: w.edges })),
      };
    });
    assert.deepEqual(loaded.value, {
      webdriver: true,
      catalogue: true,
      currentId: "wf-first",
      workflows: [shape(first), shape(second)],
    });

    // From here on the main window notes every change of its pipeline list
    // (which pipelines were replaced, and when) and every change announcement.
    await inPage(session, async (bridge) => {
      const store = window.__vantrelStores.pipelines;
      const seen = { changes: [], announced: [] };
      window.e2eSeen = seen;
      store.subscribe((now, before) => {
        if (now.workflows === before.workflows) return;
        const replaced = now.workflows.filter((w) => !before.workflows.includes(w)).map((w) => w.id);
        seen.changes.push({ at: Date.now(), replaced });
      });
      await bridge.listen("pipelines_changed", (message) => seen.announced.push(message.payload));
    });

    // The main window's own save: announced to every window, reloaded by none here.
    // Made as a drag on the canvas makes it, with an empty parent, which the
    // back end lists without.
    const own = await inPage(session, async () => {
      const store = window.__vantrelStores.pipelines;
      store.getState().edit("wf-first", (w) => ({
        ...w,
        nodes: w.nodes.map((n) => (n.id === "t1" ? { ...n, parent: null, position: { x: 40, y: 80 } } : n)),
      }));
      await store.getState().flushSave();
      // Its own announcement heard (by the store first: it listened first),
      // then well past the 150 ms a reload would wait, and the reload's read:
      // a reload that rightly isn't made gives nothing else to wait for.
      while (!window.e2eSeen.announced.includes("main")) await new Promise((resolve) => setTimeout(resolve, 20));
      await new Promise((resolve) => setTimeout(resolve, 800));
      const state = store.getState();
      return { error: state.error, canUndo: state.canUndo("wf-first"), seen: window.e2eSeen };
    });
    assert.equal(own.value.error, null);
    assert.deepEqual(own.value.seen.announced, ["main"]);
    assert.ok(own.value.seen.changes.length > 0);
    for (const change of own.value.seen.changes) assert.deepEqual(change.replaced, ["wf-first"]);
    assert.equal(own.value.canUndo, true);

    // A window of its own for the second pipeline, with its own store.
    const opened = await inPage(session, async (bridge) => {
      window.e2eSeen.changes.length = 0;
      return bridge.invoke("pipelines_open_window", { id: "wf-second", x: 100, y: 100 });
    });
    assert.deepEqual(opened, { value: null });
    const main = await session.getWindowHandle();
    await session.switchTo().window(await until("the pipeline's window opens", async () => (await session.getAllWindowHandles()).find((handle) => handle !== main)));
    assert.deepEqual(await storeLoaded(session), { value: true });
    const added = { id: "n2", kind: "note", typeId: "core.note", position: { x: 200, y: 40 }, config: { text: "later" } };
    const saved = await inPage(
      session,
      async (bridge, node) => {
        const store = window.__vantrelStores.pipelines;
        const before = store.getState();
        const label = bridge.label;
        store.getState().edit("wf-second", (w) => ({ ...w, name: "Notes, two", nodes: [...w.nodes, node] }));
        const sentAt = Date.now();
        await store.getState().flushSave();
        const after = store.getState();
        return { label, currentId: before.currentId, error: after.error, sentAt };
      },
      added,
    );
    assert.deepEqual(
      { label: saved.value.label, currentId: saved.value.currentId, error: saved.value.error },
      { label: "pipeline-1", currentId: "wf-second", error: null },
    );

    await session.switchTo().window(main);
    const heard = await inPage(session, async () => {
      const store = window.__vantrelStores.pipelines;
      // Bounded by the script's time-out, the test's budget.
      while (store.getState().workflows.find((w) => w.id === "wf-second")?.nodes.length !== 2) {
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      const state = store.getState();
      return {
        seen: window.e2eSeen,
        workflows: state.workflows.map((w) => ({ id: w.id, name: w.name, nodes: w.nodes, edges: w.edges })),
        canUndo: state.canUndo("wf-first"),
      };
    });
    const expected = [
      { ...shape(first), nodes: [{ ...first.nodes[0], position: { x: 40, y: 80 } }, first.nodes[1]] },
      { ...shape(second), name: "Notes, two", nodes: [...second.nodes, added] },
    ];
    assert.deepEqual(heard.value.workflows, expected);
    assert.deepEqual(heard.value.seen.announced, ["main", "pipeline-1"]);
    // The other window changed another pipeline: this one's undo stays.
    assert.equal(heard.value.canUndo, true);
    // One reload, which replaced every pipeline with the listed one.
    assert.deepEqual(
      heard.value.seen.changes.map((c) => c.replaced),
      [["wf-first", "wf-second"]],
    );
    console.log(`the pipeline window's save reached the main window after ${heard.value.seen.changes[0].at - saved.value.sentAt} ms`);

    assert.deepEqual(stored(), expected);
  } finally {
    await session.quit();
  }
});
