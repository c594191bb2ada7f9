// The keyring has no default collection, so making the run-history key asks
// the user (a prompt nobody answers here): the window still answers at once,
// and the pipelines view says it waits for the keyring and why. A prompt
// cancelled leaves the pipelines running without saving their steps' data,
// which the page says as well as standard error. Then the prompt answered
// late, and a locked keyring asking to be unlocked: the pipelines show once
// the store opens.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { after, before, test } from "node:test";

import { inPage, openSession, scriptTimeouts, startDriver, timeLeft } from "./driver.mjs";
import { answerXWindow, clickOn, progress, screenshot, waitFor } from "./page.mjs";

const PASSWORD = "vantrel-e2e";
const WAITING =
  "Waiting for the keyring" +
  "Vantrel keeps the key to your run history in the system keyring. Answer the keyring's window (it may ask for a password) and your pipelines open.";
const NO_KEY =
  "The keyring didn't give Vantrel its key, so runs don't save what their steps read and wrote. Your pipelines still run.";

let driver;
before(async () => {
  driver = await startDriver({ keepStderr: true });
});
after(() => driver.stop());

// A start-up that waited on the keyring would never show the window, and the
// session would not open before the test's time-out.
test("the page answers app_info while the keyring waits on its prompt", async () => {
  const session = await openSession(driver);
  try {
    const started = Date.now();
    const info = await inPage(session, (bridge) => bridge.invoke("app_info"));
    assert.equal(info.value?.os, "linux", JSON.stringify(info));
    // The prompt waits until it is answered: an answer at all came beside it.
    console.log(`app_info answered after ${Date.now() - started} ms`);
  } finally {
    await session.quit();
  }
});

const answerPrompt = (session, keys) =>
  answerXWindow(session, "the keyring's prompt shows", ["--class", "gcr-prompter"], keys);

const sentence = (session) =>
  session.executeScript(() => document.querySelector("[data-panel='first-run'] .error, .pl-header [data-line='error']")?.textContent ?? null);
const listed = (session) => session.executeScript(() => [...document.querySelectorAll(".pl-sidebar .pl-item-name")].map((e) => e.textContent));
const waiting = (session) => session.executeScript(() => document.querySelector("[data-panel='keyring']")?.textContent ?? null);
const keyless = (session) => session.executeScript(() => document.querySelector("[data-line='keyring']")?.textContent ?? null);
const firstRun = (session) => session.executeScript(() => document.querySelector("[data-panel='first-run']") !== null);

// What the page shows while the keyring's prompt waits: why, and no failure.
async function waitsForTheKeyring(session, what) {
  await waitFor(session, what, async () => (await waiting(session)) === WAITING);
  assert.equal(await sentence(session), null);
  assert.equal(await firstRun(session), false);
}

test("a cancelled prompt leaves the pipelines running without step data, and the page says so", async () => {
  const session = await openSession(driver);
  try {
    await session.manage().setTimeouts(scriptTimeouts());
    await waitsForTheKeyring(session, "the page says it waits for the keyring");
    await screenshot(session, "keyring-prompt-waiting");
    progress("cancelling the new keyring's prompt");
    await answerPrompt(session, [{ key: "Escape" }]);
    await waitFor(session, "the page says runs keep no step data", async () => (await keyless(session)) === NO_KEY);
    await waitFor(session, "the pipelines open", () => firstRun(session));
    assert.equal(await waiting(session), null);
    assert.equal(await sentence(session), null);
    await screenshot(session, "keyring-prompt-cancelled");
    assert.match(driver.stderr(), /^pipelines: run history key unavailable \(.+\); step data won't be saved$/m);
  } finally {
    await session.quit();
  }
});

test("the page reads the store again once the keyring's prompt is answered, however late", async () => {
  // Still no keyring: the prompt for the new keyring's password outlasts the
  // commands' wait, and the page says what it waits for until it is answered.
  let session = await openSession(driver);
  try {
    await session.manage().setTimeouts(scriptTimeouts());
    await waitsForTheKeyring(session, "the page says it waits for the keyring past the commands' wait");
    // Past the commands' wait the store's reads have answered: still no failure on the page.
    await waitFor(session, "the first read answered", () => inPage(session, () => window.__vantrelStores.pipelines.getState().loaded).then((r) => r.value));
    await waitsForTheKeyring(session, "the page still says it waits for the keyring");
    progress("answering the new keyring's prompt");
    await answerPrompt(session, [{ type: PASSWORD }, { key: "Tab" }, { type: PASSWORD }, { key: "Return" }]);
    await waitFor(session, "the pipelines open once the store does", () => firstRun(session));
    assert.equal(await sentence(session), null);
    assert.equal(await keyless(session), null);
    await clickOn(session, { xpath: "//*[contains(@class,'pl-first-buttons')]//button[normalize-space()='Start from a blank pipeline']" });
    await waitFor(session, "the new pipeline is listed", async () => (await listed(session)).length === 1);
  } finally {
    await session.quit();
  }

  // A later start with the keyring locked: it asks to unlock it.
  progress("locking the keyring");
  const bus = (...args) =>
    execFileSync("dbus-send", ["--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets", ...args], { timeout: timeLeft() }).toString();
  const collection = bus("org.freedesktop.Secret.Service.ReadAlias", "string:default").match(/object path "([^"]+)"/)[1];
  bus("org.freedesktop.Secret.Service.Lock", `array:objpath:${collection}`);
  session = await openSession(driver);
  try {
    await session.manage().setTimeouts(scriptTimeouts());
    await waitsForTheKeyring(session, "the page says it waits for the keyring to be unlocked");
    assert.deepEqual(await listed(session), []);
    progress("answering the unlock prompt");
    await answerPrompt(session, [{ type: PASSWORD }, { key: "Return" }]);
    const names = await waitFor(session, "the stored pipeline shows", async () => {
      const shown = await listed(session);
      return shown.length > 0 ? shown : null;
    });
    assert.deepEqual(names, ["Pipeline 1"]);
    assert.equal(await sentence(session), null);
    await screenshot(session, "keyring-prompt-answered");
  } finally {
    await session.quit();
  }
});
