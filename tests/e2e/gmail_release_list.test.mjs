// A release list mailed through Gmail in the real program (the routed test
// build), set up with the mouse and the keyboard: an email list of three
// people, a Google account signed in through npm oauth2-mock-server (opened
// by a browser entry of the test's own), and the gallery's "New image on a
// tag → email the release list" finished in its sheet and on the canvas and
// switched on. A loopback Docker Hub moves the tag, the run waits for its
// approval, Allow goes in the Approvals panel, and a loopback Gmail gets one
// message with the three people in Bcc only; the run's history shows what
// the step sent. The trigger's checks are brought forward through dev.sock
// rather than waited for five minutes each. Screenshots go to the build
// folder.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer as createHttps } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { checkNow, openSession, scriptTimeouts, startDriver } from "./driver.mjs";
import { clickOn, sqlite } from "./page.mjs";
import { fetchPeer, getLocal, installTestBrowser, jsonPeer } from "./sign_in.mjs";
import { chooseOption, clickNamed, css, current, progress, screenshot, selectNode, setting, state, switchOn, textOf, typeInto, typeLabelled, waitFor } from "./ui.mjs";

const here = new URL(".", import.meta.url).pathname;
const GOOGLE_CLIENT = "123456789012-vantrele2e.apps.googleusercontent.com";
const GOOGLE_SECRET = "GOCSPX-e2e-client-secret-4f3e2d1c";
const TEMPLATE = "New image on a tag → email the release list";
const PEOPLE = ["ann@example.org", "bob@example.org", "cy@example.org"];
const DIGEST_BEFORE = "sha256:" + "1".repeat(64);
const DIGEST_AFTER = "sha256:" + "2".repeat(64);

let work;
let driver;
let session;
let peer;
let peerPorts;
let services;
let opened;
const started = [];

// What the loopback Docker Hub and Gmail were asked and got.
const hub = { digest: DIGEST_BEFORE, asked: 0 };
const gmail = { sent: [], asked: [] };

// Docker Hub's tags of acme/api, and Gmail's messages/send, as their APIs answer.
function serve(req, res) {
  let body = "";
  req.on("data", (chunk) => (body += chunk));
  req.on("end", () => {
    const url = new URL(req.url, `https://${req.headers.host}`);
    const send = (status, value) => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(value));
    };
    if (url.hostname === "hub.docker.com") {
      hub.asked += 1;
      const tag = {
        name: "latest",
        digest: hub.digest,
        full_size: 2_048_000,
        tag_last_pushed: hub.digest === DIGEST_BEFORE ? "2026-10-26T09:00:00.000Z" : "2026-10-27T09:00:00.000Z",
        images: [{ architecture: "amd64", os: "linux", digest: hub.digest, size: 2_048_000 }],
      };
      if (url.pathname === "/v2/namespaces/acme/repositories/api/tags/latest") return send(200, tag);
      if (url.pathname === "/v2/namespaces/acme/repositories/api/tags") return send(200, { count: 1, next: null, results: [tag] });
      return send(404, { message: "object not found" });
    }
    gmail.asked.push(`${req.method} ${url.pathname}`);
    if (req.method === "POST" && url.pathname === "/gmail/v1/users/me/messages/send") {
      gmail.sent.push(JSON.parse(body));
      return send(200, { id: `sent${gmail.sent.length}`, threadId: `thread${gmail.sent.length}`, labelIds: ["SENT"] });
    }
    send(404, { error: { code: 404, message: "Requested entity was not found.", status: "NOT_FOUND" } });
  });
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), "vantrel-gmail-list-"));
  const hosts = ["accounts.google.com", "oauth2.googleapis.com", "openidconnect.googleapis.com", "gmail.googleapis.com", "hub.docker.com"];
  execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", join(work, "key.pem"), "-out", join(work, "cert.pem"),
    "-days", "2", "-subj", "/CN=vantrel-e2e", "-addext", `subjectAltName=${hosts.map((h) => `DNS:${h}`).join(",")}`], { stdio: "ignore" });
  const child = spawn("node", ["provider_sign_in.mjs", join(work, "key.pem"), join(work, "cert.pem")], { cwd: join(here, "../account_peers"), stdio: ["pipe", "pipe", "inherit"] });
  started.push(child);
  peer = jsonPeer(child);
  peerPorts = (await peer.next((l) => l.ports)).ports;
  peer.tell({ person: { sub: "lee-1", email: "lee@example.com" } });
  services = createHttps({ key: readFileSync(join(work, "key.pem")), cert: readFileSync(join(work, "cert.pem")) }, serve);
  await new Promise((resolve) => services.listen(0, "127.0.0.1", resolve));
  process.env.VANTREL_TEST_ROUTE_CA = join(work, "cert.pem");
  process.env.VANTREL_TEST_ROUTES = [
    `oauth2.googleapis.com=${peerPorts.google}`, `openidconnect.googleapis.com=${peerPorts.google}`,
    `gmail.googleapis.com=${services.address().port}`, `hub.docker.com=${services.address().port}`,
  ].join(",");

  opened = installTestBrowser(work);
  process.env.VANTREL_DEV_SOCKET = "1";

  driver = await startDriver();
  session = await openSession(driver);
  await session.manage().setTimeouts(scriptTimeouts());
  await session.manage().window().setRect({ width: 1500, height: 940 });
});

