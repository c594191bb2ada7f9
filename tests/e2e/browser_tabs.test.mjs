// Debian's Chromium with the companion extension loaded, against the real
// program: connecting writes the host manifest, Chromium starts the program as
// its host, the tabs reach browser_status, a closed tab goes within seconds and
// quitting Chromium leaves no host behind.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, readlinkSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";

import { binary, inPage, openSession, scriptTimeouts, startDriver, until } from "./driver.mjs";

const extension = join(dirname(binary), "browser-extension", "chrome");
const host = join(dirname(binary), "vantrel-browser-host");

let driver;
let session;
let chromium = null;

const status = () => inPage(session, (bridge) => bridge.invoke("browser_status")).then((r) => r.value);

// Hosts started for this test's folders, known by their program and environment.
function ourHosts() {
  const found = [];
  for (const pid of readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    try {
      if (readlinkSync(`/proc/${pid}/exe`) !== host) continue;
      const environment = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
      if (environment.includes(`XDG_CONFIG_HOME=${process.env.XDG_CONFIG_HOME}`)) found.push(pid);
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

before(async () => {
  driver = await startDriver();
  session = await openSession(driver);
  await session.manage().setTimeouts(scriptTimeouts());
});

after(async () => {
  if (chromium && chromium.exitCode === null) chromium.kill("SIGKILL");
  await session?.quit().catch(() => {});
  driver?.stop();
});

test("Chromium's tabs reach Vantrel through the companion extension", async () => {
  await until("the bridge listening", async () => (await status())?.listen?.listening);
  assert.deepEqual((await status()).host, { state: "chromeMissing" });
  assert.equal((await status()).extensionFolder, extension);

  mkdirSync(join(process.env.XDG_CONFIG_HOME, "chromium"), { recursive: true });
  const connected = await inPage(session, (bridge) => bridge.invoke("browser_connect"));
  assert.deepEqual(connected, { value: { state: "installed" } });

  const port = 9200 + (process.pid % 500);
  // A small window in a corner: one that covered the program's whole window
  // would hide its page, and a hidden page pauses the monitor that names the app.
  chromium = spawn(
    "chromium",
    [
      "--no-sandbox",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-gpu",
      "--password-store=basic",
      "--disable-features=DisableLoadExtensionCommandLineSwitch",
      "--window-position=1200,700",
      "--window-size=400,300",
      `--remote-debugging-port=${port}`,
      `--load-extension=${extension}`,
      "data:text/html,<title>first</title>",
      "data:text/html,<title>second</title>",
    ],
    { stdio: ["ignore", "ignore", "ignore"] },
  );

  const seen = await until(
    "two tabs from Chromium",
    async () => {
      const hosts = (await status())?.connected ?? [];
      return hosts.length === 1 && hosts[0].tabs === 2 ? hosts[0] : null;
    },
  );
  assert.equal(seen.browser, "Chromium");
  // The monitor names the app from its next sample, which can come after the tabs.
  // Each try asks for a fresh one, as the running-apps list does: a page the
  // display counts as hidden (a busy X server) pauses the monitor's own timer.
  try {
    await until(
      "the host's browser found among the monitor's apps",
      async () => {
        await inPage(session, (bridge) => bridge.invoke("pipelines_running_apps"));
        return ((await status())?.connected ?? [])[0]?.appId ?? null;
      },
    );
  } catch (failure) {
    // What the program and the process table say then, for a run that is read afterwards.
    const tree = spawnSync("ps", ["-o", "pid=,ppid=,uid=,stat=,comm=", "--ppid", String(chromium.pid), "-p", String(chromium.pid)]);
    const latest = (await inPage(session, (bridge) => bridge.invoke("latest_snapshot")))?.value;
    const apps = (latest?.apps ?? []).map((app) => `${app.name} ${JSON.stringify(app.pids ?? app.processCount ?? null)}`);
    throw new Error(
      `${failure.message}\nbrowser_status: ${JSON.stringify(await status())}\nchromium ${chromium.pid}:\n${tree.stdout}` +
        `latest snapshot at ${latest?.timestamp ?? latest?.timestampMs ?? "?"}, now ${Date.now()}: ${apps.join("; ")}`,
    );
  }

  // Close one page through the browser's own debugging address.
  const pages = await until("the debugging address", async () => {
    try {
      return (await (await fetch(`http://127.0.0.1:${port}/json/list`)).json()).filter((t) => t.type === "page");
    } catch {
      return null;
    }
  });
  const second = pages.find((page) => page.title === "second");
  assert.ok(second, JSON.stringify(pages));
  await fetch(`http://127.0.0.1:${port}/json/close/${second.id}`, { method: "PUT" });
  const closedAt = Date.now();
  await until("one tab left", async () => (await status())?.connected?.[0]?.tabs === 1);
  console.log(`the closed tab showed after ${Date.now() - closedAt} ms`);

  chromium.kill("SIGTERM");
  await until("no browser connected", async () => (await status())?.connected?.length === 0);
  await until("no host left running", async () => ourHosts().length === 0);
});
