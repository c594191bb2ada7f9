// The real program finds the local AI server program in the user's
// ~/.local/bin and starts it at the default address: the page's status, the
// launch state and the monitor's samples all see it. The stand-in program
// is ended by its pid afterwards.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync } from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, test } from "node:test";

import { inPage, openSession, startDriver } from "./driver.mjs";

const bin = `${process.env.HOME}/.local/bin`;
const program = `${bin}/ollama`;
const listeners = () => execFileSync("ss", ["-ltnpH", "sport = :11434"], { encoding: "utf8" });
let driver;

before(async () => {
  assert.equal(listeners(), "", "port 11434 must be free for this test");
  mkdirSync(bin, { recursive: true });
  copyFileSync(process.env.VANTREL_FAKE_OLLAMA, program);
  chmodSync(program, 0o755);
  driver = await startDriver();
});
after(() => {
  driver?.stop();
  const record = `${bin}/serve-record.json`;
  if (existsSync(record)) process.kill(JSON.parse(readFileSync(record, "utf8")).pid, "SIGKILL");
});

test("the program starts the local AI server it finds", async () => {
  const session = await openSession(driver);
  try {
    // The start comes with the program's own; a busy machine can hold it back a few seconds.
    const opened = Date.now();
    while (!listeners().includes("ollama") && Date.now() - opened < 20000) await sleep(50);
    assert.match(listeners(), /"ollama",pid=\d+/, "ollama listens on 11434 within 20 s");

    const status = await inPage(session, async (bridge) => {
      for (const end = Date.now() + 20000; Date.now() < end; ) {
        const got = await bridge.invoke("ai_status");
        if (got.launch.state !== "starting") return got;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      return null;
    });
    assert.equal(status.value?.reachable, true, JSON.stringify(status));
    assert.deepEqual(status.value.launch, { state: "started", path: program });
    assert.equal(status.value.version, "0.12.6");

    // Read, not heard: the ticks stop while the display counts the page as hidden, and a read asks for a sample.
    const tick = await inPage(session, async (bridge) => {
      for (const end = Date.now() + 20000; Date.now() < end; ) {
        const sample = await bridge.invoke("latest_snapshot");
        if (sample?.ollama?.reachable) return sample.ollama;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      return null;
    });
    assert.equal(tick.value?.reachable, true, JSON.stringify(tick));
    assert.deepEqual(tick.value.models.map((m) => m.name), ["llama3.2:3b"]);
  } finally {
    await session.quit();
  }
});