after(async () => {
  await session?.quit().catch(() => {});
  driver?.stop();
  services?.closeAllConnections?.();
  services?.close();
  for (const child of started) {
    child.stdin?.end();
    if (child.exitCode === null) child.kill("SIGTERM");
  }
  if (work) rmSync(work, { recursive: true, force: true });
});

const click = (label, within) => clickNamed(session, label, within);
const text = (selector) => textOf(session, selector);
const runsOf = (id) => sqlite(`SELECT id, status FROM runs WHERE workflow_id = '${id}' ORDER BY started_ms`);

test("a release list set up from the gallery gets one Gmail message in Bcc once its run is allowed", async () => {
  await waitFor(session, "the window shows its list", async () => (await session.findElements(css(".pl-sidebar"))).length > 0);

  progress("an email list of three people");
  const lists = "[data-panel='lists']";
  await click("Email lists", ".pl-sidebar");
  await click("New email list", lists);
  await typeLabelled(session, "Name", "Release", lists);
  await (await session.findElement(css(`${lists} textarea`))).click();
  await session.actions({ async: true }).sendKeys(PEOPLE.join(", ")).perform();
  await waitFor(session, "the list understands three people", async () => (await text(`${lists} .li-status`)) === "3 people understood");
  await click("Add list", lists);
  await waitFor(session, "the list's row", async () => /Release\s*3 people/.test(await text(`${lists} [data-email-list]`)));

  progress("a Google account, signed in with the user's own client");
  const accounts = "[data-panel='accounts']";
  const google = `${accounts} [data-provider="google"]`;
  await click("Accounts", ".pl-sidebar");
  const head = await waitFor(session, "Google's section", async () => (await session.findElements(css(`${google} .ac-head`)))[0]);
  if ((await head.getAttribute("aria-expanded")) !== "true") await head.click();
  await click("Personal Gmail", google);
  await typeLabelled(session, "Client ID", GOOGLE_CLIENT, google);
  await typeLabelled(session, "Client secret", GOOGLE_SECRET, google);
  await click("Save", google);
  await waitFor(session, "the client is saved", async () => (await text(google)).includes("Saved."));
  await signInThroughTheBrowser(() => click("Add a Google account", google));
  await waitFor(session, "Lee's card says Connected", async () => /Lee[\s\S]*Connected/.test(await text(`${google} [data-account]`)));
  await screenshot(session, "gmail-list-account");

  progress("the gallery's template, finished in its sheet");
  const gallery = "[data-sheet='gallery']";
  await click("From a template", ".pl-side-tools");
  const choice = await waitFor(session, "the template in the gallery", () =>
    session.executeScript((root, name) => [...document.querySelectorAll(`${root} button`)].find((b) => b.querySelector("strong")?.textContent === name) ?? null, gallery, TEMPLATE),
  );
  await session.executeScript((el) => el.scrollIntoView({ block: "center" }), choice);
  await choice.click();
  const sheet = "[data-sheet='draft']";
  await waitFor(session, "the template's sheet", async () => (await session.findElements(css(sheet))).length > 0);
  const chosen = (label) =>
    session.executeScript((root, l) => {
      const row = [...document.querySelectorAll(`${root} [data-slot]`)].find((r) => r.textContent.startsWith(l));
      const select = row?.querySelector("select");
      return select ? select.options[select.selectedIndex]?.text : null;
    }, sheet, label);
  // The one account and the one list are chosen by themselves.
  await waitFor(session, "the account is chosen", async () => (await chosen("Google account")) === "lee@example.com");
  await waitFor(session, "the list is chosen", async () => (await chosen("Email list")) === "Release (3 people)");
  await screenshot(session, "gmail-list-sheet");
  await click("Add pipeline", sheet);
  await waitFor(session, "the sheet closes", async () => (await session.findElements(css(sheet))).length === 0);
  const added = await waitFor(session, "the pipeline is added, switched off", async () => {
    const w = await current(session);
    return w && w.nodes.some((n) => n.typeId === "gmail.action.send") && !w.enabled ? w : null;
  });
  session.pipelineId = added.id;

  progress("the repository and how often to look, on the canvas");
  const moved = added.nodes.find((n) => n.typeId === "dockerhub.trigger.tag_moved").id;
  await waitFor(session, "the canvas shows the steps", async () => (await session.findElements(css(".react-flow__controls-fitview"))).length > 0);
  await selectNode(session, moved);
  await typeInto(session, setting("repository"), "acme/api");
  await chooseOption(session, setting("every"), "5 minutes");
  await waitFor(session, "the trigger's settings are saved", async () => {
    const node = (await current(session)).nodes.find((n) => n.id === moved);
    return node.config.repository === "acme/api" && node.config.every === "5";
  });
  await screenshot(session, "gmail-list-canvas");

  progress("Gmail's sending allowed from the header, then switched on");
  await (await session.findElement(css(".st-column .st-close"))).click();
  await waitFor(session, "the header asks to send email", async () => (await text(".pl-header")).includes("Send email for lee@example.com"));
  await signInThroughTheBrowser(() => click("Allow in Google", ".pl-header"));
  await waitFor(session, "the access is granted", async () => (await state(session, "(s) => s.workflows.find((w) => w.id === s.currentId).missingAccess.length")) === 0);
  await waitFor(session, "nothing is missing", async () => !(await text(".pl-header")).includes("To turn it on"));
  await switchOn(session);
  await screenshot(session, "gmail-list-on");

  progress("the first check notes where the tag points; then the tag moves");
  await checkNow(added.id);
  await waitFor(session, "Docker Hub is asked about the tag", async () => hub.asked > 0);
  hub.digest = DIGEST_AFTER;
  await click("Approvals", ".pl-sidebar");

  progress("the next check's run asks; Allow in the Approvals panel");
  await checkNow(added.id);
  const card = await waitFor(session, "the run's card in the Approvals panel", async () => (await session.findElements(css("[data-panel='approvals'] .ap-card")))[0]);
  assert.deepEqual(runsOf(added.id).map((r) => r.status), ["waiting"]);
  assert.deepEqual(gmail.sent, [], "nothing is sent before Allow");
  const asked = await card.getText();
  assert.match(asked, /Send this email to the list “Release”\?/);
  assert.match(asked, /To 3 people on “Release”: one email with everyone in Bcc\./);
  await screenshot(session, "gmail-list-approval");
  await click("Send to 3", "[data-panel='approvals'] .ap-card");
  const [run] = await waitFor(session, "the run ends", async () => {
    const done = runsOf(added.id).filter((r) => r.status === "succeeded");
    return done.length === 1 ? done : null;
  });

  progress("one message, everyone in Bcc");
  assert.equal(gmail.sent.length, 1);
  assert.equal(gmail.sent[0].threadId, undefined);
  const message = Buffer.from(gmail.sent[0].raw, "base64url").toString("utf8");
  const lines = message.slice(0, message.indexOf("\r\n\r\n")).split("\r\n");
  assert.deepEqual(lines.filter((line) => /^(To|Cc|Bcc):/.test(line)), ["To: undisclosed-recipients:;", `Bcc: ${PEOPLE.join(", ")}`]);
  assert.ok(lines.includes("Subject: New image: acme/api:latest"), lines.join("\n"));
  assert.deepEqual(gmail.asked, ["POST /gmail/v1/users/me/messages/send"]);

  progress("the run's history shows what the step sent");
  await click("History", ".pl-header");
  const shownRun = `[data-run="${run.id}"] .rn-row`;
  await waitFor(session, "the run is listed", async () => (await session.findElements(css(shownRun))).length > 0);
  await clickOn(session, css(shownRun));
  const send = added.nodes.find((n) => n.typeId === "gmail.action.send").id;
  const sendRow = `[data-open-run="${run.id}"] [data-step="${send}"] .rn-step-row`;
  await waitFor(session, "the run opens step by step", async () => (await session.findElements(css(sendRow))).length > 0);
  await clickOn(session, css(sendRow));
  const shown = await waitFor(session, "the send step's output unfolds", async () => {
    const values = await session.executeScript((s) => [...document.querySelectorAll(s)].map((e) => e.textContent), `[data-open-run="${run.id}"] [data-step="${send}"] .rn-value`);
    return values.length === 2 ? values : null;
  });
  const output = JSON.parse(shown[1]);
  assert.deepEqual(output, { count: 3, list: "Release", mode: "bcc", sent: true, subject: "New image: acme/api:latest" });
  await screenshot(session, "gmail-list-history");
});

// Sign-in through the test's browser: the program opens Google's page, the
// browser comes back to the program's own address.
async function signInThroughTheBrowser(start) {
  const asked = opened().length;
  await start();
  const address = await waitFor(session, "the browser is sent to Google", async () => opened()[asked]);
  const redirect = await fetchPeer(address, peerPorts.google, join(work, "cert.pem"));
  assert.equal(redirect.status, 302, JSON.stringify(redirect));
  await getLocal(redirect.location);
}
