// Step settings in the real program, filled in with the mouse and keyboard:
// a schedule that writes a file through the form ({{ and the inline list),
// switched on through the permission review and run; a desktop notification
// as dunst receives it; an HTTP request step's Find fields against a loopback
// nginx and the step after it offering them; a note that survives a restart;
// and screenshots of the column for a person to look at.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Key } from "selenium-webdriver";

import { freePort, inPage, openSession, scriptTimeouts, startDriver } from "./driver.mjs";
import { button, chooseOption, css, current, drawn, nextAfter, pick, progress, screenshot, selectNode, setting, switchOn, textOf, typeInto, waitFor, waitSaved } from "./ui.mjs";

const database = () => `${process.env.XDG_DATA_HOME}/app.vantrel/pipelines.sqlite3`;
const sqlite = (...args) => execFileSync("sqlite3", [...args]).toString();
const FIRST_LOAD_MOST = 400 * 1024;
const MCP_SERVER = new URL("../mcp/peers/settings_tools_server.mjs", import.meta.url).pathname;

const stored = () =>
  JSON.parse(sqlite("-json", database(), "SELECT id, name, enabled, graph FROM workflows;") || "[]").map((row) => ({
    ...row,
    ...JSON.parse(row.graph),
  }));

let driver;
let work;
let dunst;
let nginx;
let nginxPort;
before(async () => {
  work = mkdtempSync(join(tmpdir(), "vantrel-settings-"));
  // A notification server of this test's own, on the test's session bus.
  writeFileSync(join(work, "dunstrc"), "[global]\n    markup = full\n");
  dunst = spawn("dunst", ["-config", join(work, "dunstrc")], { stdio: "ignore" });
  // A JSON file on a loopback web server.
  // nginx's worker runs as another user: it reads the site through open folders.
  chmodSync(work, 0o755);
  mkdirSync(join(work, "www"), { mode: 0o755 });
  writeFileSync(join(work, "www", "weather.json"), JSON.stringify({ city: "Lisbon", temperature: 21.5, sky: { summary: "Clear" } }));
  nginxPort = await freePort();
  writeFileSync(
    join(work, "nginx.conf"),
    `daemon off; worker_processes 1; pid ${work}/nginx.pid; error_log ${work}/nginx-error.log;
events { worker_connections 16; }
http { access_log off; client_body_temp_path ${work}/tmp; proxy_temp_path ${work}/tmp; fastcgi_temp_path ${work}/tmp; uwsgi_temp_path ${work}/tmp; scgi_temp_path ${work}/tmp;
  types { application/json json; }
  server { listen 127.0.0.1:${nginxPort}; root ${work}/www; } }`,
  );
  mkdirSync(join(work, "tmp"));
  nginx = spawn("nginx", ["-c", join(work, "nginx.conf"), "-p", work], { stdio: "ignore" });
  driver = await startDriver();
});
after(() => {
  driver?.stop();
  if (dunst) process.kill(dunst.pid, "SIGTERM");
  if (nginx) process.kill(nginx.pid, "SIGTERM");
  if (work) rmSync(work, { recursive: true, force: true });
});

