// The drop-downs' lists in the real program: a Trello account added the way
// the page adds one, then pipelines_cloud_options for its boards against a
// loopback api.trello.com, which the test build of the program reaches in
// place of Trello's own; then Trello's and Notion's lists in a step's
// settings, chosen with the mouse.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { inPage, openSession, scriptTimeouts, startDriver, until } from "./driver.mjs";
import { chooseOption, css, current, pick, screenshot, selectNode, textOf, typeInto, waitFor } from "./ui.mjs";

const boards = [
  { id: "5f1b2c3d4e5f6a7b8c9d0e1f", name: "Zeta launch" },
  { id: "60aa00bb11cc22dd33ee44ff", name: "alpha" },
  { id: "61ab01bc12cd23de34ef4501", name: "Été 2027 ✨" },
];
const lists = {
  "60aa00bb11cc22dd33ee44ff": [
    { id: "71aa00bb11cc22dd33ee4401", name: "Doing", pos: 2 },
    { id: "71aa00bb11cc22dd33ee4400", name: "To do", pos: 1 },
  ],
  "5f1b2c3d4e5f6a7b8c9d0e1f": [{ id: "72aa00bb11cc22dd33ee4400", name: "Launch week", pos: 1 }],
};
const seen = [];
let server;
let notionServer;
let driver;
let session;
let folder;

function trello(request, response) {
  const url = new URL(request.url, "https://api.trello.com");
  seen.push({ path: url.pathname, query: url.search, authorization: request.headers.authorization ?? "" });
  const send = (status, body) => {
    response.writeHead(status, { "Content-Type": "application/json; charset=utf-8" });
    response.end(JSON.stringify(body));
  };
  if (url.pathname === "/1/members/me") {
    return send(200, { id: "5a0000000000000000000001", fullName: "Ann Lee", username: "annlee", email: "ann@example.com", avatarUrl: null });
  }
  if (url.pathname === "/1/members/me/boards") return send(200, boards);
  const board = /^\/1\/boards\/([0-9a-f]{24})\/lists$/.exec(url.pathname);
  if (board) return send(200, lists[board[1]] ?? []);
  send(404, { message: "not found" });
}

// Notion's API for one database with one data source.
const DATABASE = "1f2e3d4c5b6a47988776655443322110";
const SOURCE = "2a3b4c5d-6e7f-4081-9203-a4b5c6d7e8f9";
const notionSeen = [];
function notion(request, response) {
  const url = new URL(request.url, "https://api.notion.com");
  notionSeen.push(url.pathname);
  const send = (status, body) => {
    response.writeHead(status, { "Content-Type": "application/json; charset=utf-8" });
    response.end(JSON.stringify(body));
  };
  if (url.pathname === "/v1/users/me")
    return send(200, { object: "user", id: "9a8b7c6d-0000-4000-8000-000000000001", type: "bot", name: "Vantrel", bot: { owner: { type: "workspace", workspace: true }, workspace_name: "Ann's notes" } });
  if (url.pathname === "/v1/databases/1f2e3d4c-5b6a-4798-8776-655443322110")
    return send(200, { object: "database", id: DATABASE, data_sources: [{ id: SOURCE, name: "Tasks" }] });
  if (url.pathname === `/v1/data_sources/${SOURCE}`)
    return send(200, {
      object: "data_source",
      id: SOURCE,
      properties: {
        State: { id: "st%3A1", name: "State", type: "status", status: { options: [{ id: "o1", name: "Not started" }, { id: "o2", name: "Done" }], groups: [{ name: "Complete", option_ids: ["o2"] }, { name: "To-do", option_ids: ["o1"] }] } },
        Stage: { id: "sg%3A2", name: "Stage", type: "select", select: { options: [{ id: "s1", name: "Shipped" }] } },
        Due: { id: "du%3A3", name: "Due", type: "date", date: {} },
      },
    });
  send(404, { object: "error", status: 404, code: "object_not_found", message: "not found" });
}

