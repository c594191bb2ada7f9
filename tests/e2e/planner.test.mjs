// The planner in the real program against the tests' Ollama, scripted with a
// plan-shaped answer, driven with the mouse and the keyboard: a sentence
// typed into the picker is planned and shown as ghosts on the canvas, Accept
// places them under the plan's name (as the database stores it) and Undo
// takes them away; the guided builder in Ask asks its account question and
// places the plan; the canvas's "Ask AI" menu sends its full question to Ask.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { By, Key } from "selenium-webdriver";

import { inPage, openWindow, startDriver } from "./driver.mjs";
import { ollamaDouble } from "./peers.mjs";
import { saved } from "./page.mjs";
import { css, current, drawn, progress, screenshot, state, waitFor } from "./ui.mjs";

const REQUEST = "Every morning at 9, summarize my calendar and send it to me";
const NAME = "Daily calendar summary";
// What the local AI answers the two planning questions: the steps, then their settings and the name.
const PLAN = {
  summary: "Every morning at 9 your day is summarized and sent to you by email.",
  steps: [
    { type: "local.schedule.daily", purpose: "start every morning at 9" },
    { type: "none", purpose: "read today's calendar events" },
    { type: "ai.summarize", purpose: "summarize the day" },
    { type: "gmail.action.send", purpose: "send the summary to me" },
  ],
  missing: [],
};
const SETTINGS = { s1: { at: "09:00", days: "every" }, whole_pipeline_name: NAME };

const database = () => `${process.env.XDG_DATA_HOME}/app.vantrel/pipelines.sqlite3`;
const stored = () =>
  JSON.parse(execFileSync("sqlite3", ["-json", database(), "SELECT id, name, graph FROM workflows;"]).toString() || "[]").map(
    (row) => ({ ...row, ...JSON.parse(row.graph) }),
  );

let driver;
let session;
let ollama;

before(async () => {
  const script = join(process.env.HOME, "planner-script.json");
  writeFileSync(script, JSON.stringify({ answers: { plan: PLAN, planSettings: SETTINGS } }));
  ollama = await ollamaDouble(script);
  driver = await startDriver();
  session = await openWindow(driver);
  await waitFor(session, "the shell", () => inPage(session, () => !!window.__vantrelStores?.pipelines).then((r) => r.value));
});

after(async () => {
  await session?.quit().catch(() => {});
  driver?.stop();
  ollama?.stop();
});

const xpath = (what, path) => waitFor(session, what, async () => (await session.findElements(By.xpath(path)))[0] ?? null);
const clickButton = async (what, path) => (await xpath(what, path)).click();
const inPanel = (label) => `//section[@data-panel='plan']//button[normalize-space(.)='${label}']`;
const inBuilder = (rest) => `//section[@data-panel='builder']${rest}`;
const MENU = "//div[@role='menu' and @aria-label='Ask the local AI about this pipeline']";

// The canvas's Ask AI menu, opened once the page holds still: a save's answer
// can still add a sentence above the canvas, moving its toolbar between the
// driver's look and its press. A press that opened nothing is given again, as
// a user would; the menu itself may take a moment to load.
async function openAskMenu() {
  await saved(session);
  await drawn(session);
  return waitFor(session, "the Ask AI menu", async () => {
    const menu = (await session.findElements(By.xpath(MENU)))[0];
    if (menu) return menu;
    const ask = await session.findElement(By.xpath("//div[@role='toolbar']//button[normalize-space(.)='Ask AI']"));
    if ((await ask.getAttribute("aria-expanded")) !== "true") {
      await ask.click();
      await drawn(session);
    }
    return null;
  });
}
const ghosts = () => inPage(session, () => [...document.querySelectorAll("[data-ghost]")].map((g) => g.getAttribute("data-ghost"))).then((r) => r.value);

