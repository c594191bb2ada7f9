// The local AI in the real program, against the tests' loopback Ollama: a
// streamed chat seen as the page sees it, the Work Queue meanwhile, and an
// app description stored once and then answered from the history database.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, test } from "node:test";

import { inPage, openSession, startDriver } from "./driver.mjs";

let driver;
let ollama;
const lines = [];
let heard = () => {};

before(async () => {
  ollama = spawn(process.env.VANTREL_OLLAMA_DOUBLE, [], { stdio: ["pipe", "pipe", "inherit"] });
  const reader = createInterface({ input: ollama.stdout });
  reader.on("line", (line) => {
    lines.push(line);
    heard();
  });
  while (lines.length === 0) await new Promise((resolve) => (heard = resolve));
  process.env.OLLAMA_HOST = lines[0];
  driver = await startDriver();
});
after(() => {
  driver?.stop();
  ollama?.stdin.end();
});

// Sends a command to the double and waits for its acknowledgement.
async function tell(command) {
  ollama.stdin.write(`${command}\n`);
  while (!lines.includes(`ok ${command}`)) await new Promise((resolve) => (heard = resolve));
  lines.splice(lines.indexOf(`ok ${command}`), 1);
}
const chats = () => lines.filter((line) => line.startsWith("chat ")).length;

test("a chat streams, the queue shows it, and a description is kept", async () => {
  const session = await openSession(driver);
  try {
    // The first monitor sample, with the program's own app in it.
    const self = await inPage(session, async (bridge) => {
      for (let i = 0; i < 100; i++) {
        const sample = await bridge.invoke("latest_snapshot");
        const app = sample && sample.apps.find((a) => a.isSelf);
        if (app) return { appId: app.id, label: app.name };
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      return null;
    });
    assert.ok(self.value, JSON.stringify(self));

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
    let queue;
    for (let i = 0; i < 100; i++) {
      queue = (await inPage(session, (bridge) => bridge.invoke("ai_queue"))).value;
      if (queue.you.length) break;
      await sleep(50);
    }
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
    const subject = { appId: self.value.appId, label: self.value.label, kind: "app", pids: [] };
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
