// The user-install tarball unpacked into a folder of the user's updates itself:
// a release server on this computer offers a signed manifest for the next
// version, whose tarball a TLS server serves under the maker's name (the
// program of the test configuration, VANTREL_BIN, routes that name here and
// takes the server's address and key from its environment, as no release
// build does). Installing it replaces the folder and restarts into the new
// version. VANTREL_USER_TARBALL and VANTREL_NEXT_TARBALL name the two
// tarballs, VANTREL_NEXT_VERSION the second one's version.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { createServer as createTlsServer } from "node:https";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { By } from "selenium-webdriver";

import { inPage, openSession, pidsOf, scriptTimeouts, startDriver, until } from "./driver.mjs";
import { screenshot } from "./page.mjs";

const oldTarball = process.env.VANTREL_USER_TARBALL;
const newTarball = process.env.VANTREL_NEXT_TARBALL;
const nextVersion = process.env.VANTREL_NEXT_VERSION;
const host = "updates.vantrel.test";
const tarballName = `vantrel-${nextVersion}-linux-x86_64.tar.zst`;

const home = process.env.HOME;
const keys = join(home, "keys");
const install = join(home, "Applications", "vantrel");
const program = join(install, "vantrel");
const run = (file, ...args) => execFileSync(file, args, { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
// Running, not ended and waiting for its parent to collect it.
const running = (pid) => {
  try {
    return !/^\d+ \(.*\) Z /.test(readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch {
    return false;
  }
};
const digest = (file) => createHash("sha256").update(readFileSync(file)).digest("hex");

const requests = [];
let manifestServer;
let tarballServer;
let driver;
let session;
let restarted = null;

before(async () => {
  // The tarball as a user unpacks it.
  mkdirSync(install, { recursive: true });
  run("tar", "--zstd", "-xf", oldTarball, "-C", install);

  // The maker's signing key and a signature of the next version's tarball.
  mkdirSync(keys, { recursive: true });
  run("minisign", "-G", "-W", "-f", "-p", join(keys, "key.pub"), "-s", join(keys, "key.sec"));
  const served = join(keys, tarballName);
  writeFileSync(served, readFileSync(newTarball));
  run("minisign", "-S", "-s", join(keys, "key.sec"), "-m", served, "-x", `${served}.minisig`,
      "-t", `timestamp:1700000000\tfile:${tarballName}\thashed\tversion:${nextVersion}`);

  // A throw-away authority and a certificate for the maker's host.
  const ca = join(keys, "ca");
  run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
      "-subj", "/CN=Vantrel test authority", "-keyout", `${ca}.key`, "-out", `${ca}.pem`);
  const site = join(keys, "site");
  run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", `/CN=${host}`,
      "-keyout", `${site}.key`, "-out", `${site}.csr`);
  writeFileSync(`${site}.ext`, `subjectAltName=DNS:${host}\n`);
  run("openssl", "x509", "-req", "-in", `${site}.csr`, "-CA", `${ca}.pem`, "-CAkey", `${ca}.key`, "-CAcreateserial",
      "-days", "2", "-extfile", `${site}.ext`, "-out", `${site}.pem`);

  tarballServer = createTlsServer({ key: readFileSync(`${site}.key`), cert: readFileSync(`${site}.pem`) }, (req, res) => {
    requests.push(`https ${req.url}`);
    if (req.url !== `/${tarballName}`) return res.writeHead(404).end();
    const body = readFileSync(served);
    res.writeHead(200, { "content-type": "application/octet-stream", "content-length": body.length }).end(body);
  });
  manifestServer = createServer((req, res) => {
    requests.push(`http ${req.url}`);
    if (req.url !== "/updates/latest.json") return res.writeHead(404).end();
    res.writeHead(200, { "content-type": "application/json" }).end(
      JSON.stringify({
        version: nextVersion,
        notes: "The next version.",
        pub_date: "2026-12-01T10:00:00Z",
        platforms: {
          "linux-x86_64": {
            url: `https://${host}/${tarballName}`,
            signature: readFileSync(`${served}.minisig`).toString("base64"),
          },
        },
      }),
    );
  });
  await new Promise((resolve) => tarballServer.listen(0, "127.0.0.1", resolve));
  await new Promise((resolve) => manifestServer.listen(0, "127.0.0.1", resolve));

  process.env.VANTREL_DEV_SOCKET = "1";
  process.env.VANTREL_TEST_UPDATE_ENDPOINT = `http://127.0.0.1:${manifestServer.address().port}/updates/latest.json`;
  process.env.VANTREL_TEST_UPDATE_KEY = readFileSync(join(keys, "key.pub")).toString("base64");
  process.env.VANTREL_TEST_ROUTES = `${host}=${tarballServer.address().port}`;
  process.env.VANTREL_TEST_ROUTE_CA = `${ca}.pem`;
  driver = await startDriver();
});

after(async () => {
  await session?.quit().catch(() => {});
  if (restarted) {
    try {
      process.kill(restarted, "SIGTERM");
    } catch {
      // ended already
    }
  }
  driver?.stop();
  manifestServer?.close();
  tarballServer?.close();
});

const find = (path) => until(path, async () => (await session.findElements(By.xpath(path)))[0] ?? null);

test("the unpacked tarball checks for updates, installs the next version in place and restarts into it", async () => {
  session = await openSession(driver, program);
  await session.manage().setTimeouts(scriptTimeouts());
  await session.manage().window().setRect({ width: 1500, height: 920 });
  const pid = await until("the program's process", () => pidsOf(program)[0]);

  // A user install: updates are on offer, asked for once.
  await (await find("//div[@aria-label='Update checks']//button[normalize-space(.)='Check once a day']")).click();
  await until("the question answered", async () => (await session.findElements(By.xpath("//div[@aria-label='Update checks']"))).length === 0);
  await (await find("//button[normalize-space(.)='Settings']")).click();
  await (await find("//div[@aria-label='Settings']//button[normalize-space(.)='Check now']")).click();
  await find(`//div[contains(@class,'update-banner') and contains(., 'Vantrel ${nextVersion} is available.')]`);
  await (await find("//div[@aria-label='Settings']//button[normalize-space(.)='Close']")).click();
  await screenshot(session, "user-install-update-found");
  await (await find("//div[contains(@class,'update-banner')]//button[normalize-space(.)='Install…']")).click();
  await (await find("//div[contains(@class,'update-banner')]//button[normalize-space(.)='Install and restart']")).click();

  // The same process starts again from the swapped-in folder.
  const next = join(keys, "next");
  mkdirSync(next, { recursive: true });
  run("tar", "--zstd", "-xf", newTarball, "-C", next);
  await until("the new program in place", () => existsSync(program) && digest(program) === digest(join(next, "vantrel")));
  restarted = await until("the restart", async () => {
    try {
      return readlinkSync(`/proc/${pid}/exe`) === program ? pid : null;
    } catch {
      return null;
    }
  });
  assert.deepEqual(requests, ["http /updates/latest.json", `https /${tarballName}`]);
  assert.deepEqual(readdirSync(install).sort(), readdirSync(next).sort());
  assert.deepEqual(readdirSync(join(home, "Applications")), ["vantrel"], "the old copy was left beside it");
  for (const file of ["vantrel-user-install", "vantrel-sandbox", "THIRD_PARTY_NOTICES.txt"]) {
    assert.equal(digest(join(install, file)), digest(join(next, file)), file);
  }

  // The restarted copy holds the app channel; it ends before a new session starts one.
  await session.quit().catch(() => {});
  session = null;
  try {
    process.kill(restarted, "SIGTERM");
  } catch {
    // the driver ended it with the session
  }
  await until("the restarted copy ended", () => !running(restarted));
  restarted = null;

  session = await openSession(driver, program);
  await session.manage().setTimeouts(scriptTimeouts());
  const info = await inPage(session, (bridge) => bridge.invoke("app_info"));
  assert.equal(info.value?.version, nextVersion, JSON.stringify(info));
  await (await find("//button[contains(@class,'version')]")).click();
  await find(`//div[@aria-label='About Vantrel']//p[contains(., 'Version ${nextVersion} · Linux (x86_64)')]`);
  await screenshot(session, "user-install-updated");
});
