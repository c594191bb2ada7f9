// The real program under WebKitWebDriver: built-in page, policy, commands
// (the app's own among them), window permissions, events and web storage.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";

import { inPage, openSession, scriptTimeouts, startDriver, tryInlineScript, until } from "./driver.mjs";

// Whether an inline script added to the document ran, and which policy
// directive refused it.
const inlineRefusal = async (session) => {
  const { ran, refused } = await tryInlineScript(session);
  return { ran, refused };
};

let driver;
before(async () => {
  driver = await startDriver();
});
after(() => driver.stop());

test("the page, its policy, commands, window permissions and events", async () => {
  const session = await openSession(driver);
  try {
    assert.equal(await session.getCurrentUrl(), "vantrel://app/index.html");
    assert.equal(await session.getTitle(), "Vantrel");
    // The main window's view rendered from the built-in modules and asked app_info itself.
    await until("the main window's view", async () => (await session.findElements({ css: "[data-window='main'] .app-info" })).length);

    assert.deepEqual(await inlineRefusal(session), { ran: false, refused: "script-src-elem" });

    // The answer as the page's bridge receives it, byte for byte: the reply's
    // error message, never a value.
    const info = await inPage(session, () =>
      window.webkit.messageHandlers.vantrel
        .postMessage(JSON.stringify({ cmd: "app_info", args: {} }))
        .then((value) => ({ value }), (error) => error.message),
    );
    assert.match(info.value, /^\{"ok":\{"version":"0\.1\.1","os":"linux","arch":"[a-z0-9_]+"\}\}$/);

    // The background settings, with the login item the first start registered.
    const autostart = `${process.env.XDG_CONFIG_HOME}/autostart/app.vantrel.desktop`;
    // Written out in the page: the driver's own transport doesn't keep member order.
    const settings = await inPage(session, async (bridge) =>
      JSON.stringify({
        read: await bridge.invoke("background_settings"),
        off: await bridge.invoke("background_set", { change: { what: "dontOpenAtLogin", on: true } }),
      }),
    );
    assert.equal(
      settings.value,
      JSON.stringify({
        read: { dontOpenAtLogin: false, dontRunInBackground: false, pauseThisComputer: true, login: "on" },
        off: { dontOpenAtLogin: true, dontRunInBackground: false, pauseThisComputer: true, login: "off" },
      }),
    );
    assert.equal(existsSync(autostart), false);
    const on = await inPage(session, (bridge) =>
      bridge.invoke("background_set", { change: { what: "dontOpenAtLogin", on: false } }),
    );
    assert.equal(on.value.login, "on");
    assert.equal(existsSync(autostart), true);

    const calls = await inPage(session, async (bridge) => {
      const outcome = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));
      return {
        label: bridge.label,
        missing: await outcome(bridge.invoke("pipelines_runs", {})),
        unknown: await outcome(bridge.invoke("APP_INFO")),
        updates: await outcome(bridge.invoke("updates_check_now")),
      };
    });
    assert.deepEqual(calls.value, {
      label: "main",
      missing: {
        error:
          "invalid args `workflowId` for command `pipelines_runs`: command pipelines_runs missing required key workflowId",
      },
      unknown: { error: "Command APP_INFO not allowed by ACL" },
      // A build from source has no update address.
      updates: { error: "This build of Vantrel has no update address, so it can't check for updates. Update it the way you installed it." },
    });

    const payload = {
      text: 'a "quote", a \\ backslash, </script><script>alert(1)</script> and a line\u2028separator',
      list: [1, 2.5, null, true, "\u2029"],
    };
    const echoed = await inPage(
      session,
      (bridge, sent) =>
        new Promise((resolve, reject) => {
          bridge
            .listen("e2e_echo", (message) => resolve({ event: message.event, payload: message.payload }))
            .then(() => bridge.emit("e2e_echo", sent), reject);
        }),
      payload,
    );
    assert.deepEqual(echoed.value, { event: "e2e_echo", payload });

    const opened = await inPage(session, (bridge) => bridge.invoke("pipelines_approvals_open_window"));
    assert.deepEqual(opened, { value: null });
    const main = await session.getWindowHandle();
    const approvals = await until("the approvals window opens", async () => (await session.getAllWindowHandles()).find((handle) => handle !== main));
    await session.switchTo().window(approvals);
    assert.equal(await session.getCurrentUrl(), "vantrel://app/index.html?approvals=1");
    await until("the approvals window's view", async () => (await session.findElements({ css: "[data-window='approvals']" })).length);

    const fromApprovals = await inPage(session, async (bridge) => {
      const outcome = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));
      const forged = new Promise((resolve) =>
        window.webkit.messageHandlers.vantrel
          .postMessage(JSON.stringify({ cmd: "pipelines_approvals_panel", args: { open: true }, window: "main" }))
          .then((value) => resolve({ value }), (error) => resolve(JSON.parse(error.message))),
      );
      return {
        label: bridge.label,
        panel: await outcome(bridge.invoke("pipelines_approvals_panel", { open: true })),
        forged: await forged,
        decide: await outcome(bridge.invoke("pipelines_decide", { id: "x", approve: true })),
        background: await outcome(bridge.invoke("background_settings")),
        info: await outcome(bridge.invoke("app_info")),
      };
    });
    assert.deepEqual(fromApprovals.value, {
      label: "approvals",
      panel: { error: "Command pipelines_approvals_panel not allowed by ACL" },
      forged: { err: "Command pipelines_approvals_panel not allowed by ACL" },
      decide: { error: "That approval is no longer waiting." },
      background: { error: "Command background_settings not allowed by ACL" },
      info: { error: "Command app_info not allowed by ACL" },
    });
  } finally {
    await session.quit();
  }
});

