// The things steps use that are kept apart from pipelines, in the real
// program driven with the mouse and the keyboard: an MCP server from npm
// (the official "everything" server) pasted into the Accounts panel, trusted
// and listed, its tools in the picker, and asked about again after its
// settings changed while the program was stopped; one of the SDK's Streamable
// HTTP servers added by its address and token; a web credential used by
// an HTTP request step against a loopback nginx, and refused elsewhere; an
// email list imported from a CSV file. Secrets end in the keyring only.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Key } from "selenium-webdriver";

import { freePort, openSession, scriptTimeouts, startDriver } from "./driver.mjs";
import { answerFileChooser, sqlite, storedPipelines } from "./page.mjs";
import { buttonNamed, chooseOption, clickNamed, css, current, drawn, labelledBox, nextAfter, pick, progress, screenshot, selectNode, setting, switchOn, typeInto, typeLabelled, waitFor } from "./ui.mjs";

const mcp = new URL("../mcp/", import.meta.url).pathname;
const NODE = join(mcp, "node_modules/.bin/node");
const EVERYTHING = join(mcp, "node_modules/@modelcontextprotocol/server-everything/dist/index.js");
const MCP_SECRET = "mcp-e2e-9f8e7d6c5b4a39281706f5e4d3c2b1a0";
const MCP_TOKEN = "mcp-token-e2e-1d2c3b4a5f6e7d8c9b0a";
// What the SDK's server at /bearer lets in.
const REMOTE_TOKEN = "token-value-5678";
const API_KEY = "wx-e2e-0a1b2c3d4e5f60718293a4b5c6d7e8f9";
const SECRETS = [MCP_SECRET, MCP_TOKEN, REMOTE_TOKEN, API_KEY];
const keyring = () => execFileSync("secret-tool", ["search", "--all", "--unlock", "service", "app.vantrel"], { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });

let work;
let driver;
let session;
let nginx;
let nginxPort;
let remote;
let remotePort;

before(async () => {
  work = mkdtempSync(join(tmpdir(), "vantrel-lists-"));
  // nginx's worker runs as another user: it reads the site through open folders.
  chmodSync(work, 0o755);
  mkdirSync(join(work, "www"), { mode: 0o755 });
  mkdirSync(join(work, "tmp"));
  writeFileSync(join(work, "www", "forecast.json"), JSON.stringify({ city: "Porto", sky: "Clear" }));
  nginxPort = await freePort();
  // What arrives in the key's header is written down, for the test to read.
  writeFileSync(
    join(work, "nginx.conf"),
    `daemon off; worker_processes 1; pid ${work}/nginx.pid; error_log ${work}/nginx-error.log;
events { worker_connections 16; }
http { log_format keys '$request_uri key=$http_x_api_key'; access_log ${work}/access.log keys;
  client_body_temp_path ${work}/tmp; proxy_temp_path ${work}/tmp; fastcgi_temp_path ${work}/tmp; uwsgi_temp_path ${work}/tmp; scgi_temp_path ${work}/tmp;
  types { application/json json; }
  server { listen 127.0.0.1:${nginxPort}; root ${work}/www; } }`,
  );
  nginx = spawn("nginx", ["-c", join(work, "nginx.conf"), "-p", work], { stdio: "ignore" });
  // The SDK's Streamable HTTP servers, one behind a bearer token.
  remote = spawn(NODE, [join(mcp, "peers/http_server.mjs")], { cwd: join(mcp, "peers"), stdio: ["pipe", "pipe", "inherit"] });
  remotePort = await new Promise((resolve, reject) => {
    remote.stdout.on("data", (chunk) => {
      const port = /listening (\d+)/.exec(chunk.toString())?.[1];
      if (port) resolve(Number(port));
    });
    remote.on("exit", reject);
  });
  driver = await startDriver();
});

after(async () => {
  await stop();
  driver?.stop();
  if (nginx) process.kill(nginx.pid, "SIGTERM");
  if (remote) process.kill(remote.pid, "SIGTERM");
  if (work) rmSync(work, { recursive: true, force: true });
});

