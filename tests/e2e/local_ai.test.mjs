// The local AI in the real program, against the tests' loopback Ollama: a
// streamed chat seen as the page sees it, the Work Queue meanwhile, and an
// app description stored once and then answered from the history database;
// then runs of AI pipelines waiting on the held Ollama, moved and cancelled
// from the Work Queue panel.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { after, before, test } from "node:test";

import { By } from "selenium-webdriver";

import { inPage, openSession, scriptTimeouts, startDriver, until } from "./driver.mjs";
import { aiPipelines, ollamaDouble } from "./peers.mjs";

let driver;
let ollama;

before(async () => {
  ollama = await ollamaDouble();
  driver = await startDriver();
});
after(() => {
  driver?.stop();
  ollama?.stop();
});

const tell = (command) => ollama.tell(command);
const chats = () => ollama.chats();

test("a chat streams, the queue shows it, and a description is kept", async () => {
  const session = await openSession(driver);
  try {
    // The first monitor sample, with the program's own app in it.
    const self = await until("the first sample, with the program's own app in it", async () => {
      const sample = (await inPage(session, (bridge) => bridge.invoke("latest_snapshot"))).value;
      const app = sample?.apps.find((a) => a.isSelf);
      return app ? { appId: app.id, label: app.name } : null;
    });

    await tell("hold");
    const started = inPage(
      session,
      (bridge) =>
        new Promise((resolve, reject) => {
          const events = [];
          bridge
            .listen("ai_chat", (message) => {
              if (message.payload.id !== "e2e-1") return;
              // As text: the driver's own transport doesn't keep member order.
              events.push(JSON.stringify(message.payload));
              if (message.payload.done) resolve(events);
            })
            .then(() => bridge.invoke("ai_chat", { id: "e2e-1", messages: [{ role: "user", content: "What is busy?" }], topic: "machine" }))
            .catch(reject);
        }),
    );
    // Meanwhile the Work Queue shows the question working.
    const queue = await until("the Work Queue shows the question", async () => {
      const now = (await inPage(session, (bridge) => bridge.invoke("ai_queue"))).value;
      return now.you.length ? now : null;
    });
    assert.deepEqual(queue.you, [{ label: "Ask", working: true }]);
    await tell("release");

    const sent = (await started).value;
    assert.ok(Array.isArray(sent), JSON.stringify(sent));
    const events = sent.map((text) => JSON.parse(text));
    const last = events.at(-1);
    assert.deepEqual(Object.keys(last), ["id", "delta", "done", "error", "errorKind", "stats"]);
    assert.deepEqual(last.stats, { promptTokens: 26, outputTokens: 12, costUsd: null });
    assert.equal(
      events.slice(0, -1).map((e) => e.delta).join(""),
      "Vantrel itself uses little.",
    );
    assert.ok(events.slice(0, -1).every((e) => !e.done && e.delta !== null));
    const asked = chats();

    // A description of the program's own app: asked once, then from the cache.
    const subject = { appId: self.appId, label: self.label, kind: "app", pids: [] };
    const first = await inPage(session, (bridge, s) => bridge.invoke("ai_describe", { subject: s, refresh: false, useWeb: false }), subject);
    assert.equal(first.value?.cached, false, JSON.stringify(first));
    assert.equal(first.value.description.key, `app:${subject.appId}`);
    assert.equal(chats(), asked + 1);
    const db = `${process.env.XDG_DATA_HOME}/app.vantrel/history.sqlite3`;
    const rows = execFileSync("sqlite3", [db, "SELECT key, known FROM descriptions"], { encoding: "utf8" });
    assert.equal(rows, `app:${subject.appId}|1\n`);
    const second = await inPage(session, (bridge, s) => bridge.invoke("ai_describe", { subject: s, refresh: false, useWeb: false }), subject);
    assert.equal(second.value.cached, true);
    assert.deepEqual(second.value.description, first.value.description);
    assert.equal(chats(), asked + 1);
  } finally {
    await session.quit();
  }
});

test("the Work Queue moves a waiting run and cancels another, which the run history keeps as cancelled", async () => {
  const session = await openSession(driver);
  try {
    await session.manage().setTimeouts(scriptTimeouts());
    await session.manage().window().setRect({ width: 1500, height: 920 });
    // Three pipelines of a trigger and one local AI step; the Ollama holds every chat.
    await tell("hold");
    const [invoices, notes, photos] = await aiPipelines(inPage, session, ["Sort invoices", "Summarise notes", "Tag photos"]);
    const queue = () => inPage(session, (bridge) => bridge.invoke("ai_queue")).then((r) => r.value);
    // One at a time, so the queue's order is the order they were started in.
    for (const [id, count] of [[invoices, 1], [notes, 2], [photos, 3]]) {
      const started = await inPage(session, (bridge, pipeline) => bridge.invoke("pipelines_run_now", { id: pipeline }), id);
      assert.ok(!started.error, started.error);
      await until(`${count} runs in the queue`, async () => (await queue()).runs.length === count);
    }
    const names = (q) => q.runs.map((r) => r.pipeline);
    assert.deepEqual(names(await queue()), ["Sort invoices", "Summarise notes", "Tag photos"]);

    await session.findElement(By.css("button.queue-button")).click();
    const move = await until("the move buttons", async () => (await session.findElements(By.css("button[aria-label='Move Tag photos up']")))[0]);
    await move.click();
    await until("Tag photos moved ahead", async () => names(await queue()).join() === "Sort invoices,Tag photos,Summarise notes");

    // Cancel the waiting Summarise notes run, answering the question.
    const card = await until("the Summarise notes card", async () =>
      (await session.findElements(By.xpath("//li[contains(@class,'queue-run')][.//strong[normalize-space(.)='Summarise notes']]")))[0],
    );
    await card.findElement(By.xpath(".//button[normalize-space(.)='Cancel']")).click();
    const confirm = await until("the question", async () => (await session.findElements(By.css("[role=alert][aria-label='Cancel Summarise notes']")))[0]);
    if (process.env.VANTREL_E2E_SCREENS) {
      mkdirSync(process.env.VANTREL_E2E_SCREENS, { recursive: true });
      writeFileSync(`${process.env.VANTREL_E2E_SCREENS}/work-queue-cancel.png`, Buffer.from(await session.takeScreenshot(), "base64"));
    }
    await confirm.findElement(By.xpath(".//button[normalize-space(.)='Cancel this run']")).click();
    await until("Summarise notes gone from the queue", async () => names(await queue()).join() === "Sort invoices,Tag photos");

    const database = `${process.env.XDG_DATA_HOME}/app.vantrel/pipelines.sqlite3`;
    const status = (id) =>
      execFileSync("sqlite3", [database, `SELECT status FROM runs WHERE workflow_id = '${id}'`], { encoding: "utf8" }).trim();
    await until("the cancelled run stored", () => status(notes) === "cancelled");
    await tell("release");
    const finished = ["succeeded", "failed", "interrupted", "cancelled"];
    await until("the other runs finished", () => finished.includes(status(invoices)) && finished.includes(status(photos)));
    const steps = execFileSync("sqlite3", [database, "SELECT type_id, status, error FROM steps"], { encoding: "utf8" });
    assert.deepEqual([status(invoices), status(photos)], ["succeeded", "succeeded"], steps);
    assert.equal(status(notes), "cancelled");
  } finally {
    await tell("release").catch(() => {});
    await session.quit();
  }
});
