// The keyring has no default collection, so making the run-history key asks
// the user (a prompt nobody answers here): the window still answers at once.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { inPage, openSession, startDriver } from "./driver.mjs";

let driver;
before(async () => {
  driver = await startDriver();
});
after(() => driver.stop());

// A start-up that waited on the keyring would never show the window, and the
// session would not open before the test's time-out.
test("the page answers app_info while the keyring waits on its prompt", { timeout: 60000 }, async () => {
  const session = await openSession(driver);
  try {
    const started = Date.now();
    const info = await inPage(session, (bridge) => bridge.invoke("app_info"));
    const took = Date.now() - started;
    assert.equal(info.value?.os, "linux", JSON.stringify(info));
    assert.ok(took < 3000, `app_info answered after ${took} ms`);
  } finally {
    await session.quit();
  }
});
