// Ask in the real program against the tests' Ollama, driven with the mouse
// and keyboard: a streamed answer on This computer and a second one stopped;
// the "Get a model" card downloading a model with its progress; Offline
// switching off the pipelines that use the local AI and Online switching
// them back on; the busy card and its rechecks; with Ollama stopped, the
// set-up card starting the Ollama program it finds; on Pipelines, a
// conversation of its own about the pipelines. Screenshots go to the
// build folder for a person to look at.
import assert from "node:assert/strict";
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { By, Key } from "selenium-webdriver";

import { inPage, openWindow, startDriver } from "./driver.mjs";
import { aiPipelines, ollamaDouble } from "./peers.mjs";
import { css, drawn, progress, screenshot, switchOn, waitFor } from "./ui.mjs";

// An answer with each thing the page formats, and markup that must stay text.
const ANSWER = [
  "## Why it's slow",
  "**Firefox** is using most of the processor right now.",
  "- Firefox: 38% CPU",
  "- Slack: 1.2 GB of memory",
  "",
  "Closing tabs you don't need helps. <script>window.__injected = 1</script> stays as written.",
].join("\n");

// The line beside the bar at each share of the scripted download of 1.88 GB.
const PULL_LINES = { 25: "481 MB", 50: "963 MB", 75: "1.41 GB", 100: "1.88 GB" };

const bin = join(process.env.HOME, ".local", "bin");
let driver;
let session;
let ollama;
const tell = (command) => ollama.tell(command);
// The last free-form chat: the suggested actions after an answer ask in a shape of their own.
const lastChat = () => ollama.ask("last chat");

before(async () => {
  // The Ollama program Vantrel finds, a stand-in that serves the tests' Ollama when started.
  mkdirSync(bin, { recursive: true });
  copyFileSync(process.env.VANTREL_FAKE_OLLAMA, join(bin, "ollama"));
  chmodSync(join(bin, "ollama"), 0o755);
  const script = join(process.env.HOME, "ollama-script.json");
  writeFileSync(script, JSON.stringify({ answers: { chat: ANSWER }, pull: "steady" }));
  ollama = await ollamaDouble(script);

  driver = await startDriver();
  session = await openWindow(driver);
});

after(async () => {
  await session?.quit().catch(() => {});
  driver?.stop();
  ollama?.stop();
  const record = join(bin, "serve-record.json");
  if (existsSync(record)) {
    try {
      process.kill(JSON.parse(readFileSync(record, "utf8")).pid, "SIGKILL");
    } catch {
      // ended already
    }
  }
});

const panel = "aside[aria-label='Ask']";
const xpath = (what, path) => waitFor(session, what, async () => (await session.findElements(By.xpath(path)))[0] ?? null);
const inAsk = (what, path) => xpath(what, `//aside[@aria-label='Ask']${path}`);
const askButton = (text) => inAsk(`Ask's “${text}”`, `//button[normalize-space(.)="${text}"]`);
const toolbarAsk = () => session.findElement(By.xpath("//div[@class='toolbar']/button[normalize-space(.)='Ask']"));
const askState = (pick) => inPage(session, `() => (${pick})(window.__vantrelStores.ask.getState())`).then((r) => r.value);
const panelText = async () => (await session.findElements(css(panel))).length ? session.findElement(css(panel)).getText() : "";

// Opens Ask with the toolbar's toggle, closing it first when it is open.
async function reopenAsk() {
  if ((await toolbarAsk().getAttribute("aria-pressed")) === "true") await toolbarAsk().click();
  await waitFor(session, "Ask closed", async () => (await session.findElements(css(panel))).length === 0);
  await toolbarAsk().click();
  await waitFor(session, "Ask open", async () => (await session.findElements(css(panel))).length === 1);
}

// The assistant turns as the panel shows them.
const answers = () =>
  inPage(session, () =>
    [...document.querySelectorAll("aside[aria-label='Ask'] li.turn.assistant")].map((li) => ({
      pending: li.hasAttribute("data-pending"),
      text: li.innerText,
      strong: [...li.querySelectorAll(".answer strong")].map((s) => s.textContent),
      items: [...li.querySelectorAll(".answer li")].map((s) => s.textContent),
      scripts: li.querySelectorAll("script").length,
    })),
  ).then((r) => r.value);

