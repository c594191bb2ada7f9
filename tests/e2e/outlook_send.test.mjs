// An Outlook send to an email list in the real program (the routed test
// build), driven with the mouse and the keyboard: a Microsoft account put in
// the program's store and keyring as a sign-in leaves it, a 3-person list
// typed into Email lists, a schedule → Send email (Outlook) pipeline made in
// the picker and its settings, switched on and run; the run parks on its
// approval until the Approvals panel's card approves it, a loopback Microsoft
// Graph behind TLS then receives one message with the three in Bcc only, and
// History shows what the step put out. A send to an address that waits for
// its approval is asked again after the program quits and starts again, and
// goes out once when approved; Reject's sentence is what History says.
// Screenshots go to the build folder.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Key } from "selenium-webdriver";

import { openSession, openWindow, scriptTimeouts } from "./driver.mjs";
import { clickOn, sqlite, startRig, storedPipelines as stored, textsOf as texts } from "./page.mjs";
import { button, chooseOption, css, current, nextAfter, pick, progress, screenshot, selectNode, setting, switchOn, textOf, typeInto, typeLabelled, waitFor, waitSaved } from "./ui.mjs";

const ACCOUNT = "5e1f0c9a2b3d4e5f60718293a4b5c6d7";
const CLIENT = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
const TOKEN = "EwBwA8l6BAAU-outlook-e2e-access-token-7d6c5b4a";
const REFRESH = "M.C105_BAY.e2e-outlook-refresh-token";
const SCOPES = "openid profile email offline_access User.Read Mail.Read Mail.ReadWrite Mail.Send";
const PEOPLE = ["ann@example.com", "bob@example.com", "carol@example.org"];

// Every wait lasts as long as the test's budget: on a loaded machine the program may be slow.
const wait = waitFor;

const runsOf = (id) => sqlite(`SELECT id, status FROM runs WHERE workflow_id = '${id}' ORDER BY started_ms`);
const stepsOf = (node) => sqlite(`SELECT status FROM steps WHERE node_id = '${node}'`).map((s) => s.status);

let rig;
let work;
let graph;
// What the loopback Graph was asked, in order.
const asked = [];

// Microsoft Graph's sendMail as v1.0 answers it (202, no body), and its 404 for anything else.
function graphApi(req, res) {
  let body = "";
  req.on("data", (chunk) => (body += chunk));
  req.on("end", () => {
    const url = new URL(req.url, "https://graph.microsoft.com");
    asked.push({ method: req.method, path: url.pathname, authorization: req.headers.authorization, body: body ? JSON.parse(body) : null });
    if (req.method === "POST" && url.pathname === "/v1.0/me/sendMail") {
      res.writeHead(202);
      res.end();
      return;
    }
    res.writeHead(404, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ error: { code: "ErrorItemNotFound", message: "The specified object was not found in the store." } }));
  });
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), "vantrel-outlook-"));
  execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", join(work, "key.pem"), "-out", join(work, "cert.pem"),
    "-days", "2", "-subj", "/CN=vantrel-e2e", "-addext", "subjectAltName=DNS:graph.microsoft.com"], { stdio: "ignore" });
  graph = createServer({ key: readFileSync(join(work, "key.pem")), cert: readFileSync(join(work, "cert.pem")) }, graphApi);
  await new Promise((resolve) => graph.listen(0, "127.0.0.1", resolve));
  writeFileSync(join(work, "trusted.pem"), readFileSync(join(work, "cert.pem")));
  process.env.VANTREL_TEST_ROUTE_CA = join(work, "trusted.pem");
  process.env.VANTREL_TEST_ROUTES = `graph.microsoft.com=${graph.address().port}`;
  rig = await startRig("vantrel-outlook-rig-");
});

