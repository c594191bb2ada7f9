// The real program on a Wayland desktop that tests/support/with-wayland
// started: sway (data-control, no X display), weston (neither), or weston
// with XWayland beside it, as VANTREL_E2E_COMPOSITOR says. The window is a
// Wayland client; the clipboard trigger, the "Copy to clipboard" step, the
// approvals window and a pipeline dragged out of the list meet the desktop
// as a user's would.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { setTimeout as sleep } from "node:timers/promises";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";

import { copyWith as copy, endCopies } from "./clipboard.mjs";
import { checkedNow, command, openSession, scriptTimeouts, startDriver, storePipeline, until } from "./driver.mjs";
import { css, screenshot, waitFor } from "./page.mjs";

const compositor = process.env.VANTREL_E2E_COMPOSITOR;
assert.ok(["sway", "weston", "weston-xwayland"].includes(compositor), `VANTREL_E2E_COMPOSITOR is ${compositor}`);
const UNWATCHABLE = "This desktop doesn't let other programs watch the clipboard, so this trigger can't see copies.";

let driver;
let session;
before(async () => {
  driver = await startDriver();
  session = await openSession(driver);
  await session.manage().setTimeouts(scriptTimeouts());
});
after(async () => {
  endCopies();
  await session?.quit();
  driver.stop();
});

const invoke = (name, args) => command(session, name, args);

const wlCopy = (...args) => copy("wl-copy", ["--foreground", ...args]);
const pasted = () => execFileSync("wl-paste", ["--no-newline"], { encoding: "utf8" });
const pipeline = (name, steps) => storePipeline(session, name, steps);

const runs = (id) => invoke("pipelines_runs", { workflowId: id });

// What the trigger's checks found in the clipboard since now, as the console
// says it: the lines that start runs. Two checks are brought forward: the
// scheduler makes them one after the other, and a check that found something
// says so before the next one begins.
async function foundSinceNow(id) {
  const lines = () => invoke("pipelines_console", { workflowId: id });
  const seen = Math.max(0, ...(await lines()).map((line) => line.seq));
  await checkedNow(session, [id]);
  await checkedNow(session, [id]);
  return (await lines()).filter((line) => line.seq > seen && / new, starting /.test(line.text)).map((line) => line.text);
}

test("the main window is a Wayland client, with an X display only where XWayland runs", async () => {
  const probe = await session.executeScript(() => window.vantrelTestProbe?.gdkBackend);
  assert.equal(probe, "wayland");
  assert.equal(Boolean(process.env.DISPLAY), compositor === "weston-xwayland");
  assert.ok(process.env.WAYLAND_DISPLAY);
  await waitFor(session, "the pipelines view", async () => (await session.findElements(css(".pl-sidebar"))).length > 0);
  await screenshot(session, `wayland-${compositor}-main`);
});

test("the clipboard trigger sees other programs' copies, not concealed ones nor the Copy step's own", async () => {
  const id = await pipeline("Clipboard echo", [
    ["local.clipboard.changed", { every: 1, logText: true }, "trigger"],
    ["local.clipboard.set", { text: "Seen: {{text}}" }, "action"],
  ]);
  const on = await invoke("pipelines_set_enabled", { id, enabled: true, accept: true });
  assert.equal(on.enabled, true);

  if (compositor === "weston") {
    // No data-control and no X server: the trigger says so instead of staying silent.
    const said = await until("the console says the clipboard can't be watched", async () => {
      const lines = await invoke("pipelines_console", { workflowId: id });
      return lines.find((line) => line.text.includes(UNWATCHABLE));
    });
    assert.equal(said.level, "error");
    assert.deepEqual(await runs(id), []);
    return;
  }

  // The trigger takes the count of what is there already when it is made.
  await checkedNow(session, [id]);
  const copyText = (text) =>
    compositor === "sway" ? wlCopy(text) : copy("xclip", ["-quiet", "-selection", "clipboard"], text);
  // The pipeline's nth run, once it has finished.
  const nthRun = async (n) => {
    const listed = await until(`run ${n} of the clipboard trigger`, async () => {
      const found = await runs(id);
      return found.length >= n && found;
    });
    return until(`the steps of run ${n}`, async () => {
      const detail = await invoke("pipelines_run", { id: listed.at(-n).id });
      return detail.steps?.length === 2 && detail.status !== "running" && detail;
    });
  };
  const seenText = (run) => run.steps.find((s) => s.typeId === "local.clipboard.changed").output.text;
  copyText("hello");
  const run = await nthRun(1);
  assert.equal(seenText(run), "hello");
  assert.equal(run.status, "succeeded", JSON.stringify(run.steps.map((s) => [s.typeId, s.status, s.error])));
  const written =
    compositor === "sway" ? pasted() : execFileSync("xclip", ["-o", "-selection", "clipboard"], { encoding: "utf8" });
  assert.equal(written, "Seen: hello");
  // The step's own copy: a check after it finds nothing new.
  assert.deepEqual(await foundSinceNow(id), [], "the step's own copy");

  if (compositor === "sway") {
    // A password manager's copy: text with the concealing type beside it, and the type alone.
    const concealed = copy(process.env.VANTREL_WAYLAND_COPY_PROBE, ["hunter2", "x-kde-passwordManagerHint"]);
    await new Promise((ready) => concealed.stdout.once("data", ready));
    assert.deepEqual(await foundSinceNow(id), [], "the concealed copy");
    wlCopy("--type", "x-kde-passwordManagerHint", "secret");
    assert.deepEqual(await foundSinceNow(id), [], "the concealing type alone");
  }
  // Another program's copy after them: heard after every change before it,
  // as changes come in order, and the one run since.
  copyText("after");
  const next = await nthRun(2);
  assert.equal(seenText(next), "after");
  assert.equal((await runs(id)).length, 2, "neither the step's own copy nor a concealed one started a run");
});

