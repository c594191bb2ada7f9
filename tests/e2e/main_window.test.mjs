// The main window in the real program with its real sampler: This computer
// goes live, a busy process the test starts shows up with its share of the
// CPU, is killed and cleaned away, the pause and the off-screen view stop the
// values and the ticks, the timeline shows a past moment, Settings writes the
// autostart entry and About shows the notices. Screenshots of each view go to
// the build folder for a person to look at.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, writeFileSync } from "node:fs";
import { cpus } from "node:os";
import { after, before, test } from "node:test";

import { By, Key } from "selenium-webdriver";

import { inPage, openSession, scriptTimeouts, startDriver, until } from "./driver.mjs";
import { drawn, loadedAssets } from "./page.mjs";

const screens = process.env.VANTREL_E2E_SCREENS;
const autostart = () => `${process.env.XDG_CONFIG_HOME}/autostart/app.vantrel.desktop`;

// A value picked from one of the page's stores.
// pick runs in the page: what it needs from here comes as arg.
const state = (session, store, pick, arg = null) =>
  inPage(session, `(_bridge, arg) => (${pick.toString()})(window.__vantrelStores.${store}.getState(), arg)`, arg).then((r) => r.value);

async function shot(session, name) {
  if (!screens) return;
  mkdirSync(screens, { recursive: true });
  await drawn(session);
  writeFileSync(`${screens}/${name}.png`, Buffer.from(await session.takeScreenshot(), "base64"));
}

const text = async (session, css) => {
  const found = await session.findElements(By.css(css));
  return found.length ? found[0].getText() : null;
};

// An element that may come with a chunk loaded on first use.
const find = (xpath) => until(xpath, async () => (await session.findElements(By.xpath(xpath)))[0] ?? null);
const ticks = () => inPage(session, () => window.e2eTicks).then((r) => r.value);
// Events reach the page in the order they were sent: once one the page sends
// itself comes back, any tick sent before it has come too.
const eventsDelivered = () =>
  inPage(session, (bridge) => new Promise((heard) => bridge.once("e2e-mark", heard).then(() => bridge.emit("e2e-mark"))));

let driver;
let session;
let busy = null;
// Its own name per run: another run of this test on the same computer has one too.
const busyName = `e2e-busy-${process.pid.toString(36)}`;

before(async () => {
  driver = await startDriver();
  session = await openSession(driver);
  await session.manage().setTimeouts(scriptTimeouts());
  await session.manage().window().setRect({ width: 1500, height: 920 });
});

// One at a time: one a failed test left running would keep this run from ending.
const endBusy = () => {
  if (busy && busy.exitCode === null) busy.kill("SIGKILL");
};
const startBusy = (bin) => {
  endBusy();
  busy = spawn(bin, [], { stdio: ["ignore", "ignore", "ignore"] });
};

after(async () => {
  endBusy();
  await session?.quit().catch(() => {});
  driver?.stop();
});

