// Cloud models in the routed test build of the program, whose requests for
// api.anthropic.com reach the tests' loopback Anthropic: "Ask a smarter
// model" on a local answer shows the connect card, takes a key, and shows
// the exact request, which must be what the provider then receives; the
// streamed answer comes with its usage; a refused key reads as such; and an
// unknown program's second opinion ends in its done card. Driven with the
// mouse and keyboard; screenshots go to the build folder.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";

import { By } from "selenium-webdriver";

import { endStarted, inPage, openWindow, startDriver } from "./driver.mjs";
import { anthropicDouble, ollamaDouble } from "./peers.mjs";
import { css, openApp, screenshot, typeInto, waitFor } from "./ui.mjs";

const KEY = "sk-ant-api03-e2e-0f1e2d3c4b5a69788796a5b4c3d2e1f0";
const OPINION = {
  verdict: "Probably Safe",
  confidence: "high",
  what_it_is: "A copy of the system shell running a loop.",
  answer: "Nothing in what Vantrel sent points to harm.",
  reasons: ["It is the system shell under another name.", "It only uses the processor."],
  recommendation: "Leave it running if you started it.",
  how_to_verify: ["Look at who started it.", "Compare it with /bin/sh."],
};

let driver;
let session;

let ollama;
let anthropic;
const busy = [];
const mystery = join(process.env.HOME, "bin", "e2e-mystery");

before(async () => {
  const script = join(process.env.HOME, "ollama-script.json");
  writeFileSync(
    script,
    JSON.stringify({
      answers: {
        chat: "Firefox is using most of the processor.",
        describe: { summary: "A program this computer doesn't know.", activity: "Keeping a core busy.", known: false, publisher: null },
      },
    }),
  );
  ollama = await ollamaDouble(script);
  anthropic = await anthropicDouble();

  // An unknown busy program, for the second opinion.
  mkdirSync(dirname(mystery), { recursive: true });
  copyFileSync("/bin/sh", mystery);
  chmodSync(mystery, 0o755);
  busy.push(spawn("nice", ["-n", "19", mystery, "-c", "while :; do :; done"], { stdio: "ignore" }));

  driver = await startDriver();
  session = await openWindow(driver);
});

// What still runs this run's own copy ends too; another run on the machine
// has a copy of its own, in its own home.
after(() => endStarted({ session, driver, doubles: [ollama, anthropic], children: busy, copies: [mystery] }));

const xpath = (what, path) => waitFor(session, what, async () => (await session.findElements(By.xpath(path)))[0] ?? null);
const ASK = "//aside[@aria-label='Ask']";
const DETAILS = "//aside[@aria-label='Details']";
// Only once it can be pressed: a click on a disabled button does nothing.
const button = (text, within) => xpath(`“${text}”`, `${within}//button[normalize-space(.)="${text}" and not(@disabled)]`);

// The request the loopback Anthropic received last: its headers and body.
const received = () => anthropic.ask("last");

// The preview's header lines and body, and the words of the preview around
// them, as shown together.
const shownRequest = () =>
  inPage(session, () => {
    const request = [...document.querySelectorAll(".cloud-preview pre.cloud-request")].at(-1);
    const pre = request.textContent;
    const cut = pre.indexOf("\n\n");
    return { headers: pre.slice(0, cut).split("\n"), body: pre.slice(cut + 2), text: request.closest("section[aria-label='What will be sent']")?.innerText };
  }).then((r) => r.value);

function sameRequest(shown, got) {
  assert.equal(shown.body, JSON.stringify(JSON.parse(got.body), null, 2));
  const lines = got.headers.map(([name, value]) => `${name.toLowerCase()}: ${value}`);
  const [keyLine, ...rest] = shown.headers;
  assert.equal(keyLine, "x-api-key: •••••••• (your key, from the keyring)");
  for (const line of rest) {
    const cut = line.indexOf(": ");
    assert.ok(lines.includes(`${line.slice(0, cut).toLowerCase()}: ${line.slice(cut + 2)}`), `${line} not in ${JSON.stringify(lines)}`);
  }
  // The key went to the provider, and nowhere else.
  assert.ok(lines.includes(`x-api-key: ${KEY}`), JSON.stringify(lines));
}