async function start() {
  await stop();
  session = await openSession(driver);
  await session.manage().setTimeouts(scriptTimeouts());
  await session.manage().window().setRect({ width: 1500, height: 920 });
  await waitFor(session, "the window shows its list", async () => (await session.findElements(css(".pl-sidebar"))).length > 0);
}

async function stop() {
  await session?.quit().catch(() => {});
  session = null;
}

const button = (label, within) => buttonNamed(session, label, within);
const click = (label, within) => clickNamed(session, label, within);
const type = (label, text, within) => typeLabelled(session, label, text, within);
const textOf = async (selector) => {
  const found = await session.findElements(css(selector));
  return found.length ? found[0].getText() : "";
};
const bringIntoView = (selector) => session.executeScript((s) => document.querySelector(s)?.scrollIntoView({ block: "start" }), selector);

const accounts = "[data-panel='accounts']";
async function openPlace(place) {
  if ((await session.findElements(css(accounts))).length === 0) await click("Accounts", ".pl-sidebar");
  const head = await waitFor(session, `the ${place} section`, async () => (await session.findElements(css(`${accounts} [data-place="${place}"] .ac-head`)))[0]);
  if ((await head.getAttribute("aria-expanded")) !== "true") await head.click();
  await bringIntoView(`${accounts} [data-place="${place}"]`);
}

// What the page holds in the clear: its text and every box's value.
async function noSecretInPage(when) {
  const text = await session.executeScript(() => document.body.innerText + "\n" + [...document.querySelectorAll("input, textarea, select")].map((e) => e.value).join("\n"));
  for (const s of SECRETS) assert.ok(!text.includes(s), `${when}: a secret is in the page`);
}

const card = (id) => `${accounts} [data-mcp-server="${id}"]`;
// The card of a server while it asks to be trusted: its words and whether it
// is marked for attention, read with the question in one call.
const asking = (id, what) =>
  waitFor(session, what, () =>
    session.executeScript((s) => {
      const c = document.querySelector(s);
      return c?.querySelector("[data-ask='trust']") ? { text: c.innerText, attention: c.classList.contains("li-attention") } : null;
    }, card(id)),
  );
const servers = () => sqlite("SELECT id, config FROM mcp_servers").map((row) => ({ id: row.id, ...JSON.parse(row.config) }));

