// The drop-downs' lists in the real program: a Trello account added the way
// the page adds one, then pipelines_cloud_options for its boards against a
// loopback api.trello.com, which the test build of the program reaches in
// place of Trello's own.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { inPage, openSession, startDriver, until } from "./driver.mjs";

const boards = [
  { id: "5f1b2c3d4e5f6a7b8c9d0e1f", name: "Zeta launch" },
  { id: "60aa00bb11cc22dd33ee44ff", name: "alpha" },
  { id: "61ab01bc12cd23de34ef4501", name: "Été 2027 ✨" },
];
const seen = [];
let server;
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
  send(404, { message: "not found" });
}

const boardRequests = () => seen.filter((r) => r.path === "/1/members/me/boards");
const call = (name, args) => inPage(session, (bridge, n, a) => bridge.invoke(n, a), name, args);

before(async () => {
  folder = mkdtempSync(join(tmpdir(), "vantrel-trello-"));
  const key = join(folder, "key.pem");
  const cert = join(folder, "cert.pem");
  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=api.trello.com",
    "-addext", "subjectAltName=DNS:api.trello.com"], { stdio: "ignore" });
  server = createServer({ key: readFileSync(key), cert: readFileSync(cert) }, trello);
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  process.env.VANTREL_TEST_ROUTES = `api.trello.com=${server.address().port}`;
  process.env.VANTREL_TEST_ROUTE_CA = cert;
  driver = await startDriver();
  session = await openSession(driver);
  await session.manage().setTimeouts({ script: 30_000, implicit: 0 });
});

after(async () => {
  await session?.quit().catch(() => {});
  driver?.stop();
  server?.close();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

test("Trello's boards fill the drop-down, kept five minutes unless refreshed", { timeout: 120_000 }, async () => {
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