test("on This computer, Ask streams the answer to a suggested question, and Stop ends the next one", async () => {
  await waitFor(session, "the shell", () => inPage(session, () => !!window.__vantrelStores?.ask).then((r) => r.value));
  await (await xpath("the tab", "//button[@role='tab' and normalize-space(.)='This computer']")).click();
  await waitFor(session, "the live indicator", async () => (await session.findElement(css(".live")).getText()) === "live");
  assert.equal(await toolbarAsk().getAttribute("title"), "Ask a local AI about what your computer is doing");
  await toolbarAsk().click();
  await inAsk("the heading", "//h2[normalize-space(.)='Ask your machine']");
  await inAsk("the sub-line", "//p[normalize-space(.)='Local · llama3.2:3b · nothing leaves this computer']");
  await inAsk("the machine's questions", "//p[normalize-space(.)='Ask about what your computer is doing right now or earlier. For example:']");

  await (await askButton("Why is my computer slow?")).click();
  const [answer] = await waitFor(session, "the streamed answer, finished", async () => {
    const shown = await answers();
    // innerText leaves out blocks not laid out yet: wait for the last one drawn.
    return shown.length === 1 && !shown[0].pending && shown[0].text.includes("stays as written.") ? shown : null;
  });
  assert.deepEqual(answer.strong, ["Why it's slow", "Firefox"]);
  assert.deepEqual(answer.items, ["Firefox: 38% CPU", "Slack: 1.2 GB of memory"]);
  assert.match(answer.text, /Closing tabs you don't need helps\. <script>window\.__injected = 1<\/script> stays as written\./);
  assert.equal(answer.scripts, 0);
  assert.equal((await inPage(session, () => window.__injected ?? null)).value, null);
  const asked = await lastChat();
  assert.deepEqual(asked.at(-1), { role: "user", content: "Why is my computer slow?" });
  await screenshot(session, "ask-answer");

  progress("a second question, stopped while it waits");
  await tell("hold");
  const field = await session.findElement(css(`${panel} textarea`));
  await field.click();
  await session.actions({ async: true }).sendKeys("What's using the most memory?", Key.ENTER).perform();
  await waitFor(session, "the question waiting", async () => (await answers()).at(-1)?.pending === true);
  await inAsk("Looking at your machine…", "//p[normalize-space(.)='Looking at your machine…']");
  // The page shows the question waiting before the program has read the
  // machine and sent the chat.
  const sent = await waitFor(session, "the second question at the local AI", async () => {
    const chat = await lastChat();
    return chat.at(-1)?.content === "What's using the most memory?" ? chat : null;
  });
  assert.deepEqual(
    sent.filter((m) => m.role !== "system"),
    [
      { role: "user", content: "Why is my computer slow?" },
      { role: "assistant", content: ANSWER },
      { role: "user", content: "What's using the most memory?" },
    ],
  );
  // Nothing else is sent while it's pending: Ask became Stop.
  assert.equal((await session.findElements(By.xpath(`//aside[@aria-label='Ask']//button[normalize-space(.)='Ask']`))).length, 0);
  await (await askButton("Stop")).click();
  await inAsk("Stopped.", "//li[contains(@class,'assistant')]//p[normalize-space(.)='Stopped.']");
  await tell("release");
  assert.equal((await answers()).length, 2);

  progress("Escape asks first, and a second Escape closes Ask");
  await session.executeScript(() => document.activeElement?.blur());
  await session.actions({ async: true }).sendKeys(Key.ESCAPE).perform();
  const confirm = await inAsk("the close question", "//div[@role='alertdialog' and @aria-label='Close Ask?']");
  assert.match(await confirm.getText(), /Your conversation is kept for next time\./);
  assert.equal(await session.switchTo().activeElement().getText(), "Keep it open");
  await session.actions({ async: true }).sendKeys(Key.ESCAPE).perform();
  await waitFor(session, "Ask closed", async () => (await session.findElements(css(panel))).length === 0);
  await toolbarAsk().click();
  assert.equal((await answers()).length, 2, "the conversation is kept");
});

test("Get a model downloads the recommended model with its progress, and it shows in the settings", async () => {
  await tell("models");
  await reopenAsk();
  const card = await inAsk("the Get a model card", "//section[@aria-label='Get a model']");
  const recommended = await askState((s) => s.status.recommendedModel);
  assert.match(await card.getText(), new RegExp(`Ollama 0\\.12\\.6 is running but has no models yet\\. The recommended one for this computer is ${recommended.replace(/[.]/g, "\\.")}`));
  assert.match(await card.getText(), /It downloads once from ollama\.com and then runs offline\./);
  // Every share of the download the page's store is given: a loaded machine
  // may draw two of them in one frame, so the bar alone can skip one.
  await inPage(session, () => {
    window.e2eShares = [];
    window.__vantrelStores.ask.subscribe((s, before) => {
      const p = s.pull;
      if (p !== before.pull && p?.total) window.e2eShares.push(Math.round(Math.min(1, (p.completed ?? 0) / p.total) * 100));
    });
  });
  await (await askButton(`Download ${recommended}`)).click();

  // The bar and its line as the user sees them, until the conversation takes
  // the card's place: each time both read in one call of the page, so they
  // are of one frame.
  const pairs = new Map();
  await waitFor(session, "the download done and the conversation in its place", async () => {
    const { value: shown } = await inPage(
      session,
      (_bridge, root) => ({
        share: document.querySelector(`${root} [role=progressbar]`)?.getAttribute("aria-valuenow") ?? null,
        line: document.querySelector(`${root} .pull-line`)?.textContent ?? null,
        asking: document.querySelector(`${root} textarea[aria-label='Question']`) !== null,
      }),
      panel,
    );
    const pair = `${shown.share}: ${shown.line}`;
    if (shown.share !== null && !pairs.has(pair)) {
      pairs.set(pair, shown);
      if (shown.share === "50") await screenshot(session, "ask-get-model");
    }
    assert.ok(shown.asking, `the bar at ${pair}`);
    return true;
  });
  assert.ok(pairs.size > 0, "the bar and its line were never seen");
  for (const { share, line } of pairs.values()) {
    assert.equal(line, `Downloading ${recommended}: ${PULL_LINES[share]} of 1.88 GB`, `the line beside the bar at ${share}`);
  }
  const shares = (await inPage(session, () => window.e2eShares)).value;
  assert.deepEqual([...new Set(shares)].filter((v) => v > 0).sort((a, b) => a - b), [25, 50, 75, 100]);

  await (await askButton("Settings")).click();
  const choice = await inAsk("the model choice", "//section[@aria-label='AI settings']//select");
  const options = await session.executeScript((s) => [...s.options].map((o) => o.text), choice);
  assert.deepEqual(options, [`${recommended} · 3.2B · 1.88 GB`]);
  await inAsk("where Ollama is", `//p[normalize-space(.)='Using ${process.env.OLLAMA_HOST} (from OLLAMA_HOST). Leave empty for the default.']`);
  // The settings scroll in a region of their own; the conversation under
  // them keeps a third of the panel at least, its last answer in sight.
  const regions = await inPage(session, () => {
    const box = (el) => el.getBoundingClientRect();
    const ask = document.querySelector("aside[aria-label='Ask']");
    const settings = ask.querySelector("section[aria-label='AI settings']");
    const turns = ask.querySelector(".ask-turns");
    const answer = [...turns.querySelectorAll("li.turn.assistant")].at(-1);
    return {
      panel: box(ask).height,
      settings: box(settings).height,
      settingsScroll: settings.scrollHeight - settings.clientHeight,
      turns: box(turns).height,
      answerWhole: Boolean(answer) && box(answer).top >= box(turns).top - 1 && box(answer).bottom <= box(turns).bottom + 1,
    };
  }).then((r) => r.value);
  await screenshot(session, "ask-settings");
  assert.ok(regions.turns >= regions.panel / 3, `the answers' region: ${JSON.stringify(regions)}`);
  assert.ok(regions.settings >= regions.panel / 4 && regions.settingsScroll > 0, `the settings' region: ${JSON.stringify(regions)}`);
  assert.ok(regions.answerWhole, `the last answer in sight: ${JSON.stringify(regions)}`);
  await (await askButton("Settings")).click();

  // Which models suit this computer, in place of the conversation.
  await (await askButton("Models")).click();
  await inAsk("the model advice", "//section[@aria-label='Model advice']");
  // The installed list comes after the advice ("Checking…" until then).
  const installed = new RegExp(`Installed\\s*${recommended.replace(/[.]/g, "\\.")}`);
  const adviceText = await waitFor(session, "the installed models in the advice", async () => {
    const [shown] = await session.findElements(By.xpath("//section[@aria-label='Model advice']"));
    const text = shown ? await shown.getText() : "";
    return installed.test(text) ? text : null;
  });
  assert.match(adviceText, /Recommended for this computer/);
  assert.match(adviceText, /Models Vantrel offers/);
  await screenshot(session, "ask-models");
  await (await askButton("Models")).click();
  await inAsk("the conversation again", "//textarea[@aria-label='Question']");
});

test("Offline switches off the pipeline that uses the local AI, and Online switches it back on", async () => {
  // A pipeline with a local AI step, switched on as the user does, through its review.
  const [made] = await aiPipelines(inPage, session, ["Sort invoices"]);
  const enabled = async () =>
    (await inPage(session, (bridge) => bridge.invoke("pipelines_list"))).value.find((w) => w.id === made)?.enabled;
  await (await xpath("the Pipelines tab", "//button[@role='tab' and starts-with(normalize-space(.),'Pipelines')]")).click();
  await (await xpath("the pipeline in the list", "//li[contains(@class,'pl-item')]//span[normalize-space(.)='Sort invoices']")).click();
  await switchOn(session);
  assert.equal(await enabled(), true);

  progress("the GPU node's panel");
  await (await xpath("the tab", "//button[@role='tab' and normalize-space(.)='This computer']")).click();
  await (await xpath("Fit view", "//button[@aria-label='Fit view' or normalize-space(.)='Fit view']")).click();
  await (await xpath("the GPU node", "//div[@data-node='res:gpu']")).click();
  await xpath("the GPU panel", "//aside[@aria-label='Details']//h2[normalize-space(.)='GPU and local AI']");
  await xpath("its processor", "//aside[@aria-label='Details']//dt[normalize-space(.)='Processor']");
  await xpath("its advice", "//aside[@aria-label='Details']//section[@aria-label='Model advice']");
  assert.match(await session.findElement(By.xpath("//aside[@aria-label='Details']")).getText(), /Live GPU load isn't measured yet\./);
  await screenshot(session, "details-gpu");

  progress("Offline, from the Ollama node's panel");
  await (await xpath("the Ollama node", "//div[@data-node='ai:ollama']//span[contains(@class,'node-name')]")).click();
  const details = "//aside[@aria-label='Details']";
  await xpath("the Ollama panel", `${details}//h2[normalize-space(.)='Ollama · local AI']`);
  await (await xpath("Offline", `${details}//label[normalize-space(.)='Offline']/input`)).click();
  await xpath("the pipelines it switches off", `${details}//p[normalize-space(.)='This pipeline uses Ollama and will be switched off:']`);
  await xpath("Sort invoices listed", `${details}//div[@aria-label='Take Ollama offline?']//button[normalize-space(.)='Sort invoices']`);
  await (await xpath("Take Ollama offline", `${details}//button[normalize-space(.)='Take Ollama offline']`)).click();
  await xpath("the result", `${details}//p[normalize-space(.)='Switched off: Sort invoices.']`);
  assert.equal(await enabled(), false);

  progress("Ask says it's offline and leads back to the switch");
  await reopenAsk();
  await inAsk("the offline card", "//section[@aria-label='Ollama is offline']");
  await (await askButton("Bring it online…")).click();
  await xpath("the question", `${details}//div[@aria-label='Bring Ollama online?']`);
  const tick = await xpath("Sort invoices, ticked", `${details}//div[@aria-label='Bring Ollama online?']//label[normalize-space(.)='Sort invoices']/input`);
  assert.equal(await tick.isSelected(), true);
  await (await xpath("the button", `${details}//button[normalize-space(.)='Bring online and switch on 1']`)).click();
  await xpath("the result", `${details}//p[normalize-space(.)='Switched on: Sort invoices.']`);
  assert.equal(await enabled(), true);
  assert.equal(await (await xpath("Online", `${details}//label[normalize-space(.)='Online']/input`)).isSelected(), true);
  assert.equal(await askState((s) => s.status.offline), false);
  await (await session.findElement(By.xpath(`${details}//button[@aria-label='Close']`))).click();
});

test("on Pipelines, Ask keeps a conversation of its own about the pipelines, and opens the guided builder in its place", async () => {
  await (await xpath("the Pipelines tab", "//button[@role='tab' and starts-with(normalize-space(.),'Pipelines')]")).click();
  await reopenAsk();
  await inAsk("the heading", "//h2[normalize-space(.)='Ask about pipelines']");
  await inAsk("the pipelines' questions", "//p[normalize-space(.)='Ask about your pipelines, or let the local AI set one up with you:']");
  assert.equal(await session.findElement(css(`${panel} textarea`)).getAttribute("placeholder"), "Ask about your pipelines…");

  await (await askButton("What do my pipelines do?")).click();
  await waitFor(session, "the answer about pipelines", async () => {
    const shown = await answers();
    return shown.length === 1 && !shown[0].pending && shown[0].text.includes("stays as written.");
  });
  const asked = await lastChat();
  assert.deepEqual(asked.at(-1), { role: "user", content: "What do my pipelines do?" });
  // Only this conversation went: none of the machine's questions.
  assert.equal(asked.filter((m) => m.role === "user").length, 1);
  assert.match(asked.find((m) => m.role === "system")?.content ?? "", /Sort invoices/);
  await screenshot(session, "ask-pipelines");

  progress("the guided builder's place");
  await (await askButton("Create a pipeline")).click();
  const helper = await inAsk("the helper", "//section[@aria-label='Pipeline helper']");
  assert.match(await helper.getText(), /Create a pipeline with AI[\s\S]*What should the pipeline do\? Say it in a sentence\./);
  await (await askButton("Cancel")).click();
  await inAsk("the conversation again", "//textarea[@aria-label='Question']");

  progress("This computer's conversation is as it was");
  await (await xpath("the tab", "//button[@role='tab' and normalize-space(.)='This computer']")).click();
  await inAsk("the heading", "//h2[normalize-space(.)='Ask your machine']");
  await waitFor(session, "the machine's two questions", async () => (await answers()).length === 2);
});

// Long answers in pieces of a few characters: one paragraph many screens
// long, and hundreds of short blocks, which the answer lays out in runs.
const LONG_ANSWERS = [
  ["one paragraph", `${Array.from({ length: 8000 }, (_, i) => `word${i}`).join(" ")} and that is the end.`],
  [
    "hundreds of blocks",
    `${Array.from({ length: 360 }, (_, i) => (i % 4 === 3 ? `- item ${i}\n- and ${i}` : `Paragraph ${i}: ${"some words ".repeat(9)}`)).join("\n\n")}\n\nand that is the end.`,
  ],
];

// The streamed answer stops after each this many characters until the test lets it go on.
const PART = 10_000;

for (const [name, long] of LONG_ANSWERS) {
  test(`while a long answer streams (${name}) the list stays at its end, also once drawn, and a scroll up is brought back to it`, async () => {
    await (await askButton("Clear")).click();
    await waitFor(session, "the conversation cleared", async () => (await answers()).length === 0);
    await tell(`answer-json chat ${JSON.stringify(long)}`);
    // Per commit of the streaming answer, how far the list is from its end,
    // and again at the next frame, before more is added: what was drawn (a
    // frame calls back in the order it was asked, and the answer asks for its
    // next one only when more text arrives). Halfway through, the list is
    // scrolled to its top as a user would.
    await inPage(session, () => {
      const list = document.querySelector("aside[aria-label='Ask'] .ask-turns");
      const seen = (window.__followed = { gaps: [], drawn: [], scrolledUp: false, afterScroll: [] });
      const gap = () => list.scrollHeight - list.scrollTop - list.clientHeight;
      let looking = false;
      const watch = new MutationObserver(() => {
        const last = [...list.querySelectorAll("li.turn.assistant")].pop();
        const text = last?.querySelector(".answer")?.textContent ?? "";
        if (!last || text === "") return;
        (seen.scrolledUp ? seen.afterScroll : seen.gaps).push(gap());
        // Not before a second commit: on a busy machine the first can hold most of the answer.
        if (!seen.scrolledUp && seen.gaps.length > 1 && text.length > 20_000) {
          list.scrollTop = 0;
          seen.scrolledUp = true;
        } else if (!looking && seen.end === undefined) {
          looking = true;
          requestAnimationFrame(() => {
            looking = false;
            if (!seen.scrolledUp || seen.afterScroll.length > 1) seen.drawn.push(gap());
          });
        }
        if (!last.hasAttribute("data-pending")) {
          seen.end = gap();
          watch.disconnect();
        }
      });
      watch.observe(list, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    // The answer comes in parts, each let out once the page has drawn the one
    // before: on a busy machine a stream let go at once can arrive in two
    // commits, leaving nothing to follow after the scroll up.
    await tell(`pause ${PART}`);
    const field = await session.findElement(css(`${panel} textarea`));
    await field.click();
    await session.actions({ async: true }).sendKeys("Tell me everything.", Key.ENTER).perform();
    for (let sent = PART; sent < long.length; sent += PART) {
      await waitFor(session, `the answer's first ${sent} characters, drawn`, async () => {
        if ((await askState("(s) => s.turns.at(-1)?.content.length ?? 0")) < sent - 200) return false;
        await drawn(session);
        return true;
      });
      await tell("release");
    }
    await tell("pause 0");
    const seen = await waitFor(session, "the long answer, finished", () =>
      inPage(session, () => (window.__followed.end === undefined ? null : window.__followed)).then((r) => r.value),
    );
    const counts = { before: seen.gaps.length, drawn: seen.drawn.length, after: seen.afterScroll.length };
    assert.ok(seen.gaps.length > 1 && seen.drawn.length > 1 && seen.afterScroll.length > 0, JSON.stringify(counts));
    assert.ok(seen.gaps.every((gap) => gap <= 1), `away from the end while it streamed: ${seen.gaps.filter((gap) => gap > 1)}`);
    assert.ok(seen.drawn.every((gap) => gap <= 1), `away from the end once drawn: ${seen.drawn.filter((gap) => gap > 1)}`);
    assert.ok(seen.afterScroll.every((gap) => gap <= 1), `not back at the end after the scroll up: ${seen.afterScroll}`);
    const shown = (await answers()).at(-1);
    assert.ok(shown.text.includes("and that is the end."), shown.text.slice(-200));
    await screenshot(session, `ask-long-answer-${name.replaceAll(" ", "-")}`);
  });
}

test("a busy Ollama shows the busy card and its rechecks; a stopped one the set-up card, which starts it", async () => {
  await tell("busy");
  // A fresh page has no earlier answer to keep showing.
  await session.navigate().refresh();
  await waitFor(session, "the shell", () => inPage(session, () => !!window.__vantrelStores?.ask).then((r) => r.value));
  await toolbarAsk().click();
  await inAsk("the busy card", "//section[@aria-label='Ollama is busy']//h3[normalize-space(.)='Ollama is busy, checking again…']");
  const started = Date.now();
  const card = await inAsk("the not-answering card after the short rechecks", "//section[@aria-label=\"Ollama isn't answering\"]");
  // Three rechecks 5 s apart, each waiting its 4 s for Ollama.
  assert.ok(Date.now() - started >= 12_000, `after ${Date.now() - started} ms`);
  const text = await card.getText();
  assert.match(text, new RegExp(`Ollama at ${process.env.OLLAMA_HOST.replace(/[.]/g, "\\.")} accepts connections but hasn't answered since \\d\\d:\\d\\d\\.`));
  assert.match(text, /Vantrel keeps checking every 30 seconds and goes back to the chat when it answers\./);
  // The tests' Ollama isn't the Ollama program, so Vantrel offers no restart.
  assert.match(text, /Another program is using port \d+\./);
  await screenshot(session, "ask-busy");
  await tell("normal");

  progress("Ollama stopped");
  ollama.stop();
  await new Promise((resolve) => ollama.child.once("exit", resolve));
  await reopenAsk();
  const setup = await inAsk("the set-up card", "//section[@aria-label=\"Ollama isn't running\"]");
  assert.match(await setup.getText(), new RegExp(`Ollama is installed but not answering at ${process.env.OLLAMA_HOST.replace(/[.]/g, "\\.")}\\. Vantrel can start it for you\\.`));
  await inAsk("Check again", "//button[normalize-space(.)='Check again']");
  await screenshot(session, "ask-setup");
  await (await askButton("Start Ollama")).click();
  await inAsk("the conversation with the started Ollama", "//textarea[@aria-label='Question']");
  await inAsk("the sub-line", "//p[normalize-space(.)='Local · llama3.2:3b · nothing leaves this computer']");
  assert.ok(existsSync(join(bin, "serve-record.json")), "the Ollama program Vantrel found was started");
});
