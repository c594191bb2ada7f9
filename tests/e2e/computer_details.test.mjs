// This computer's detail panels in the real program with its real sampler,
// driven with the mouse and keyboard: an unknown busy program with two
// children described by the tests' Ollama, a connection to a server in a
// network namespace of the test's own explained, the kill sheet ending a
// process tree, a process of another account that offers no kill, and the
// Tabs section connecting Chrome. Screenshots go to the build folder for a
// person to look at.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { cpus } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { By, Key } from "selenium-webdriver";

import { endStarted, inPage, openWindow, pidsOf, startDriver, until } from "./driver.mjs";
import { dragEdge, drawn } from "./page.mjs";
import { ollamaDouble } from "./peers.mjs";
import { openApp } from "./ui.mjs";

const screens = process.env.VANTREL_E2E_SCREENS;
const here = new URL(".", import.meta.url).pathname;
const bin = join(process.env.HOME, "bin");

const DESCRIBED = {
  summary: "A copy of the system shell that a test started, running a loop.",
  activity: "Keeping one processor core busy.",
  known: false,
  publisher: null,
};
const CHECKED = {
  warning: "Nothing else on this computer needs it.",
  dependents: [],
  restart: "no",
  restartWhy: "",
  preventSteps: [],
};
const EXPLAINED = {
  who: "A computer on your own network",
  why: "The address is a private one, so it belongs to this network.",
  verdict: "expected",
  note: "Nothing left this computer's network.",
};

let driver;
let session;
let ollama;
const started = [];
// Named for this run: another run of these tests on the machine has a busy
// program of its own, and one app would hold both runs' processes.
const BUSY = `hiddenbusy-${process.pid.toString(36)}`;
const netns = `vt122-${process.pid}`;
const hostSide = `vt${process.pid % 100000}h`;
const subnet = `10.${122 + (process.pid % 100)}.${(process.pid >> 7) % 250}`;
const serverIp = `${subnet}.2`;
const serverPort = 9000 + (process.pid % 1000);
let otherAccountDir = null;

const run = (...args) => {
  const done = spawnSync(args[0], args.slice(1), { encoding: "utf8" });
  assert.equal(done.status, 0, `${args.join(" ")}: ${done.stderr}`);
};

function startProgram(file, args, options = {}) {
  const child = spawn(file, args, { stdio: ["pipe", "ignore", "inherit"], ...options });
  started.push(child);
  return child;
}