test("an MCP server pasted from its instructions runs only once trusted, and asks again when its settings change", async () => {
  await start();
  progress("the settings block, pasted and read");
  await openPlace("mcp");
  assert.match(await textOf(`${accounts} [data-place="mcp"]`), /No MCP servers yet\./);
  await click("Add an MCP server", accounts);
  const block = JSON.stringify({ mcpServers: { everything: { command: NODE, args: [EVERYTHING, "stdio"], env: { API_KEY: MCP_SECRET, SERVICE_TOKEN: "" } } } }, null, 1);
  await type("Server settings", block, accounts);
  await click("Read it", accounts);
  const found = await waitFor(session, "the server found is listed", () => textOf(`${accounts} .li-found`));
  assert.ok(found.includes("everything") && found.includes(EVERYTHING), found);
  assert.match(await textOf(`${accounts} [data-form="mcp"]`), /Nothing runs yet: after adding, each server shows exactly what it runs/);
  await click("Add it", accounts);

  progress("added, not trusted: nothing runs before Run it");
  const added = await waitFor(session, "the server is stored", async () => servers()[0]);
  const untrusted = await asking(added.id, "its card asks before it runs");
  assert.match(untrusted.text, /Vantrel will run this program on your computer\. It can read and change your files and use the network/);
  assert.ok(untrusted.text.includes(EVERYTHING), "the command line is shown");
  assert.match(untrusted.text, /On this computer · not running · 0 tools/);
  assert.equal(untrusted.attention, true);
  await noSecretInPage("after adding the server");
  await bringIntoView(card(added.id));
  await screenshot(session, "mcp-card-untrusted");

  progress("the secret left empty in the block, typed into its own box");
  const tokenBox = await labelledBox(session, "SERVICE_TOKEN (kept in the keyring)", card(added.id));
  assert.equal(await tokenBox.getAttribute("type"), "password");
  await typeLabelled(session, "SERVICE_TOKEN (kept in the keyring)", MCP_TOKEN + Key.ENTER, card(added.id));
  await waitFor(session, "the box goes once the keyring has it", async () => !(await textOf(card(added.id))).includes("SERVICE_TOKEN (kept in the keyring)"));
  await noSecretInPage("after the token was kept");

  progress("Run it starts it and lists its tools");
  await click("Run it", card(added.id));
  const trusted = await waitFor(session, "the card shows it connected with its tools", async () => {
    const t = await textOf(card(added.id));
    return /connected · .* · \d+ tools/.test(t) ? t : null;
  });
  assert.ok(!/Run it/.test(trusted), trusted);
  await click("Show tools", card(added.id));
  await waitFor(session, "the tools are listed", async () => /echo|Echo/.test(await textOf(`${card(added.id)} .li-tools`)));
  await bringIntoView(card(added.id));
  await screenshot(session, "mcp-card-trusted");
  await click("Hide tools", card(added.id));
  await click("Log", card(added.id));
  await waitFor(session, "its log shows", async () => (await session.findElements(css(`${card(added.id)} .li-log`))).length > 0 || /Nothing logged yet\./.test(await textOf(card(added.id))));
  await click("Hide log", card(added.id));

  progress("its tools are steps in the picker");
  await session.findElement(css(".pl-side-head .pl-primary")).click();
  const trigger = await pick(session, "schedule", "local.schedule.every");
  await nextAfter(session, trigger);
  const search = await waitFor(session, "the picker's field", async () => (await session.findElements(css(".pl-pick-search")))[0]);
  await search.sendKeys("echo");
  const row = await waitFor(session, "the server's echo tool is offered", () =>
    session.executeScript(() => [...document.querySelectorAll(".pl-pick-kind[data-kind='mcp.tool']")].find((b) => /^Echo.* \(everything\)$/.test(b.querySelector(".pl-pick-name").textContent)) ?? null),
  );
  await row.click();
  const echo = await waitFor(session, "the tool's step is added", async () => (await current(session)).nodes.find((n) => n.typeId === "mcp.tool"));
  const config = echo.config;
  // The picker asks what comes next, in the change that added the step; the user closes it.
  await drawn(session);
  if ((await session.findElements(css(".pl-picker"))).length > 0) await session.actions({ async: true }).sendKeys(Key.ESCAPE).perform();
  await waitFor(session, "the picker closes", async () => (await session.findElements(css(".pl-picker"))).length === 0);
  assert.equal(config.server, added.id);
  assert.equal(config.serverName, "everything");
  assert.equal(config.tool, "echo");
  assert.ok(config.toolHash, "the tool's hash is kept");

  progress("the keyring holds the server's secrets, its settings don't");
  for (const secret of [MCP_SECRET, MCP_TOKEN]) {
    assert.ok(keyring().includes(secret), "the keyring holds the server's secret");
    assert.ok(!JSON.stringify(servers()).includes(secret), "the stored settings hold the secret");
  }
  await openPlace("mcp");
  await click("Stop", card(added.id));
  await waitFor(session, "it stops", async () => /On this computer · not running/.test(await textOf(card(added.id))));

  progress("its arguments changed while the program is stopped");
  await stop();
  sqlite(`UPDATE mcp_servers SET config = json_set(config, '$.transport.args', json('${JSON.stringify([EVERYTHING, "stdio", "--verbose"])}'))`);
  await start();
  await openPlace("mcp");
  const { text: again } = await asking(added.id, "the card asks Run it again");
  assert.ok(again.includes("--verbose"), again);
  await button("Run it", card(added.id));

  progress("removed, with its secrets");
  await click("Remove", card(added.id));
  await waitFor(session, "the card goes", async () => /No MCP servers yet\./.test(await textOf(`${accounts} [data-place="mcp"]`)));
  assert.deepEqual(servers(), []);
  for (const secret of [MCP_SECRET, MCP_TOKEN]) assert.ok(!keyring().includes(secret), "the keyring still holds a removed server's secret");
  await stop();
});

