// The program as an install lays it out (VANTREL_BIN is its
// <prefix>/bin/vantrel, or the program of the unpacked user-install tarball):
// its main window opens, it finds its sounds, GeoIP data and runner where it
// was installed, and About lists the notices installed with them.
// For a release build (VANTREL_RELEASE_BUILD=1) the development door and the
// test update address, asked for as the tests ask for them, do nothing.
// Started by an ordinary user (VANTREL_E2E_AS_USER=1, as the package test
// does), it runs as that user and its page in WebKit's sandbox.
import assert from "node:assert/strict";
import { existsSync, readFileSync, readlinkSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";

import { By, Key } from "selenium-webdriver";

import { comm, descendants } from "./bench_procs.mjs";
import { binary, inPage, openSession, pidsOf, scriptTimeouts, startDriver, until } from "./driver.mjs";
import { screenshot } from "./page.mjs";

// Beside the program when it is the unpacked user-install tarball.
const beside = join(dirname(binary), "THIRD_PARTY_NOTICES.txt");
const notices = readFileSync(existsSync(beside) ? beside : join(dirname(dirname(binary)), "share", "vantrel", "THIRD_PARTY_NOTICES.txt"), "utf8");
const softwareCount = Number(/^SOFTWARE \((\d+)\)$/m.exec(notices)[1]);
const reactDom = /^ {2}(react-dom \S+)$/m.exec(notices)[1];
const release = process.env.VANTREL_RELEASE_BUILD === "1";
const asUser = process.env.VANTREL_E2E_AS_USER === "1";

// What a development build would check for updates, were it asked to.
const asked = [];
const releaseServer = createServer((req, res) => {
  asked.push(req.url);
  res.writeHead(404).end();
});

let driver;
let session;

before(async () => {
  await new Promise((resolve) => releaseServer.listen(0, "127.0.0.1", resolve));
  if (release) {
    process.env.VANTREL_DEV_SOCKET = "1";
    process.env.VANTREL_TEST_UPDATE_ENDPOINT = `http://127.0.0.1:${releaseServer.address().port}/updates/latest.json`;
    process.env.VANTREL_TEST_UPDATE_KEY = Buffer.from("untrusted comment: minisign public key\nRWQAAAAAAAAAAA==\n").toString("base64");
  }
  driver = await startDriver();
  session = await openSession(driver);
  await session.manage().setTimeouts(scriptTimeouts());
  await session.manage().window().setRect({ width: 1500, height: 920 });
});

after(async () => {
  await session?.quit().catch(() => {});
  driver?.stop();
  releaseServer.close();
});

const xpath = (path) => until(path, async () => (await session.findElements(By.xpath(path)))[0] ?? null);
const button = (text, within = "") => xpath(`${within}//button[normalize-space(.)='${text}' or @aria-label='${text}']`);
const invoke = (name, args) =>
  inPage(session, (bridge, n, a) => bridge.invoke(n, a), name, args).then((r) => r);

test("the installed program opens its main window", async () => {
  await until("the main window's page", async () => (await session.getTitle()) === "Vantrel");
  await xpath("//div[@role='tablist' and @aria-label='View']");
  // The pipelines' list, read from the store, once it is drawn.
  await xpath("//button[normalize-space(.)='+ New']");
  await screenshot(session, "installed-main-window");
});

// Real, effective, saved and file-system user ids, as the kernel reports them.
const uids = (pid) => /^Uid:\s+(.*)$/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1].trim().split(/\s+/).map(Number);

test("started by an ordinary user, it runs as that user and its page in WebKit's sandbox", { skip: !asUser && "only the package test starts it as a new user" }, async () => {
  const me = process.getuid();
  assert.notEqual(me, 0, "the test runs as an ordinary user");
  const programs = pidsOf(binary);
  assert.notEqual(programs.length, 0, `no process runs ${binary}`);
  for (const pid of programs) assert.deepEqual(uids(pid), [me, me, me, me], `process ${pid} of ${binary}`);
  // bwrap puts the web process in a user namespace of its own; without one
  // the page would not have opened (the first test waited for it).
  const web = programs.flatMap(descendants).filter((pid) => comm(pid) === "WebKitWebProces");
  assert.notEqual(web.length, 0, "no web process below the program");
  const mine = readlinkSync("/proc/self/ns/user");
  for (const pid of web) {
    assert.notEqual(readlinkSync(`/proc/${pid}/ns/user`), mine, `web process ${pid} shares the test's user namespace`);
    assert.deepEqual(uids(pid), [me, me, me, me], `web process ${pid}`);
  }
});

