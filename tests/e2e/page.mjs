// What the page tests share: screenshots from the X server, the store as
// the page holds it, waits that leave a screenshot when they fail, keys and
// clicks as a user gives them.
import { execFileSync, spawn } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { Key, Origin } from "selenium-webdriver";

import { inPage, startDriver, timeToLimit, until } from "./driver.mjs";

const screens = process.env.VANTREL_E2E_SCREENS;

export const css = (selector) => ({ css: selector });

// WebKitWebDriver's screenshots never answer under the virtual display: the
// window's pixels come from the X server. Without a rectangle, the window's.
export async function screenshot(session, name, rect = null) {
  if (!screens) return;
  mkdirSync(screens, { recursive: true });
  // On a Wayland desktop the compositor's whole output: sway shows it to
  // grim, weston (started with --debug) to its screenshooter, which names the
  // file itself in the folder it runs in.
  if (process.env.WAYLAND_DISPLAY) {
    if (process.env.SWAYSOCK) {
      execFileSync("grim", [`${screens}/${name}.png`]);
      return;
    }
    const dir = mkdtempSync(join(tmpdir(), "shot-"));
    try {
      execFileSync("weston-screenshooter", [], { cwd: dir, timeout: timeToLimit() });
      const [taken] = readdirSync(dir);
      copyFileSync(join(dir, taken), `${screens}/${name}.png`);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
    return;
  }
  const r = rect ?? (await session.manage().window().getRect());
  const clamp = (v) => Math.max(0, Math.round(v));
  execFileSync("python3", ["xshot.py", `${screens}/${name}.png`, ...[r.x, r.y, r.width, r.height].map(clamp).map(String)]);
}

// `pick` (the text of a function of the pipeline store's state) applied in the page.
export const state = async (session, pick) =>
  (await inPage(session, `() => (${pick})(window.__vantrelStores.pipelines.getState())`)).value;

export const current = (session) =>
  state(session, "(s) => { const w = s.workflows.find((x) => x.id === s.currentId); return w && { id: w.id, name: w.name, enabled: w.enabled, nodes: w.nodes, edges: w.edges }; }");

// Resolves once what a click or key changed in the page is on screen and has
// stopped moving: the page has drawn twice, no transition or finite animation
// still runs (the endless ones, such as a moving pipe, never stop), and
// nothing is marked busy (the canvas, from when it is due to move its view by
// itself until the view holds still).
export const drawn = (session) =>
  session.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const settle = () =>
      requestAnimationFrame(() =>
        requestAnimationFrame(() => {
          const moving = document.getAnimations().filter((a) =>
            a.playState === "running" && Number.isFinite(a.effect?.getComputedTiming().endTime ?? Infinity));
          if (moving.length) Promise.all(moving.map((a) => a.finished.catch(() => null))).then(settle);
          else if (document.querySelector("[aria-busy='true']")) settle();
          else done();
        }),
      );
    settle();`);

// Resolves once the page's edits are saved and the saves answered: an answer
// can change the sentences above the canvas, which moves the canvas.
export const saved = (session) => inPage(session, () => window.__vantrelStores.pipelines.getState().flushSave());

export const progress = (what) => console.log(`${new Date().toISOString().slice(11, 19)} ${what}`);

// Waits for `check` to answer something truthy, as `until` does, and leaves
// a screenshot of the window when the wait fails.
export async function waitFor(session, what, check) {
  try {
    return await until(what, check);
  } catch (failure) {
    await screenshot(session, "failed").catch(() => {});
    throw failure;
  }
}

export const ctrl = (session, ...keys) => {
  const a = session.actions({ async: true }).keyDown(Key.CONTROL);
  for (const k of keys) a.keyDown(k);
  for (const k of [...keys].reverse()) a.keyUp(k);
  return a.keyUp(Key.CONTROL).perform();
};

export const press = (session, ...keys) => session.actions({ async: true }).sendKeys(...keys).perform();

// A click in the middle of an element, with Ctrl held when asked.
export async function clickOn(session, locator, withCtrl = false) {
  const r = await session.executeScript((el) => el.getBoundingClientRect().toJSON(), await session.findElement(locator));
  if (withCtrl) await session.actions({ async: true }).keyDown(Key.CONTROL).pause(100).perform();
  await session
    .actions({ async: true })
    .move({ origin: Origin.VIEWPORT, x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) })
    .press()
    .pause(50)
    .release()
    .perform();
  if (withCtrl) await session.actions({ async: true }).keyUp(Key.CONTROL).perform();
  await drawn(session);
}

// A scratch folder, a notification server (dunst) on the test's session bus
// and the driver, for a test file's before(); `end` stops what it started.
// A pane's edge taken by the mouse and dragged `dx` across, in two moves as a hand does.
export async function dragEdge(session, edge, dx) {
  const e = await edge.getRect();
  const at = { x: Math.round(e.x + e.width / 2), y: Math.round(e.y + e.height / 2) };
  await session
    .actions({ async: true })
    .move({ origin: Origin.VIEWPORT, ...at })
    .press()
    .move({ origin: Origin.VIEWPORT, x: at.x + Math.sign(dx) * 30, y: at.y, duration: 100 })
    .move({ origin: Origin.VIEWPORT, x: at.x + dx, y: at.y, duration: 200 })
    .release()
    .perform();
}

// Bounded: a call that hangs would stop the test's own time-outs too.
const xdotool = (...args) => execFileSync("xdotool", args, { timeout: timeToLimit() }).toString().trim();

// Gives the X focus to the window with this exact title, as a click on it
// would under a window manager.
export const focusXWindow = (title) =>
  xdotool("windowfocus", "--sync", xdotool("search", "--onlyvisible", "--name", `^${title.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`).split("\n")[0]);

// The first visible window xdotool finds by `search`, or null.
function visibleWindow(search) {
  try {
    return xdotool("search", "--onlyvisible", ...search).split("\n")[0] || null;
  } catch {
    return null;
  }
}

// A window outside WebDriver's reach (a file dialog, the keyring's prompt),
// found by xdotool's `search` words, focused (no window manager hands it the
// focus), then given what a user types: { type } texts and { key } names.
// The X server delivers the keys in order, after the focus, to a window that
// is on screen: whatever the client does with them, it does in that order.
export async function answerXWindow(session, what, search, keys) {
  const window = await waitFor(session, what, () => visibleWindow(search));
  xdotool("windowfocus", "--sync", window);
  for (const k of keys) {
    if (k.type) xdotool("type", "--delay", "20", k.type);
    else xdotool("key", k.key);
  }
}

// A file chooser of the program answered with a typed path: focused, the
// path typed into its location field (`field` opens or selects it), then
// Return; answered once the dialog is gone. GTK's location field completes
// the folders of a typed path as they load, and a Return that comes while it
// does is taken by the completion: as a user would, the path is given again
// with Return while the dialog stays open, for as long as the test's budget
// lasts. Before keys, the page has drawn twice, so the program has taken in
// the dialog's coming on screen.
const RETURN_AGAIN_MS = 5000;
export async function answerFileChooser(session, what, search, path, { field = "ctrl+l" } = {}) {
  const open = () => visibleWindow(search);
  let window = await waitFor(session, what, open);
  for (;;) {
    xdotool("windowfocus", "--sync", window);
    await drawn(session);
    xdotool("key", field);
    await drawn(session);
    xdotool("key", "ctrl+a");
    xdotool("type", "--delay", "20", path);
    await drawn(session);
    xdotool("key", "Return");
    const again = Date.now() + RETURN_AGAIN_MS;
    await waitFor(session, `${what}: it takes ${path} and closes`, () => !open() || Date.now() > again);
    window = open();
    if (!window) return;
    progress(`${what}: the dialog is still open; the path again`);
  }
}

export async function startRig(prefix) {
  const work = mkdtempSync(join(tmpdir(), prefix));
  writeFileSync(join(work, "dunstrc"), "[global]\n    markup = full\n");
  const dunst = spawn("dunst", ["-config", join(work, "dunstrc")], { stdio: "ignore" });
  const driver = await startDriver();
  return {
    work,
    driver,
    end() {
      driver.stop();
      process.kill(dunst.pid, "SIGTERM");
      rmSync(work, { recursive: true, force: true });
    },
  };
}

// The program's pipelines database, asked with sqlite3 as a person would.
export const sqlite = (sql) =>
  JSON.parse(execFileSync("sqlite3", ["-json", `${process.env.XDG_DATA_HOME}/app.vantrel/pipelines.sqlite3`, sql]).toString() || "[]");
export const storedPipelines = () => sqlite("SELECT id, graph FROM workflows").map((row) => ({ id: row.id, ...JSON.parse(row.graph) }));

// The text of every element the selector finds, as the document holds it.
export const textsOf = (session, selector) =>
  session.executeScript((s) => [...document.querySelectorAll(s)].map((el) => el.textContent), selector);

// Every JavaScript and CSS file the page on show has asked for so far (a
// superset of what comes before its first paint: the program's own scheme
// keeps no resource timing), with their sizes as the build made them.
export async function loadedAssets(session) {
  const { value } = await inPage(session, () => ({
    files: [
      ...new Set(
        [...document.querySelectorAll("script[src], link[href]")]
          .map((e) => e.getAttribute("src") ?? e.getAttribute("href"))
          .filter((href) => /\.(js|css)$/.test(href)),
      ),
    ],
    paint: Math.round(performance.getEntriesByType("paint")[0]?.startTime ?? -1),
  }));
  // The program serves the build's files unchanged.
  value.bytes = value.files.reduce((sum, f) => sum + statSync(`${process.env.VANTREL_UI_DIST}${f}`).size, 0);
  return value;
}
