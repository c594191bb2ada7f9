// Finding what a website offers from the picker, in the test build of the
// program that routes site.test to a loopback nginx over TLS (trusting only
// the test authority made here), driven with the mouse and the keyboard: the
// fixture shop's report, its feed ticked at once and its API operations
// listed, the tests' Ollama explaining it and recommending an operation, a
// key another operation needs added from the report, and the ticked
// proposals placed as steps. Then the suggestions row of an app's panel, from
// busy stretches in the history the program keeps. Ends only what it started.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createConnection } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { By, Key } from "selenium-webdriver";

import { deadline, freePort, openWindow, pidsOf, startDriver, until } from "./driver.mjs";
import { ollamaDouble } from "./peers.mjs";
import { button, css, labelledBox, progress, screenshot, state, textOf, typeLabelled, waitFor } from "./ui.mjs";

const SITE = new URL("../web/discovery/site", import.meta.url).pathname;
const SHOP_KEY = "shop-e2e-5e4d3c2b1a0f9e8d7c6b";
// What the tests' Ollama says of the shop: markup in it is only text.
const EXPLAINED = { summary: "A <b>shop</b> with a news feed and an order API.", recommended: ["op-0-4", "op-0-3"] };
const data = () => join(process.env.XDG_DATA_HOME, "app.vantrel");
const sqlite = (file, sql) => execFileSync("sqlite3", [file, sql], { encoding: "utf8" });

let work;
let nginx;
let driver;
let session;
let busy = [];
let busyFile;
let ollama;

