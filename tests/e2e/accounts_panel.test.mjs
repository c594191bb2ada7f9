// The Accounts panel in the real program (the routed test build), driven
// with the mouse and the keyboard against loopback services: Google's
// sign-in through npm oauth2-mock-server, opened by a browser entry of the
// test's own; Trello and Telegram (npm telegram-test-api) behind TLS; an
// e-mail account on the mail rig's Dovecot and Postfix; AWS's STS fake and
// an IAM Identity Center portal. Every secret must end up in the keyring and
// nowhere else: not the data folder, local storage, standard error or the page.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { appendFileSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer as createHttps } from "node:https";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createServer as createTls } from "node:tls";
import { after, before, test } from "node:test";

import { Key } from "selenium-webdriver";

import { freePort, openSession, scriptTimeouts, startDriver } from "./driver.mjs";
import { fetchPeer, getLocal, installTestBrowser, jsonPeer } from "./sign_in.mjs";
import { css, drawn, labelledBox, pick, progress, screenshot, selectNode, state, typeLabelled, waitFor } from "./ui.mjs";

const here = new URL(".", import.meta.url).pathname;
const rig = {
  dir: process.env.VANTREL_MAIL_RIG,
  imaps: process.env.VANTREL_MAIL_RIG_IMAPS_PORT,
  smtps: (process.env.VANTREL_MAIL_RIG_SMTP_PORTS ?? "").split(" ")[1],
  user: process.env.VANTREL_MAIL_RIG_USER,
  password: process.env.VANTREL_MAIL_RIG_PASSWORD,
};
const FIRST_LOAD_MOST = 400 * 1024;

// What the user pastes, each of which must reach the keyring and only it.
const GOOGLE_CLIENT = "123456789012-vantrele2e.apps.googleusercontent.com";
const GOOGLE_SECRET = "GOCSPX-e2e-client-secret-4f3e2d1c";
const TRELLO_KEY = "0123456789abcdef0123456789abcdef";
const TRELLO_TOKEN = "ATTAe2e0f9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b7a6f5e4d3c2b1a0";
const BOT_TOKEN = "123456:AAE2eBotTokenVantrel0123456789abcd";
const USER_KEY = { id: "AKIAE2EUSERKEY000001", secret: "e2eUserSecret/0123456789abcdefghijKLMNOPQ" };
const ROOT_KEY = { id: "AKIAE2EROOTKEY000001", secret: "e2eRootSecret/0123456789abcdefghijKLMNOPQ" };
const SECRETS = [GOOGLE_SECRET, TRELLO_TOKEN, BOT_TOKEN, USER_KEY.secret, ROOT_KEY.secret];

let work;
let driver;
let session;
const started = [];
const servers = [];
const sockets = new Set();
let peer;
let peerPorts;
let telegram;
let aws;
const ssoCalls = [];

function startChild(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ["pipe", "pipe", "inherit"], ...options });
  started.push(child);
  return child;
}

// The addresses the program handed to "the browser", in order.
let opened;
const openedLike = (what, pattern) => waitFor(session, `the browser is sent ${what}`, async () => opened().find((u) => pattern.test(u)));

// Trello's members/me for the pasted key and token.
function trello(req, res) {
  const url = new URL(req.url, "https://api.trello.com");
  const ok = (req.headers.authorization ?? "").includes(TRELLO_TOKEN) || url.searchParams.get("token") === TRELLO_TOKEN;
  res.writeHead(ok ? 200 : 401, { "Content-Type": "application/json" });
  res.end(ok && url.pathname === "/1/members/me" ? JSON.stringify({ id: "5a0000000000000000000001", fullName: "Ann Lee", username: "annlee", email: "ann@example.com", avatarUrl: null }) : "{}");
}

