// The update banner in the real program: a copy installed the way the release
// tarball installs it checks a release server on this computer that offers
// 0.2.0; the banner shows the version and its notes, says why its install
// was refused, and "Later" puts it away. Then 0.2.1, a real 4 kB download
// served over TLS under the maker's name (the program of the test
// configuration, VANTREL_BIN, routes that name here) with a real minisign
// signature made with another key: the banner shows the download in kB, and
// after the refusal keeps its buttons beside the reason, also when the
// download's last progress reaches the page after the install's answer.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { createServer as createTlsServer } from "node:https";
import { randomBytes } from "node:crypto";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { By, Key } from "selenium-webdriver";

import { binary, command, inPage, openSession, scriptTimeouts, startDriver, until } from "./driver.mjs";
import { drawn, screenshot } from "./page.mjs";

const host = "updates.vantrel.test";
const keys = join(process.env.HOME, "keys");
const run = (file, ...args) => execFileSync(file, args, { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
const REFUSED_KEY = "The update couldn't be installed: it was signed with a key this build of Vantrel doesn't trust.";
const ALREADY = "An update is already being installed.";

// What the release server offers: at first a signature that is no minisign one.
let offered = {
  version: "0.2.0",
  entry: { url: `https://${host}/vantrel-0.2.0.tar.gz`, signature: "c2ln" },
};

const requests = [];
const release = createServer((req, res) => {
  requests.push({ url: req.url, agent: req.headers["user-agent"] });
  if (req.url !== "/updates/latest.json") {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { "content-type": "application/json" }).end(
    JSON.stringify({
      version: offered.version,
      notes: "<b>Quicker</b> start-up.",
      pub_date: "2026-12-01T10:00:00Z",
      platforms: { "linux-x86_64": offered.entry },
    }),
  );
});

// The download: 4096 bytes, each answer as the test's next plan says: the
// headers and `first` bytes at once, the rest once the test lets it go.
const download = randomBytes(4096);
const downloadName = "vantrel-0.2.1-linux-x86_64.tar.zst";
const downloads = [];
const plans = [];
const plan = (first) => {
  const next = { first };
  next.released = new Promise((resolve) => (next.go = resolve));
  plans.push(next);
  return next;
};
let files;

let driver;
let session;

before(async () => {
  // The maker's key, which this build trusts, and another one that signs the download.
  mkdirSync(keys, { recursive: true });
  for (const name of ["trusted", "other"]) {
    run("minisign", "-G", "-W", "-f", "-p", join(keys, `${name}.pub`), "-s", join(keys, `${name}.sec`));
  }
  const served = join(keys, downloadName);
  writeFileSync(served, download);
  run("minisign", "-S", "-s", join(keys, "other.sec"), "-m", served, "-x", `${served}.minisig`,
      "-t", `timestamp:1700000000\tfile:${downloadName}\thashed\tversion:0.2.1`);

  // A certificate of the maker's host, which the program is told to trust.
  const cert = join(keys, "site.pem");
  const key = join(keys, "site.key");
  run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
      "-keyout", key, "-out", cert, "-days", "2", "-subj", `/CN=${host}`, "-addext", `subjectAltName=DNS:${host}`);
  files = createTlsServer({ key: readFileSync(key), cert: readFileSync(cert) }, async (req, res) => {
    downloads.push(req.url);
    if (req.url !== `/${downloadName}`) return res.writeHead(404).end();
    const next = plans.shift() ?? { first: 0, released: Promise.resolve() };
    const headers = { "content-type": "application/octet-stream", "content-length": download.length };
    if (next.first > 0) res.writeHead(200, headers).write(download.subarray(0, next.first));
    await next.released;
    if (next.first === 0) res.writeHead(200, headers);
    res.end(download.subarray(next.first));
  });

  await new Promise((resolve) => release.listen(0, "127.0.0.1", resolve));
  await new Promise((resolve) => files.listen(0, "127.0.0.1", resolve));
  // Installed as the release tarball installs it: the program beside its marker, in a folder of the user's.
  const folder = `${process.env.HOME}/Applications/vantrel`;
  mkdirSync(folder, { recursive: true });
  copyFileSync(binary, `${folder}/vantrel`);
  writeFileSync(`${folder}/vantrel-user-install`, "");
  process.env.VANTREL_DEV_SOCKET = "1";
  process.env.VANTREL_TEST_UPDATE_ENDPOINT = `http://127.0.0.1:${release.address().port}/updates/latest.json`;
  process.env.VANTREL_TEST_UPDATE_KEY = readFileSync(join(keys, "trusted.pub")).toString("base64");
  process.env.VANTREL_TEST_ROUTES = `${host}=${files.address().port}`;
  process.env.VANTREL_TEST_ROUTE_CA = cert;
  driver = await startDriver();
  session = await openSession(driver, `${folder}/vantrel`);
  await session.manage().setTimeouts(scriptTimeouts());
  await session.manage().window().setRect({ width: 1500, height: 920 });
});

after(async () => {
  await session?.quit().catch(() => {});
  driver?.stop();
  release.close();
  files?.close();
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

// From here on the page's update events are kept, in the order they came.
const heard = () =>
  inPage(session, (bridge) => {
    window.__changed = [];
    window.__progress = [];
    if (window.__hearing) return null;
    window.__hearing = true;
    return Promise.all([
      bridge.listen("updates-changed", (e) => window.__changed.push(e.payload)),
      bridge.listen("updates-progress", (e) => window.__progress.push(e.payload)),
    ]).then(() => null);
  });
// An install's start and then its end announced, and the download's last progress.
const installEnded = () =>
  inPage(session, () => {
    const start = window.__changed.findIndex((c) => c.installing);
    const ended = start >= 0 && window.__changed.slice(start + 1).some((c) => !c.installing);
    return ended && window.__progress.some((p) => p.downloaded === 4096 && p.total === 4096);
  }).then((r) => r.value);
const bannerButton = (name) => `//div[contains(@class,'update-banner')]//button[normalize-space(.)='${name}']`;

// The refusal stays beside the banner's buttons, and nothing reads as a download.
async function keepsItsButtons(reason) {
  const kept = await inPage(session, () => {
    const s = window.__vantrelStores.updates.getState();
    return { progress: s.progress, error: s.error };
  });
  assert.deepEqual(kept.value, { progress: null, error: reason });
  assert.doesNotMatch(await banner(), /\d (kB|MB)/);
  for (const name of ["Install and restart", "Not now"]) {
    assert.equal((await session.findElements(By.xpath(bannerButton(name)))).length, 1, name);
  }
  await session.findElement(By.xpath(bannerButton("Not now"))).click();
  await xpath(bannerButton("Install…"));
  await xpath(bannerButton("Later"));
  assert.ok((await banner()).includes(reason), await banner());
}

test("A real download signed with another key reads in kB, and its refusal keeps the banner's buttons", async () => {
  offered = {
    version: "0.2.1",
    entry: {
      url: `https://${host}/${downloadName}`,
      signature: readFileSync(join(keys, `${downloadName}.minisig`)).toString("base64"),
    },
  };
  await (await xpath("//button[normalize-space(.)='Settings']")).click();
  await (await xpath("//div[@aria-label='Settings']//button[normalize-space(.)='Check now']")).click();
  await until("0.2.1 on the banner", async () => /Vantrel 0\.2\.1 is available\./.test((await banner()) ?? ""));
  await session.actions().sendKeys(Key.ESCAPE).perform();
  await until("Settings closed", async () => (await session.findElements(By.xpath("//div[@aria-label='Settings']"))).length === 0);

  await heard();
  const half = plan(2048);
  await (await xpath(bannerButton("Install…"))).click();
  await (await xpath(bannerButton("Install and restart"))).click();
  // Half of it came; the rest waits for the test.
  const downloading = await until("the amount on the banner", async () => {
    const text = await banner();
    return /Downloading and installing… 2 kB of 4 kB/.test(text ?? "") ? text : null;
  });
  await screenshot(session, "update-downloading");
  assert.doesNotMatch(downloading, /Install…|Later/);
  half.go();
  // Its last progress may reach the page before the install's answer or after it.
  await until("the install ended", installEnded);
  await until("the refusal on the banner", async () => (await banner())?.includes(REFUSED_KEY));
  await drawn(session);
  await screenshot(session, "update-refused-download");
  await keepsItsButtons(REFUSED_KEY);
  assert.deepEqual(downloads, [`/${downloadName}`]);
});

test("A download's progress that comes after the banner's install has answered changes nothing", async () => {
  // An install asked for through the page's bridge, whose download the server
  // holds: the banner's own install is then refused at once, and every
  // progress event of the held download comes after that refusal.
  await heard();
  const held = plan(0);
  await inPage(session, (bridge) => {
    window.__held = null;
    bridge.invoke("updates_install").then(
      () => (window.__held = "installed"),
      (error) => (window.__held = String(error)),
    );
    return null;
  });
  await until("the held download asked for", () => downloads.length === 2);
  // A check while it runs leaves an update for the banner's install to take,
  // which then needs no check of its own; the check's announcements come first.
  const checked = await command(session, "updates_check_now");
  await until("the check's end announced", () =>
    inPage(session, (_, at) => window.__changed.some((c) => !c.checking && c.lastCheck === at), checked.lastCheck).then((r) => r.value),
  );
  await (await xpath(bannerButton("Install…"))).click();
  await (await xpath(bannerButton("Install and restart"))).click();
  await until("the banner's install refused", async () => (await banner())?.includes(ALREADY));
  assert.equal(await inPage(session, () => window.__progress.length).then((r) => r.value), 0);

  held.go();
  await until("the held install ended", installEnded);
  await until("the held install refused", () => inPage(session, () => window.__held).then((r) => r.value === REFUSED_KEY));
  await drawn(session);
  await screenshot(session, "update-late-progress");
  await keepsItsButtons(ALREADY);
});
