// AI apps in the real program, driven with the mouse: the official MCP SDK's
// client reaches it through `vantrel --mcp`. Switched on in Ask's settings,
// the app's first call asks to pair in the requests aside; a run it asks for
// shows its exact preview, denied then allowed; a pipeline it proposes is
// listed with its steps and opens in Pipelines; Remove revokes the app, whose
// next call asks again. Screenshots go to the build folder.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, copyFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { By } from "selenium-webdriver";

import { CLIENT, connectApp, saveMorning, toolCall } from "./aiApp.mjs";
import { command, inPage, openWindow, pidsOf, startDriver, until } from "./driver.mjs";
import { screenshot } from "./ui.mjs";

let driver;
let session;
let client;
let idle;

before(async () => {
  driver = await startDriver();
  session = await openWindow(driver);
});

after(async () => {
  await client?.close().catch(() => {});
  if (idle?.exitCode === null) idle.kill("SIGKILL");
  await session?.quit().catch(() => {});
  driver?.stop();
});

const aside = "//aside[@aria-label='Requests from AI apps']";
const section = "//section[@aria-label='AI apps']";
const xpath = (path) => until(path, async () => (await session.findElements(By.xpath(path)))[0] ?? null);
const button = (text, within = "") => xpath(`${within}//button[normalize-space(.)="${text}"]`);
const gone = (path) => until(`${path} gone`, async () => (await session.findElements(By.xpath(path))).length === 0);
const status = () => inPage(session, () => window.__vantrelStores.aiApps.getState().status).then((r) => r.value);

const call = (name, args) => toolCall(client, name, args);