test("Ask a smarter model: the connect card, the exact preview, the streamed answer and a refused key", async () => {
  await waitFor(session, "the shell", () => inPage(session, () => !!window.__vantrelStores?.ask).then((r) => r.value));
  await (await xpath("the tab", "//button[@role='tab' and normalize-space(.)='This computer']")).click();
  await (await xpath("Ask", "//div[@class='toolbar']/button[normalize-space(.)='Ask']")).click();
  await (await button("Why is my computer slow?", ASK)).click();
  await xpath("the local answer", `${ASK}//li[contains(@class,'assistant') and not(@data-pending)]//p[normalize-space(.)='Firefox is using most of the processor.']`);

  await anthropic.tell("answer Mostly **Firefox**, then Slack.");
  await (await button("Ask a smarter model (Claude)", ASK)).click();
  const card = await xpath("the connect card", `${ASK}//section[@aria-label='Connect Claude']`);
  assert.match(await card.getText(), /Asking a smarter model sends your question and a summary of this machine to Claude, billed to your own account\. That needs your own API key\. Credentials are stored in the system keyring\./);
  await typeInto(session, `${"aside[aria-label='Ask']"} input[aria-label='Claude API key']`, KEY);
  await screenshot(session, "ask-connect");
  await (await button("Save", `${ASK}//section[@aria-label='Connect Claude']`)).click();
  await xpath("the saved key", `${ASK}//input[@aria-label='Claude API key' and @placeholder='A key is saved in the keyring']`);
  // The saved state can come (with its event) before the card has emptied its field.
  await waitFor(session, "the key field is emptied", async () =>
    (await (await session.findElement(css("aside[aria-label='Ask'] input[aria-label='Claude API key']"))).getAttribute("value")) === "");
  await (await button("I'm connected, ask now", ASK)).click();

  await xpath("the preview", `${ASK}//section[@aria-label='What will be sent']`);
  const shown = await shownRequest();
  const { text } = shown;
  assert.match(text, /Send to Claude Opus 5\.5 \(Anthropic\)\?/);
  assert.match(text, /This is exactly what will leave your computer\. Nothing is sent until you choose Send\./);
  assert.match(text, /To\s*https:\/\/api\.anthropic\.com\/v1\/messages/);
  assert.match(text, new RegExp(`Request \\(${shown.headers.length} headers, JSON body\\)`));
  assert.deepEqual(shown.headers.slice(0, 3), [
    "x-api-key: •••••••• (your key, from the keyring)",
    "content-type: application/json",
    "anthropic-version: 2023-06-01",
  ]);
  await screenshot(session, "ask-cloud-preview");
  const page = await inPage(session, () => document.body.innerText + JSON.stringify({ ...localStorage }));
  assert.ok(!page.value.includes(KEY), "the key is nowhere on the page");

  await (await button("Send", `${ASK}//section[@aria-label='What will be sent']`)).click();
  const answer = await xpath(
    "the cloud answer with its usage",
    `${ASK}//li[contains(@class,'assistant') and not(@data-pending) and .//p[normalize-space(.)='Claude Opus 5.5 · cloud']]`,
  );
  assert.match(await answer.getText(), /Mostly Firefox, then Slack\./);
  // Opus at $4 and $20 per million tokens.
  assert.equal(await answer.findElement(css(".usage")).getText(), "1,200 tokens sent · 48 received · about $0.0058");
  sameRequest(shown, await received());
  await screenshot(session, "ask-cloud-answer");

  // The cloud settings say the key is kept, and the cloud node's panel what was sent.
  await (await button("Settings", ASK)).click();
  const settings = await xpath("the cloud settings", `${ASK}//section[@aria-label='Cloud models']`);
  assert.match(await settings.getText(), /Claude\s*Anthropic · key saved/);
  assert.match(await settings.getText(), /This session: 1 cloud call, about \$0\.0058\./);
  await session.executeScript("arguments[0].scrollIntoView({ block: 'start' })", settings);
  await screenshot(session, "ask-cloud-settings");
  await (await button("Settings", ASK)).click();
  await (await xpath("Fit view", "//button[@aria-label='Fit view' or normalize-space(.)='Fit view']")).click();
  await (await xpath("the cloud node", "//div[@data-node='ai:cloud']")).click();
  await xpath("the cloud panel's row", `${DETAILS}//table[contains(@class,'cloud-usage')]//td[normalize-space(.)='Claude']`);
  assert.match(await session.findElement(By.xpath(DETAILS)).getText(), /1,200 \/ 48/);
  await screenshot(session, "details-cloud");
  await (await session.findElement(By.xpath(`${DETAILS}//button[@aria-label='Close']`))).click();

  // The provider refuses the key now.
  await anthropic.tell('status 401 {"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}}');
  await (await button("Ask a smarter model (Claude)", ASK)).click();
  await (await button("Send", `${ASK}//section[@aria-label='What will be sent']`)).click();
  await xpath(
    "the auth sentence",
    `${ASK}//li[contains(@class,'assistant')]//p[@class='error' and normalize-space(.)='The Claude Opus 5.5 API key was rejected. Check or replace it in Settings → Cloud models.']`,
  );
});

test("an unknown program's second opinion from a cloud model ends in its done card", async () => {
  await anthropic.tell(`answer Here is my view: ${JSON.stringify(OPINION)}`);
  // Its node, or its row under Other apps when a busy machine leaves it there.
  await openApp(session, "e2e-mystery");
  const section = `${DETAILS}//section[@aria-label='Check with a cloud model']`;
  await xpath("the unknown description", `${DETAILS}//p[contains(@class,'summary') and normalize-space(.)="A program this computer doesn't know."]`);
  await xpath("the second opinion", `${section}//p[contains(normalize-space(.), 'its package check, where it lives (a folder type, not the path)')]`);
  await (await button("Is this process harmful to my computer?", section)).click();
  await xpath("its preview", `${section}//section[@aria-label='What will be sent']`);
  const shown = await shownRequest();
  await (await button("Send", `${section}//section[@aria-label='What will be sent']`)).click();
  const done = await xpath("the done card", `${section}//div[contains(@class,'opinion-done')]`);
  const text = await done.getText();
  assert.match(text, /Is this process harmful to my computer\?/);
  assert.match(text, /Probably safe\s*high confidence/);
  assert.match(text, /Nothing in what Vantrel sent points to harm\./);
  assert.match(text, /Why\s*It is the system shell under another name\.\s*It only uses the processor\./);
  assert.match(text, /What to do: Leave it running if you started it\./);
  assert.match(text, /How to check\s*Look at who started it\.\s*Compare it with \/bin\/sh\./);
  assert.match(text, /Claude Opus 5\.5 · cloud · about \$0\.\d+\. An AI opinion from the facts Vantrel sent, not a malware scan\./);
  sameRequest(shown, await received());
  await session.executeScript("arguments[0].scrollIntoView({ block: 'center' })", done);
  await screenshot(session, "ask-second-opinion");
  await (await button("Clear", section)).click();
  await waitFor(session, "the card cleared", async () => (await session.findElements(By.xpath(`${section}//div[contains(@class,'opinion-done')]`))).length === 0);
});
