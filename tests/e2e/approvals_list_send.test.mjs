// A Gmail send to an email list in the real program (the routed test build),
// set up with the mouse and the keyboard: the user's own Google client signs
// Lee in through npm oauth2-mock-server (opened by a browser entry of the
// test's own), the header's "Allow in Google" grants sending, and Accounts
// then says that Lee's sign-in may send mail. A run asks in the Approvals
// window: its card says once who gets the email and draws no Open, which a
// list send never has a page for; "Don't send" leaves it decided, still
// without Open, and sends nothing. Screenshots go to the build folder.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer as createHttps } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { openSession, scriptTimeouts, startDriver } from "./driver.mjs";
import { addOwnClientAccount, googlePeer, googleSection, makeEmailList, openGoogleAccounts, signInThroughTheBrowser } from "./google_road.mjs";
import { sqlite } from "./page.mjs";
import { installTestBrowser } from "./sign_in.mjs";
import { chooseOption, clickNamed, css, current, nextAfter, otherWindow, pick, progress, screenshot, selectNode, setting, state, textOf, typeInto, waitFor } from "./ui.mjs";

const PEOPLE = ["ann@example.org", "bob@example.org", "cy@example.org", "dee@example.org"];

let work;
let driver;
let session;
let google;
let gmail;
let opened;
const gmailAsked = [];

before(async () => {
  work = mkdtempSync(join(tmpdir(), "vantrel-list-send-"));
  google = await googlePeer(work, ["gmail.googleapis.com"]);
  // Gmail: nothing may reach it, since the send is declined.
  gmail = createHttps(google.tls, (req, res) => {
    gmailAsked.push(`${req.method} ${req.url}`);
    res.writeHead(500).end();
  });
  await new Promise((resolve) => gmail.listen(0, "127.0.0.1", resolve));
  process.env.VANTREL_TEST_ROUTE_CA = google.ca;
  process.env.VANTREL_TEST_ROUTES = [...google.routes, `gmail.googleapis.com=${gmail.address().port}`].join(",");
  opened = installTestBrowser(work);

  driver = await startDriver();
  session = await openSession(driver);
  await session.manage().setTimeouts(scriptTimeouts());
  await session.manage().window().setRect({ width: 1500, height: 940 });
});

after(async () => {
  await session?.quit().catch(() => {});
  driver?.stop();
  gmail?.closeAllConnections?.();
  gmail?.close();
  google?.child.stdin.end();
  if (google && google.child.exitCode === null) google.child.kill("SIGTERM");
  if (work) rmSync(work, { recursive: true, force: true });
});

const click = (label, within) => clickNamed(session, label, within);
const text = (selector) => textOf(session, selector);
const leeRows = `${googleSection} [data-address="lee@example.com"]`;
const waiting = "[data-section='waiting'] .ap-card";
const buttonsOf = (selector) => session.executeScript((s) => [...document.querySelectorAll(`${s} button`)].map((b) => b.textContent), selector);