// IAM Identity Center's sign-in (OIDC) and access portal for one account with two roles.
let tokenPolls = 0;
function sso(req, res) {
  let body = "";
  req.on("data", (c) => (body += c));
  req.on("end", () => {
    const url = new URL(req.url, `https://${req.headers.host}`);
    ssoCalls.push(`${req.headers.host} ${url.pathname}`);
    const send = (status, value) => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(value));
    };
    if (url.pathname === "/client/register") return send(200, { clientId: "oidc-client", clientSecret: "oidc-client-secret", clientSecretExpiresAt: 4_000_000_000 });
    if (url.pathname === "/device_authorization")
      return send(200, { deviceCode: "device-1", userCode: "WDJB-MJHT", verificationUri: "https://device.sso.eu-west-1.amazonaws.com/", verificationUriComplete: "https://device.sso.eu-west-1.amazonaws.com/?user_code=WDJB-MJHT", expiresIn: 600, interval: 1 });
    if (url.pathname === "/token") {
      // The user allows it in the browser while Vantrel asks.
      if (++tokenPolls < 3) return send(400, { error: "authorization_pending" });
      return send(200, { accessToken: "portal-access-token", refreshToken: "portal-refresh-token", expiresIn: 3600 });
    }
    if (url.pathname === "/assignment/accounts") return send(200, { accountList: [{ accountId: "444455556666", accountName: "Production", emailAddress: "aws@example.com" }] });
    if (url.pathname === "/assignment/roles") return send(200, { roleList: [{ roleName: "ReadOnlyAccess", accountId: "444455556666" }, { roleName: "AdministratorAccess", accountId: "444455556666" }] });
    if (url.pathname === "/federation/credentials")
      return send(200, { roleCredentials: { accessKeyId: "ASIAE2EROLE", secretAccessKey: "role-secret-e2e", sessionToken: "role-session", expiration: Date.now() + 3_600_000 } });
    send(404, { message: "not found" });
  });
}

async function listen(server) {
  servers.push(server);
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return server.address().port;
}

before(async () => {
  assert.ok(rig.dir && rig.imaps && rig.smtps, "run inside tests/mail/rig, as root for its Postfix");
  work = mkdtempSync(join(tmpdir(), "vantrel-accounts-"));
  const hosts = [
    "accounts.google.com", "oauth2.googleapis.com", "openidconnect.googleapis.com", "api.trello.com", "api.telegram.org",
    "sts.us-east-1.amazonaws.com", "oidc.eu-west-1.amazonaws.com", "portal.sso.eu-west-1.amazonaws.com",
  ];
  execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", join(work, "key.pem"), "-out", join(work, "cert.pem"),
    "-days", "2", "-subj", "/CN=vantrel-e2e", "-addext", `subjectAltName=${hosts.map((h) => `DNS:${h}`).join(",")}`], { stdio: "ignore" });
  // The program trusts these, and the mail rig's authority, on its routes only.
  writeFileSync(join(work, "trusted.pem"), readFileSync(join(work, "cert.pem"), "utf8") + readFileSync(join(rig.dir, "tls", "ca.pem"), "utf8"));
  const tls = { key: readFileSync(join(work, "key.pem")), cert: readFileSync(join(work, "cert.pem")) };

  peer = jsonPeer(startChild("node", ["provider_sign_in.mjs", join(work, "key.pem"), join(work, "cert.pem")], { cwd: join(here, "../account_peers") }));
  peerPorts = (await peer.next((l) => l.ports)).ports;
  peer.tell({ person: { sub: "lee-1", email: "lee@example.com" } });

  const trelloPort = await listen(createHttps(tls, trello));
  const ssoPort = await listen(createHttps(tls, sso));

  // Telegram's Bot API on plain HTTP, with TLS in front of it.
  const apiPort = await freePort();
  telegram = jsonPeer(startChild("node", ["server.mjs", String(apiPort)], { cwd: join(here, "../telegram_api") }));
  await telegram.next((l) => l.port);
  const telegramPort = await listen(createTls(tls, (socket) => {
    const upstream = connect(apiPort, "127.0.0.1");
    sockets.add(socket).add(upstream);
    socket.pipe(upstream).pipe(socket);
    const end = () => (socket.destroy(), upstream.destroy());
    socket.on("error", end);
    upstream.on("error", end);
  }));

  aws = jsonPeer(startChild("python3", [join(here, "../pipelines/nodes/aws/aws_fake.py"), join(work, "cert.pem"), join(work, "key.pem")]));
  const awsPort = Number((await aws.next((l) => /^port \d+$/.test(l.text ?? ""))).text.split(" ")[1]);
  aws.tell({ keys: { [USER_KEY.id]: { secret: USER_KEY.secret, token: null }, [ROOT_KEY.id]: { secret: ROOT_KEY.secret, token: null, arn: "arn:aws:iam::111122223333:root" } } });

  process.env.VANTREL_TEST_ROUTE_CA = join(work, "trusted.pem");
  process.env.VANTREL_TEST_ROUTES = [
    `oauth2.googleapis.com=${peerPorts.google}`, `openidconnect.googleapis.com=${peerPorts.google}`,
    `api.trello.com=${trelloPort}`, `api.telegram.org=${telegramPort}`, `sts.us-east-1.amazonaws.com=${awsPort}`,
    `oidc.eu-west-1.amazonaws.com=${ssoPort}`, `portal.sso.eu-west-1.amazonaws.com=${ssoPort}`,
    `imap.vantrel.test:993=${rig.imaps}`, `smtp.vantrel.test:465=${rig.smtps}`,
  ].join(",");

  // The user's browser: a program of the test's own that writes down each address it is given.
  opened = installTestBrowser(work);

  driver = await startDriver({ keepStderr: true });
  session = await openSession(driver);
  await session.manage().setTimeouts(scriptTimeouts());
});