test("This computer goes live and shows a busy process until it is killed and cleaned away", async () => {
  await until("the shell", () => inPage(session, () => !!window.__vantrelStores?.monitor && !!window.__vantrelStores?.pipelines).then((r) => r.value));
  const opened = Date.now();
  await session.findElement(By.xpath("//button[@role='tab' and normalize-space(.)='This computer']")).click();
  await until("the live indicator", async () => (await text(session, ".live")) === "live");
  console.log(`live after ${Date.now() - opened} ms`);

  // A process of its own name that keeps one core busy.
  const bin = `${process.env.HOME}/${busyName}`;
  copyFileSync("/usr/bin/yes", bin);
  startBusy(bin);
  const cores = cpus().length;
  const app = await until("the busy app in a sample", () =>
    state(session, "monitor", (s, name) => s.snapshot?.apps.find((a) => a.name === name) ?? null, busyName),
  );
  const id = `app:${app.id}`;
  // Its node: from its slot, or as the selection when the loaded machine gives it none.
  const onGraph = async () => (await session.findElements(By.css(`[data-node="${id}"]`))).length > 0;
  const slotted = await state(session, "monitor", (s, n) => Boolean(s.graph?.appNodes.some((a) => a.id === n)), id);
  if (!slotted) {
    await inPage(session, (_b, nodeId) => window.__vantrelStores.appView.getState().select(nodeId), id);
  }
  await until("its node", onGraph);
  const cpu = await until("its CPU share", () =>
    state(session, "monitor", (s, name) => s.graph?.appNodes.find((n) => n.name === name)?.values.cpu ?? null, busyName),
  );
  // At most about one core of N; how much of one a loaded machine (or two
  // pinned cores beside a build) gives it is a measure, not this test's.
  assert.ok(cpu > 0 && cpu <= (100 / cores) * 1.3, `CPU ${cpu} of ${cores} cores`);
  await until("its moving CPU pipe", async () => (await session.findElements(By.css(`[data-pipe="cpu->${id}"][data-moving]`))).length > 0);
  await shot(session, "tree");

  // Clicking places it; killed, it stays as "Killed" until Clean graph.
  await session.findElement(By.css(`[data-node="${id}"] .node-name`)).click();
  assert.ok((await state(session, "appView", (s) => Object.keys(s.placed))).includes(id), "placed");
  busy.kill("SIGKILL");
  await until("Killed", async () => (await session.findElements(By.xpath(`//div[@data-node="${id}"]//span[normalize-space(.)="Killed"]`))).length > 0);
  await inPage(session, () => window.__vantrelStores.appView.getState().select(null));
  await session.findElement(By.xpath("//button[normalize-space(.)='Clean graph']")).click();
  await until("the node gone", async () => !(await onGraph()));
});

test("List shows the top apps; Pause stops the values while ticks go on", async () => {
  startBusy(`${process.env.HOME}/${busyName}`);
  await session.findElement(By.xpath("//button[@role='tab' and normalize-space(.)='List']")).click();
  await until("the busy app in Top 15 by CPU", () =>
    inPage(session, (_b, name) =>
      [...document.querySelectorAll("section[aria-label='Top 15 by CPU'] .row-name")].some((n) => n.textContent === name),
    busyName).then((r) => r.value),
  );
  await shot(session, "list");
  // Each figure's longest text fits its column whole, at the narrowest a table
  // gets. The cell's own text node is changed and put back, as React holds it.
  const clipped = await session.executeScript(() => {
    const longest = { "col-cpu": ["1600%"], "col-memory": ["1.01 GB", "1023 MB"], "col-net": ["999.9 MB/s", "1023 KB/s"], "col-procs": ["999"] };
    const out = [];
    for (const section of document.querySelectorAll(".top-table")) {
      section.style.width = "320px";
      const row = section.querySelector("tbody tr");
      [...section.querySelectorAll("th")].forEach((th, i) => {
        const text = row?.children[i]?.firstChild;
        if (!longest[th.className] || text?.nodeType !== Node.TEXT_NODE) return;
        const shown = text.nodeValue;
        for (const t of longest[th.className]) {
          text.nodeValue = t;
          const td = text.parentElement;
          if (td.scrollWidth > td.clientWidth) out.push(`${th.textContent} “${t}”: ${td.scrollWidth} px in ${td.clientWidth}`);
        }
        text.nodeValue = shown;
      });
      section.style.width = "";
    }
    return out;
  });
  assert.deepEqual(clipped, []);
  busy.kill("SIGKILL");

  await inPage(session, async (bridge) => {
    window.e2eTicks = 0;
    await bridge.listen("stats_tick", () => window.e2eTicks++);
  });
  await session.findElement(By.xpath("//button[normalize-space(.)='Pause']")).click();
  const held = await state(session, "monitor", (s) => s.snapshot.timestampMs);
  const counted = await ticks();
  await until("ticks while paused", async () => (await ticks()) >= counted + 2);
  assert.equal(await state(session, "monitor", (s) => s.snapshot.timestampMs), held);
  assert.equal(await text(session, ".live"), "paused");
  await session.findElement(By.xpath("//button[normalize-space(.)='Paused']")).click();
  await until("live values again", async () => (await state(session, "monitor", (s) => s.snapshot.timestampMs)) > held);
  await session.findElement(By.xpath("//button[@role='tab' and normalize-space(.)='Tree']")).click();
});