test("a run waiting for an approval opens the approvals window where the compositor puts it", async () => {
  const id = await pipeline("Ask first", [
    ["local.schedule.every", {}, "trigger"],
    ["logic.approval", {}, "approval"],
  ]);
  const main = await session.getWindowHandle();
  await invoke("pipelines_run_now", { id });
  const approvals = await until("the approvals window", async () => {
    for (const handle of await session.getAllWindowHandles()) {
      if (handle === main) continue;
      await session.switchTo().window(handle);
      if ((await session.getCurrentUrl()).endsWith("?approvals=1")) return handle;
    }
    return null;
  });
  await session.switchTo().window(approvals);
  await waitFor(session, "the approvals page", async () => (await session.findElements(css("[data-window='approvals']"))).length > 0);
  await screenshot(session, `wayland-${compositor}-approvals`);
  await session.close();
  await session.switchTo().window(main);
});

// sway only: weston takes no virtual pointer.
test("a pipeline dragged past the window's edge opens in its own window, the page's copy following the pointer", { skip: compositor !== "sway" }, async () => {
  const id = await pipeline("Dragged out", [["local.schedule.every", {}, "trigger"]]);
  const main = await session.getWindowHandle();
  // Floating, with room beside it for the pointer to leave it.
  execFileSync("swaymsg", ['[app_id="vantrel"] floating enable, resize set 1000 700, move position 100 100']);
  const mouse = spawn(process.env.VANTREL_WAYLAND_POINTER_PROBE, ["1600", "1000"], { stdio: ["pipe", "pipe", "inherit"] });
  const answers = createInterface({ input: mouse.stdout })[Symbol.asyncIterator]();
  const pointer = async (...command) => {
    mouse.stdin.write(`${command.join(" ")}\n`);
    assert.equal((await answers.next()).value, "ok");
    await sleep(30);
  };
  try {
    // Where the page's pixels lie on the output, from where a pointer move lands in it.
    await session.executeScript(() => addEventListener("pointermove", (e) => (window.seenAt = { x: e.clientX, y: e.clientY }), true));
    await pointer("move", 600, 450);
    await pointer("move", 601, 451);
    const seen = await waitFor(session, "the pointer over the page", () => session.executeScript(() => window.seenAt));
    const offset = { x: 601 - seen.x, y: 451 - seen.y };
    const row = await waitFor(session, "the pipeline in the list", async () => (await session.findElements(css(`.pl-item[data-item="${id}"]`)))[0]);
    const r = await session.executeScript((el) => el.getBoundingClientRect().toJSON(), row);
    const from = { x: Math.round(r.x + 30 + offset.x), y: Math.round(r.y + r.height / 2 + offset.y) };
    await pointer("move", from.x, from.y);
    await pointer("press");
    for (let step = 1; step <= 10; step++) await pointer("move", from.x + 30 * step, from.y + 8 * step);
    // No window of its own for the copy: the compositor wouldn't keep it under the pointer.
    const ghost = await waitFor(session, "the page's copy of the row", async () => (await session.findElements(css(".pl-page-ghost")))[0]);
    assert.equal((await session.getAllWindowHandles()).length, 1);
    const followed = await session.executeScript((el) => el.getBoundingClientRect().toJSON(), ghost);
    assert.ok(Math.abs(followed.x + offset.x - (from.x + 300 - 30)) <= 4, `the copy follows the pointer: ${JSON.stringify({ followed, offset, from })}`);
    await screenshot(session, "wayland-sway-drag");
    // Past the window's right edge (at 1100) with the button still held.
    for (let x = from.x + 300; x <= 1250; x += 60) await pointer("move", x, from.y + 80);
    await waitFor(session, "the copy says where it will open", async () => (await ghost.getText()) === "Let go to open it in a new window");
    await pointer("release");
    const own = await until("the pipeline's own window", async () => {
      for (const handle of await session.getAllWindowHandles()) {
        if (handle === main) continue;
        await session.switchTo().window(handle);
        if ((await session.getCurrentUrl()).endsWith(`?pipeline=${id}`)) return handle;
      }
      return null;
    });
    assert.ok(own);
    await session.switchTo().window(main);
  } finally {
    mouse.stdin.end();
  }
});
