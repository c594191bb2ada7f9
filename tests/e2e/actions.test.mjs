// Suggested actions in the real program, driven with the mouse: after an
// answer about memory, the tests' Ollama picks programs the test started;
// their cards come under the answer, Approve ends one (its pid goes), a
// program that ignores the polite quit is force quit from its result, a
// program of another account is refused, one that ended before the click
// says so, and the Actions view lists what was done. Screenshots go to the
// build folder for a person to look at.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { By } from "selenium-webdriver";

import { endStarted, inPage, openWindow, pidsOf, startDriver, until } from "./driver.mjs";
import { ollamaDouble } from "./peers.mjs";
import { screenshot } from "./ui.mjs";

const QUESTION = "What's using the most memory: e2e-hog, e2e-stubborn or e2e-theirs?";
const ANSWER = "e2e-hog and e2e-stubborn are using the most memory; e2e-theirs runs for another account.";
const picks = (...targets) => JSON.stringify({ actions: targets.map((t) => ({ target: `quit:${t}`, reason: `${t} is using a lot of memory.` })) });

let driver;
let session;
let ollama;
let otherDir;
const started = [];
const copies = [];

// A copy of the shell under a name of its own (the sampler names processes by
// their program file), blocked reading a pipe nobody writes to: a busy loop
// would take the cores of the tests beside it, and a sample lists idle apps too.
function idle(name, script = "read line", wrap = []) {
  const folder = wrap.length ? otherDir : join(process.env.HOME, "bin");
  mkdirSync(folder, { recursive: true });
  const file = join(folder, name);
  copyFileSync("/bin/sh", file);
  chmodSync(file, 0o755);
  copies.push(file);
  const [program, ...args] = [...wrap, file, "-c", script];
  started.push(spawn(program, args, { stdio: ["pipe", "ignore", "ignore"] }));
  return file;
}

before(async () => {
  otherDir = mkdtempSync("/tmp/vantrel-e2e-");
  chmodSync(otherDir, 0o755);
  const script = join(process.env.HOME, "ollama-script.json");
  writeFileSync(script, JSON.stringify({ answers: { chat: ANSWER, actions: picks("e2e-hog", "e2e-stubborn", "e2e-theirs") } }));
  ollama = await ollamaDouble(script);
  driver = await startDriver();
  session = await openWindow(driver);
});

after(async () => {
  await endStarted({ session, driver, doubles: [ollama], children: started, copies });
  if (otherDir) rmSync(otherDir, { recursive: true, force: true });
});

const panel = "//aside[@aria-label='Ask']";
const xpath = (path) => until(path, async () => (await session.findElements(By.xpath(path)))[0] ?? null);
const button = (text, within = "") => xpath(`${within}//button[normalize-space(.)="${text}"]`);
const card = (app) => `${panel}//li[contains(@class,'action-card')][.//h4[contains(.,'${app}')]]`;
const appNames = () => inPage(session, () => window.__vantrelStores.monitor.getState().snapshot?.apps.map((a) => a.name) ?? []).then((r) => r.value);

async function ask(question) {
  const field = await xpath(`${panel}//textarea`);
  await field.click();
  await field.sendKeys(question);
  await (await button("Ask", panel)).click();
}