// Copies a program under a name of its own: the sampler names processes by
// their program file. Whatever still runs a copy at the end is ended.
const copies = [];
function copyAs(source, name, folder = bin) {
  mkdirSync(folder, { recursive: true });
  const target = join(folder, name);
  copies.push(target);
  copyFileSync(source, target);
  chmodSync(target, 0o755);
  return target;
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

before(async () => {
  const script = join(process.env.HOME, "ollama-script.json");
  writeFileSync(script, JSON.stringify({ answers: { describe: DESCRIBED, killCheck: CHECKED, explain: EXPLAINED } }));
  ollama = await ollamaDouble(script);

  // A server in a network namespace of its own, behind a veth pair.
  run("ip", "netns", "add", netns);
  run("ip", "link", "add", hostSide, "type", "veth", "peer", "name", "vtpeer0", "netns", netns);
  run("ip", "addr", "add", `${subnet}.1/30`, "dev", hostSide);
  run("ip", "link", "set", hostSide, "up");
  run("ip", "netns", "exec", netns, "ip", "addr", "add", `${serverIp}/30`, "dev", "vtpeer0");
  run("ip", "netns", "exec", netns, "ip", "link", "set", "vtpeer0", "up");
  startProgram("ip", ["netns", "exec", netns, "nc", "-k", "-l", serverIp, String(serverPort)]);

  driver = await startDriver();
  session = await openWindow(driver);
});

after(async () => {
  await endStarted({ session, driver, doubles: [ollama], children: started, copies });
  spawnSync("ip", ["netns", "del", netns]);
  if (otherAccountDir) rmSync(otherAccountDir, { recursive: true, force: true });
});

const lastChat = () => ollama.lastChat();

// A value picked from one of the page's stores; `pick` runs in the page with `arg`.
const state = (store, pick, arg = null) =>
  inPage(session, `(_bridge, arg) => (${pick.toString()})(window.__vantrelStores.${store}.getState(), arg)`, arg).then((r) => r.value);

async function shot(name) {
  if (!screens) return;
  mkdirSync(screens, { recursive: true });
  await drawn(session);
  writeFileSync(`${screens}/${name}.png`, Buffer.from(await session.takeScreenshot(), "base64"));
}

const xpath = (path) => until(path, async () => (await session.findElements(By.xpath(path)))[0] ?? null);
const button = (text, within = "") => xpath(`${within}//button[normalize-space(.)='${text}' or @aria-label='${text}']`);
const panel = "//aside[@aria-label='Details']";
const sheet = "//div[@role='dialog']";
const panelText = () => session.findElement(By.xpath(panel)).getText();

test("an unknown busy program: its panel, what the local AI says of it, one of its processes", async () => {
  await until("the shell", () => inPage(session, () => !!window.__vantrelStores?.monitor).then((r) => r.value));
  await (await button("This computer")).click();
  await until("the live indicator", async () => (await session.findElement(By.css(".live")).getText()) === "live");

  // /bin/sh under another name, busy, with two idle children of the same file.
  const file = copyAs("/bin/sh", BUSY);
  startProgram(join(here, "subreaper.py"), [file, "-c", "read a <&3 & read b <&3 & while :; do :; done", BUSY], {
    stdio: ["pipe", "ignore", "inherit", "pipe"],
  });
  await until("three hiddenbusy processes", () => pidsOf(file).length === 3);
  await openApp(session, BUSY);

  await until("its three processes", async () => (await session.findElements(By.xpath(`${panel}//section[@aria-label='Processes']//tbody/tr`))).length === 3);
  const cores = cpus().length;
  const cpu = await until("its CPU", () => state("monitor", (s, n) => s.processes[n]?.reduce((t, p) => t + p.cpuPercent, 0) || null, BUSY));
  // About one core of N: the shared machine may give it less.
  assert.ok(cpu > 100 / cores / 10 && cpu <= (100 / cores) * 1.3, `CPU ${cpu} of ${cores} cores`);

  await xpath(`${panel}//p[contains(@class,'summary') and normalize-space(.)='${DESCRIBED.summary}']`);
  // The package check asks the package manager, which takes a while on a busy machine.
  const text = await until("the package check", async () => {
    const shown = await panelText();
    return /Not verified: 3 of 3 processes aren't from an installed package\./.test(shown) ? shown : null;
  });
  assert.match(text, /Unknown process/);
  assert.match(text, /Written by llama3\.2:3b at /);
  assert.match(text, /Kill process…/);
  await shot("details-app");

  // One of its processes, from the graph.
  const pids = pidsOf(file);
  // The app's processes come out to the right of its node, where the canvas
  // ends beside the panel: a user fits the view first. The graph lays them
  // out as they come, so a node found can still move before the click lands:
  // it is looked for and clicked again until the panel shows it.
  const processNode = `//div[@data-node='app:${BUSY}/pid:${pids[1]}']//span[contains(@class,'node-name')]`;
  const shownPid = `${panel}//dt[normalize-space(.)='PID']/following-sibling::dd[normalize-space(.)='${pids[1]}']`;
  await until(`process ${pids[1]}'s panel`, async () => {
    if ((await session.findElements(By.xpath(shownPid))).length > 0) return true;
    // A click on the selected node would close its panel.
    const selected = await inPage(session, () => window.__vantrelStores.appView.getState().selectedNodeId).then((r) => r.value);
    if (selected !== `app:${BUSY}/pid:${pids[1]}`) try {
      await (await session.findElements(By.xpath("//button[@aria-label='Fit view']")))[0]?.click();
      await drawn(session);
      await (await session.findElements(By.xpath(processNode)))[0]?.click();
    } catch (failure) {
      if (!["StaleElementReferenceError", "ElementClickInterceptedError", "ElementNotInteractableError"].includes(failure?.name)) throw failure;
    }
    await drawn(session);
    return (await session.findElements(By.xpath(shownPid))).length > 0;
  });
  await xpath(`${panel}//dd[normalize-space(.)='${file}']`);
  await shot("details-process");
});

// What is wrong with the columns of the panel's Processes table at its width:
// a heading or value reaching outside its cell (cut), a size broken over two
// lines, two headings closer than 6 px, the table wider than the panel.
const processTableProblems = () =>
  session.executeScript(() => {
    const table = document.querySelector("aside[aria-label='Details'] section[aria-label='Processes'] table");
    const textBox = (el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      return range.getBoundingClientRect();
    };
    const problems = [];
    for (const cell of table.querySelectorAll("th, td")) {
      const b = cell.getBoundingClientRect();
      const s = getComputedStyle(cell);
      const t = textBox(cell);
      const [left, right] = [b.left + parseFloat(s.paddingLeft), b.right - parseFloat(s.paddingRight)];
      if (cell.scrollWidth > cell.clientWidth + 1 || t.left < left - 0.5 || t.right > right + 0.5)
        problems.push(`“${cell.textContent}” spans ${Math.round(t.left)}–${Math.round(t.right)} in ${Math.round(left)}–${Math.round(right)}`);
    }
    const heads = [...table.querySelectorAll("th")];
    const memory = heads.findIndex((h) => h.textContent === "Memory");
    for (const row of table.querySelectorAll("tbody tr")) {
      const cell = row.cells[memory];
      const range = document.createRange();
      range.selectNodeContents(cell);
      const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
      if (lines.size > 1) problems.push(`“${cell.textContent}” takes ${lines.size} lines`);
    }
    for (let i = 1; i < heads.length; i++) {
      const gap = textBox(heads[i]).left - textBox(heads[i - 1]).right;
      if (gap < 6) problems.push(`“${heads[i - 1].textContent}” and “${heads[i].textContent}” are ${Math.round(gap)} px apart`);
    }
    const body = table.closest(".panel-body");
    const inner = body.getBoundingClientRect().right - parseFloat(getComputedStyle(body).paddingRight);
    if (table.getBoundingClientRect().right > inner + 0.5) problems.push(`the table ends at ${Math.round(table.getBoundingClientRect().right)}, past ${Math.round(inner)}`);
    return problems;
  });

test("the Processes table's figures fit the panel at its default and narrowest widths", async () => {
  // A program holding about a thousand megabytes: the widest memory figure.
  // tail keeps a line that never ends; the pipe stays open while the test holds it.
  const heavy = startProgram(copyAs("/usr/bin/tail", "e2e-heavy"), []);
  startProgram("head", ["-c", "1000M", "/dev/zero"], { stdio: ["ignore", heavy.stdin, "inherit"] });
  await until("e2e-heavy's memory", () =>
    state("monitor", (s) => s.snapshot?.apps.some((a) => a.name === "e2e-heavy" && a.memoryBytes >= 1000 * 2 ** 20)));
  await openApp(session, "e2e-heavy");
  const table = `${panel}//section[@aria-label='Processes']//table`;
  // "1000 MB" to "1023 MB" and "1.00 GB" on are all seven characters.
  await xpath(
    `${table}//td[string-length(normalize-space(.)) = 7 and (substring(normalize-space(.), 5) = ' MB' or substring(normalize-space(.), 5) = ' GB')]`,
  );
  assert.deepEqual(
    await session.findElements(By.xpath(`${table}//th`)).then((heads) => Promise.all(heads.map((h) => h.getText()))),
    ["Name", "CPU", "Memory", "Disk", "Net"],
  );
  // The panel's width once it is drawn at the width the view holds: the table
  // is measured at the width on screen.
  const width = () => state("appView", (s) => (parseFloat(document.querySelector("aside[aria-label='Details']")?.style.width) === s.panelWidth ? s.panelWidth : null));
  assert.equal(await until("the panel drawn", width), 380);
  assert.deepEqual(await processTableProblems(), []);
  // The table sits below the panel's fold: scrolled to, as a user would.
  const showTable = async () =>
    session.executeScript((el) => el.scrollIntoView({ block: "center" }), await session.findElement(By.xpath(table)));
  await showTable();
  await shot("details-processes");

  // The panel's edge dragged well past its narrowest width stops there.
  await dragEdge(session, await session.findElement(By.css(".resize-edge")), 200);
  await until("the panel drawn at its narrowest", async () => (await width()) === 300);
  assert.deepEqual(await processTableProblems(), []);
  await showTable();
  await shot("details-processes-narrow");
  await session.actions({ async: true }).doubleClick(await session.findElement(By.css(".resize-edge"))).perform();
  await until("a double click takes it back", async () => (await width()) === 380);
  heavy.kill("SIGKILL");
});

test("the Internet panel says where its totals come from and how per-app network stands", async () => {
  await (await button("Fit view")).click();
  await (await xpath("//div[@data-node='res:internet']")).click();
  await xpath(`${panel}//h2[normalize-space(.)='Internet']`);
  const text = await panelText();
  assert.match(text, /Download/);
  assert.match(text, /Totals come from your network adapters\./);
  await xpath(`${panel}//section[@aria-label='Per-app network']/p[normalize-space(.)="Available. Each app's pipe from Internet shows its traffic."]`);
  await shot("details-internet");
});

test("a connection to this network's server reads Local network, and Explain shows exactly what the local AI gets", async () => {
  const talker = startProgram(copyAs("/usr/bin/nc", "e2e-talker"), [serverIp, String(serverPort)]);
  const chunk = Buffer.alloc(64 * 1024, 120);
  const feed = setInterval(() => talker.stdin.write(chunk), 50);
  try {
    await openApp(session, "e2e-talker");
    const row = `${panel}//tr[@data-ip='${serverIp}']`;
    await xpath(`${row}//span[@class='row-title' and normalize-space(.)='Local network']`);
    await xpath(`${row}//span[@class='row-sub' and normalize-space(.)='${serverIp}']`);
    await (await xpath(`${panel}//tr[@data-ip='${serverIp}']//button`)).click();
    await xpath(`${panel}//dd[normalize-space(.)='This network (not the internet)']`);
    await xpath(`${panel}//dd[normalize-space(.)='TCP ${serverPort}']`);

    // The keyboard reaches Explain too.
    const explain = await button("Explain this connection", panel);
    await session.executeScript("arguments[0].focus()", explain);
    await session.actions().sendKeys(Key.ENTER).perform();
    await xpath(`${panel}//p[normalize-space(.)='The local AI (Ollama, on this computer) will get exactly this. Nothing is sent over the internet.']`);
    const shown = await inPage(session, () =>
      [...document.querySelectorAll(".explain .message")].map((m) => ({ role: m.querySelector(".role").textContent, content: m.querySelector("pre").textContent })),
    ).then((r) => r.value);
    assert.ok(shown.length >= 1, JSON.stringify(shown));
    assert.ok(shown.some((m) => m.content.includes(serverIp)), JSON.stringify(shown));
    await shot("details-explain-preview");
    await (await button("Send to local AI", panel)).click();
    await xpath(`${panel}//p[contains(@class,'verdict') and normalize-space(.)='expected']`);
    await xpath(`${panel}//p[normalize-space(.)='${EXPLAINED.who}']`);
    assert.deepEqual(await lastChat(), shown);
    await shot("details-connections");
  } finally {
    clearInterval(feed);
    talker.kill("SIGKILL");
  }
});

test("the kill sheet ends the three processes after the local AI's check, and the panel says Killed", async () => {
  const file = join(bin, BUSY);
  const pids = pidsOf(file);
  assert.equal(pids.length, 3);
  await openApp(session, BUSY);
  await (await button("Kill process…", panel)).click();
  await xpath(`${sheet}//h2[normalize-space(.)='Kill ${BUSY}?']`);
  await xpath(`${sheet}//p[normalize-space(.)="This ends 3 processes at once. They aren't asked to save, so unsaved work in them is lost."]`);
  const listed = await inPage(session, () => [...document.querySelectorAll(".kill-processes li")].map((li) => Number(li.dataset.pid))).then((r) => r.value);
  assert.deepEqual(listed.slice().sort((a, b) => a - b), pids);
  await xpath(`${sheet}//p[normalize-space(.)='${CHECKED.warning}']`);
  await xpath(`${sheet}//p[normalize-space(.)='Checked by llama3.2:3b, on this computer.']`);
  // Cancel has the focus; no warnings, so no box to tick.
  assert.equal(await session.switchTo().activeElement().getText(), "Cancel");
  assert.equal((await session.findElements(By.xpath(`${sheet}//input[@type='checkbox']`))).length, 0);
  await shot("details-kill-confirm");

  await (await button("Kill 3 processes", sheet)).click();
  await xpath(`${sheet}//h2[normalize-space(.)='Killed ${BUSY}']`);
  await xpath(`${sheet}//p[normalize-space(.)='Ended 3 processes.']`);
  const close = await button("Close", sheet);
  await until("Close takes the focus", async () => (await session.switchTo().activeElement().getText()) === "Close");
  await shot("details-kill-done");
  // Each is gone for kill -0 too, once its parent has reaped it.
  await until("kill -0 failing for each", () => pids.every((pid) => !alive(pid)));
  await close.click();
  await until("the sheet closed", async () => (await session.findElements(By.xpath(sheet))).length === 0);
  await xpath(`${panel}//span[normalize-space(.)='Killed']`);
});

test("a process of another account offers no Kill: the sheet gives the back end's refusal", async () => {
  otherAccountDir = mkdtempSync("/tmp/vantrel-e2e-");
  chmodSync(otherAccountDir, 0o755);
  const file = copyAs("/bin/sh", "e2e-other-account", otherAccountDir);
  startProgram("setpriv", ["--reuid=daemon", "--regid=daemon", "--clear-groups", "nice", "-n", "19", file, "-c", "while :; do :; done"]);
  await until("its process", () => pidsOf(file).length === 1);
  await openApp(session, "e2e-other-account");
  await (await button("Kill process…", panel)).click();
  await xpath(`${sheet}//p[normalize-space(.)='Another account on this computer runs it.']`);
  assert.equal((await session.findElements(By.xpath(`${sheet}//button[starts-with(normalize-space(.),'Kill ')]`))).length, 0);
  await session.actions().sendKeys(Key.ESCAPE).perform();
  await until("the sheet closed", async () => (await session.findElements(By.xpath(sheet))).length === 0);
  assert.equal(pidsOf(file).length, 1);
});

test("Chrome's panel walks through Connect Chrome, and the host manifest appears", async () => {
  const chromeFolder = join(process.env.XDG_CONFIG_HOME, "google-chrome");
  mkdirSync(chromeFolder, { recursive: true });
  // Debian has no Chrome: a copy of the shell under its name, kept busy so
  // that a loaded machine still gives it a node or a row under Other.
  startProgram("nice", ["-n", "19", copyAs("/bin/sh", "chrome"), "-c", "while :; do :; done"]);
  await openApp(session, "Google Chrome");
  await xpath(`${panel}//p[normalize-space(.)='See each Chrome tab here, with what it costs. It takes two steps, once:']`);
  await (await button("Connect Chrome", panel)).click();
  await xpath(`${panel}//li[contains(normalize-space(.),'Let Chrome reach Vantrel.') and .//strong[normalize-space(.)='✓ Done']]`);
  await xpath(`${panel}//p[starts-with(normalize-space(.),'Waiting for Chrome…')]`);
  const hosts = join(chromeFolder, "NativeMessagingHosts");
  assert.ok(existsSync(hosts) && readdirSync(hosts).some((f) => f.endsWith(".json")), `no manifest in ${hosts}`);
  // For the picture: the section as a user scrolls down to it.
  await session.executeScript("arguments[0].scrollIntoView({ block: 'end' })", await xpath(`${panel}//section[@aria-label='Tabs']`));
  await shot("details-tabs");
});

// The List's app names beside an open detail panel: each one whole, or cut
// with an ellipsis after at least a dozen letters (100 px) and whole in its
// tooltip.
const READABLE_PX = 100;
const listNameProblems = () =>
  session.executeScript((least) => {
    const problems = [];
    for (const name of document.querySelectorAll(".top-table tr[data-app] .row-name")) {
      const shown = name.getBoundingClientRect().width;
      if (name.scrollWidth <= name.clientWidth) continue;
      if (shown < least) problems.push(`“${name.textContent}” shows ${Math.round(shown)} of ${name.scrollWidth} px`);
      if (getComputedStyle(name).textOverflow !== "ellipsis") problems.push(`“${name.textContent}” is cut without an ellipsis`);
      if (name.title !== name.textContent) problems.push(`“${name.textContent}” is cut and its tooltip says “${name.title}”`);
    }
    return problems;
  }, READABLE_PX);

test("beside an app's details, the List's names stay readable at the program's default size and a larger one", async () => {
  await openApp(session, "Google Chrome");
  await (await xpath("//button[@role='tab' and normalize-space(.)='List']")).click();
  await xpath("//section[@aria-label='Top 15 by CPU']//tr[@data-app]");
  // 1280×800 is the main window's own size before it is fitted to a screen.
  for (const [width, height] of [
    [1280, 800],
    [1500, 920],
  ]) {
    await session.manage().window().setRect({ width, height });
    await until(`the window at ${width} px`, () => session.executeScript(() => window.innerWidth).then((w) => w === width));
    await drawn(session);
    assert.ok((await session.findElements(By.xpath(panel))).length > 0, "the details stay open");
    assert.deepEqual(await listNameProblems(), [], `at ${width}×${height}`);
    await shot(`details-list-${width}`);
  }
  await (await xpath("//button[@role='tab' and normalize-space(.)='Tree']")).click();
});
