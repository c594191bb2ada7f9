// A pipeline's own window in the real program against the tests' Ollama,
// driven with the mouse: opened from the pipeline's header and run, its console's
// "Check issues with AI" opens Ask about that pipeline at the window's
// right, and the local AI's answer streams in there.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { By } from "selenium-webdriver";

import { inPage, openWindow, startDriver } from "./driver.mjs";
import { aiPipelines, ollamaDouble } from "./peers.mjs";
import { button, css, otherWindow, progress, screenshot, waitFor } from "./ui.mjs";

const ANSWER = "**Sort invoices** ran once and finished: switch it on to run it every 12 hours.";

let driver;
let ollama;
before(async () => {
  const script = join(process.env.HOME, "ollama-script.json");
  writeFileSync(script, JSON.stringify({ answers: { chat: ANSWER } }));
  ollama = await ollamaDouble(script);
  driver = await startDriver();
});
after(() => {
  driver?.stop();
  ollama?.stop();
});

test("a pipeline's own window asks the local AI about that pipeline", async () => {
  const session = await openWindow(driver);
  try {
    const [id] = await aiPipelines(inPage, session, ["Sort invoices", "Morning brief"]);
    const main = await session.getWindowHandle();

    progress("the pipeline chosen in the list, opened in a window of its own");
    const item = await waitFor(session, "the pipeline in the list", async () => (await session.findElements(css(`.pl-item[data-item="${id}"]`)))[0]);
    await item.click();
    await (await button(session, "New window", ".pl-header")).click();
    await otherWindow(session, main, "its window", "[data-window='pipeline'] .pl-header");
    assert.equal((await session.findElements(css("aside[aria-label='Ask']"))).length, 0);

    progress("a run, then the console's Check issues with AI opens Ask about it");
    await (await button(session, "Console", ".pl-toolbar")).click();
    await (await button(session, "Run now", ".pl-header")).click();
    // The button, once it can be pressed with the run's end among the lines it reads.
    const check = await waitFor(session, "the run's lines are there to check", () =>
      session.executeScript(() => {
        const strip = document.querySelector(".rn-console");
        const b = [...(strip?.querySelectorAll("button") ?? [])].find((x) => x.textContent === "Check issues with AI");
        return b && !b.disabled && strip.innerText.includes("Run finished") ? b : null;
      }),
    );
    await check.click();
    const heading = await waitFor(session, "Ask about this pipeline", async () => (await session.findElements(By.xpath("//aside[@aria-label='Ask']//h2")))[0]);
    assert.equal(await heading.getText(), "Ask about “Sort invoices”");
    const answer = await waitFor(session, "the answer, finished", async () => {
      const done = await session.findElements(css("aside[aria-label='Ask'] li.turn.assistant:not([data-pending])"));
      const text = done.length ? await done[0].getText() : "";
      return text.includes("every 12 hours") ? text : null;
    });
    assert.match(answer, /Sort invoices ran once and finished/);
    const asked = await ollama.lastChat();
    assert.equal(asked.at(-1).role, "user");
    assert.match(asked.at(-1).content, /^Check this pipeline's console and recent runs for problems/);
    const system = asked.find((m) => m.role === "system")?.content ?? "";
    assert.match(system, /Sort invoices/);
    assert.doesNotMatch(system, /Morning brief/);
    // Only closing: what lives in the main window isn't offered here.
    const offered = await Promise.all((await session.findElements(css("aside[aria-label='Ask'] .ask-actions button"))).map((b) => b.getText()));
    assert.deepEqual(offered, ["×"]);
    await screenshot(session, "pipeline-window-ask");

    progress("× closes Ask");
    await (await session.findElement(css("aside[aria-label='Ask'] .panel-close"))).click();
    await waitFor(session, "Ask is closed", async () => (await session.findElements(css("aside[aria-label='Ask']"))).length === 0);
  } finally {
    await session.quit().catch(() => {});
  }
});