test("the node catalogue reaches the editor whole, in its member order", async () => {
  const session = await openSession(driver);
  try {
    const registry = await inPage(session, async (bridge) => {
      const answer = await bridge.invoke("pipelines_registry");
      const kind = answer.types.find((t) => t.typeId === "local.connections.new");
      return {
        members: Object.keys(answer),
        categories: answer.categories.map((c) => c.id),
        categoryMembers: Object.keys(answer.categories[0]),
        kindMembers: answer.types.map((t) => Object.keys(t).join(",")),
        first: answer.types[0].typeId,
        last: answer.types[answer.types.length - 1].typeId,
        restricted: kind.restricted,
        fieldMembers: Object.keys(kind.outputFields[0]),
      };
    });
    assert.deepEqual(registry.value.members, ["categories", "types"]);
    assert.equal(registry.value.categories.length, 23);
    assert.equal(registry.value.categories.includes("jira"), false);
    assert.deepEqual(registry.value.categoryMembers, ["id", "label", "coming", "note"]);
    const members = [
      "typeId", "name", "description", "kind", "category", "icon", "inputs", "outputs", "configSchema",
      "defaultConfig", "suggestNext", "summary", "keywords", "provider", "hidden", "mergesInputs", "scopes",
      "maybeScopes", "portLabelKeys", "pollCost", "restricted", "sendsOut", "linksFrom", "cost", "testable",
      "privateByDefault", "runsAgain", "standsAlone", "outputFields", "ownFields", "passesOn", "needsOwnClient",
      "emailVersion", "moreFields",
    ].join(",");
    for (const kind of registry.value.kindMembers) assert.equal(kind, members);
    assert.equal(registry.value.first, "core.empty");
    assert.equal(registry.value.last, "core.group");
    assert.deepEqual(registry.value.restricted, [{ mark: "connections" }]);
    assert.deepEqual(registry.value.fieldMembers, ["name", "about", "example", "kind", "mayBeEmpty", "mark"]);
  } finally {
    await session.quit();
  }
});