test("an AI app pairs, asks to run a pipeline, proposes one, and is removed", async () => {
  // A pipeline for the app to run: every hour, a desktop notice.
  await saveMorning(session);

  await (await xpath("//div[@class='toolbar']/button[normalize-space(.)='Ask']")).click();
  await (await button("Settings", "//aside[@aria-label='Ask']")).click();
  await xpath(`${section}//h3[normalize-space(.)='AI apps (MCP)']`);
  await xpath(`${section}//p[normalize-space(.)='None yet.']`);
  const toggle = await xpath(`${section}//label[contains(.,'Let AI apps use Vantrel')]/input`);
  assert.equal(await toggle.isSelected(), false);
  await toggle.click();
  const snippet = await xpath(`${section}//pre[contains(.,'mcpServers')]`);
  assert.match(await snippet.getText(), /"--mcp"/);
  await xpath(`${section}//pre[contains(.,'claude mcp add -s user vantrel')]`);
  const copy = await button("Copy", section);
  await copy.click();
  await xpath(`${section}//button[normalize-space(.)='Copied']`);
  await until("the listener", async () => (await status())?.listening);

  client = await connectApp();

  // The first call waits for the user to allow the app.
  const first = call("machine_summary");
  await xpath(`${aside}//h4[normalize-space(.)='${CLIENT} wants to use Vantrel']`);
  const started = await xpath(`${aside}//p[starts-with(normalize-space(.),'Started by ')]`);
  const launcher = await started.getAttribute("title");
  const short = launcher.split("/").pop();
  assert.equal(await started.getText(), `Started by ${short}`);
  await xpath(`${aside}//p[normalize-space(.)='If you allow it, it can read:']/following-sibling::ul[1]/li`);
  await xpath(`${aside}//span[contains(@class,'ai-countdown') and contains(.,'left')]`);
  await screenshot(session, "ai-apps-pair");
  await (await button("Allow", aside)).click();
  assert.equal((await first).error, undefined);
  await gone(aside);
  const grant = `${section}//ul[contains(@class,'ai-apps-grants')]/li[@data-client='${CLIENT}']`;
  await xpath(`${grant}//span[normalize-space(.)='${short}' and @title='${launcher}']`);

  // A run asked for: the preview exactly as the app gets it; denied, then allowed.
  const denied = call("run_flow", { name: "Morning" });
  // The preview shown and the request it stands for, read in one call.
  const preview = await until("the run's preview", () =>
    inPage(session, () => {
      const shown = document.querySelector("aside[aria-label='Requests from AI apps'] pre")?.innerText;
      const waiting = window.__vantrelStores.aiApps.getState().status?.pending.find((p) => p.tool === "run_flow");
      return shown && waiting ? { shown: shown.trim(), sent: waiting.preview.trim() } : null;
    }).then((r) => r.value),
  );
  assert.equal(preview.shown, preview.sent);
  await xpath(`${aside}//p[normalize-space(.)='${CLIENT} asks to run this:']`);
  await xpath(`${aside}//span[normalize-space(.)='Goes to ${CLIENT}']`);
  await screenshot(session, "ai-apps-call");
  // A double click decides once: the app gets one answer.
  await session.actions().doubleClick(await button("Deny", aside)).perform();
  const refusal = await denied;
  assert.ok(refusal.error, JSON.stringify(refusal));
  await gone(aside);
  const allowed = call("run_flow", { name: "Morning" });
  await (await button("Allow", aside)).click();
  const ran = await allowed;
  assert.equal(ran.error, undefined, JSON.stringify(ran));

  // A proposed pipeline, listed with its steps, opens in Pipelines.
  const proposed = await call("propose_pipeline", {
    pipeline: {
      name: "Tea time",
      nodes: [
        { id: "when", typeId: "local.schedule.every", config: { every: 2, unit: "hours" } },
        { id: "say", typeId: "local.notify.desktop", config: { title: "Tea" } },
      ],
      edges: [{ fromNode: "when", fromPort: "out", toNode: "say", toPort: "in" }],
    },
  });
  assert.equal(proposed.error, undefined, JSON.stringify(proposed));
  await xpath(`${aside}//h4[normalize-space(.)='${CLIENT} suggests a pipeline']`);
  await xpath(`${aside}//p[normalize-space(.)='Tea time']`);
  const steps = await inPage(session, () => [...document.querySelectorAll(".ai-requests ol li")].map((li) => li.textContent)).then((r) => r.value);
  assert.deepEqual(steps, ["Schedule", "Desktop notification"]);
  await xpath(`${aside}//p[normalize-space(.)="Open it to look it over. It's added switched off; nothing runs until you turn it on."]`);
  await screenshot(session, "ai-apps-proposal");

  await (await button("Open in Pipelines", aside)).click();
  const sheet = "//div[@role='dialog' and @aria-label='Set up Tea time']";
  await xpath(sheet);
  await gone(aside);
  await (await button("Add pipeline", sheet)).click();
  await gone(sheet);
  await until("Tea time in the list, switched off", async () => {
    const listed = await command(session, "pipelines_list");
    return listed.find((w) => w.name === "Tea time" && w.enabled === false);
  });

  // The log lists what the app asked for.
  if ((await session.findElements(By.xpath(section))).length === 0) {
    await (await xpath("//div[@class='toolbar']/button[normalize-space(.)='Ask']")).click();
    if ((await session.findElements(By.xpath(section))).length === 0) await (await button("Settings", "//aside[@aria-label='Ask']")).click();
  }
  await (await button("Show the AI apps log", section)).click();
  await xpath(`${section}//ul[contains(@class,'ai-apps-log')]/li[.//code[normalize-space(.)='run_flow']][.//span[normalize-space(.)='Declined']]`);
  await xpath(`${section}//ul[contains(@class,'ai-apps-log')]/li[.//code[normalize-space(.)='propose_pipeline']]`);
  await inPage(session, () => document.querySelector(".ai-apps h4")?.scrollIntoView());
  await screenshot(session, "ai-apps-section");

  // An action the app suggests: its card in the aside ends the program on Approve.
  // Quitting ends every process of that name on the machine, other tests'
  // too: the name is this test's alone.
  mkdirSync(join(process.env.HOME, "bin"), { recursive: true });
  const file = join(process.env.HOME, "bin", "e2e-idle");
  copyFileSync("/bin/sleep", file);
  chmodSync(file, 0o755);
  idle = spawn(file, ["600"], { stdio: "ignore" });
  const suggested = await until("a card for the idle program", async () => {
    const answer = await call("propose_action", { kind: "quit_app", target: "e2e-idle", reason: "It has been idle all day." });
    return answer.error ? null : answer;
  });
  assert.match(suggested.text, /waiting_for_user/);
  const actionCard = `${aside}//li[contains(@class,'action-card')][.//h4[normalize-space(.)='Quit e2e-idle']]`;
  await xpath(`${actionCard}//p[contains(.,'It has been idle all day.')]`);
  await screenshot(session, "ai-apps-action");
  await (await button("Approve", actionCard)).click();
  await xpath(`${actionCard}//span[normalize-space(.)='Done']`);
  await until("the idle program ended", () => pidsOf(file).length === 0);
  await (await xpath(`${actionCard}//button[@aria-label='Close']`)).click();
  await gone(aside);

  // A change to a pipeline it read; the pipeline changes in Vantrel meanwhile.
  const reading = call("get_pipeline", { name: "Morning" });
  await xpath(`${aside}//p[normalize-space(.)='${CLIENT} asks to read this pipeline, to suggest changes to it. It gets exactly this text if you allow it:']`);
  await (await button("Allow", aside)).click();
  const read = JSON.parse((await reading).text);
  const change = { name: read.name, nodes: read.nodes, edges: read.edges };
  change.nodes.find((n) => n.typeId === "local.notify.desktop").config.title = "Good morning";
  const changing = await call("propose_change", { pipeline: read.pipeline, change });
  assert.equal(changing.error, undefined, JSON.stringify(changing));
  await xpath(`${aside}//h4[normalize-space(.)='${CLIENT} suggests changes to “Morning”']/following-sibling::ul/li`);
  const morning = (await command(session, "pipelines_list")).find((w) => w.name === "Morning");
  await command(session, "pipelines_save", { workflow: { ...morning, name: "Morning", nodes: morning.nodes.map((n) => ({ ...n, config: { ...n.config, body: "Tea" } })) } });
  await xpath(`${aside}//p[normalize-space(.)='${CLIENT}’s change to “Morning” is out of date: the pipeline changed in Vantrel.']`);
  await xpath(`${aside}//p[normalize-space(.)='Ask ${CLIENT} again if you still want it.']`);
  await (await xpath(`${aside}//button[@aria-label='Close']`)).click();
  await gone(aside);

  // Read again and changed again, the change opens on its pipeline in Pipelines.
  const rereading = call("get_pipeline", { name: "Morning" });
  await (await button("Allow", aside)).click();
  const reread = JSON.parse((await rereading).text);
  const second = { name: reread.name, nodes: reread.nodes, edges: reread.edges };
  second.nodes.find((n) => n.typeId === "local.notify.desktop").config.title = "Good morning";
  assert.equal((await call("propose_change", { pipeline: reread.pipeline, change: second })).error, undefined);
  const lines = await until("the change's lines", async () => {
    const shown = await inPage(session, () => [...document.querySelectorAll(".ai-request ul li")].map((li) => li.textContent)).then((r) => r.value);
    return shown.length ? shown : null;
  });
  await (await button("Open in Pipelines", aside)).click();
  const review = "//div[@data-review='change']";
  await xpath(`${review}//h2[normalize-space(.)='${CLIENT} suggests changes to “Morning”']`);
  const reviewLines = await inPage(session, () => [...document.querySelectorAll("[data-review='change'] [data-part='lines'] li")].map((li) => li.textContent)).then((r) => r.value);
  assert.deepEqual(reviewLines, lines);
  assert.equal(await session.findElement(By.css(".pl-name")).getAttribute("value"), "Morning");
  await gone(aside);
  await screenshot(session, "ai-apps-change-opened");
  await (await button("Later", review)).click();
  await gone(review);

  // Removed, the app asks again at its next call; Don't allow fails it.
  await (await button("Remove", grant)).click();
  await gone(grant);
  await xpath(`${section}//p[normalize-space(.)='None yet.']`);
  const again = call("machine_summary");
  await xpath(`${aside}//h4[normalize-space(.)='${CLIENT} wants to use Vantrel']`);
  await (await button("Don't allow", aside)).click();
  const refused = await again;
  assert.ok(refused.error, JSON.stringify(refused));
  await gone(aside);
});
