// A cloud step's send in the Approvals window of the routed test build,
// whose requests for api.anthropic.com reach the tests' loopback Anthropic:
// the card says where the text goes and what it costs, shows the text and
// the instructions, and the edited text is what the provider receives.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Key } from "selenium-webdriver";

import { inPage, openWindow, startDriver } from "./driver.mjs";
import { anthropicDouble, ollamaDouble } from "./peers.mjs";
import { button, css, otherWindow, progress, screenshot, textOf, waitFor } from "./ui.mjs";

const KEY = "sk-ant-api03-e2e-0f1e2d3c4b5a69788796a5b4c3d2e1f0";

let driver;
let ollama;
let anthropic;
before(async () => {
  const script = join(process.env.HOME, "ollama-script.json");
  writeFileSync(script, JSON.stringify({ answers: { chat: "Nothing to add." } }));
  ollama = await ollamaDouble(script);
  anthropic = await anthropicDouble();
  driver = await startDriver();
});
after(() => {
  driver?.stop();
  ollama?.stop();
  anthropic?.stop();
});

test("a cloud step's send is read, edited and sent from the Approvals window", async () => {
  const session = await openWindow(driver);
  try {
    progress("a stored key and a pipeline that asks the cloud model");
    const made = await inPage(session, async (bridge) => {
      // Bounded by the script's time-out, the test's budget.
      while (!(await bridge.invoke("pipelines_list").then(() => true, () => false))) await new Promise((r) => setTimeout(r, 100));
      await bridge.invoke("cloud_set_key", { provider: "anthropic", key: "sk-ant-api03-e2e-0f1e2d3c4b5a69788796a5b4c3d2e1f0" });
      const p = await bridge.invoke("pipelines_create", { name: "Weekly summary" });
      const nodes = [
        { id: "t", kind: "trigger", typeId: "local.schedule.every", position: { x: 0, y: 0 }, config: { every: 12, unit: "hours" } },
        { id: "c", kind: "ai", typeId: "ai.cloud", position: { x: 300, y: 0 }, config: { model: "", prompt: "Say when this ran." } },
      ];
      const edges = [{ id: "e", fromNode: "t", fromPort: "out", toNode: "c", toPort: "in" }];
      await bridge.invoke("pipelines_save", { workflow: { id: p.id, name: p.name, enabled: false, nodes, edges, createdAt: p.createdAt, updatedAt: p.updatedAt } });
      await window.__vantrelStores?.pipelines?.getState().reload();
      return p.id;
    });
    const id = made.value;
    assert.equal(typeof id, "string", JSON.stringify(made));
    await anthropic.tell("answer It ran this morning.");
    const main = await session.getWindowHandle();

    progress("Run now: the send waits in the Approvals window");
    await (await waitFor(session, "the pipeline in the list", async () => (await session.findElements(css(`.pl-item[data-item="${id}"]`)))[0])).click();
    await (await button(session, "Run now", ".pl-header")).click();
    await otherWindow(session, main, "the approvals window", "[data-window='approvals'] .ap-prefs");
    const card = await waitFor(session, "the cloud card", async () => (await session.findElements(css("[data-section='waiting'] .ap-card[data-kind='cloud']")))[0]);
    const text = await card.getText();
    assert.match(text, /^Weekly summary\s*Send to Anthropic \(.+\)\?/);
    assert.match(text, /asked \d\d:\d\d:\d\d · cancelled at .* if you don't answer/);
    assert.match(text, /Goes to Anthropic \(.+\) · /);
    assert.match(text, /~\d+ tokens, (paid by your plan|about \$\d+\.\d+ to send, plus the answer)\. (Filtered out: .+\.|The privacy filter found nothing to replace\.)/);
    const prepared = await textOf(session, ".ap-card[data-kind='cloud'] .ap-send-text");
    assert.match(prepared, /Say when this ran\./);
    await (await button(session, "Show the instructions sent with it", ".ap-card")).click();
    await waitFor(session, "the instructions show", async () => (await session.findElements(css(".ap-card .ap-send-text"))).length === 2);
    await screenshot(session, "approvals-window-cloud");
    await (await button(session, "Hide the instructions sent with it", ".ap-card")).click();

    progress("the text edited, then sent");
    await (await button(session, "Edit", ".ap-card")).click();
    const field = await waitFor(session, "the text to send", async () => (await session.findElements({ xpath: "//label[span[normalize-space()='Text to send']]//textarea" }))[0]);
    await field.click();
    await session.actions({ async: true }).keyDown(Key.CONTROL).sendKeys(Key.END).keyUp(Key.CONTROL).sendKeys(" Answer in one line.").perform();
    await (await button(session, "Send edited text", ".ap-card")).click();
    await waitFor(session, "it reads Sent among the decided", async () => /^Sent(, running…)? · /.test(await textOf(session, "[data-section='decided'] .ap-outcome")));
    const got = await waitFor(session, "the provider receives it", async () => {
      const last = await anthropic.ask("last").catch(() => null);
      return last?.body ? last : null;
    });
    const sent = JSON.parse(got.body);
    assert.match(JSON.stringify(sent.messages), /Say when this ran\..*Answer in one line\./);
    assert.ok(got.headers.some(([name, value]) => name.toLowerCase() === "x-api-key" && value === KEY));
    await waitFor(session, "the run ends as sent", async () => (await textOf(session, "[data-section='decided'] .ap-outcome")).startsWith("Sent · "));
    await screenshot(session, "approvals-window-cloud-sent");
  } finally {
    await session.quit().catch(() => {});
  }
});