after(async () => {
  await session?.quit().catch(() => {});
  driver?.stop();
  for (const server of servers) {
    server.closeAllConnections?.();
    server.close();
  }
  for (const socket of sockets) socket.destroy();
  for (const child of started.reverse()) {
    child.stdin?.end();
    if (child.exitCode === null) child.kill("SIGTERM");
  }
  if (work) rmSync(work, { recursive: true, force: true });
});

// --- the page, as a user works it --------------------------------------------

const panel = "[data-panel='accounts']";
const sectionOf = (provider) => `${panel} [data-provider="${provider}"]`;

// A button by its text, within a part of the page.
async function button(label, within = panel) {
  let seen = [];
  try {
    return await waitFor(session, `the “${label}” button`, async () => {
      // The words as the page holds them: the driver reads none from a
      // button that clips its own overflow, such as the red ones.
      const found = await session.executeScript(
        (root, text) => {
          const all = [...document.querySelectorAll(`${root} button`)].filter((b) => b.getClientRects().length > 0);
          return [all.map((b) => b.textContent), all.find((b) => b.textContent === text) ?? null];
        },
        within,
        label,
      );
      seen = found[0];
      return found[1];
    });
  } catch (failure) {
    throw new Error(`${failure.message}; the buttons there: ${JSON.stringify(seen)}`);
  }
}
const click = async (label, within) => {
  const b = await button(label, within);
  await waitFor(session, `“${label}” can be clicked`, () => b.isEnabled());
  await b.click();
};
// The box labelled `label`, within a part of the page.
const field = (label, within = panel) => labelledBox(session, label, within);
const type = (label, text, within = panel) => typeLabelled(session, label, text, within);
async function choose(label, option, within) {
  const select = await field(label, within);
  for (const o of await select.findElements(css("option"))) if ((await o.getText()) === option) await o.click();
  await waitFor(session, `“${option}” is chosen`, async () => (await session.executeScript((e) => e.options[e.selectedIndex]?.text, select)) === option);
}
const textOf = async (selector) => {
  const found = await session.findElements(css(selector));
  return found.length ? found[0].getText() : "";
};
const cardOf = (provider, name) =>
  waitFor(session, `a ${provider} card for ${name}`, async () => {
    for (const c of await session.findElements(css(`${sectionOf(provider)} [data-account]`))) if ((await c.getText()).includes(name)) return c;
    return null;
  });
const bringIntoView = (selector) => session.executeScript((s) => document.querySelector(s)?.scrollIntoView({ block: "start" }), selector);
async function openSection(provider) {
  const head = await waitFor(session, `${provider}'s section`, async () => (await session.findElements(css(`${sectionOf(provider)} .ac-head`)))[0]);
  if ((await head.getAttribute("aria-expanded")) !== "true") await head.click();
  await bringIntoView(sectionOf(provider));
}
async function foldSection(provider) {
  const head = await session.findElement(css(`${sectionOf(provider)} .ac-head`));
  if ((await head.getAttribute("aria-expanded")) === "true") await head.click();
}
// What the page holds in the clear after a form closed: its text and every box's value.
const pageText = () => session.executeScript(() => document.body.innerText + "\n" + [...document.querySelectorAll("input, textarea, select")].map((e) => e.value).join("\n"));
async function noSecretInPage(when) {
  const text = await pageText();
  for (const s of SECRETS) assert.ok(!text.includes(s), `${when}: a secret is in the page`);
}
const chunks = () =>
  session.executeScript(() => [...document.querySelectorAll("script[src], link[rel='modulepreload'], link[rel='stylesheet']")].map((el) => el.getAttribute("src") ?? el.getAttribute("href")));

