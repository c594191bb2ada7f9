// The keyring has no default collection, so making the run-history key asks
// the user (a prompt nobody answers here): the window still answers at once.
// Then the prompt answered late, and a locked keyring asking to be unlocked:
// the pipelines show once the store opens.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { after, before, test } from "node:test";

import { inPage, openSession, scriptTimeouts, startDriver, timeLeft } from "./driver.mjs";
import { answerXWindow, clickOn, progress, screenshot, waitFor } from "./page.mjs";

const PASSWORD = "vantrel-e2e";
const CLOSED = "Pipelines are unavailable: no database";

let driver;
before(async () => {
  driver = await startDriver();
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

test("the page reads the store again once the keyring's prompt is answered, however late", async () => {
  // First run: the prompt for the new keyring's password outlasts the
  // commands' wait, so the page says there is no database, until it is answered.
  let session = await openSession(driver);
  try {
    await session.manage().setTimeouts(scriptTimeouts());
    await waitFor(session, "the first-run panel says the store is closed", async () => (await sentence(session)) === CLOSED);
    await screenshot(session, "keyring-prompt-waiting");
    progress("answering the new keyring's prompt");
    await answerPrompt(session, [{ type: PASSWORD }, { key: "Tab" }, { type: PASSWORD }, { key: "Return" }]);
    await waitFor(session, "the sentence goes once the store opens", async () => (await sentence(session)) === null);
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
    await waitFor(session, "the page says the store is closed", async () => (await sentence(session)) === CLOSED);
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
