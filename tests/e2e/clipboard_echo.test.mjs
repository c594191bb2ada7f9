// Two clipboard pipelines in the real program, on the desktop the session
// gives it (X11 under Xvfb, or sway through data-control): an echo that
// answers each copy with "Copy to clipboard", and a watcher that saves each
// copy in a file. Whichever is switched on first, both see every copy
// another program makes, once each, and the echo's own copies start no run.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { after, before, test } from "node:test";

import { copyWith, endCopies } from "./clipboard.mjs";
import { checkedNow, command, openSession, startDriver, storePipeline, until } from "./driver.mjs";

const wayland = Boolean(process.env.WAYLAND_DISPLAY);

let driver;
let session;
before(async () => {
  process.env.VANTREL_DEV_SOCKET = "1";
  driver = await startDriver();
  session = await openSession(driver);
});
after(async () => {
  endCopies();
  await session?.quit();
  driver.stop();
});

const invoke = (name, args) => command(session, name, args);

const copy = (text) =>
  wayland ? copyWith("wl-copy", ["--foreground"], text) : copyWith("xclip", ["-quiet", "-selection", "clipboard"], text);
const pasted = () =>
  wayland
    ? execFileSync("wl-paste", ["--no-newline"], { encoding: "utf8" })
    : execFileSync("xclip", ["-o", "-selection", "clipboard"], { encoding: "utf8" });
const pipeline = (name, steps) => storePipeline(session, name, steps);

// The texts the pipeline's finished runs were started with.
async function seenTexts(id) {
  const texts = [];
  for (const summary of await invoke("pipelines_runs", { workflowId: id })) {
    const run = await invoke("pipelines_run", { id: summary.id });
    if (!run || run.status === "running") return null;
    texts.push(run.steps.find((s) => s.typeId === "local.clipboard.changed").output.text);
  }
  return texts.sort();
}

for (const echoFirst of [true, false]) {
  const order = echoFirst ? "first" : "second";
  test(`with the echo switched on ${order}, both pipelines see each copy and the echo's own start nothing`, async (t) => {
    const trigger = ["local.clipboard.changed", { every: 1, logText: true }, "trigger"];
    const echo = await pipeline(`Echo switched on ${order}`, [trigger, ["local.clipboard.set", { text: "Seen: {{text}}" }, "action"]]);
    const watch = await pipeline(`Watch beside an echo switched on ${order}`, [
      trigger,
      ["local.file.write", { folder: `~/Documents/${order}`, name: "copy", text: "{{text}}" }, "action"],
    ]);
    // Switched off however this ends, so that the next order starts alone.
    t.after(async () => {
      for (const id of [echo, watch]) await invoke("pipelines_set_enabled", { id, enabled: false });
    });
    for (const id of echoFirst ? [echo, watch] : [watch, echo]) {
      assert.equal((await invoke("pipelines_set_enabled", { id, enabled: true, accept: true })).enabled, true);
    }
    // A trigger takes the count of what is on the clipboard when it is made.
    await checkedNow(session, [echo, watch]);

    const texts = [`one (${order})`, `two (${order})`, `three (${order})`];
    for (const [i, text] of texts.entries()) {
      copy(text);
      const expected = texts.slice(0, i + 1).sort();
      for (const [id, name] of [[echo, "the echo"], [watch, "the watcher"]]) {
        const seen = await until(`${name} runs for "${text}"`, async () => {
          const all = await seenTexts(id);
          return all?.length >= i + 1 && all;
        });
        assert.deepEqual(seen, expected, name);
      }
      await until(`the echo's copy of "${text}"`, () => pasted() === `Seen: ${text}`);
    }

    // Two more checks of each after the echo's last copy: a run it started would be listed by then.
    await checkedNow(session, [echo, watch]);
    await checkedNow(session, [echo, watch]);
    assert.deepEqual(await seenTexts(echo), [...texts].sort(), "the echo");
    assert.deepEqual(await seenTexts(watch), [...texts].sort(), "the watcher");
  });
}