test("testing one step answers from the editor's pipeline, and only the main window may ask", async () => {
  const session = await openSession(driver);
  try {
    const workflow = (nodes) => ({ id: "p", name: "Test", enabled: false, nodes, edges: [], createdAt: 0, updatedAt: 0 });
    const node = (id, typeId) => ({ id, kind: "action", typeId, position: { x: 0, y: 0 }, config: null });
    const many = Array.from({ length: 501 }, (_, i) => node(`n${i}`, "core.note"));
    const answers = await inPage(
      session,
      async (bridge, cases) => {
        const outcome = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));
        const test = (args) => outcome(bridge.invoke("pipelines_test_node", { input: null, ...args }));
        const missing = await test({ workflow: cases.empty, nodeId: "ghost" });
        return {
          tooMany: await test({ workflow: cases.tooMany, nodeId: "n0" }),
          unknown: await test({ workflow: cases.unknown, nodeId: "a" }),
          missing,
          // Member order is read in the page: the driver's answer doesn't keep it.
          missingMembers: missing.value ? Object.keys(missing.value).join(",") : null,
        };
      },
      { tooMany: workflow(many), unknown: workflow([node("a", "x.y")]), empty: workflow([]) },
    );
    assert.deepEqual(answers.value.tooMany, { error: "A pipeline can have at most 500 nodes." });
    assert.deepEqual(answers.value.unknown, { error: "Unknown node type x.y." });
    const log = answers.value.missing.value;
    assert.deepEqual(
      { status: log.status, typeId: log.typeId, name: log.name, attempts: log.attempts, error: log.error },
      { status: "failed", typeId: "", name: "", attempts: 1, error: "That node can't be tested." },
    );
    assert.equal(
      answers.value.missingMembers,
      "nodeId,typeId,name,status,startedAt,finishedAt,attempts,input,output,error",
    );

    await inPage(session, (bridge) => bridge.invoke("pipelines_approvals_open_window"));
    const main = await session.getWindowHandle();
    await session.switchTo().window(await until("the approvals window opens", async () => (await session.getAllWindowHandles()).find((handle) => handle !== main)));
    await until("the approvals window's view", async () => (await session.findElements({ css: "[data-window='approvals']" })).length);
    const refused = await inPage(session, async (bridge) => {
      const outcome = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));
      const w = { id: "p", name: "", enabled: false, nodes: [], edges: [], createdAt: 0, updatedAt: 0 };
      return {
        test: await outcome(bridge.invoke("pipelines_test_node", { workflow: w, nodeId: "a", input: null })),
        sample: await outcome(bridge.invoke("pipelines_sample_input", { workflow: w, nodeId: "a" })),
      };
    });
    assert.deepEqual(refused.value, {
      test: { error: "Command pipelines_test_node not allowed by ACL" },
      sample: { error: "Command pipelines_sample_input not allowed by ACL" },
    });
  } finally {
    await session.quit();
  }
});