test("a sentence typed into the picker is planned as ghosts, Accept places them under the plan's name, Undo takes them away", async () => {
  await clickButton("the Pipelines tab", "//button[@role='tab' and starts-with(normalize-space(.),'Pipelines')]");
  await clickButton("a blank pipeline", "//div[@data-panel='first-run']//button[normalize-space(.)='Start from a blank pipeline']");
  const field = await waitFor(session, "the picker's field", async () => (await session.findElements(css(".pl-pick-search")))[0]);
  await field.sendKeys(REQUEST);
  const offer = await xpath("the planner's offer", "//button[contains(@class,'pl-plan') and normalize-space(.)='Plan it with the local AI']");
  assert.equal(await offer.getAttribute("title"), `“${REQUEST}” becomes a chain of steps to check and accept. Nothing is switched on.`);
  await offer.click();

  progress("the plan, as ghosts");
  const panel = await xpath("the ready plan", "//section[@data-panel='plan' and @data-stage='ready']");
  const planned = await state(session, "(s) => s.plan.plan");
  const ids = await waitFor(session, "the ghosts", async () => {
    const shown = await ghosts();
    return shown.length === planned.nodes.length && shown.length >= 4 ? shown : null;
  });
  assert.deepEqual(new Set(ids), new Set(planned.nodes.map((n) => n.id)));
  const text = await panel.getText();
  assert.match(text, /Every morning at 9 your day is summarized and sent to you by email\./);
  assert.match(text, new RegExp(`Planned by llama3\\.2:3b \\(3\\.2B\\) from “${REQUEST}”\\. A small model: check each step before using it\\.`));
  assert.match(text, /No step does this\s*read today's calendar events/);
  assert.match(text, /Or add an MCP server that can do it: its tools become steps the planner can use\./);
  assert.match(text, /Still to fill in/);
  // The local AI was asked with the user's words.
  const asked = await ollama.ask("last plan");
  assert.ok(asked.some((m) => m.role === "user" && m.content.includes(REQUEST)), JSON.stringify(asked).slice(0, 400));
  // The ghosts can't be picked: nothing on the canvas is a node yet.
  assert.equal((await current(session)).nodes.filter((n) => n.kind !== "empty").length, 0);
  await drawn(session);
  await screenshot(session, "planner-ready");

  progress("Accept");
  await clickButton("Accept", inPanel("Accept"));
  await xpath("the placed line", `//section[@data-panel='plan' and @data-stage='placed']//p[starts-with(normalize-space(.),'Placed ${planned.nodes.length} nodes. Fill in what’s missing, then switch the pipeline on.')]`);
  const placed = await current(session);
  assert.equal(placed.name, NAME);
  for (const id of ids) assert.ok(placed.nodes.some((n) => n.id === id), `node ${id} placed`);
  assert.equal(await waitFor(session, "the canvas shows the placed nodes", async () => (await session.findElements(css(".react-flow__node"))).length >= ids.length), true);
  assert.equal((await ghosts()).length, 0);
  const saved = await waitFor(session, "the placed pipeline saved", async () => stored().find((w) => w.id === placed.id && w.name === NAME));
  assert.ok(ids.every((id) => saved.nodes.some((n) => n.id === id)));

  progress("Undo");
  await clickButton("Undo", inPanel("Undo"));
  await waitFor(session, "the plan's panel gone", async () => (await session.findElements(css("[data-panel='plan']"))).length === 0);
  const back = await current(session);
  assert.equal(back.name, "Pipeline 1");
  assert.equal(back.nodes.filter((n) => ids.includes(n.id)).length, 0);
  await waitFor(session, "the undone pipeline saved", async () => {
    const w = stored().find((x) => x.id === placed.id);
    return w && w.name === "Pipeline 1" && !w.nodes.some((n) => ids.includes(n.id));
  });
});

test("a planner answer after Escape is dropped", async () => {
  await ollama.tell("hold");
  await clickButton("+ Add node", "//div[@role='toolbar']//button[normalize-space(.)='+ Add node']");
  const field = await waitFor(session, "the picker's field", async () => (await session.findElements(css(".pl-pick-search")))[0]);
  await field.sendKeys("zqxv plorb wibblequat", Key.ENTER);
  await xpath("planning", "//section[@data-panel='plan' and @data-stage='planning']");
  await xpath("the canvas's building mark", "//div[contains(@class,'pl-building')]//span[normalize-space(.)='Building...']");
  // The plan holds the local AI's turn meanwhile: the Work Queue shows it.
  const workQueue = "//button[contains(@class,'queue-button')]";
  await xpath("the Work Queue button", workQueue);
  await session.actions({ async: true }).sendKeys(Key.ESCAPE).perform();
  await waitFor(session, "the panel gone", async () => (await session.findElements(css("[data-panel='plan']"))).length === 0);
  await ollama.tell("release");
  // The answer comes and is dropped: no panel, no ghosts. The turn ends
  // before the answer is sent, and the page has the answer before it hears
  // of the emptied queue (an event waits for the page to take it).
  await waitFor(session, "the Work Queue emptied", async () => (await session.findElements(By.xpath(workQueue))).length === 0);
  assert.equal((await session.findElements(css("[data-panel='plan']"))).length, 0);
  assert.equal((await ghosts()).length, 0);
  assert.equal(await state(session, "(s) => s.plan"), null);
});

test("the guided builder asks its account question and places the plan", async () => {
  await clickButton("Create with AI", "//div[contains(@class,'pl-side-tools')]/button[normalize-space(.)='Create with AI']");
  const builder = await xpath("the builder", "//section[@data-panel='builder']");
  assert.match(await builder.getText(), /Create a pipeline with AI[\s\S]*What should the pipeline do\? Say it in a sentence\. The local AI picks the steps, then I'll ask about the accounts and details it needs\./);
  await clickButton("the sample", inBuilder(`//button[normalize-space(.)='${REQUEST}']`));
  const box = await xpath("the request box", inBuilder("//textarea"));
  assert.equal(await box.getAttribute("value"), REQUEST);
  assert.equal(await box.getAttribute("placeholder"), "I'd like to check for new emails and notify my Telegram");
  await clickButton("Plan it", inBuilder("//button[normalize-space(.)='Plan it']"));

  progress("the account question");
  const question = await xpath("the account question", inBuilder("//li[@data-question='account']"));
  const asked = await question.getText();
  assert.match(asked, /^1 of \d+\s*Which Gmail account should it use\?\s*No Google account is connected yet\./);
  // The preview is on the canvas meanwhile; the planner's own panel stays hidden.
  assert.ok((await ghosts()).length >= 4);
  assert.equal((await session.findElements(css("[data-panel='plan']"))).length, 0);
  await screenshot(session, "planner-builder-question");
  await clickButton("Decide later", inBuilder("//li[@data-question='account']//button[normalize-space(.)='Decide later']"));

  progress("the other questions, one at a time");
  const answeredTurns = async () => (await session.findElements(By.xpath(inBuilder("//li[contains(@class,'pn-answered')]")))).length;
  for (;;) {
    const end = await session.findElements(By.xpath(inBuilder("//li[@data-turn='end']")));
    if (end.length) break;
    const buttons = await session.findElements(
      By.xpath(inBuilder("//li[contains(@class,'pn-question')]//button[normalize-space(.)='Later' or normalize-space(.)='Skip' or normalize-space(.)='Decide later']")),
    );
    assert.ok(buttons.length, "a question with a way to leave it for later");
    const before = await answeredTurns();
    await buttons[0].click();
    // The next question comes once this one is the user's turn.
    await waitFor(session, "the question answered", async () => (await answeredTurns()) > before);
  }
  // The answered account question stays as the user's turn, and leads back to it.
  const answered = await xpath("the answered turn", inBuilder("//li[contains(@class,'pn-answered')]//button[@title='Change this answer']"));
  assert.equal(await answered.getText(), "Later");
  const end = await xpath("the end", inBuilder("//li[@data-turn='end']"));
  assert.match(await end.getText(), /That's everything I need\. Add it to the pipeline\? It stays off until you switch it on\./);
  const target = await state(session, "(s) => s.plan.workflowId");
  const planned = await state(session, "(s) => s.plan.plan.nodes.map((n) => n.id)");
  await clickButton("Add to the pipeline", inBuilder("//button[normalize-space(.)='Add to the pipeline']"));

  progress("placed");
  const done = await xpath("the placed turn", inBuilder("//li[@data-turn='placed']"));
  const text = await done.getText();
  assert.match(text, new RegExp(`^${NAME}\\s*Switch it on when you're ready\\.`));
  assert.match(text, /Before it can run:[\s\S]*Choose the Google account/);
  const w = await current(session);
  assert.equal(w.id, target);
  assert.equal(w.name, NAME);
  assert.ok(planned.every((id) => w.nodes.some((n) => n.id === id)));
  await screenshot(session, "planner-builder-placed");
  await clickButton("Done", inBuilder("//button[normalize-space(.)='Done']"));
  await waitFor(session, "the builder closed", async () => (await session.findElements(css("[data-panel='builder']"))).length === 0);
});

test("the canvas's Ask AI menu sends its full question to Ask about this pipeline", async () => {
  const name = (await current(session)).name;
  const menu = await openAskMenu();
  const text = await menu.getText();
  assert.match(text, /^Ask the local AI about this pipeline\s*What does this pipeline do\?/);
  assert.match(text, /Add steps with AI\s*Ask something else…\s*Local AI · nothing leaves this computer$/);
  await session.actions({ async: true }).sendKeys(Key.ESCAPE).perform();
  await waitFor(session, "the menu closed by Escape", async () => (await session.findElements(css("[role='menu']"))).length === 0);

  await openAskMenu();
  await clickButton("Ask something else…", "//div[@role='menu']//button[normalize-space(.)='Ask something else…']");
  await xpath("the free question box", `//div[@role='menu']//input[@placeholder='Ask about “${name}”…']`);
  await screenshot(session, "planner-ask-menu");
  await clickButton("Walk me through each step", "//div[@role='menu']//button[normalize-space(.)='Walk me through each step']");
  const question = `Walk me through each step of the “${name}” pipeline, in order.`;
  await xpath("the question in Ask", `//aside[@aria-label='Ask']//li[contains(@class,'turn') and contains(@class,'user')]/p[normalize-space(.)='${question}']`);
  const chat = await waitFor(session, "the question sent", async () => {
    const last = await ollama.ask("last chat");
    return Array.isArray(last) && last.at(-1)?.content === question ? last : null;
  });
  assert.equal(chat.at(-1).role, "user");
  assert.equal(await inPage(session, () => window.__vantrelStores.ask.getState().scope).then((r) => r.value), (await current(session)).id);
});

test("“Add steps with AI” plans into this pipeline, right of its steps, and Cancel keeps the pipeline", async () => {
  const before = await current(session);
  const rightmost = Math.max(...before.nodes.filter((n) => !n.parent).map((n) => n.position.x));
  await openAskMenu();
  await clickButton("Add steps with AI", "//div[@role='menu']//button[normalize-space(.)='Add steps with AI']");
  const builder = await xpath("the builder", "//section[@data-panel='builder']");
  assert.match(await builder.getText(), new RegExp(`Add to “${before.name}” with AI[\\s\\S]*What should it add\\? Say it in a sentence\\.`));
  const box = await xpath("the request box", inBuilder("//textarea"));
  await box.sendKeys("Also tell me when it is done", Key.ENTER);
  // The pipeline's Google account serves the new email step: no account question, only its fields.
  const first = await xpath("the first question", inBuilder("//li[contains(@class,'pn-question')]"));
  assert.equal(await first.getAttribute("data-question"), "field");
  // The plan and its ghost edges, read together.
  const planned = await state(session, "(s) => s.plan.workflowId === s.currentId && { ...s.plan.plan, drawnEdges: document.querySelectorAll('.pl-ghost-edges path').length }");
  const xs = planned.nodes.filter((n) => !n.parent).map((n) => n.position.x);
  assert.ok(Math.min(...xs) >= rightmost + 360, `${Math.min(...xs)} is 360 px right of ${rightmost}`);
  // Every edge of the plan is drawn.
  assert.equal(planned.drawnEdges, planned.edges.length);
  await clickButton("Cancel", inBuilder("//div[contains(@class,'pn-bar')]/button[normalize-space(.)='Cancel']"));
  await waitFor(session, "the builder gone", async () => (await session.findElements(css("[data-panel='builder']"))).length === 0);
  assert.equal(await state(session, "(s) => s.plan"), null);
  assert.equal((await ghosts()).length, 0);
  const after = await current(session);
  assert.deepEqual([after.id, after.nodes.length], [before.id, before.nodes.length]);
});