test("On Pipelines no sample reaches the page; back on This computer they come again", async () => {
  const invoke = (name, args) => inPage(session, (bridge, n, a) => bridge.invoke(n, a), name, args).then((r) => r.value);
  const clicked = Date.now();
  await session.findElement(By.xpath("//button[@role='tab' and normalize-space(.)='Pipelines']")).click();
  // The sampler took the page's word that This computer is off screen: with
  // the pause on, as by default, the history's paused stretch opens.
  const [from] = await until("a paused stretch from the click on", async () => {
    const { background } = await invoke("history_timeline", { fromMs: 0, toMs: Date.now() + 60_000, points: 1 });
    return background.find(([start]) => start >= clicked);
  });
  await eventsDelivered();
  const before = await ticks();
  // A sample taken meanwhile, as a monitor trigger's settings ask for one.
  await invoke("pipelines_running_apps");
  await until("a sample taken off screen", async () => (await invoke("latest_snapshot")).timestampMs > from);
  await eventsDelivered();
  assert.equal(await ticks(), before);
  await session.findElement(By.xpath("//button[@role='tab' and normalize-space(.)='This computer']")).click();
  await until("ticks again", async () => (await ticks()) > before);
});

test("The timeline shows a past moment and Escape returns to live; the GPU node reads the hardware", async () => {
  // Points in the store, and the chart drawn from them.
  await until("timeline points on the chart", () =>
    state(session, "monitor", (s) => s.timeline.length > 0 && document.querySelector(".chart-box .chart-empty") === null),
  );
  const slider = await session.findElement(By.css(".chart-box input[type=range]"));
  await slider.sendKeys(...Array(15).fill(Key.ARROW_LEFT));
  await until("a past moment", async () => {
    const badge = (await text(session, ".past-badge")) ?? "";
    return badge.includes(" · 10 s average") ? badge : null;
  }).catch(async (failure) => {
    console.log(await state(session, "monitor", (s) => ({ cursor: s.cursorMs, end: s.endMs, past: s.past?.timestampMs, noData: s.noData, points: s.timeline.length, error: s.timelineError })));
    throw failure;
  });
  assert.equal(await text(session, ".live"), "history");
  await shot(session, "past-moment");
  await session.actions().sendKeys(Key.ESCAPE).perform();
  await until("live again", async () => (await text(session, ".live")) === "live");

  const hardware = await inPage(session, (bridge) => bridge.invoke("hardware_info")).then((r) => r.value);
  const gpu = await inPage(session, () => document.querySelector('[data-node="res:gpu"] .node-sub')?.textContent).then((r) => r.value);
  const expected = hardware.gpus.length === 0 ? (hardware.gpuNote ?? "No GPU found") : null;
  if (expected) assert.equal(gpu, expected);
  else assert.ok(gpu && gpu.length > 0 && gpu !== "Detecting…", gpu);
});

test("Settings → Background writes and removes the autostart entry", async () => {
  await session.findElement(By.xpath("//button[normalize-space(.)='Settings']")).click();
  await (await find("//div[@aria-label='Settings section']/button[normalize-space(.)='Background']")).click();
  const box = await until("the background settings", async () => {
    const found = await session.findElements(By.xpath("//label[contains(., \"Don't open Vantrel at login\")]/input"));
    return found[0] ?? null;
  });
  const before = existsSync(autostart());
  await box.click();
  await until("the autostart entry flipped", async () => existsSync(autostart()) !== before);
  await shot(session, "settings-background");
  await box.click();
  await until("the autostart entry back", async () => existsSync(autostart()) === before);
  await session.actions().sendKeys(Key.ESCAPE).perform();
});