test("an asset or an unknown address opened as a page can't call the program or run inline script", async () => {
  const session = await openSession(driver);
  try {
    const module = await session.executeScript(
      "return Array.from(document.scripts).map((s) => s.src).find((src) => src.endsWith('.js'));",
    );
    assert.match(module, /^vantrel:\/\/app\/assets\/.+\.js$/);
    for (const address of [module, "vantrel://app/no-such-page", "vantrel://app/no-such-page.html"]) {
      await session.get(address);
      assert.equal(await session.getCurrentUrl(), address);
      const refused = await inPage(session, async () => {
        const outcome = (promise) => promise.then((value) => ({ value }), (error) => ({ error: String(error) }));
        return {
          bridge: window.vantrel ? await outcome(window.vantrel.invoke("app_info")) : { error: "no bridge" },
          raw: await outcome(
            window.webkit.messageHandlers.vantrel.postMessage(JSON.stringify({ cmd: "app_info", args: {} })),
          ),
        };
      });
      assert.match(refused.value.bridge.error, /Only Vantrel's own page can call Vantrel|no bridge/, address);
      assert.match(refused.value.raw.error, /Only Vantrel's own page can call Vantrel/, address);
      assert.deepEqual(await inlineRefusal(session), { ran: false, refused: "script-src-elem" }, address);
    }
  } finally {
    await session.quit();
  }
});

test("revealing a file asks the desktop's file manager to show it", async () => {
  const probe = spawn(process.env.VANTREL_DESKTOP_PROBE, ["file-manager"], { stdio: ["ignore", "pipe", "inherit"] });
  const lines = createInterface({ input: probe.stdout });
  const next = () => new Promise((resolve) => lines.once("line", resolve));
  assert.equal(await next(), "ready");
  const session = await openSession(driver);
  try {
    const shown = next();
    const answer = await inPage(
      session,
      (bridge, path) => bridge.invoke("plugin:opener|reveal_item_in_dir", { path }),
      `${process.env.HOME}/`,
    );
    assert.deepEqual(answer, { value: null });
    assert.equal(await shown, `show-items file://${process.env.HOME}`);
  } finally {
    await session.quit();
    probe.kill("SIGTERM");
  }
});

test("local storage survives a restart", async () => {
  const value = `kept ${Date.now()}`;
  const first = await openSession(driver);
  try {
    await first.executeScript("localStorage.setItem('vantrel.e2e.v1', arguments[0]);", value);
  } finally {
    await first.quit();
  }
  const second = await openSession(driver);
  try {
    assert.equal(await second.executeScript("return localStorage.getItem('vantrel.e2e.v1');"), value);
  } finally {
    await second.quit();
  }
});

test("a pipeline stored while the program was stopped is exported to the path typed into the save dialog", async () => {
  // The first start makes the data folder and its database: wait until the store answers.
  const first = await openSession(driver);
  try {
    await until("the pipelines store opens", async () => "value" in (await inPage(first, (bridge) => bridge.invoke("pipelines_web_credentials"))));
  } finally {
    await first.quit();
  }
  const home = process.env.HOME;
  const graph = JSON.stringify({
    nodes: [{ id: "n1", kind: "note", typeId: "core.note", position: { x: 10, y: -2.5 }, config: { text: `${home}/notes` } }],
    edges: [],
  });
  const database = `${process.env.XDG_DATA_HOME}/app.vantrel/pipelines.sqlite3`;
  execFileSync("sqlite3", [database, `INSERT INTO workflows VALUES ('wf-e2e', 'Weekly: notes', 0, '${graph}', 1, 2);`]);

  const session = await openSession(driver);
  try {
    const target = `${home}/exported.json`;
    await session.manage().setTimeouts(scriptTimeouts());
    const saving = inPage(session, (bridge) => bridge.invoke("pipelines_export_save", { workflowId: "wf-e2e", clear: [] }));
    const probe = process.env.VANTREL_DESKTOP_PROBE;
    await until("the save dialog shows", () => execFileSync(probe, ["state", "Export pipeline"]).toString().trim() === "shown");
    execFileSync(probe, ["type-path", "Export pipeline", target]);
    assert.deepEqual(await saving, { value: target });
    assert.equal(
      readFileSync(target, "utf8"),
      `{
  "format": "vantrel.pipeline",
  "version": 1,
  "vantrel": "0.1.1",
  "name": "Weekly: notes",
  "nodes": [
    {
      "id": "n1",
      "kind": "note",
      "typeId": "core.note",
      "position": {
        "x": 10.0,
        "y": -2.5
      },
      "config": {
        "text": "~/notes"
      }
    }
  ],
  "edges": [],
  "slots": []
}`,
    );
  } finally {
    await session.quit();
  }
});

test("feeds: the main window shows none, a saved named feed reaches the labels, an empty feed opens nothing", async () => {
  const session = await openSession(driver);
  try {
    const result = await inPage(session, async (bridge) => {
      const outcome = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));
      // The store opens on a thread of its own just after start.
      // Bounded by the script's time-out, the test's budget.
      let labels = await outcome(bridge.invoke("pipelines_feed_labels"));
      while (!labels.value) {
        await new Promise((resolve) => setTimeout(resolve, 100));
        labels = await outcome(bridge.invoke("pipelines_feed_labels"));
      }
      let heard;
      const announced = new Promise((resolve) => {
        heard = resolve;
      });
      await bridge.listen("pipelines_feed_labels", (message) => heard(message.payload));
      const saved = await outcome(bridge.invoke("pipelines_feed_name_save", { id: null, name: "  Team news  " }));
      return JSON.stringify({
        before: labels,
        get: await outcome(bridge.invoke("pipelines_feed_get")),
        saved: saved.value && saved.value.name,
        labels: (await bridge.invoke("pipelines_feed_labels")).feeds.map((f) => [f.name, f.usedBy]),
        event: (await announced).feeds.map((f) => f.name),
        open: await outcome(bridge.invoke("pipelines_feed_open", { key: { kind: "named", feedId: "nobody" } })),
      });
    });
    assert.deepEqual(JSON.parse(result.value), {
      before: { value: { feeds: [], tags: [] } },
      get: { error: "This window doesn't show a feed." },
      saved: "Team news",
      labels: [["Team news", []]],
      event: ["Team news"],
      open: { error: "That feed has nothing to show yet." },
    });
  } finally {
    await session.quit();
  }
});