const boardRequests = () => seen.filter((r) => r.path === "/1/members/me/boards");
const call = (name, args) => inPage(session, (bridge, n, a) => bridge.invoke(n, a), name, args);

before(async () => {
  folder = mkdtempSync(join(tmpdir(), "vantrel-trello-"));
  const key = join(folder, "key.pem");
  const cert = join(folder, "cert.pem");
  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=api.trello.com",
    "-addext", "subjectAltName=DNS:api.trello.com,DNS:api.notion.com"], { stdio: "ignore" });
  server = createServer({ key: readFileSync(key), cert: readFileSync(cert) }, trello);
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  notionServer = createServer({ key: readFileSync(key), cert: readFileSync(cert) }, notion);
  await new Promise((resolve) => notionServer.listen(0, "127.0.0.1", resolve));
  process.env.VANTREL_TEST_ROUTES = `api.trello.com=${server.address().port},api.notion.com=${notionServer.address().port}`;
  process.env.VANTREL_TEST_ROUTE_CA = cert;
  driver = await startDriver();
  session = await openSession(driver);
  await session.manage().setTimeouts(scriptTimeouts());
});

after(async () => {
  await session?.quit().catch(() => {});
  driver?.stop();
  server?.close();
  notionServer?.close();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

test("Trello's boards fill the drop-down, kept five minutes unless refreshed", async () => {
  const added = await until("the Trello account added", async () => {
    const answer = await call("pipelines_add_token_account", {
      provider: "trello",
      token: "ATTA0f9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b7a6f5e4d3c2b1a0f9e8",
      key: "0123456789abcdef0123456789abcdef",
    });
    // The pipelines service may still be starting.
    return answer.value ? answer.value : null;
  });
  assert.ok(added.id, JSON.stringify(added));

  const options = (refresh) =>
    call("pipelines_cloud_options", { source: "trello", accountId: added.id, what: "boards", parent: {}, refresh });
  const first = await options(false);
  assert.deepEqual(first, { value: boards }, JSON.stringify(first));
  assert.equal(boardRequests().length, 1);
  const sent = boardRequests()[0];
  assert.equal(sent.query, "?fields=id%2Cname&filter=open");
  assert.equal(sent.authorization,
    'OAuth oauth_consumer_key="0123456789abcdef0123456789abcdef", oauth_token="ATTA0f9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b7a6f5e4d3c2b1a0f9e8"');

  assert.deepEqual(await options(false), { value: boards });
  assert.equal(boardRequests().length, 1, "a second call within five minutes asks Trello nothing");

  boards.reverse();
  assert.deepEqual(await options(true), { value: boards });
  assert.equal(boardRequests().length, 2, "a refresh asks once");
});

// The options of a select as the user reads them.
const optionsOf = (selector) =>
  session.executeScript((s) => [...(document.querySelector(s)?.options ?? [])].map((o) => o.text), selector);

test("a step's lists from Trello and Notion, chosen in its settings", async () => {
  // The accounts are added as the Accounts panel adds them.
  const notionAccount = await call("pipelines_add_token_account", { provider: "notion", token: "ntn_4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b7a6f5e4d3c2b1a0f", key: null, site: null });
  assert.ok(notionAccount.value?.id, JSON.stringify(notionAccount));
  await session.navigate().refresh();
  await waitFor(session, "the first-run panel or the list", async () => (await session.findElements(css(".pl-side-head .pl-primary"))).length > 0);

  await (await session.findElement(css(".pl-side-head .pl-primary"))).click();
  const trelloStep = await pick(session, "no update for a while", "trello.trigger.quiet");
  const pipelineId = (await current(session)).id;
  await waitFor(session, "the trigger gets the Trello account", async () => (await current(session)).nodes.some((n) => n.kind === "account" && n.accountRef));
  await selectNode(session, trelloStep);
  const board = `#st-${trelloStep}-board`;
  const list = `#st-${trelloStep}-list`;
  assert.match(await textOf(session, `[data-setting="list"]`), /Choose the Board first\./);
  const listed = await waitFor(session, "the boards are listed", async () => {
    const shown = await optionsOf(board);
    return shown.includes("alpha") ? shown : null;
  });
  assert.deepEqual(listed, ["Choose…", ...boards.map((b) => b.name)]);
  await chooseOption(session, board, "alpha");
  await waitFor(session, "the board's lists are listed, all of them first", async () =>
    JSON.stringify(await optionsOf(list)) === JSON.stringify(["Choose…", "All lists", "To do", "Doing"]),
  );
  await chooseOption(session, list, "Doing");
  const stored = async () => (await current(session)).nodes.find((n) => n.id === trelloStep).config;
  await waitFor(session, "the list is kept with its name", async () => {
    const c = await stored();
    return c.board === "60aa00bb11cc22dd33ee44ff" && c.boardName === "alpha" && c.list === "71aa00bb11cc22dd33ee4401" && c.listName === "Doing";
  });
  await screenshot(session, "settings-choice-list");
  // Another board clears the list chosen under the first.
  await chooseOption(session, board, "Zeta launch");
  await waitFor(session, "the dependent list is cleared", async () => {
    const c = await stored();
    return c.board === "5f1b2c3d4e5f6a7b8c9d0e1f" && c.list === "" && c.listName === "";
  });
  // A board gone from Trello stays chosen, marked; Refresh asks again.
  const asked = boardRequests().length;
  boards.splice(boards.findIndex((b) => b.name === "Zeta launch"), 1);
  await (await session.findElement(css(`[data-setting="board"] button[title="Read the Board list again"]`))).click();
  // The marked choice and the field's words about it, read together.
  const marked = await waitFor(session, "the gone board is marked", () =>
    session.executeScript((s) => {
      const options = [...(document.querySelector(s)?.options ?? [])].map((o) => o.text);
      return options.includes("Zeta launch (no longer there)") ? document.querySelector('[data-setting="board"]').innerText : null;
    }, board),
  );
  assert.equal(boardRequests().length, asked + 1, "Refresh reads the boards again");
  assert.match(marked, /“Zeta launch” isn’t there any more\. Choose another, or Refresh if it was just made\./);
  await screenshot(session, "settings-choice-gone");

  // Notion: a database typed in, then its status properties, then their options.
  await (await session.findElement(css(".pl-header .pl-name"))).click();
  await (await session.findElement(css(".pl-side-head .pl-primary"))).click();
  const notionStep = await pick(session, "notion", "notion.trigger.quiet");
  await selectNode(session, notionStep);
  await typeInto(session, `#st-${notionStep}-database`, DATABASE);
  const status = `#st-${notionStep}-statusProperty`;
  await waitFor(session, "the status properties are listed with their kinds", async () =>
    JSON.stringify(await optionsOf(status)) === JSON.stringify(["Choose…", "Stage (Select)", "State (Status)"]),
  );
  await chooseOption(session, status, "State (Status)");
  const done = `#st-${notionStep}-doneOption`;
  await waitFor(session, "the status's options are listed with their groups", async () =>
    JSON.stringify(await optionsOf(done)) === JSON.stringify(["Choose…", "Not started (To-do)", "Done (Complete)"]),
  );
  await chooseOption(session, done, "Done (Complete)");
  await waitFor(session, "the choices are kept with their names", async () => {
    const c = (await current(session)).nodes.find((n) => n.id === notionStep)?.config ?? {};
    return c.statusProperty === "st%3A1" && c.statusPropertyName === "State" && c.doneOption === "o2" && c.doneOptionName === "Done";
  });
  assert.ok(notionSeen.includes(`/v1/data_sources/${SOURCE}`));
  void pipelineId;
});