test("an MCP server at an address is used once the user says so, with its token in the keyring", async () => {
  await start();
  await openPlace("mcp");
  await click("Add an MCP server", accounts);
  await click("An address", accounts);
  const address = `http://127.0.0.1:${remotePort}/bearer`;
  await type("Address (https)", address, accounts);
  await type("Token or key (optional; or sign in later)", REMOTE_TOKEN, accounts);
  await click("Add it", accounts);
  const added = await waitFor(session, "the server is stored", async () => servers().find((x) => x.transport.kind === "remote"));
  assert.equal(added.name, address);
  const { text: remote } = await asking(added.id, "its card asks first");
  assert.match(remote, /Vantrel will send this server what its steps give it:/);
  assert.match(remote, /Remote · not running · 0 tools/);
  await noSecretInPage("after adding the remote server");
  assert.ok(keyring().includes(REMOTE_TOKEN), "the keyring holds the token");
  assert.ok(!JSON.stringify(servers()).includes(REMOTE_TOKEN), "the stored settings hold the token");
  await click("Use this server", card(added.id));
  await waitFor(session, "its tools are listed", async () => /Remote · connected · .*2 tools/.test(await textOf(card(added.id))));
  await click("Remove", card(added.id));
  await waitFor(session, "the card goes", async () => (await session.findElements(css(card(added.id)))).length === 0);
  assert.ok(!keyring().includes(REMOTE_TOKEN), "the keyring still holds a removed server's token");
  await stop();
});

test("a web credential saved with its form is sent by an HTTP request step to its own site only", async () => {
  await start();
  const site = `http://127.0.0.1:${nginxPort}`;
  progress("the form, filled in");
  await openPlace("webCredentials");
  await click("Add a web credential", accounts);
  await type("Name (optional)", "Forecasts", accounts);
  await type("Site it’s for", `${site}/forecast.json`, accounts);
  await (await waitFor(session, "the header kind", () => session.executeScript((root) => [...document.querySelectorAll(`${root} label`)].find((l) => l.textContent === "API key in a header")?.querySelector("input"), accounts))).click();
  await type("Header name", "X-API-Key", accounts);
  await type("Key or token", API_KEY, accounts);
  await bringIntoView(`${accounts} [data-form="credential"]`);
  await screenshot(session, "web-credential-form");
  await click("Add credential", accounts);
  const row = await waitFor(session, "the credential's row", () => textOf(`${accounts} [data-credential]`));
  assert.match(row, new RegExp(`Forecasts\\s*${site.replace(/[.]/g, "\\.")} · Header`));
  await noSecretInPage("after saving the credential");
  assert.ok(keyring().includes(API_KEY), "the keyring holds the key");
  const data = join(process.env.XDG_DATA_HOME, "app.vantrel");
  const files = (dir) => readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? files(join(dir, e.name)) : e.isFile() ? [join(dir, e.name)] : []));
  for (const file of files(data)) for (const s of SECRETS) assert.ok(!readFileSync(file, "latin1").includes(s), `${file} holds a secret`);

  progress("an HTTP request step with the credential, run");
  await session.findElement(css(".pl-side-head .pl-primary")).click();
  const trigger = await pick(session, "schedule", "local.schedule.every");
  await nextAfter(session, trigger);
  const http = await pick(session, "http request", "web.http.request");
  await selectNode(session, http);
  await typeInto(session, setting("url"), `${site}/forecast.json`);
  await chooseOption(session, `.st-column select[id$="-credential"]`, `Forecasts (127.0.0.1:${nginxPort})`);
  await waitFor(session, "the credential is saved on the step", async () => (await current(session)).nodes.find((n) => n.id === http).config.credential);
  await switchOn(session);
  await click("Run now", ".pl-header");
  const sent = await waitFor(session, "nginx is sent the key", () => readFileSync(join(work, "access.log"), "utf8").split("\n").find((l) => l.startsWith("/forecast.json ")));
  assert.equal(sent, `/forecast.json key=${API_KEY}`);

  progress("the same step to another site is refused");
  const other = await freePort();
  await selectNode(session, http);
  await typeInto(session, setting("url"), `http://127.0.0.1:${other}/forecast.json`);
  await waitFor(session, "the column warns", () => textOf(".st-column").then((t) => t.includes(`This credential is only sent to ${site}, so this request would be refused.`)));
  await waitFor(session, "the other site is saved", () => storedPipelines().some((w) => w.nodes.some((n) => n.id === http && n.config.url.includes(`:${other}/`))));
  await click("Run now", ".pl-header");
  const refused = await waitFor(session, "the run fails with the refusal", async () =>
    sqlite(`SELECT s.error FROM steps s JOIN runs r ON r.id = s.run_id WHERE s.node_id = '${http}' AND s.status = 'failed'`)[0]?.error);
  assert.equal(refused, `The credential "Forecasts" is only for ${site}; this request goes to http://127.0.0.1:${other}.`);

  progress("renamed with its key kept, then removed from the keyring too");
  await openPlace("webCredentials");
  await click("Edit", `${accounts} [data-credential]`);
  assert.ok(await labelledBox(session, "Key or token (leave empty to keep the current one)", accounts));
  await type("Name (optional)", "Forecasts EU", accounts);
  await click("Save", accounts);
  await waitFor(session, "the row is renamed", async () => /^Forecasts EU/.test(await textOf(`${accounts} [data-credential]`)));
  assert.ok(keyring().includes(API_KEY), "the key is kept");
  await click("Remove", `${accounts} [data-credential]`);
  await click("Remove from Vantrel and the keyring", `${accounts} [data-credential]`);
  await waitFor(session, "the row goes", async () => (await session.findElements(css(`${accounts} [data-credential]`))).length === 0);
  assert.ok(!keyring().includes(API_KEY), "the keyring still holds a removed key");
  await stop();
});