test("cards under an answer: approve ends a program, force quit ends a stubborn one, refusals and a program gone meanwhile", async () => {
  const hog = idle("e2e-hog");
  const stubborn = idle("e2e-stubborn", "trap '' TERM; read line");
  idle("e2e-theirs", "read line", ["setpriv", "--reuid=daemon", "--regid=daemon", "--clear-groups"]);
  await (await xpath("//button[@role='tab' and normalize-space(.)='This computer']")).click();
  await until("the programs in a sample", async () => {
    const names = await appNames();
    return ["e2e-hog", "e2e-stubborn", "e2e-theirs"].every((n) => names.includes(n));
  });
  await (await xpath("//div[@class='toolbar']/button[normalize-space(.)='Ask']")).click();
  // Named in the question, they are among what Vantrel offers the AI however busy the machine is.
  await ask(QUESTION);

  await xpath(`${panel}//section[@aria-label='Suggested actions']//h3[normalize-space(.)='Suggested actions']`);
  const hogCard = card("e2e-hog");
  await xpath(`${hogCard}//p[contains(.,'e2e-hog is using a lot of memory.')]/span[normalize-space(.)='AI']`);
  await xpath(`${card("e2e-theirs")}//span[normalize-space(.)='Refused']`);
  assert.equal((await session.findElements(By.xpath(`${card("e2e-theirs")}//button[normalize-space(.)='Approve']`))).length, 0);
  await screenshot(session, "actions-cards");
  await inPage(session, () => [...document.querySelectorAll(".action-card")].at(-1)?.scrollIntoView());
  await screenshot(session, "actions-refused");

  // A double click sends one approval: the card ends the program once.
  const pids = pidsOf(hog);
  assert.equal(pids.length, 1);
  const approve = await button("Approve", hogCard);
  await session.actions().doubleClick(approve).perform();
  await xpath(`${hogCard}//span[normalize-space(.)='Done']`);
  await until("the program ended", () => pidsOf(hog).length === 0);
  assert.equal((await session.findElements(By.xpath(`${hogCard}//p[contains(@class,'error')]`))).length, 0);

  // It ignores the polite quit: its result offers Force quit.
  const stubbornCard = card("e2e-stubborn");
  await (await button("Approve", stubbornCard)).click();
  await xpath(`${stubbornCard}//p[normalize-space(.)='Working…']`);
  await xpath(`${stubbornCard}//span[normalize-space(.)='Still running']`);
  assert.equal(pidsOf(stubborn).length, 1);
  const force = await button("Force quit", stubbornCard);
  assert.equal(await force.getAttribute("title"), "Ends it at once. Unsaved work is lost.");
  await screenshot(session, "actions-still-running");
  await force.click();
  await xpath(`${stubbornCard}//span[contains(@class,'action-detail') and contains(.,'e2e-stubborn was force quit.')]`);
  await until("the stubborn program ended", () => pidsOf(stubborn).length === 0);

  // Dismiss hides the refused card.
  await (await button("Dismiss", card("e2e-theirs"))).click();
  await until("the refused card gone", async () => (await session.findElements(By.xpath(card("e2e-theirs")))).length === 0);

  // A program that ended between its card and the click.
  const gone = idle("e2e-gone");
  await until("e2e-gone in a sample", async () => (await appNames()).includes("e2e-gone"));
  await ollama.tell(`answer chat e2e-gone is using memory too.`);
  await ollama.tell(`answer actions ${picks("e2e-gone")}`);
  await ask("Is e2e-gone using a lot of memory?");
  const goneCard = card("e2e-gone");
  await xpath(`${goneCard}//button[normalize-space(.)='Approve']`);
  for (const pid of pidsOf(gone)) process.kill(pid, "SIGKILL");
  await until("e2e-gone ended", () => pidsOf(gone).length === 0);
  await until("e2e-gone out of the samples", async () => !(await appNames()).includes("e2e-gone"));
  await (await button("Approve", goneCard)).click();
  await xpath(`${goneCard}//*[contains(.,"e2e-gone isn't running any more.")]`);

  // The log lists what was done, newest first.
  await (await button("Actions", panel)).click();
  await xpath(`${panel}//h3[normalize-space(.)='Action log']`);
  const titles = await until("the log's entries", async () => {
    const shown = await inPage(session, () => [...document.querySelectorAll(".action-entry h4")].map((h) => h.textContent)).then((r) => r.value);
    return shown.length >= 3 ? shown : null;
  });
  assert.equal(titles.length, 3, JSON.stringify(titles));
  assert.match(titles[0], /e2e-gone/);
  assert.match(titles[1], /e2e-stubborn/);
  assert.match(titles[2], /e2e-hog/);
  await xpath(`${panel}//li[contains(@class,'action-entry')][.//h4[contains(.,'e2e-hog')]]//span[normalize-space(.)='Done']`);
  await screenshot(session, "actions-log");
});
