// The real program finds the local AI server program in the user's
// ~/.local/bin and starts it at the default address: the page's status, the
// launch state and the monitor's samples all see it. The stand-in program
// is ended by its pid afterwards.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync } from "node:fs";
import { after, before, test } from "node:test";

import { inPage, openSession, startDriver, until } from "./driver.mjs";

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
    await until("ollama listening on 11434", () => /"ollama",pid=\d+/.test(listeners()));

    const status = await until("the launch settled", async () => {
      const got = (await inPage(session, (bridge) => bridge.invoke("ai_status"))).value;
      return got && got.launch.state !== "starting" ? got : null;
    });
    assert.equal(status.reachable, true, JSON.stringify(status));
    assert.deepEqual(status.launch, { state: "started", path: program });
    assert.equal(status.version, "0.12.6");

    // Read, not heard: the ticks stop while the display counts the page as hidden, and a read asks for a sample.
    const ollama = await until("a sample that reaches Ollama", async () => {
      const seen = (await inPage(session, (bridge) => bridge.invoke("latest_snapshot"))).value?.ollama;
      return seen?.reachable ? seen : null;
    });
    assert.deepEqual(ollama.models.map((m) => m.name), ["llama3.2:3b"]);
  } finally {
    await session.quit();
  }
});