test("About shows the version and the third-party notices", async () => {
  await session.findElement(By.css("button.version")).click();
  const body = await until("the notices", async () => {
    const t = await text(session, ".about-body");
    return t && !t.includes("Loading") ? t : null;
  });
  assert.match(body, /DB-IP/);
  assert.match(await text(session, ".about-head"), /Version \d+\.\d+\.\d+ · Linux \(x86_64\)/);
  await shot(session, "about");
  await (await find("//div[@aria-label='About Vantrel']//button[normalize-space(.)='Close']")).click();
});

// The panel as a person sees it; the queue is announced the way the back end
// announces it, since no local AI runs here.
test("The Work Queue panel opens from its button and closes when the queue empties", async () => {
  const now = Date.now();
  const view = {
    you: [{ working: false, label: "Why is the fan loud?" }],
    runs: [
      {
        runId: "e2e-1",
        workflowId: "w1",
        pipeline: "Sort invoices",
        working: true,
        holding: true,
        startedAt: now - 60_000,
        trigger: "New mail",
        steps: [
          { name: "Read mail", state: "done" },
          { name: "Classify", state: "working" },
          { name: "File it", state: "next" },
        ],
      },
      { runId: "e2e-2", workflowId: "w2", pipeline: "Summarise notes", working: false, holding: false, startedAt: now - 5_000, trigger: "Every hour", steps: [{ name: "Summarise", state: "next" }] },
      { runId: "e2e-3", workflowId: "w3", pipeline: "Tag photos", working: false, holding: false, startedAt: now, trigger: "File added", steps: [{ name: "Describe", state: "next" }] },
    ],
  };
  // The back end may announce its own (empty) queue meanwhile: announce again and retry.
  for (let attempt = 1; ; attempt++) {
    try {
      await inPage(session, (bridge, v) => bridge.emit("ai_queue_changed", v), view);
      const label = await until("the Work Queue button", () =>
        inPage(session, () => document.querySelector("button.queue-button")?.textContent ?? null).then((r) => r.value),
      );
      assert.match(label, /Work Queue\s*3/);
      await session.findElement(By.css("button.queue-button")).click();
      await until("the panel", async () => (await session.findElements(By.css("[role=dialog][aria-label='Work Queue']"))).length > 0);
      const moves = await inPage(session, () =>
        ["up", "down"].map((way) => document.querySelector(`button[aria-label='Move Summarise notes ${way}']`)?.disabled),
      );
      assert.deepEqual(moves.value, [true, false]);
      break;
    } catch (failure) {
      if (attempt >= 3 || failure?.name !== "StaleElementReferenceError") throw failure;
    }
  }
  await shot(session, "work-queue");
  await inPage(session, (bridge) => bridge.emit("ai_queue_changed", { you: [], runs: [] }));
  await until("the panel closed", async () => (await session.findElements(By.css("[role=dialog][aria-label='Work Queue']"))).length === 0);
});

// Opening on This computer: every JavaScript and CSS file the page has asked
// for by the time it shows its first sample (a superset of what comes before
// the first paint: the program's own scheme keeps no resource timing), and
// none of the pieces that load on first use.
test("Opening on This computer loads the shell and its view only", async () => {
  await inPage(session, () => window.__vantrelStores.appView.getState().setView("processes"));
  await session.navigate().refresh();
  await until("the shell again", () => inPage(session, () => !!window.__vantrelStores?.monitor).then((r) => r.value));
  await until("live again", async () => (await text(session, ".live")) === "live");
  const value = await loadedAssets(session);
  console.log(`first paint at ${value.paint} ms; ${value.bytes} bytes of JS and CSS by the first sample: ${value.files.join(", ")}`);
  assert.ok(value.files.length >= 4, value.files.join(", "));
  assert.ok(value.bytes <= 400 * 1024, `${value.bytes} bytes`);
  for (const lazy of ["SettingsDialog", "AboutDialog", "WorkQueuePanel", "UpdateConsent", "ListView", "ContextMenu"]) {
    assert.ok(!value.files.some((f) => f.includes(`/${lazy}-`)), `${lazy} loaded before use`);
  }
});