test("pipelines: a change names the window that made it, and a dragged-out pipeline opens in a window of its own", async () => {
  const session = await openSession(driver);
  try {
    const created = await inPage(session, async (bridge) => {
      const outcome = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));
      // The store opens on a thread of its own just after start.
      // Bounded by the script's time-out, the test's budget.
      let listed = await outcome(bridge.invoke("pipelines_list"));
      while (!listed.value) {
        await new Promise((resolve) => setTimeout(resolve, 100));
        listed = await outcome(bridge.invoke("pipelines_list"));
      }
      let heard;
      const announced = new Promise((resolve) => {
        heard = resolve;
      });
      await bridge.listen("pipelines_changed", (message) => heard(message.payload));
      const made = await bridge.invoke("pipelines_create", { name: "  Morning mail  " });
      return JSON.stringify({ listed, payload: await announced, id: made.id, name: made.name });
    });
    const { listed, payload, id, name } = JSON.parse(created.value);
    // The pipeline an earlier test stored, in the editor's summary form.
    assert.deepEqual(
      listed.value.map((p) => [p.id, p.name, p.problems]),
      [["wf-e2e", "Weekly: notes", ["Add a trigger (such as Schedule) to start the pipeline."]]],
    );
    assert.equal(payload, "main");
    assert.equal(name, "Morning mail");

    const database = `${process.env.XDG_DATA_HOME}/app.vantrel/pipelines.sqlite3`;
    execFileSync("sqlite3", [database, `INSERT INTO workflows VALUES ('a.b', 'Dotted', 0, '{"nodes":[],"edges":[]}', 1, 2);`]);
    const answers = await inPage(
      session,
      async (bridge, pipelineId) => {
        const outcome = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));
        return {
          dotted: await outcome(bridge.invoke("pipelines_open_window", { id: "a.b", x: 10, y: 10 })),
          gone: await outcome(bridge.invoke("pipelines_open_window", { id: "gone", x: 10, y: 10 })),
          opened: await outcome(bridge.invoke("pipelines_open_window", { id: pipelineId, x: 200, y: 100 })),
        };
      },
      id,
    );
    assert.deepEqual(answers, {
      value: {
        dotted: { error: "That pipeline can't open in its own window." },
        gone: { error: "That pipeline no longer exists." },
        opened: { value: null },
      },
    });

    const main = await session.getWindowHandle();
    const own = await until("the pipeline's own window opens", async () => (await session.getAllWindowHandles()).find((handle) => handle !== main));
    await session.switchTo().window(own);
    assert.equal(await session.getCurrentUrl(), `vantrel://app/index.html?pipeline=${id}`);
    // The window's own title and place, as the X server has them.
    const probe = process.env.VANTREL_DESKTOP_PROBE;
    assert.equal(execFileSync(probe, ["state", "Morning mail · Vantrel"]).toString().trim(), "shown");
    assert.equal(execFileSync(probe, ["position", "Morning mail · Vantrel"]).toString().trim(), "40 86");
    const label = await inPage(session, (bridge) => bridge.label);
    assert.deepEqual(label, { value: "pipeline-1" });
  } finally {
    await session.quit();
  }
});