test("a new user fills in steps through their settings, runs them and finds what they did", async () => {
  const session = await openSession(driver);
  const out = join(work, "written");
  mkdirSync(out);
  try {
    await session.manage().setTimeouts(scriptTimeouts());
    await waitFor(session, "the first-run panel shows", async () => (await session.findElements(css("[data-panel='first-run']"))).length > 0);
    const chunks = () => session.executeScript(() => [...document.querySelectorAll("script[src], link[rel='modulepreload'], link[rel='stylesheet']")].map((el) => el.getAttribute("src") ?? el.getAttribute("href")));
    // What the document asked for by now is a superset of what came before the
    // first paint; the sizes are those of the built files the program carries.
    const first = [...new Set(await chunks())].map((path) => new URL(path, "vantrel://app/").pathname);
    const bytes = first.reduce((sum, path) => sum + statSync(`${process.env.VANTREL_E2E_UI_DIST}${path}`).size, 0);
    console.log(`first load: ${bytes} bytes of JavaScript and CSS in ${first.length} files`);
    assert.ok(bytes <= FIRST_LOAD_MOST, `${bytes} bytes before the first paint`);
    assert.ok(!first.some((path) => /SettingsColumn/.test(path)), "no settings code before a step is selected");

    progress("a schedule and a Write text file step");
    await session.findElement(css(".pl-side-head .pl-primary")).click();
    const trigger = await pick(session, "schedule", "local.schedule.every");
    await nextAfter(session, trigger);
    const write = await pick(session, "write text file", "local.file.write");
    session.pipelineId = (await current(session)).id;

    progress("the schedule's settings");
    await selectNode(session, trigger);
    assert.ok((await chunks()).some((path) => /SettingsColumn/.test(path)), "the settings chunk loads on the first selection");
    assert.match(await textOf(session, ".st-column"), /Schedule/);
    // A cleared number box removes the setting; the save says so.
    await typeInto(session, setting("every"), "");
    await waitSaved(session, stored, "the cleared Every is removed", (w) => w.nodes.find((n) => n.id === trigger).config.every === undefined);
    await typeInto(session, setting("every"), "1");
    await waitSaved(session, stored, "Every is 1", (w) => w.nodes.find((n) => n.id === trigger).config.every === 1);
    await screenshot(session, "settings-schedule");

    progress("the write step, filled in through its form");
    await selectNode(session, write);
    await typeInto(session, setting("folder"), out);
    await typeInto(session, setting("name"), "tick");
    // A misspelt field says so, with the near one.
    await typeInto(session, setting("text"), "Fired at {{trigger.firdAt}}");
    const warning = await waitFor(session, "the unknown field's sentence", async () => textOf(session, ".st-column [data-setting='text'] [data-token-note='unknown']"));
    assert.match(warning, /^Uses \{\{trigger\.firdAt\}\}, which the trigger \(Schedule\) doesn't hand on, so it will be empty\. Did you mean \{\{trigger\.firedAt\}\}\?$/);
    await screenshot(session, "settings-write-warning");
    // {{ and the inline list.
    await typeInto(session, setting("text"), "Fired at {{tri");
    const option = await waitFor(session, "the inline list offers the trigger's fields first", () =>
      session.executeScript(() => {
        const items = [...document.querySelectorAll(".st-inline [data-token]")];
        return items[0]?.dataset.token.startsWith("trigger.") ? (items.find((i) => i.dataset.token === "trigger.firedAt") ?? null) : null;
      }),
    );
    await screenshot(session, "settings-inline-list");
    await session.actions({ async: true }).move({ origin: option }).click().perform();
    await waitSaved(session, stored, "the settings are saved as typed", (w) => {
      const c = w.nodes.find((n) => n.id === write).config;
      return c.folder === out && c.name === "tick" && c.text === "Fired at {{trigger.firedAt}}";
    });
    assert.match(await textOf(session, ".st-column [data-setting='text']"), /\{\{trigger\.firedAt\}\}: When it fired/);

    progress("switched on through the review, then Run now");
    await switchOn(session);
    const before = Date.now();
    await (await button(session, "Run now", ".pl-header")).click();
    const file = await waitFor(session, "the file is written", async () => readdirSync(out).find((f) => f.startsWith("tick")));
    const written = readFileSync(join(out, file), "utf8");
    const fired = Number(/^Fired at (\d+)$/.exec(written)?.[1]);
    assert.ok(Math.abs(fired - before) < 120000, `the trigger's time is in the file: ${written}`);
    await waitFor(session, "a succeeded run is stored", async () =>
      sqlite(database(), `SELECT status FROM runs WHERE workflow_id = '${session.pipelineId}';`).includes("succeeded"),
    );

    progress("a desktop notification as dunst shows it");
    await nextAfter(session, trigger);
    const notify = await pick(session, "desktop notification", "local.notify.desktop");
    await selectNode(session, notify);
    await typeInto(session, setting("title"), "Vantrel settings check");
    await typeInto(session, setting("body"), "It ran at {{trigger.when}}");
    await waitSaved(session, stored, "the title is saved", (w) => w.nodes.find((n) => n.id === notify)?.config.title === "Vantrel settings check");
    // The new step asks to be reviewed before it runs on its own.
    await (await button(session, "Run now", ".pl-header")).click();
    await waitFor(session, "dunst shows the title", async () => execFileSync("dunstctl", ["history"]).toString().includes("Vantrel settings check"));

    progress("an HTTP request step with Find fields, and the step after it");
    await nextAfter(session, trigger);
    const http = await pick(session, "http request", "web.http.request");
    await selectNode(session, http);
    await typeInto(session, setting("url"), `http://127.0.0.1:${nginxPort}/weather.json`);
    await (await button(session, "Find fields", ".st-column")).click();
    const found = await waitFor(session, "the fields are found", async () => {
      const shown = await textOf(session, "[data-piece='field-finder']");
      return /field\(?s?\)? found in the answer|fields found in the answer/.test(shown) && shown;
    });
    assert.match(found, /\{\{body\.city\}\} · e\.g\. Lisbon/);
    await screenshot(session, "settings-field-finder");
    await waitSaved(session, stored, "the found fields are kept", (w) => (w.nodes.find((n) => n.id === http)?.config.foundFields ?? []).some((f) => f.name === "body.city"));
    await nextAfter(session, http);
    const after = await pick(session, "desktop notification", "local.notify.desktop");
    await selectNode(session, after);
    const panel = await waitFor(session, "Fields you can use shows", async () => (await session.findElements(css(".st-fields-panel summary")))[0]);
    await panel.click();
    await waitFor(session, "the step after offers the found fields", async () =>
      (await session.findElements(css(".st-fields-panel [data-token='body.city']"))).length > 0,
    );

    progress("sounds, a script and a note");
    await nextAfter(session, trigger);
    const sound = await pick(session, "play a sound", "local.notify.sound");
    await selectNode(session, sound);
    await session.findElement(css(".st-column [data-setting='sound'] .st-dropdown")).click();
    await waitFor(session, "the sound list opens", async () => (await session.findElements(css(".st-sound-row"))).length > 0);
    await session.actions({ async: true }).sendKeys(Key.ARROW_DOWN).perform();
    await screenshot(session, "settings-sound-list");
    await session.actions({ async: true }).sendKeys(Key.ENTER).perform();
    await waitSaved(session, stored, "the highlighted sound is chosen", (w) => w.nodes.find((n) => n.id === sound)?.config.sound === "ping");

    await nextAfter(session, trigger);
    const script = await pick(session, "custom step", "custom.script");
    await selectNode(session, script);
    await typeInto(session, setting("description"), "Counts the words of the text");
    await typeInto(session, setting("outputs"), "words: number");
    await waitFor(session, "the review lists what it adds", async () => /Adds: words: number/.test(await textOf(session, "[data-piece='script-review']")));
    await session.executeScript(() => document.querySelector("[data-setting='source']").scrollIntoView({ block: "start" }));
    await drawn(session);
    await screenshot(session, "settings-custom-script");

    progress("an MCP tool step from a server on this computer");
    // The server is added as the Accounts panel will add it.
    const server = await inPage(
      session,
      async (bridge, program) => {
        const added = await bridge.invoke("pipelines_mcp_add", { name: "Notes", transport: { kind: "local", command: "node", args: [program] }, token: null });
        await bridge.invoke("pipelines_mcp_approve", { id: added.id, runHash: added.runHash });
        await bridge.invoke("pipelines_mcp_tools", { id: added.id });
        await window.__vantrelStores.pipelines.getState().readMcpServers();
        return added.id;
      },
      MCP_SERVER,
    );
    assert.ok(server.value, JSON.stringify(server));
    await nextAfter(session, trigger);
    const tool = await pick(session, "mcp tool", "mcp.tool");
    await selectNode(session, tool);
    await chooseOption(session, `#st-${tool}-server`, "Notes");
    await chooseOption(session, `#st-${tool}-tool`, "Find notes");
    await typeInto(session, `#st-${tool}-arg-query`, "invoice {{trigger.when}}");
    await waitSaved(session, stored, "the tool and its argument are saved", (w) => {
      const c = w.nodes.find((n) => n.id === tool)?.config;
      return c?.tool === "find_notes" && c.toolHash !== "" && c.arguments?.query === "invoice {{trigger.when}}";
    });
    const says = await textOf(session, ".st-server-says");
    assert.equal(says, "From the server: “Finds the notes whose text matches, newest first. <b>Never</b> changes a note.” It says it only reads.");
    assert.equal(await textOf(session, `[for="st-${tool}-arg-query"]`), "Words to find (needed)");
    assert.equal(await (await session.findElement(css(`#st-${tool}-arg-since`))).getAttribute("placeholder"), "JSON, or {{field}}");
    await screenshot(session, "settings-mcp-tool");

    await inPage(session, () => window.__vantrelStores.pipelines.getState().selectNode(null));
    await session.actions({ async: true }).sendKeys("n").perform();
    const note = await pick(session, "note", "core.note");
    await selectNode(session, note);
    await typeInto(session, setting("text"), "Ask Priya before changing the folder");
    await waitSaved(session, stored, "the note is saved", (w) => w.nodes.find((n) => n.id === note)?.config.text === "Ask Priya before changing the folder");
    await screenshot(session, "settings-note");
  } finally {
    await session.quit();
  }

  progress("the note after a restart");
  const again = await openSession(driver);
  try {
    await again.manage().setTimeouts(scriptTimeouts());
    const w = stored()[0];
    const note = w.nodes.find((n) => n.typeId === "core.note");
    await waitFor(again, "the canvas shows the note", async () => (await textOf(again, `.react-flow__node[data-id="${note.id}"]`)).includes("Ask Priya"));
    await selectNode(again, note.id);
    const box = await again.findElement(css(setting("text")));
    assert.equal(await box.getAttribute("value"), "Ask Priya before changing the folder");
  } finally {
    await again.quit();
  }
});
