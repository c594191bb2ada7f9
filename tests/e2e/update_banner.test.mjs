// The update banner in the real program: a copy installed the way the release
// tarball installs it checks a release server on this computer that offers
// 0.2.0; the banner shows the version and its notes, says why its install
// was refused, and "Later" puts it away.
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { generateKeyPairSync, randomBytes } from "node:crypto";
import { after, before, test } from "node:test";

import { By, Key } from "selenium-webdriver";

import { binary, inPage, openSession, scriptTimeouts, startDriver, until } from "./driver.mjs";
import { screenshot } from "./page.mjs";

// A minisign public-key file for a fresh Ed25519 key, base64 as a build takes it.
function minisignKey() {
  const { publicKey } = generateKeyPairSync("ed25519");
  const raw = Buffer.from(publicKey.export({ format: "jwk" }).x, "base64url");
  const line = Buffer.concat([Buffer.from("Ed"), randomBytes(8), raw]).toString("base64");
  return Buffer.from(`untrusted comment: minisign public key\n${line}\n`).toString("base64");
}

const requests = [];
const release = createServer((req, res) => {
  requests.push({ url: req.url, agent: req.headers["user-agent"] });
  if (req.url !== "/updates/latest.json") {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { "content-type": "application/json" }).end(
    JSON.stringify({
      version: "0.2.0",
      notes: "<b>Quicker</b> start-up.",
      pub_date: "2026-12-01T10:00:00Z",
      platforms: { "linux-x86_64": { url: "https://updates.vantrel.test/vantrel-0.2.0.tar.gz", signature: "c2ln" } },
    }),
  );
});

let driver;
let session;

before(async () => {
  await new Promise((resolve) => release.listen(0, "127.0.0.1", resolve));
  // Installed as the release tarball installs it: the program beside its marker, in a folder of the user's.
  const folder = `${process.env.HOME}/Applications/vantrel`;
  mkdirSync(folder, { recursive: true });
  copyFileSync(binary, `${folder}/vantrel`);
  writeFileSync(`${folder}/vantrel-user-install`, "");
  process.env.VANTREL_DEV_SOCKET = "1";
  process.env.VANTREL_TEST_UPDATE_ENDPOINT = `http://127.0.0.1:${release.address().port}/updates/latest.json`;
  process.env.VANTREL_TEST_UPDATE_KEY = minisignKey();
  driver = await startDriver();
  session = await openSession(driver, `${folder}/vantrel`);
  await session.manage().setTimeouts(scriptTimeouts());
  await session.manage().window().setRect({ width: 1500, height: 920 });
});

after(async () => {
  await session?.quit().catch(() => {});
  driver?.stop();
  release.close();
});

const xpath = (path) => until(path, async () => (await session.findElements(By.xpath(path)))[0] ?? null);
const banner = () => inPage(session, () => document.querySelector(".update-banner")?.textContent ?? null).then((r) => r.value);

test("A found 0.2.0 shows the banner, a refused install says why, and Later puts it away", async () => {
  // Never asked before: the question comes first.
  await (await xpath("//div[@aria-label='Update checks']//button[normalize-space(.)='Check once a day']")).click();
  await until("the question answered", async () => (await session.findElements(By.xpath("//div[@aria-label='Update checks']"))).length === 0);
  await session.findElement(By.xpath("//button[normalize-space(.)='Settings']")).click();
  await (await xpath("//div[@aria-label='Settings']//button[normalize-space(.)='Check now']")).click();
  const shown = await until("the banner", banner);
  assert.match(shown, /Vantrel 0\.2\.0 is available\./);
  // The notes are text, not markup.
  assert.match(shown, /<b>Quicker<\/b> start-up\./);
  assert.deepEqual(
    requests.map((r) => r.url),
    ["/updates/latest.json"],
  );
  assert.match(requests[0].agent, /^Vantrel\/\d+\.\d+\.\d+ \(linux; x86_64\)$/);
  await session.actions().sendKeys(Key.ESCAPE).perform();
  await until("Settings closed", async () => (await session.findElements(By.xpath("//div[@aria-label='Settings']"))).length === 0);

  // Its signature is no minisign signature: the install is refused, and the
  // banner keeps saying why once the install's own announcements of its start
  // and end have come too, whichever reached the page first.
  await inPage(session, (bridge) => {
    window.__updateEvents = [];
    return bridge.listen("updates-changed", (e) => window.__updateEvents.push(e.payload.installing)).then(() => null);
  });
  await (await xpath("//div[contains(@class,'update-banner')]//button[normalize-space(.)='Install…']")).click();
  await (await xpath("//div[contains(@class,'update-banner')]//button[normalize-space(.)='Install and restart']")).click();
  await until("the install's start and end announced", () =>
    inPage(session, () => window.__updateEvents.join() === "true,false").then((r) => r.value),
  );
  const refused = await until("the refusal on the banner", async () => {
    const text = await banner();
    return /The update couldn't be installed: \S/.test(text ?? "") ? text : null;
  });
  await screenshot(session, "update-refused");
  assert.match(refused, /Install and restart/);
  await session.findElement(By.xpath("//div[contains(@class,'update-banner')]//button[normalize-space(.)='Not now']")).click();
  assert.match(await banner(), /The update couldn't be installed: /);

  await session.findElement(By.xpath("//div[contains(@class,'update-banner')]//button[normalize-space(.)='Later']")).click();
  await until("the banner gone", async () => (await banner()) === null);
});
