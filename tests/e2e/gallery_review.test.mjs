// The gallery and an AI app's change in the real program, driven with the
// mouse and keyboard: a task template from the gallery, switched to Trello
// in its set-up sheet (a loopback Trello behind TLS signs the account in),
// added with its slots chosen, passes the program's own check before a run;
// a change the official MCP SDK's client proposes opens as a review in place
// of the canvas, is accepted switched off and undone from its bar.
// Screenshots go to the build folder.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { By } from "selenium-webdriver";

import { CLIENT, connectApp, saveMorning, toolCall } from "./aiApp.mjs";
import { command, inPage, openWindow, startDriver, until } from "./driver.mjs";
import { chooseOption, screenshot, typeInto } from "./ui.mjs";

const TRELLO_KEY = "0123456789abcdef0123456789abcdef";
const TRELLO_TOKEN = "ATTAe2e0f9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b7a6f5e4d3c2b1a0";
// Its draft and pipeline are named by the task tool ("Overdue cards → my phone (Trello)").
const TEMPLATE = "Overdue tasks → a daily list on my phone";

let work;
let trello;
let driver;
let session;
let client;

// Trello's members/me for the key and token, as its API answers it.
function trelloApi(req, res) {
  const url = new URL(req.url, "https://api.trello.com");
  const ok = url.searchParams.get("token") === TRELLO_TOKEN || (req.headers.authorization ?? "").includes(TRELLO_TOKEN);
  res.writeHead(ok ? 200 : 401, { "Content-Type": "application/json" });
  res.end(ok && url.pathname === "/1/members/me" ? JSON.stringify({ id: "5a0000000000000000000001", fullName: "Ann Lee", username: "annlee", email: "ann@example.com", avatarUrl: null }) : "{}");
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), "vantrel-gallery-"));
  execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", join(work, "key.pem"), "-out", join(work, "cert.pem"),
    "-days", "2", "-subj", "/CN=vantrel-e2e", "-addext", "subjectAltName=DNS:api.trello.com"], { stdio: "ignore" });
  trello = createServer({ key: readFileSync(join(work, "key.pem")), cert: readFileSync(join(work, "cert.pem")) }, trelloApi);
  await new Promise((resolve) => trello.listen(0, "127.0.0.1", resolve));
  writeFileSync(join(work, "trusted.pem"), readFileSync(join(work, "cert.pem")));
  process.env.VANTREL_TEST_ROUTE_CA = join(work, "trusted.pem");
  process.env.VANTREL_TEST_ROUTES = `api.trello.com=${trello.address().port}`;
  driver = await startDriver();
  session = await openWindow(driver);
});