test("the development socket is never made and the test update address is ignored", { skip: !release && "not a release build" }, async () => {
  const run = join(process.env.XDG_DATA_HOME, "app.vantrel", "run");
  await until("the app channel", () => existsSync(join(run, "app.sock")));
  assert.equal(existsSync(join(run, "dev.sock")), false);
  await (await button("Settings")).click();
  await xpath("//div[@aria-label='Settings']");
  await screenshot(session, "installed-settings");
  // The whole section: the reason, and no download page that this build doesn't have.
  await xpath(`//div[@aria-label='Settings']//p[normalize-space(.)="This build of Vantrel has no update address, so it can't check for updates. Update it the way you installed it."]`);
  await session.actions().sendKeys(Key.ESCAPE).perform();
  await until("Settings closed", async () => (await session.findElements(By.xpath("//div[@aria-label='Settings']"))).length === 0);
  assert.deepEqual(asked, []);
});

test("its sounds are found where it was installed", async () => {
  // Without a sound server aplay may not play, but the file is there to play.
  const played = await invoke("pipelines_play_sound", { sound: "chime", volume: "normal" });
  assert.notEqual(played.error, "Vantrel's sound “chime” is missing from its folder", JSON.stringify(played));
});

test("a custom script step runs through the installed runner", async () => {
  const workflow = {
    id: "installed",
    name: "Installed",
    enabled: false,
    nodes: [
      {
        id: "js",
        kind: "action",
        typeId: "custom.script",
        position: { x: 0, y: 0 },
        config: { source: "export function run(input) { return { total: 6 * 7 } }", inputs: "", outputs: "total: number" },
      },
    ],
    edges: [],
    createdAt: 0,
    updatedAt: 0,
  };
  const tested = await invoke("pipelines_test_node", { workflow, nodeId: "js", input: null });
  assert.equal(tested.value?.status, "succeeded", JSON.stringify(tested));
  assert.equal(tested.value.output.total, 42);
});

test("This computer finds the GeoIP data where it was installed", async () => {
  // Its own node is always drawn; its details credit the data only when it was found.
  await (await xpath("//div[@role='tablist' and @aria-label='View']/button[contains(., 'This computer')]")).click();
  const pick = `() => window.__vantrelStores.monitor.getState().snapshot?.apps.find((a) => a.isSelf)?.id ?? null`;
  const id = await until("this app in a sample", async () => (await inPage(session, pick)).value);
  await (await button("Fit view")).click();
  await (await until("its node", async () => (await session.findElements(By.css(`[data-node="app:${id}"] .node-name`)))[0] ?? null)).click();
  await xpath("//aside[@aria-label='Details']//section[@aria-label='Talking to']//button[normalize-space(.)='IP Geolocation by DB-IP']");
  await screenshot(session, "installed-geoip");
});

test("About lists the installed notices and finds react-dom", async () => {
  await (await xpath("//button[contains(@class,'version')]")).click();
  const about = "//div[@aria-label='About Vantrel']";
  await xpath(`${about}//section[@aria-label='Data']//button[contains(., 'DB-IP IP to Country Lite') and contains(., 'CC-BY-4.0')]`);
  await xpath(`${about}//section[@aria-label='Software']/h4[normalize-space(.)='Software (${softwareCount})']`);
  const search = await xpath(`${about}//input[@aria-label='Find a component or licence']`);
  await search.sendKeys("react-dom");
  await xpath(`${about}//section[@aria-label='Software']/h4[normalize-space(.)='Software (1 of ${softwareCount})']`);
  const shown = await session.findElements(By.xpath(`${about}//section[@aria-label='Software']//li`));
  assert.equal(shown.length, 1);
  assert.match(await shown[0].getText(), new RegExp(`^▸ ${reactDom.replace(/[.]/g, "\\.")} MIT$`));
  await screenshot(session, "installed-about");
  await (await button("Close", about)).click();
});