test("a list send granted through the user's own client: Accounts says it sends, and its card asks once without an Open", async () => {
  await waitFor(session, "the window shows its list", async () => (await session.findElements(css(".pl-sidebar"))).length > 0);

  progress("an email list of four people");
  await makeEmailList(session, "Release", PEOPLE);

  progress("Lee signed in with the user's own Google client");
  await addOwnClientAccount(session, google, opened);

  progress("a schedule and a Gmail send to the list");
  await session.findElement(css(".pl-side-head .pl-primary")).click();
  const trigger = await pick(session, "schedule", "local.schedule.every");
  await nextAfter(session, trigger);
  const send = await pick(session, "send email gmail", "gmail.action.send");
  session.pipelineId = (await current(session)).id;
  await selectNode(session, send);
  await chooseOption(session, setting("sendTo"), "An email list");
  await chooseOption(session, setting("list"), "Release (4 people)");
  await typeInto(session, setting("subject"), "Release notes");
  await typeInto(session, setting("body"), "What changed this week.");
  await waitFor(session, "the send's settings are kept", async () => {
    const node = (await current(session)).nodes.find((n) => n.id === send);
    return node.config.sendTo === "list" && node.config.listName === "Release" && node.config.body === "What changed this week.";
  });
  const accountNode = (await current(session)).nodes.find((n) => n.typeId === "google.account").id;
  await selectNode(session, accountNode);
  await chooseOption(session, ".st-column [data-slot='account-chooser'] select", "lee@example.com");
  await waitFor(session, "the account node has Lee", async () => Boolean((await current(session)).nodes.find((n) => n.id === accountNode).accountRef));

  progress("sending allowed from the header: the user's own client signs in again");
  await (await session.findElement(css(".st-column .st-close"))).click();
  await waitFor(session, "the header asks to send email", async () => (await text(".pl-header")).includes("Send email for lee@example.com"));
  await signInThroughTheBrowser(session, google, opened, () => click("Allow in Google", ".pl-header"));
  await waitFor(session, "the access is granted", async () => (await state(session, "(s) => s.workflows.find((w) => w.id === s.currentId).missingAccess.length")) === 0);
  assert.equal(await state(session, "(s) => s.accounts.filter((a) => a.provider === 'google').length"), 1, "the same sign-in holds sending now");

  progress("Accounts says what Lee's sign-in may do now");
  await openGoogleAccounts(session);
  const rows = await waitFor(session, "Lee's row names sending", async () => {
    const shown = await text(leeRows);
    return /Your Google client — sending mail/.test(shown) ? shown : null;
  });
  assert.match(rows, /^lee@example\.com\s*Your Google client — sending mail\s*L\s*Lee[\s\S]*Access: [^\n]*Send email/);
  assert.ok(!rows.includes("Vantrel’s client"), `no row for a client this build lacks: ${rows}`);
  await session.executeScript((s) => document.querySelector(s)?.scrollIntoView({ block: "start" }), googleSection);
  await screenshot(session, "list-send-google-rows");

  progress("a run asks: the Approvals window opens with its card");
  const main = await session.getWindowHandle();
  await click("Run now", ".pl-header");
  await otherWindow(session, main, "the approvals window", "[data-window='approvals'] .ap-prefs");
  const asked = await waitFor(session, "the run's card", async () => {
    const shown = await text(waiting);
    return shown.includes("Send to 4") ? shown : null;
  });
  // Above the email: who gets it, said once.
  const question = asked.slice(0, asked.indexOf("Subject"));
  assert.equal(question.split("people on “Release”").length - 1, 1, `the recipients said once: ${question}`);
  assert.equal((await session.findElements(css(`${waiting} .ap-list-line`))).length, 0);
  assert.match(asked, /Send this email to the list “Release”\?\s*To 4 people on “Release”: one email with everyone in Bcc\.\s*asked \d\d:\d\d:\d\d · waits until [^\n]*\s*ann@example\.org, bob@example\.org, cy@example\.org/);
  assert.deepEqual(await buttonsOf(`${waiting} .ap-actions`), ["Send to 4", "Don’t send"], "no Open beside the decisions");
  await session.executeScript((s) => document.querySelector(s)?.scrollIntoView({ block: "end" }), `${waiting} .ap-actions`);
  await screenshot(session, "list-send-approval");

  progress("Don't send: decided, still without Open, and nothing went to Gmail");
  await click("Don’t send", waiting);
  await waitFor(session, "it moves to Decided", async () => (await text("[data-section='decided'] .ap-outcome")).startsWith("Not sent"));
  assert.deepEqual(await buttonsOf("[data-section='decided'] .ap-card"), [], "a decided list send has nothing to open either");
  await screenshot(session, "list-send-decided");
  await waitFor(session, "the run ends declined", () => {
    const runs = sqlite(`SELECT status FROM runs WHERE workflow_id = '${session.pipelineId}'`);
    return runs.length === 1 && runs[0].status !== "waiting" && runs[0].status !== "running";
  });
  assert.deepEqual(gmailAsked, []);
});