after(async () => {
  await client?.close().catch(() => {});
  await session?.quit().catch(() => {});
  driver?.stop();
  trello?.closeAllConnections?.();
  trello?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

// Waits leave a screenshot ("failed") and the page's text when they fail.
const xpath = async (path) => {
  try {
    return await until(path, async () => (await session.findElements(By.xpath(path)))[0] ?? null);
  } catch (failure) {
    await screenshot(session, "failed");
    console.log(await session.executeScript(() => document.body.innerText.slice(0, 3000)));
    throw failure;
  }
};
const gone = (path) => until(`${path} gone`, async () => (await session.findElements(By.xpath(path))).length === 0);
const button = (text, within = "") => xpath(`${within}//button[normalize-space(.)="${text}"]`);
const click = async (text, within = "") => (await button(text, within)).click();
const pipelines = () => command(session, "pipelines_list");
// The select of the draft's slot whose label starts with `label`, as a selector.
const slotSelect = async (label) => {
  const row = await xpath(`//div[@data-sheet='draft']//div[@data-slot][label/span[starts-with(normalize-space(.),'${label}')]]`);
  return `[data-sheet='draft'] [data-slot='${await row.getAttribute("data-slot")}'] select`;
};
const chosen = async (selector) => session.executeScript((e) => e.options[e.selectedIndex]?.text, await session.findElement(By.css(selector)));
const draftId = () => inPage(session, () => window.__vantrelStores.pipelines.getState().draft?.draft?.id ?? null).then((r) => r.value);
const texts = (selector) => inPage(session, (_b, s) => [...document.querySelectorAll(s)].map((e) => e.textContent), selector).then((r) => r.value);

test("a gallery template, switched to another task tool and set up, passes the check before a run", async () => {
  // A Trello account to choose: signed in against the loopback Trello.
  const account = await command(session, "pipelines_add_token_account", { provider: "trello", token: TRELLO_TOKEN, key: TRELLO_KEY });
  assert.equal(account.provider, "trello");

  const gallery = "//div[@data-sheet='gallery']";
  await click("From a template", "//div[contains(@class,'pl-side-tools')]");
  await xpath(`${gallery}//h2[normalize-space(.)='From a template']`);
  const groups = await until("the gallery's groups", async () => {
    const shown = await texts("[data-sheet='gallery'] h3");
    return shown.length > 1 ? shown : null;
  });
  const listed = await command(session, "pipelines_templates");
  assert.deepEqual(groups, [...new Set(listed.map((t) => t.group))]);
  await screenshot(session, "gallery");

  const choice = await xpath(`${gallery}//button[strong[normalize-space(.)="${TEMPLATE}"]]`);
  await session.executeScript("arguments[0].scrollIntoView({ block: 'center' })", choice);
  await choice.click();
  const sheet = "//div[@data-sheet='draft' and starts-with(@aria-label, 'Set up Overdue ')]";
  await xpath(sheet);
  await gone(gallery);

  // The phone step answers with a desktop notification instead.
  const phone = await slotSelect("Telegram account");
  await chooseOption(session, phone, "Use a desktop notification instead");

  // Trello instead of the first task tool: the other form keeps that choice.
  const before = await draftId();
  // The sheet is drawn anew for the other form: the option is clicked once.
  await (await xpath(`${sheet}//label[contains(@class,'dr-choice')]/select/option[normalize-space(.)='Trello']`)).click();
  await until("the Trello form of the template", async () => ((await draftId()) !== before ? true : null));
  await xpath(`${sheet}//h2[contains(., '(Trello)')]`);
  await until("the desktop notification is still chosen", async () => (await chosen(await slotSelect("Telegram account"))) === "Use a desktop notification instead");
  // The one Trello account is chosen by itself.
  await until("the Trello account is chosen", async () => (await chosen(await slotSelect("Trello account"))) === "ann@example.com");

  // Every setting the form asks for, typed in.
  const fields = await session.findElements(By.css("[data-sheet='draft'] [data-slot] input[type=text]"));
  assert.ok(fields.length > 0, "the Trello form asks for its board");
  for (const [i, field] of fields.entries()) {
    const slot = await field.findElement(By.xpath("ancestor::*[@data-slot][1]")).getAttribute("data-slot");
    await typeInto(session, `[data-sheet='draft'] [data-slot='${slot}'] input`, i === 0 ? "5f1e2d3c4b5a697887766554" : "Done");
  }
  const words = await (await xpath(sheet)).getText();
  assert.ok(!words.includes("Anything left for later"), words);
  await screenshot(session, "template-draft-alternative");

  await click("Add pipeline", sheet);
  await gone(sheet);
  const added = await until("the pipeline is added, switched off", async () =>
    (await pipelines()).find((w) => w.name.startsWith("Overdue ") && w.name.includes("(Trello)") && !w.enabled),
  );
  // The program's own check before a run finds nothing missing.
  assert.deepEqual(added.problems, []);
  assert.ok(added.nodes.some((n) => n.typeId.startsWith("trello.")), JSON.stringify(added.nodes.map((n) => n.typeId)));
  assert.ok(added.nodes.some((n) => n.typeId === "local.notify.desktop"));
  assert.equal((await session.findElements(By.css(".pl-header [data-line='problems']"))).length, 0);
  await screenshot(session, "template-added");
});

const call = (name, args) => toolCall(client, name, args);

test("an AI app's change opens as a review, is accepted switched off and undone", async () => {
  await saveMorning(session);

  // AI apps switched on in Ask's settings.
  const section = "//section[@aria-label='AI apps']";
  const aside = "//aside[@aria-label='Requests from AI apps']";
  await (await xpath("//div[@class='toolbar']/button[normalize-space(.)='Ask']")).click();
  await click("Settings", "//aside[@aria-label='Ask']");
  await (await xpath(`${section}//label[contains(.,'Let AI apps use Vantrel')]/input`)).click();
  await until("the listener", async () => (await inPage(session, () => window.__vantrelStores.aiApps.getState().status).then((r) => r.value))?.listening);
  await (await xpath("//div[@class='toolbar']/button[normalize-space(.)='Ask']")).click();

  client = await connectApp();
  const paired = call("machine_summary");
  await click("Allow", aside);
  assert.equal((await paired).error, undefined);
  await gone(aside);

  // It reads the pipeline, then proposes one more step after the first.
  const reading = call("get_pipeline", { name: "Morning" });
  await click("Allow", aside);
  const read = JSON.parse((await reading).text);
  const change = {
    name: read.name,
    nodes: [...read.nodes, { id: "tea", typeId: "local.notify.desktop", config: { title: "Tea", body: "Kettle on" } }],
    edges: [...read.edges, { fromNode: read.nodes.find((n) => n.typeId === "local.schedule.every").id, fromPort: "out", toNode: "tea", toPort: "in" }],
  };
  const proposed = await call("propose_change", { pipeline: read.pipeline, change });
  assert.equal(proposed.error, undefined, JSON.stringify(proposed));
  await xpath(`${aside}//h4[normalize-space(.)='${CLIENT} suggests changes to “Morning”']`);

  // Opened from the page, the review takes the canvas's place.
  await click("Open in Pipelines", aside);
  const review = "//div[@data-review='change']";
  await xpath(`${review}//h2[normalize-space(.)='${CLIENT} suggests changes to “Morning”']`);
  assert.equal((await session.findElements(By.css(".pl-canvas, .react-flow"))).length, 0, "the canvas gives way to the review");
  assert.deepEqual(await texts("[data-review='change'] [data-part='legend'] li"), ["Added 1"]);
  assert.ok((await texts("[data-review='change'] [data-part='lines'] li")).length > 0);
  await xpath(`${review}//p[normalize-space(.)="Accepting saves it switched off: switch it on again when you're ready. Accounts and picks on the steps it keeps stay as they are."]`);
  const drawn = await inPage(session, () => [...document.querySelectorAll("[data-review='change'] [data-preview-node]")].map((n) => n.dataset.state).sort()).then((r) => r.value);
  assert.deepEqual(drawn, ["added", "same", "same"]);
  await gone(aside);
  await screenshot(session, "change-review");

  await click("Accept", review);
  const bar = "//div[@data-bar='change-saved']";
  await xpath(`${bar}/p[normalize-space(.)="Changes from ${CLIENT} saved. The pipeline is switched off; switch it on when you're ready."]`);
  await gone(review);
  const accepted = await until("the change saved, switched off", async () => {
    const w = (await pipelines()).find((x) => x.name === "Morning");
    return w?.nodes.length === 3 ? w : null;
  });
  assert.equal(accepted.enabled, false);
  await until("the canvas shows the new step", async () => (await session.findElements(By.css(".react-flow__node"))).length === 3);
  await screenshot(session, "change-accepted");

  await click("Undo", bar);
  await gone(bar);
  const undone = await until("the pipeline as it was", async () => {
    const w = (await pipelines()).find((x) => x.name === "Morning");
    return w?.nodes.length === 2 ? w : null;
  });
  assert.deepEqual(undone.nodes.map((n) => n.id).sort(), ["say", "when"]);
  await until("the canvas shows it as it was", async () => (await session.findElements(By.css(".react-flow__node"))).length === 2);
});