test("an email list imported from a CSV file keeps the rows it understood", async () => {
  const csv = join(work, "release.csv");
  writeFileSync(csv, "name,email\nAnn Lee,ann@example.com\n\"Lee, Bob\",bob@example.com\nEve,not-an-address\nCarol,carol@example.org\nDan,dan@@nowhere\n");
  await start();
  const panel = "[data-panel='lists']";
  await click("Email lists", ".pl-sidebar");
  await waitFor(session, "the panel says what lists are for", () => textOf(panel).then((t) => t.includes("They’re kept on this computer only")));
  await click("New email list", panel);
  await type("Name", "Release", panel);
  await click("Import from a .csv or .txt file…", panel);
  await answerFileChooser(session, "the import dialog opens", ["--name", "^Import email addresses$"], csv);
  const note = await waitFor(session, "the file's sentence", () => textOf(`${panel} .li-file-note`));
  assert.match(note, /^2 rows in the file had no address Vantrel could use, such as “.+”\.$/);
  const status = await waitFor(session, "the status line", () => textOf(`${panel} .li-status`));
  assert.equal(status, "3 people understood");
  const people = await session.executeScript((s) => document.querySelector(`${s} textarea`).value, panel);
  assert.equal(people, 'Ann Lee <ann@example.com>\n"Lee, Bob" <bob@example.com>\nCarol <carol@example.org>');
  await screenshot(session, "email-list-form");
  // A bad entry and a repeat typed at the end.
  await (await session.findElement(css(`${panel} textarea`))).click();
  await session.actions({ async: true }).keyDown(Key.CONTROL).sendKeys(Key.END).keyUp(Key.CONTROL).sendKeys(", nope, ann@example.com").perform();
  const warning = "3 people understood · 1 not an address · 1 given twice (ann@example.com): “nope”";
  await waitFor(session, "the status warns of both", async () => (await textOf(`${panel} .li-status.pl-warn`)) === warning);
  await screenshot(session, "email-list-status");
  await click("Keep only the 3 understood", panel);
  await waitFor(session, "the warning is gone", async () => (await textOf(`${panel} .li-status`)) === "3 people understood");
  await click("Add list", panel);
  const row = await waitFor(session, "the list's row", () => textOf(`${panel} [data-email-list]`));
  assert.match(row, /Release\s*3 people/);
  const [stored] = sqlite("SELECT name, addresses FROM email_lists");
  assert.equal(stored.name, "Release");
  assert.deepEqual(JSON.parse(stored.addresses).map((a) => a.email), ["ann@example.com", "bob@example.com", "carol@example.org"]);
  await stop();
});