after(() => {
  rig?.end();
  graph?.closeAllConnections?.();
  graph?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

// The Microsoft account a sign-in with the user's own client leaves: its row
// in the pipelines database and its tokens in the keyring.
function putMicrosoftAccount() {
  const now = Date.now();
  sqlite(`INSERT INTO oauth_clients VALUES ('microsoft', '${CLIENT}', ${now})`);
  sqlite(
    `INSERT INTO accounts (id, provider, subject, display_name, email, scopes, status, client_id, created_ms, updated_ms, signed_in_ms, last_refreshed_ms)
     VALUES ('${ACCOUNT}', 'microsoft', 'ms-subject-ann', 'Ann Lee', 'ann@contoso.com', '${SCOPES}', 'connected', '${CLIENT}', ${now}, ${now}, ${now}, ${now})`,
  );
  const credential = { clientId: CLIENT, accessToken: TOKEN, refreshToken: REFRESH, expiresAtMs: now + 86_400_000, scope: SCOPES, account: "ann@contoso.com", refreshExpiresAtMs: null };
  execFileSync("secret-tool", ["store", "--label=Vantrel e2e account", "service", "app.vantrel", "account", `pipelines-account-${ACCOUNT}`], { input: JSON.stringify(credential) });
}

// A new schedule (every 12 hours) → Send email (Outlook) pipeline made in the
// picker, the send step selected for its settings.
async function newOutlookSend(session) {
  await session.findElement(css(".pl-side-head .pl-primary")).click();
  const trigger = await pick(session, "schedule", "local.schedule.every");
  await nextAfter(session, trigger);
  const send = await pick(session, "send email outlook", "outlook.action.send");
  const id = (await current(session)).id;
  session.pipelineId = id;
  await wait(session, "the step gets the Microsoft account", async () =>
    (await current(session)).nodes.some((n) => n.kind === "account" && n.accountRef === ACCOUNT),
  );
  await selectNode(session, trigger);
  await typeInto(session, setting("every"), "12");
  await chooseOption(session, setting("unit"), "hours");
  await selectNode(session, send);
  return { id, send };
}

// The program started again on its main window, once it shows its list.
async function startAgain() {
  const session = await openWindow(rig.driver);
  await wait(session, "the window shows its list", async () => (await session.findElements(css(".pl-sidebar"))).length > 0);
  return session;
}

test("an Outlook send to an email list waits for its approval and goes out once, everyone in Bcc", async () => {
  // A first start makes the program's database; the account goes in while it's stopped.
  let session = await openSession(rig.driver);
  await wait(session, "the window shows its list", async () => (await session.findElements(css(".pl-sidebar"))).length > 0);
  await session.quit();
  putMicrosoftAccount();
  session = await openSession(rig.driver);
  try {
    await session.manage().setTimeouts(scriptTimeouts());
    await session.manage().window().setRect({ width: 1500, height: 920 });
    await wait(session, "the window shows its list", async () => (await session.findElements(css(".pl-sidebar"))).length > 0);

    progress("approvals shown in the main window's panel, from the gear's menu");
    await clickOn(session, css(".ap-gear"));
    const inWindow = await wait(session, "the menu opens", async () =>
      (await session.findElements({ xpath: "//div[contains(@class,'ap-menu')]//button[contains(normalize-space(), 'Open new approvals in a window')]" }))[0],
    );
    await inWindow.click();
    await wait(session, "the choice is stored", () => {
      try {
        return JSON.parse(readFileSync(join(process.env.XDG_DATA_HOME, "app.vantrel", "approvals-window.json"), "utf8")).openInWindow === false;
      } catch {
        return false;
      }
    });

    progress("a 3-person email list, typed in");
    const panel = "[data-panel='lists']";
    await (await button(session, "Email lists", ".pl-sidebar")).click();
    await (await button(session, "New email list", panel)).click();
    await typeLabelled(session, "Name", "Release", panel);
    await (await session.findElement(css(`${panel} textarea`))).click();
    await session.actions({ async: true }).sendKeys(...PEOPLE.flatMap((person, i) => (i ? [Key.ENTER, person] : [person]))).perform();
    await wait(session, "the status line counts three", async () => (await textOf(session, `${panel} .li-status`)) === "3 people understood");
    await (await button(session, "Add list", panel)).click();
    await wait(session, "the list's row", async () => /Release\s*3 people/.test(await textOf(session, `${panel} [data-email-list]`)));

    progress("schedule → Send email (Outlook), to the list");
    const { id, send } = await newOutlookSend(session);
    await chooseOption(session, setting("sendTo"), "An email list");
    await chooseOption(session, setting("list"), "Release (3 people)");
    await typeInto(session, setting("subject"), "Version 2 is out");
    await typeInto(session, setting("body"), "Version 2 is out, with the changes you asked for.");
    await waitSaved(session, stored, "the step's settings are saved", (w) => {
      const c = w.nodes.find((n) => n.id === send).config;
      return c.sendTo === "list" && c.listName === "Release" && c.subject === "Version 2 is out" && c.body.startsWith("Version 2");
    });
    await screenshot(session, "outlook-send-settings");
    await switchOn(session);

    progress("run now: it parks on the approval, and Outlook hears nothing yet");
    await (await button(session, "Run now", ".pl-header")).click();
    await wait(session, "the Approvals count reads 1", async () => (await textOf(session, ".ap-button .pl-count")) === "1");
    assert.deepEqual(stepsOf(send), ["waiting"]);
    if ((await session.findElements(css("[data-panel='approvals']"))).length === 0) await clickOn(session, css(".ap-button > button:first-child"));
    const card = await wait(session, "the panel shows the card", async () => (await session.findElements(css("[data-panel='approvals'] .ap-card")))[0]);
    const words = await card.getText();
    assert.match(words, /Send this email to the list “Release”\?/);
    assert.match(words, /To 3 people on “Release”: one email with everyone in Bcc\./);
    assert.deepEqual(asked.filter((r) => r.method !== "GET"), []);
    await screenshot(session, "outlook-send-approval");
    const approve = await wait(session, "the card's Send to 3 button", () =>
      session.executeScript(() => [...document.querySelectorAll("[data-panel='approvals'] .ap-card button")].find((b) => b.textContent === "Send to 3") ?? null),
    );
    await session.executeScript((b) => b.scrollIntoView({ block: "center" }), approve);
    await screenshot(session, "outlook-send-approve");
    await approve.click();
    await wait(session, "the card is gone", async () => (await session.findElements(css("[data-panel='approvals'] .ap-card"))).length === 0);
    const [run] = await wait(session, "the run ends", () => {
      const all = runsOf(id);
      return all.length === 1 && all[0].status !== "waiting" && all[0].status !== "running" ? all : null;
    });
    assert.equal(run.status, "succeeded");

    progress("Outlook got one message, the three in Bcc only");
    const sent = asked.filter((r) => r.method === "POST" && r.path === "/v1.0/me/sendMail");
    assert.equal(sent.length, 1, JSON.stringify(asked));
    assert.equal(sent[0].authorization, `Bearer ${TOKEN}`);
    const { message, saveToSentItems } = sent[0].body;
    assert.equal(saveToSentItems, true);
    assert.deepEqual(message.bccRecipients.map((r) => r.emailAddress.address), PEOPLE);
    assert.equal(message.toRecipients, undefined);
    assert.equal(message.ccRecipients, undefined);
    assert.equal(message.subject, "Version 2 is out");
    assert.equal(message.body.content, "Version 2 is out, with the changes you asked for.\n\n--\nYou get this email because you're on the “Release” list.");

    progress("History shows what the step put out");
    await (await button(session, "History", ".pl-header")).click();
    await wait(session, "the run is listed", async () => (await session.findElements(css(`[data-run="${run.id}"] .rn-row`))).length > 0);
    await clickOn(session, css(`[data-run="${run.id}"] .rn-row`));
    await wait(session, "the open run lists its steps", async () => (await texts(session, `[data-open-run="${run.id}"] .rn-word`)).length === 2);
    await clickOn(session, css(`[data-open-run="${run.id}"] [data-step="${send}"] .rn-step-row`));
    const values = await wait(session, "the send step's input and output unfold", async () => {
      const found = await texts(session, `[data-open-run="${run.id}"] [data-step="${send}"] .rn-value`);
      return found.length === 2 ? found : null;
    });
    const output = JSON.parse(values[1]);
    assert.deepEqual(output, { count: 3, list: "Release", mode: "bcc", sent: true, subject: "Version 2 is out" });
    await screenshot(session, "outlook-send-history");
    await session.actions({ async: true }).sendKeys(Key.ESCAPE).perform();
  } finally {
    await session.quit().catch(() => {});
  }
});

test("a send waiting for its approval is asked again after a restart, and goes out once", async () => {
  const TO = "zed@example.com";
  const sendsTo = () => asked.filter((r) => r.method === "POST" && r.path === "/v1.0/me/sendMail" && r.body.message.toRecipients?.[0]?.emailAddress.address === TO);
  let session = await startAgain();
  let id;
  let send;
  let waiting;
  try {

    progress("schedule → Send email (Outlook), to an address, asking first");
    ({ id, send } = await newOutlookSend(session));
    await typeInto(session, setting("to"), TO);
    await typeInto(session, setting("subject"), "Hello there");
    await typeInto(session, setting("body"), "See you on Monday.");
    await waitSaved(session, stored, "the step's settings are saved", (w) => {
      const c = w.nodes.find((n) => n.id === send).config;
      return c.to === TO && c.subject === "Hello there" && c.body === "See you on Monday." && c.confirm === true;
    });
    await switchOn(session);

    progress("run now: History says the step needs approval");
    await (await button(session, "Run now", ".pl-header")).click();
    await wait(session, "the Approvals count reads 1", async () => (await textOf(session, ".ap-button .pl-count")) === "1");
    [waiting] = runsOf(id);
    await (await button(session, "History", ".pl-header")).click();
    await wait(session, "the run reads as waiting", async () => (await textOf(session, `[data-run="${waiting.id}"] .rn-row`)).startsWith("Waiting for approval"));
    await clickOn(session, css(`[data-run="${waiting.id}"] .rn-row`));
    await wait(session, "the step reads as needing approval", async () =>
      (await textOf(session, `[data-open-run="${waiting.id}"] [data-step="${send}"] .rn-word`)) === "needs approval",
    );
    await screenshot(session, "outlook-send-waiting");
    assert.deepEqual(sendsTo(), []);
  } finally {
    await session.quit().catch(() => {});
  }

  progress("the program quits and starts again: the same question waits");
  assert.deepEqual(runsOf(id).find((r) => r.id === waiting.id).status, "waiting");
  assert.deepEqual(sqlite("SELECT run_id FROM parked_runs"), [{ run_id: waiting.id }]);
  session = await startAgain();
  try {
    await wait(session, "the Approvals count reads 1 again", async () => (await textOf(session, ".ap-button .pl-count")) === "1");
    if ((await session.findElements(css("[data-panel='approvals']"))).length === 0) await clickOn(session, css(".ap-button > button:first-child"));
    const card = await wait(session, "the panel shows the card", async () => (await session.findElements(css("[data-panel='approvals'] .ap-card")))[0]);
    const words = await card.getText();
    assert.match(words, /Send this email\?/);
    assert.match(words, /To zed@example\.com: Hello there/);
    await screenshot(session, "outlook-send-asked-again");
    const cardButton = (label) =>
      wait(session, `the card's ${label} button`, () =>
        session.executeScript((l) => [...document.querySelectorAll("[data-panel='approvals'] .ap-card button")].find((b) => b.textContent === l) ?? null, label),
      );
    await (await cardButton("Approve")).click();
    await wait(session, "the card is gone", async () => (await session.findElements(css("[data-panel='approvals'] .ap-card"))).length === 0);
    await wait(session, "the run ends", () => runsOf(id).find((r) => r.id === waiting.id && r.status !== "waiting" && r.status !== "running"));
    assert.equal(runsOf(id).find((r) => r.id === waiting.id).status, "succeeded");
    const sent = sendsTo();
    assert.equal(sent.length, 1, JSON.stringify(asked));
    assert.equal(sent[0].body.message.subject, "Hello there");
    assert.equal(sent[0].body.message.body.content, "See you on Monday.");
    assert.deepEqual(sqlite("SELECT run_id FROM parked_runs"), []);

    progress("run now again and Reject: History says why nothing was sent");
    // The restarted window opens on the first pipeline of the list.
    await clickOn(session, css(`.pl-item[data-item="${id}"] .pl-item-name`));
    await wait(session, "the pipeline is open", async () => (await current(session))?.id === id);
    await (await button(session, "Run now", ".pl-header")).click();
    await wait(session, "the Approvals count reads 1", async () => (await textOf(session, ".ap-button .pl-count")) === "1");
    await wait(session, "the panel shows the new card", async () => (await session.findElements(css("[data-panel='approvals'] .ap-card"))).length === 1);
    await (await cardButton("Reject")).click();
    const rejected = await wait(session, "the new run ends", () => runsOf(id).find((r) => r.id !== waiting.id && r.status !== "waiting" && r.status !== "running"));
    assert.equal(rejected.status, "rejected");
    await (await button(session, "History", ".pl-header")).click();
    await wait(session, "the rejected run is listed", async () => (await session.findElements(css(`[data-run="${rejected.id}"] .rn-row`))).length > 0);
    await clickOn(session, css(`[data-run="${rejected.id}"] .rn-row`));
    await wait(session, "the step says it wasn't sent", async () =>
      (await textOf(session, `[data-open-run="${rejected.id}"] [data-step="${send}"]`)).includes("You chose not to send it"),
    );
    await screenshot(session, "outlook-send-rejected");
    assert.equal(sendsTo().length, 1);
  } finally {
    await session.quit().catch(() => {});
  }
});