function certificates(dir) {
  const openssl = (...args) => execFileSync("openssl", args, { cwd: dir, stdio: "ignore" });
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  openssl("req", "-x509", ...ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "1", "-subj", "/CN=Vantrel test CA",
    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign");
  openssl("req", ...ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=site.test");
  writeFileSync(join(dir, "server.ext"), "subjectAltName=DNS:site.test\nbasicConstraints=CA:FALSE\n");
  openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "server.pem", "-days", "1",
    "-extfile", "server.ext");
  return join(dir, "ca.pem");
}

const listening = (port) =>
  until(`nginx listens on ${port}`, () =>
    new Promise((resolve) => {
      const socket = createConnection({ host: "127.0.0.1", port }, () => resolve(socket.end() && true));
      socket.on("error", () => resolve(false));
    }),
  );

before(async () => {
  work = mkdtempSync(join(tmpdir(), "vantrel-discovery-page-"));
  const ca = certificates(work);
  const port = await freePort();
  mkdirSync(join(work, "tmp"));
  writeFileSync(
    join(work, "nginx.conf"),
    `daemon off; master_process off; worker_processes 1; pid ${work}/nginx.pid; error_log ${work}/error.log;
events { worker_connections 32; }
http { access_log ${work}/access.log;
  client_body_temp_path ${work}/tmp; proxy_temp_path ${work}/tmp; fastcgi_temp_path ${work}/tmp; uwsgi_temp_path ${work}/tmp; scgi_temp_path ${work}/tmp;
  types { text/html html; text/xml xml; text/plain txt; application/json json; application/yaml yaml; }
  default_type application/octet-stream;
  absolute_redirect off;
  ssl_certificate ${work}/server.pem; ssl_certificate_key ${work}/server.key;
  server { listen 127.0.0.1:${port} ssl; server_name site.test; root ${SITE};
    location = /.well-known/api-catalog { default_type application/linkset+json; alias ${SITE}/api-catalog.json; }
    location = /.well-known/ai-catalog.json { alias ${SITE}/ai-catalog.json; }
    location = /docs { return 302 /login; }
    location = /login { default_type text/html; alias ${SITE}/login.html; } } }`,
  );
  nginx = spawn("nginx", ["-p", work, "-c", join(work, "nginx.conf")], { stdio: "ignore" });
  await listening(port);
  process.env.VANTREL_TEST_ROUTES = `site.test=${port}`;
  process.env.VANTREL_TEST_ROUTE_CA = ca;
  writeFileSync(join(work, "ollama-script.json"), JSON.stringify({ answers: { structured: EXPLAINED } }));
  ollama = await ollamaDouble(join(work, "ollama-script.json"));
  driver = await startDriver();
});

after(async () => {
  await session?.quit().catch(() => {});
  driver?.stop();
  ollama?.stop();
  if (nginx) process.kill(nginx.pid, "SIGTERM");
  for (const child of busy) if (child.exitCode === null) child.kill("SIGTERM");
  for (const pid of busyFile ? pidsOf(busyFile) : []) {
    try {
      process.kill(pid, "SIGTERM");
    } catch {
      // ended meanwhile
    }
  }
  if (work) rmSync(work, { recursive: true, force: true });
});

// The words of each of the elements a selector finds, as the page holds them.
const lines = (selector) => session.executeScript((q) => [...document.querySelectorAll(q)].map((el) => el.textContent), selector);
const proposal = (id) => `.pl-discovery [data-proposal="${id}"]`;
const ticked = (id) => session.executeScript((s) => document.querySelector(`${s} input`)?.checked ?? null, proposal(id));
const disabled = (id) => session.executeScript((s) => document.querySelector(`${s} input`)?.disabled ?? null, proposal(id));
// A row's tick and the count on the add button, read together.
const tickAndCount = (id) =>
  session.executeScript(
    (s) => ({ ticked: document.querySelector(`${s} input`)?.checked ?? null, add: document.querySelector(".pl-discover-end .pl-primary")?.innerText ?? "" }),
    proposal(id),
  );
// A button by its words or its name, as the shell's buttons carry icons.
async function press(label) {
  const path = `//button[normalize-space(.)='${label}' or @aria-label='${label}']`;
  const b = await waitFor(session, `the “${label}” button`, async () => (await session.findElements(By.xpath(path)))[0]);
  await b.click();
}
// Opens an app's panel as a user does: from its node on the graph, or from its
// row among Other apps when the graph has no room for it. Beside a busy test
// suite other apps come and go every second, moving nodes and rows between
// finding one and clicking it; a click that selected something else is made again.
const selectedNode = () => session.executeScript(() => window.__vantrelStores.appView.getState().selectedNodeId);
// The page has handled a click once it has drawn twice since.
const drawn = () => session.executeAsyncScript("requestAnimationFrame(() => requestAnimationFrame(arguments[arguments.length - 1]))");
async function openApp(app, id) {
  while (Date.now() < deadline) {
    if ((await selectedNode()) === id) return;
    await press("Fit view");
    const onGraph = await session.executeScript((n) => Boolean(window.__vantrelStores.monitor.getState().graph?.appNodes.some((a) => a.id === n)), id);
    const node = onGraph && (await session.findElements(css(`[data-node="${id}"] .node-name`)))[0];
    try {
      if (node) await node.click();
      else {
        if ((await selectedNode()) !== "bucket:other") await (await waitFor(session, "Other apps", async () => (await session.findElements(css("[data-node='bucket:other'] .node-name")))[0])).click();
        await (await waitFor(session, `${app}'s row`, async () => (await session.findElements(css(`aside[aria-label='Details'] tr[data-app='${id.slice(4)}'] button`)))[0])).click();
      }
    } catch (failure) {
      if (!["StaleElementReferenceError", "ElementClickInterceptedError"].includes(failure?.name)) throw failure;
    }
    await drawn();
  }
  assert.fail(`${app}'s panel didn't open: ${await panelReport()}`);
}
// The panel's sections above the suggestion row arrive in their own time (the
// package check, the local AI's description, and the cloud second opinion an
// unverified or unknown app gets), each pushing the row down: a click aimed at
// the row before they are all there lands on whatever moved under it.
const panelSettled = () =>
  session.executeScript(() => {
    const panel = document.querySelector("aside[aria-label='Details']");
    const check = panel?.querySelector(".signature-line")?.textContent ?? "Checking the package…";
    const described = panel?.querySelector(".describe :is(.description, .error)");
    if (check === "Checking the package…" || !described) return false;
    const secondOpinion = /^(Not verified|Package check failed)/.test(check) || panel.querySelector(".describe .unknown") !== null;
    return !secondOpinion || panel.querySelector(".second-opinion .opinion-questions button") !== null;
  });
// The sections above the row arrive by themselves and push it down: clicks
// wait for them.
async function settled(what) {
  const done = await waitFor(session, what, panelSettled).catch(() => false);
  if (!done) assert.fail(`${what} not all there within the test's time: ${await panelReport()}`);
}
// What the panel shows, what the stores hold for the selected app, and
// whether the test's busy processes still run, for a failure's message.
async function panelReport() {
  const page = await session.executeScript(() => {
    const stores = window.__vantrelStores;
    const panel = document.querySelector("aside[aria-label='Details']");
    const selected = stores.appView.getState().selectedNodeId;
    const appId = selected?.startsWith("app:") ? selected.slice(4) : null;
    const describing = stores.describe.getState();
    return {
      selected,
      heading: panel?.querySelector(".panel-heading h2")?.textContent ?? null,
      check: panel?.querySelector(".signature-line")?.textContent ?? null,
      described: panel?.querySelector(".describe :is(.description .summary, .error, .muted)")?.textContent ?? null,
      rows: [...document.querySelectorAll(".suggestion")].map((row) => row.textContent),
      samples: stores.monitor.getState().history.map((s) => ({
        listed: s.apps.some((a) => a.id === appId),
        processes: s.details?.[appId]?.length ?? null,
      })),
      loading: describing.loading,
      errors: describing.errors,
      localAi: stores.ask.getState().status?.model ?? null,
    };
  }).catch((failure) => ({ unreadable: String(failure) }));
  return JSON.stringify({ ...page, busy: busy.map((child) => child.signalCode ?? child.exitCode ?? "running") });
}
async function click(label, within) {
  // Found again when the panel drew it anew in the meantime.
  for (let tries = 3; ; --tries) {
    try {
      const b = await button(session, label, within);
      await waitFor(session, `“${label}” can be clicked`, () => b.isEnabled());
      await session.executeScript((el) => el.scrollIntoView({ block: "center" }), b);
      await b.click();
      return;
    } catch (failure) {
      if (failure?.name !== "StaleElementReferenceError" || tries === 1) throw failure;
    }
  }
}

test("a new user finds a shop's feed and API from the picker and adds two steps", async () => {
  session = await openWindow(driver);
  await waitFor(session, "the first-run panel", async () => (await session.findElements(css("[data-panel='first-run']"))).length > 0);

  progress("the picker's Websites list offers discovery");
  await session.findElement(css(".pl-side-head .pl-primary")).click();
  await (await waitFor(session, "the Websites category", async () => (await session.findElements(css('.pl-pick-cat[data-category="websites"]')))[0])).click();
  const offer = await waitFor(session, "the discovery button", async () => (await session.findElements(css(".pl-pick-cat[data-discover-site]")))[0]);
  assert.deepEqual(await session.executeScript((b) => [...b.children].map((c) => c.textContent), offer), [
    "Discover what a site offers…",
    "Enter a website; Vantrel finds its feeds and API, and proposes steps.",
  ]);
  await offer.click();

  await waitFor(session, "the discovery view", async () => (await session.findElements(css(".pl-discovery"))).length > 0);
  assert.deepEqual(await lines(".pl-discovery > h3, .pl-discovery > p"), [
    "What does a site offer?",
    "Vantrel reads the site’s public files (robots.txt first, then API descriptions, feeds and developer pages), at most 20 requests, and only what robots.txt allows. No sign-ins.",
  ]);
  const address = await session.findElement(css(".pl-discovery .pl-pick-search"));
  await address.sendKeys("site.test", Key.ENTER);

  progress("the report");
  await waitFor(session, "the report", async () => (await session.findElements(css(".pl-discover-report"))).length > 0);
  assert.equal(await textOf(session, ".pl-discover-head"), "Example Shop · robots.txt: rules found");
  const explained = await waitFor(session, "the explanation's end", async () => {
    const said = await lines(".pl-discover-report > p");
    return !said.includes("Asking the local AI to explain…") && said;
  });
  assert.ok(explained.includes(EXPLAINED.summary), explained.join("\n"));
  const asked = await ollama.ask("last");
  assert.ok(JSON.stringify(asked).includes("op-0-4"), "the local AI was told the proposals");
  assert.equal((await session.findElements(css(".pl-discover-summary b"))).length, 0, "the summary is text");
  for (const line of ["Shop API", "MCP servers listed: Shop tools", "Developer pages: API documentation (from the catalog)", "Check that the site’s terms allow automated use before switching a pipeline on."])
    assert.ok(explained.includes(line), `the report says “${line}”:\n${explained.join("\n")}`);
  // Feeds first and ticked; the operations after, unticked, each with its tags.
  const rows = await session.executeScript(() =>
    [...document.querySelectorAll(".pl-discovery [data-proposal]")].map((r) => [r.dataset.proposal, r.querySelector(".pl-pick-name").textContent, r.querySelector(".pl-pick-desc").textContent]),
  );
  assert.deepEqual(rows, [
    ["feed-0", "New item in Shop news", "https://site.test/feed.xml"],
    ["op-0-0", "listOrders", "GET /orders · reads · needs a key (X-Shop-Key)"],
    ["op-0-1", "Place an order", "POST /orders · changes things, asks first · needs a key (X-Shop-Key)"],
    ["op-0-2", "Show an order", "GET /orders/{orderId} · reads · needs a key (X-Shop-Key)"],
    ["op-0-3", "cancelOrder", "DELETE /orders/{orderId} · suggested · changes things, asks first · needs a sign-in Vantrel can’t do"],
    ["op-0-4", "List products", "GET /products · suggested · reads"],
  ]);
  // The feed at once; of the local AI's picks, the one that needs no sign-in.
  assert.equal(await ticked("feed-0"), true);
  assert.equal(await ticked("op-0-4"), true);
  for (const id of ["op-0-0", "op-0-1", "op-0-2", "op-0-3"]) assert.equal(await ticked(id), false, id);
  assert.equal(await textOf(session, ".pl-discover-end .pl-primary"), "Add 2 nodes");
  await session.findElement(css(`${proposal("op-0-4")} .pl-pick-name`)).click();
  const unticked = await waitFor(session, "List products unticked", async () => {
    const shown = await tickAndCount("op-0-4");
    return shown.ticked === false && shown;
  });
  assert.equal(unticked.add, "Add 1 node");

  progress("a row needing a sign-in can't be ticked; an operation is");
  assert.equal(await disabled("op-0-3"), true);
  await session.findElement(css(`${proposal("op-0-3")} .pl-pick-name`)).click();
  assert.equal(await ticked("op-0-3"), false);
  await session.findElement(css(`${proposal("op-0-0")} .pl-pick-name`)).click();
  const orders = await waitFor(session, "listOrders ticked", async () => {
    const shown = await tickAndCount("op-0-0");
    return shown.ticked === true && shown;
  });
  assert.equal(orders.add, "Add 2 nodes");
  const need = await waitFor(session, "the key it needs", () => textOf(session, ".pl-discover-key"));
  assert.equal(need, "Some of these need a key for https://api.site.test. Add a web credential");
  await session.executeScript(() => document.querySelector(".pl-discovery .pl-pick-list").scrollTo(0, 0));
  await screenshot(session, "discovery-report");
  // What was looked at, folded out.
  await session.findElement(css(".pl-discover-checks summary")).click();
  assert.deepEqual(await lines(".pl-discover-checks summary"), ["What Vantrel looked at (6 requests)"]);
  const checks = await lines(".pl-discover-checks li");
  assert.ok(checks.some((c) => c.startsWith("https://site.test/private/openapi.json · Skipped (robots.txt) · site.test's robots.txt asks")), checks.join("\n"));
  assert.ok(checks.includes("https://site.test/feed.xml · Found · A feed with 2 items."), checks.join("\n"));
  await session.executeScript(() => document.querySelector(".pl-discover-checks").scrollIntoView({ block: "end" }));
  await screenshot(session, "discovery-checks");
  await session.findElement(css(".pl-discover-checks summary")).click();

  progress("the key, added from the report");
  await click("Add a web credential", ".pl-discover-key");
  const form = "[data-form='credential']";
  await waitFor(session, "the credential form", async () => (await session.findElements(css(form))).length > 0);
  assert.equal(await (await labelledBox(session, "Site it’s for", form)).getAttribute("value"), "https://api.site.test");
  assert.equal(await (await labelledBox(session, "API key in a header", form)).isSelected(), true);
  assert.equal(await (await labelledBox(session, "Header name", form)).getAttribute("value"), "X-Shop-Key");
  await typeLabelled(session, "Name (optional)", "Shop", form);
  await typeLabelled(session, "Key or token", SHOP_KEY, form);
  await screenshot(session, "discovery-credential");
  await click("Add credential", form);
  const credential = await waitFor(session, "the credential saved", () => state(session, "(s) => s.webCredentials.find((c) => c.origin === 'https://api.site.test')"));
  await waitFor(session, "the key line gone", async () => (await session.findElements(css(".pl-discover-key"))).length === 0);
  assert.equal(await ticked("op-0-0"), true, "the ticks stay while the key is added");

  progress("Add 2 nodes");
  await click("Add 2 nodes", ".pl-discover-end");
  // The nodes, the picker and the selection read together; the picker may
  // close and the first node be selected just after the nodes are placed.
  const placed = await waitFor(session, "two nodes placed", async () => {
    const shown = await state(session, "(s) => ({ w: s.workflows.find((w) => w.id === s.currentId), picker: document.querySelector('.pl-picker') !== null, selected: s.selectedNodeId })");
    if (shown.w?.nodes.length !== 2) return null;
    assert.equal(shown.picker, false, "the picker closes");
    assert.equal(shown.selected, shown.w.nodes.find((n) => n.typeId === "web.feed.new_item")?.id, "the first is selected");
    return shown.w;
  });
  const feed = placed.nodes.find((n) => n.typeId === "web.feed.new_item");
  const http = placed.nodes.find((n) => n.typeId === "web.http.request");
  assert.equal(feed?.config.url, "https://site.test/feed.xml");
  assert.deepEqual(
    [http?.config.method, http?.config.url, http?.config.query, http?.config.credential],
    ["GET", "https://api.site.test/v1/orders", "limit=", credential.id],
  );
  assert.notDeepEqual(feed.position, http.position);
  assert.ok(Math.abs(feed.position.y - http.position.y) >= 100, `apart: ${JSON.stringify([feed.position, http.position])}`);
  await waitFor(session, "its settings", async () => (await session.findElements(css(".st-column"))).length > 0);
  await screenshot(session, "discovery-placed");
  await session.quit();
  session = null;
});

// The busy stretches the suggestion counts: ten minutes over 80% CPU on three
// of the last seven days, as the history writer records app samples.
function busyHistory(app) {
  const now = Date.now();
  const day = 86_400_000;
  let sql = `INSERT OR IGNORE INTO app_names (key, name) VALUES ('${app}', '${app}');`;
  for (const start of [now - 3 * day, now - 2 * day, now - day])
    sql += `WITH RECURSIVE t(x) AS (SELECT ${start} UNION ALL SELECT x + 10000 FROM t WHERE x + 10000 <= ${start + 600_000})
      INSERT OR IGNORE INTO app_samples SELECT x, (SELECT id FROM app_names WHERE name = '${app}'), 9000, 0, 0, 0, 0, 0, 1, 0 FROM t;`;
  sqlite(join(data(), "history.sqlite3"), sql);
}

test("an app busy on three days gets a suggestion that Not now puts off and Make turns into a pipeline", async () => {
  const app = "e2e-suggested";
  // The first test's window, if it ended early.
  await session?.quit().catch(() => {});
  busyHistory(app);
  // Busy now too, on three cores: the row is shown for a running app.
  busyFile = join(work, app);
  copyFileSync("/bin/sh", busyFile);
  chmodSync(busyFile, 0o755);
  busy = [0, 1, 2].map(() => spawn(busyFile, ["-c", "while :; do :; done"], { stdio: "ignore" }));
  session = await openWindow(driver);
  await waitFor(session, "the shell", async () => (await session.findElements(css(".pl-sidebar, [data-panel='first-run']"))).length > 0);
  await press("This computer");
  await waitFor(session, "the live indicator", async () => (await textOf(session, ".live")) === "live");

  progress("the app's panel");
  const monitor = (pick) => session.executeScript(`return (${pick})(window.__vantrelStores.monitor.getState())`);
  const seen = await waitFor(session, `${app} in a sample`, () => monitor(`(s) => s.snapshot?.apps.find((a) => a.name === "${app}") ?? null`));
  const id = `app:${seen.id}`;
  await openApp(app, id);
  await waitFor(session, "the suggestion", async () => (await session.findElements(css("aside[aria-label='Details'] .suggestion[data-suggestion='busy']")))[0]);
  await settled("the panel's sections");
  assert.deepEqual(
    await lines(".suggestion[data-suggestion='busy'] :is(strong, p, button)"),
    [
      "Suggestion",
      `${app} stayed over 80% CPU for at least 10 minutes, 3 times in the last 7 days.`,
      `Make “When ${app} is busy”`,
      "Not now",
      "Stop suggesting",
    ],
    await panelReport(),
  );

  progress("Not now, then Make");
  await click("Not now", ".suggestion");
  await waitFor(session, "the suggestion put off", async () => (await session.findElements(css(".suggestion"))).length === 0);
  // Put off for this app until the page reloads: a reload brings it back.
  await session.navigate().refresh();
  await press("This computer");
  await waitFor(session, "the live indicator again", async () => (await textOf(session, ".live")) === "live");
  await openApp(app, id);
  const back = await waitFor(session, "the suggestion back", async () => (await session.findElements(css(".suggestion[data-suggestion='busy']")))[0]);
  await settled("the panel's sections again");
  await session.executeScript((el) => el.scrollIntoView({ block: "end" }), back);
  await drawn();
  await screenshot(session, "suggestion-row");
  await click(`Make “When ${app} is busy”`, ".suggestion");
  // The pipeline and the selection read together: it opens, then its first node is selected.
  const made = await waitFor(session, "the new pipeline open", async () => {
    const shown = await state(session, "(s) => ({ w: s.workflows.find((w) => w.id === s.currentId), selected: s.selectedNodeId })");
    const w = shown.w;
    if (!w?.nodes.some((n) => n.typeId === "local.machine.use" || n.typeId === "local.cpu.high")) return null;
    assert.equal(shown.selected, w.nodes.find((n) => !w.edges.some((e) => e.toNode === n.id)).id, "its first node is selected");
    return w;
  });
  assert.match(made.name, new RegExp(app));
});