test("a new user connects every kind of account from the Accounts panel", async () => {
  // A wider settings side, as a user would drag it, for the screenshots.
  await session.executeScript(() => localStorage.setItem("vantrel.panes.v1", JSON.stringify({ pipelinesList: 240, ask: 400, nodeSettings: 460 })));
  await session.navigate().refresh();
  await waitFor(session, "the first-run panel shows", async () => (await session.findElements(css("[data-panel='first-run']"))).length > 0);
  await drawn(session);
  const first = [...new Set(await chunks())].map((path) => new URL(path, "vantrel://app/").pathname);
  const bytes = first.reduce((sum, path) => sum + statSync(`${process.env.VANTREL_E2E_UI_DIST}${path}`).size, 0);
  console.log(`first load: ${bytes} bytes of JavaScript and CSS in ${first.length} files`);
  assert.ok(bytes <= FIRST_LOAD_MOST, `${bytes} bytes before the first paint`);
  assert.ok(!first.some((path) => /AccountsPanel|accounts-.*\.css/.test(path)), `no accounts code before the panel opens: ${first.join(" ")}`);

  progress("the panel opens from the list's Accounts button");
  await click("Accounts", ".pl-sidebar");
  await waitFor(session, "the panel shows its services", async () => (await session.findElements(css(`${panel} [data-provider]`))).length > 5);
  assert.ok((await chunks()).some((path) => /AccountsPanel/.test(path)), "the panel's chunk is asked for once it opens");
  assert.match(await textOf(panel), /Tokens are kept only in the system keyring\./);

  progress("Google: the user's own client through the guide");
  await openSection("google");
  // Without a client of any kind the form stands open.
  await waitFor(session, "the client form is open", async () => (await textOf(sectionOf("google"))).includes("To add an account, enter your own Google OAuth client below first."));
  await click("Personal Gmail", sectionOf("google"));
  await type("Client ID", GOOGLE_CLIENT, sectionOf("google"));
  await type("Client secret", GOOGLE_SECRET, sectionOf("google"));
  await bringIntoView(`${sectionOf("google")} [data-guide]`);
  await screenshot(session, "accounts-google-guide");
  await click("Save", sectionOf("google"));
  await waitFor(session, "the client is saved", async () => (await textOf(sectionOf("google"))).includes("Saved."));
  assert.equal(await (await field("Client secret", sectionOf("google"))).getAttribute("placeholder"), "Saved in the keyring. Type to replace.");
  await noSecretInPage("after the client was saved");
  await click("Hide", sectionOf("google"));

  progress("Google: signing in through the browser");
  await click("Add a Google account", sectionOf("google"));
  const authorize = await openedLike("Google's sign-in page", /^https:\/\/accounts\.google\.com\/o\/oauth2\/v2\/auth\?/);
  await waitFor(session, "the sign-in waits for the browser", async () => (await textOf(sectionOf("google"))).includes("Finish signing in in your browser…"));
  await bringIntoView(sectionOf("google"));
  await screenshot(session, "accounts-oauth-waiting");
  assert.equal(new URL(authorize).searchParams.get("client_id"), GOOGLE_CLIENT);
  const redirect = await fetchPeer(authorize, peerPorts.google, join(work, "cert.pem"));
  assert.equal(redirect.status, 302, JSON.stringify(redirect));
  assert.match(redirect.location, /^http:\/\/127\.0\.0\.1:\d+\/oauth\/callback\?/);
  await getLocal(redirect.location);
  const lee = await cardOf("google", "lee@example.com");
  await waitFor(session, "Lee's card says Connected", async () => /Lee[\s\S]*Connected/.test(await lee.getText()));
  assert.match(await textOf(panel), /lee@example\.com is connected\./);
  // Google's rows for the address: this build has no client of Vantrel's, so
  // only the user's own, whose sign-in may do nothing beyond naming Lee yet.
  const rows = `${sectionOf("google")} [data-address="lee@example.com"]`;
  assert.match(await textOf(rows), /^lee@example\.com\s*Your Google client\s*L\s*Lee/);
  assert.ok(!(await textOf(rows)).includes("Vantrel’s client"), "no row for a client this build lacks");
  await bringIntoView(sectionOf("google"));
  await screenshot(session, "accounts-google-rows");

  progress("Check refreshes the sign-in");
  await click("Check", sectionOf("google"));
  await waitFor(session, "the check succeeds", async () => (await textOf(sectionOf("google"))).includes("Connected!"));
  assert.equal(peer.lines.filter((l) => l.userinfo).length, 2, "Check read the name and picture again");

  progress("the account chooser of an account node on the canvas");
  await click("Accounts", ".pl-sidebar");
  await session.findElement(css(".pl-first-run .pl-primary, .pl-side-head .pl-primary")).click();
  const calendarStep = await pick(session, "create calendar event", "calendar.action.create_event");
  const accountNode = await waitFor(session, "the step gets a Google account node", () =>
    state(session, "(s) => s.workflows.find((w) => w.id === s.currentId)?.nodes.find((n) => n.typeId === 'google.account')?.id"),
  );
  await selectNode(session, accountNode);
  const chooser = ".st-column [data-slot='account-chooser']";
  await waitFor(session, "the chooser shows the account", async () => (await textOf(chooser)).includes("lee@example.com"));
  await choose("Account", "Choose an account…", chooser);
  await waitFor(session, "the node has no account", async () => !(await state(session, `(s) => s.workflows.find((w) => w.id === s.currentId).nodes.find((n) => n.id === ${JSON.stringify(accountNode)}).accountRef`)));
  await choose("Account", "lee@example.com", chooser);
  await waitFor(session, "the node has Lee's account", async () => Boolean(await state(session, `(s) => s.workflows.find((w) => w.id === s.currentId).nodes.find((n) => n.id === ${JSON.stringify(accountNode)}).accountRef`)));
  await screenshot(session, "accounts-chooser-on-canvas");
  void calendarStep;

  progress("the header's Allow in Google signs in again for the calendar");
  await waitFor(session, "the header asks for the calendar", async () => (await textOf(".pl-header")).includes("Read and add calendar events for lee@example.com"));
  await (await session.findElement(css(".st-column .st-close"))).click();
  const asked = opened().length;
  await click("Allow in Google", ".pl-header");
  await waitFor(session, "the banner's sign-in waits for the browser", async () => (await textOf(".pl-header")).includes("Finish signing in in your browser…"));
  await screenshot(session, "accounts-banner-sign-in");
  await waitFor(session, "the browser is sent to Google again", async () => opened().length > asked);
  const again = opened()[asked];
  assert.match(new URL(again).searchParams.get("scope"), /calendar\.events\.owned/);
  await getLocal((await fetchPeer(again, peerPorts.google, join(work, "cert.pem"))).location);
  // The header as drawn with the access granted, read in the same call.
  const header = await waitFor(session, "the access is granted", () =>
    state(session, "(s) => s.workflows.find((w) => w.id === s.currentId).missingAccess.length === 0 && document.querySelector('.pl-header').innerText"),
  );
  assert.ok(!header.includes("Allow in Google"), "the banner is gone");
  assert.equal(await state(session, "(s) => s.accounts.filter((a) => a.provider === 'google').length"), 1, "the same account signed in again");
  await click("Accounts", ".pl-sidebar");
  progress("the row says what the sign-in may do after the grant");
  await openSection("google");
  await waitFor(session, "the row names the calendar", async () => /^lee@example\.com\s*Your Google client — Calendar\s*L\s*Lee[\s\S]*Access: [^\n]*Read and add calendar events/.test(await textOf(rows)));
  await bringIntoView(sectionOf("google"));
  await screenshot(session, "accounts-google-rows-granted");

  progress("Sign out with a revocation Google refuses");
  peer.tell({ revoke_status: 503 });
  await openSection("google");
  await click("Sign out", sectionOf("google"));
  await click("Sign out Lee", sectionOf("google"));
  await waitFor(session, "the failed revocation is shown", async () => (await textOf(sectionOf("google"))).includes("Couldn’t revoke the sign-in: Google didn't revoke the sign-in (HTTP 503). Nothing was removed."));
  assert.ok((await state(session, "(s) => s.accounts.map((a) => a.provider)")).includes("google"), "nothing was removed");
  await click("Remove from Vantrel anyway", sectionOf("google"));
  await waitFor(session, "the account is gone", async () => !(await state(session, "(s) => s.accounts.map((a) => a.provider)")).includes("google"));

  progress("Trello: its key, Get a token, and the token");
  const search = await session.findElement(css(`${panel} .ac-search`));
  await search.click();
  await session.actions({ async: true }).sendKeys("kanban").perform();
  await waitFor(session, "the search finds Trello by its steps", () =>
    session.executeScript((root) => {
      const shown = [...document.querySelectorAll(`${root} [data-provider]`)];
      return shown.length === 1 && shown[0].dataset.provider === "trello";
    }, panel),
  );
  await session.actions({ async: true }).sendKeys(Key.ESCAPE).perform();
  await waitFor(session, "Escape clears the search", async () => (await session.findElements(css(`${panel} [data-provider]`))).length > 5);
  await openSection("trello");
  await type("API key", TRELLO_KEY, sectionOf("trello"));
  await click("Get a token", sectionOf("trello"));
  await openedLike("Trello's page to allow Vantrel", new RegExp(`^https://trello\\.com/1/authorize\\?key=${TRELLO_KEY}&`));
  await waitFor(session, "the page says where it went", async () => (await textOf(sectionOf("trello"))).includes("Trello’s page to allow Vantrel opened in your browser."));
  await type("Token", TRELLO_TOKEN, sectionOf("trello"));
  await click("Add Trello account", sectionOf("trello"));
  await cardOf("trello", "Ann Lee");
  await noSecretInPage("after the Trello account was added");

  progress("Telegram: a bot, then Link my phone");
  await openSection("telegram");
  await type("Bot token", BOT_TOKEN, sectionOf("telegram"));
  await click("Add Telegram bot", sectionOf("telegram"));
  await cardOf("telegram", "@TestNameBot");
  await noSecretInPage("after the bot was added");
  await click("Link my phone", sectionOf("telegram"));
  await waitFor(session, "it waits for Start", async () => (await textOf(sectionOf("telegram"))).includes("Waiting for Start (up to five minutes)…"));
  await click("Open @TestNameBot", sectionOf("telegram"));
  const startLink = await openedLike("the bot's start link", /^https:\/\/t\.me\/TestNameBot\?start=/);
  telegram.tell({ user: { token: BOT_TOKEN, text: `/start ${new URL(startLink).searchParams.get("start")}` } });
  await waitFor(session, "it asks whether this is the user", async () => (await textOf(sectionOf("telegram"))).includes("Is this you? Mia"));
  assert.ok(!(await textOf(sectionOf("telegram"))).includes("didn’t come through Vantrel’s link"), "the Start carried the code");
  await click("Yes, that’s me", sectionOf("telegram"));
  await waitFor(session, "the phone is linked", async () => (await textOf(panel)).includes("Linked. Your phone got a message from the bot."));
  telegram.tell({ history: BOT_TOKEN });
  const history = await telegram.next((l) => l.history);
  assert.deepEqual(history.history, ["Vantrel is linked to this chat. Your pipelines can now send you messages here."]);

  progress("E-mail: typed servers on the mail rig");
  await openSection("mail");
  await choose("Email provider", "Another provider (type the servers)", sectionOf("mail"));
  await type("Email address", `${rig.user}@vantrel.test`, sectionOf("mail"));
  const imap = `${sectionOf("mail")} fieldset:nth-of-type(1)`;
  const smtp = `${sectionOf("mail")} fieldset:nth-of-type(2)`;
  await type("Host", "imap.vantrel.test", imap);
  await type("Port", "993", imap);
  await type("Host", "smtp.vantrel.test", smtp);
  await type("Port", "465", smtp);
  await type("Password", rig.password, sectionOf("mail"));
  await click("Add email account", sectionOf("mail"));
  await cardOf("mail", `${rig.user}@vantrel.test`);
  await noSecretInPage("after the e-mail account was added");
  assert.ok(!(await pageText()).includes(rig.password), "the mail password left the page");

  progress("AWS: IAM Identity Center and its role choice");
  await openSection("aws");
  await type("AWS access portal URL", "https://d-1234567890.awsapps.com/start", sectionOf("aws"));
  await choose("IAM Identity Center region", "eu-west-1", sectionOf("aws"));
  await click("Sign in with IAM Identity Center", sectionOf("aws"));
  await openedLike("AWS's device page", /^https:\/\/device\.sso\.eu-west-1\.amazonaws\.com\/\?user_code=WDJB-MJHT/);
  await waitFor(session, "the roles are offered", async () => (await textOf(sectionOf("aws"))).includes("Which account and role should Vantrel use?"));
  assert.match(await textOf(sectionOf("aws")), /Production · ReadOnlyAccess 444455556666/);
  await (await waitFor(session, "the read-only role", async () => {
    for (const l of await session.findElements(css(`${sectionOf("aws")} [data-aws='roles'] label`))) if ((await l.getText()).includes("ReadOnlyAccess")) return l;
    return null;
  })).click();
  await screenshot(session, "accounts-aws-role-choice");
  await click("Use this role", sectionOf("aws"));
  await cardOf("aws", "Production (ReadOnlyAccess)");

  progress("AWS: an IAM user's key, then root keys with the warning");
  await click("Or paste an access key instead", sectionOf("aws"));
  await type("Access key ID", USER_KEY.id, sectionOf("aws"));
  await type("Secret access key", USER_KEY.secret, sectionOf("aws"));
  await click("Add AWS access key", sectionOf("aws"));
  await cardOf("aws", "111122223333 · access key");
  // The card can come (with the accounts event) before the form has emptied its fields.
  await waitFor(session, "the key form is empty again", async () => {
    const boxes = [await field("Access key ID", sectionOf("aws")), await field("Secret access key", sectionOf("aws"))];
    return session.executeScript((...shown) => shown.every((box) => box.value === ""), ...boxes);
  });
  await type("Access key ID", ROOT_KEY.id, sectionOf("aws"));
  await type("Secret access key", ROOT_KEY.secret, sectionOf("aws"));
  await click("Add AWS access key", sectionOf("aws"));
  await waitFor(session, "root keys are questioned", async () => (await textOf(`${sectionOf("aws")} [data-aws='root']`)).includes("root user keys"));
  await click("Use the root keys anyway", sectionOf("aws"));
  const root = await cardOf("aws", "root user's access key");
  assert.match(await root.getText(), /These are the AWS account’s root user keys: they can do anything in the account\./);
  await noSecretInPage("after the AWS keys were added");
  const signed = aws.lines.filter((l) => l.action === "GetCallerIdentity");
  assert.deepEqual(signed.map((l) => [l.keyId, l.signature]), [[USER_KEY.id, "ok"], [ROOT_KEY.id, "ok"], [ROOT_KEY.id, "ok"]]);

  // The accounts at a glance: the sections without one folded away.
  for (const provider of ["google", "mail", "aws"]) await foldSection(provider);
  await session.executeScript((s) => document.querySelector(s)?.scrollTo(0, 0), ".pl-settings");
  await screenshot(session, "accounts-panel");
  await openSection("aws");
  await screenshot(session, "accounts-aws-cards");

  progress("every secret in the keyring, none anywhere else");
  const keyring = execFileSync("secret-tool", ["search", "--all", "--unlock", "service", "app.vantrel"], { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
  for (const s of [...SECRETS, rig.password, TRELLO_KEY]) assert.ok(keyring.includes(s), `the keyring holds ${s.slice(0, 6)}…`);
  const data = join(process.env.XDG_DATA_HOME, "app.vantrel");
  const files = (dir) => readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? files(join(dir, e.name)) : e.isFile() ? [join(dir, e.name)] : []));
  for (const file of files(data)) {
    const bytes = readFileSync(file, "latin1");
    for (const s of [...SECRETS, rig.password]) assert.ok(!bytes.includes(s), `${file} holds a secret`);
  }
  const stored = await session.executeScript(() => JSON.stringify({ ...localStorage }));
  const stderr = driver.stderr();
  assert.match(stderr, /background: /, "the program's standard error is read");
  for (const s of [...SECRETS, rig.password]) {
    assert.ok(!stored.includes(s), "local storage holds a secret");
    assert.ok(!stderr.includes(s), "standard error holds a secret");
  }
  await noSecretInPage("at the end");
  appendFileSync(join(work, "done"), "");
});
