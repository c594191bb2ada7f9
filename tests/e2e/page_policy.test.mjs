// Every file of the built page, opened in the real program's webview as a
// document, runs under the program's content security policy: the policy the
// main page carries refuses an inline script there too. So does an address
// that is no part of the page.
import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import { join, relative } from "node:path";
import { after, before, test } from "node:test";

import { openSession, startDriver, tryInlineScript } from "./driver.mjs";

const dist = process.env.VANTREL_E2E_UI_DIST;

function filesUnder(folder) {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? filesUnder(join(folder, entry.name)) : [join(folder, entry.name)],
  );
}

let driver;
before(async () => {
  driver = await startDriver();
});
after(() => driver.stop());

test("every file of the page, opened as a document, runs under the program's policy", async () => {
  const files = filesUnder(dist).map((file) => relative(dist, file));
  assert.ok(files.includes("index.html") && files.length > 5, `the built page has only ${files}`);
  const session = await openSession(driver);
  try {
    const main = await tryInlineScript(session);
    assert.equal(main.ran, false);
    assert.equal(main.refused, "script-src-elem");
    assert.match(main.policy, /script-src 'self'/);

    const opened = [];
    for (const address of [...files.map((file) => `vantrel://app/${file}`), "vantrel://app/no-such-file.js"]) {
      await session.get(address);
      // A font or other bytes the webview can't show never becomes a document.
      if ((await session.getCurrentUrl()) !== address) continue;
      opened.push(address);
      assert.deepEqual(await tryInlineScript(session), { ran: false, refused: "script-src-elem", policy: main.policy },
        address);
    }
    // What didn't open is bytes no document is made of.
    const unopened = files.filter((file) => !opened.includes(`vantrel://app/${file}`));
    assert.deepEqual(unopened.filter((file) => !/\.(woff2?|wasm|bin)$/.test(file)), [], "files that should have opened");
    console.log(`${opened.length} addresses opened as documents, each under the policy; ${unopened.length} files the webview doesn't show`);
  } finally {
    await session.quit();
  }
});
