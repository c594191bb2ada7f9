// The first steps of a new user in the real program, with the mouse and the
// keyboard: the first-run panel's starters, each set up through its sheet and
// added switched off onto the canvas; the list's head at its initial and its
// narrowest width; the ways to start that aren't in the program yet, which
// say so where they were clicked; the gallery; and a template chosen in the
// picker of an empty pipeline, which fills it.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { after, before, test } from "node:test";

import { Key } from "selenium-webdriver";

import { openSession, scriptTimeouts, startDriver } from "./driver.mjs";
import { clickOn, css, current, dragEdge, press, progress, screenshot, state, waitFor } from "./page.mjs";

const LIST_INITIAL = 240;
const LIST_MIN = 180;

const database = () => `${process.env.XDG_DATA_HOME}/app.vantrel/pipelines.sqlite3`;
const sqlite = (sql) => JSON.parse(execFileSync("sqlite3", ["-json", database(), sql]).toString() || "[]");

const button = (within, text) => ({ xpath: `//*[contains(concat(' ', @class, ' '), ' ${within} ')]//button[normalize-space()="${text}"]` });
const sheetButton = (text) => ({ xpath: `//*[@data-sheet="draft"]//button[normalize-space()="${text}"]` });
const firstRunShown = async (session) => (await session.findElements(css("[data-panel='first-run']"))).length > 0;

// Where each of `selector`'s elements reaches outside its box `within`
// (padding and border left out), or has more text than it shows.
const overflows = (session, selector, within) =>
  session.executeScript(
    (selector, within) => {
      const problems = [];
      for (const el of document.querySelectorAll(selector)) {
        const box = el.closest(within);
        const b = box.getBoundingClientRect();
        const s = getComputedStyle(box);
        const inner = {
          left: b.left + parseFloat(s.borderLeftWidth) + parseFloat(s.paddingLeft),
          right: b.right - parseFloat(s.borderRightWidth) - parseFloat(s.paddingRight),
          bottom: b.bottom - parseFloat(s.borderBottomWidth),
        };
        const r = el.getBoundingClientRect();
        const what = `“${el.textContent.slice(0, 24)}”`;
        if (r.left < inner.left - 0.5 || r.right > inner.right + 0.5)
          problems.push(`${what} spans ${Math.round(r.left)}–${Math.round(r.right)} in ${Math.round(inner.left)}–${Math.round(inner.right)}`);
        if (r.bottom > inner.bottom + 0.5) problems.push(`${what} ends at ${Math.round(r.bottom)} below ${Math.round(inner.bottom)}`);
        if (el.scrollWidth > el.clientWidth + 1) problems.push(`${what} shows ${el.clientWidth} of ${el.scrollWidth} px`);
      }
      return problems;
    },
    selector,
    within,
  );

// Pairs of the starters' buttons that cover each other.
const overlapping = (session) =>
  session.executeScript(() => {
    const rects = [...document.querySelectorAll(".pl-starter")].map((el) => [el.textContent.slice(0, 20), el.getBoundingClientRect()]);
    const pairs = [];
    for (let i = 0; i < rects.length; i++)
      for (let j = i + 1; j < rects.length; j++) {
        const [a, ra] = rects[i];
        const [b, rb] = rects[j];
        if (ra.left < rb.right && rb.left < ra.right && ra.top < rb.bottom && rb.top < ra.bottom) pairs.push(`${a} / ${b}`);
      }
    return pairs;
  });

// The pipeline on show once it has this name and no sheet is left over it, read in one call.
const shownWithoutSheet = (session, name) =>
  state(session, `(s) => {
    const w = s.workflows.find((x) => x.id === s.currentId);
    return w?.name === ${JSON.stringify(name)} && !document.querySelector("[data-sheet]") ? { id: w.id, nodes: w.nodes } : null;
  }`);

const listWidth = (session) => session.executeScript(() => document.querySelector(".pl-sidebar").getBoundingClientRect().width);

let driver;
before(async () => {
  driver = await startDriver();
});
after(() => driver.stop());

test("a new user's first steps: starters, the list's head, and what isn't there yet", async () => {
  const session = await openSession(driver);
  try {
    await session.manage().setTimeouts(scriptTimeouts());
    await waitFor(session, "the first-run panel shows", () => firstRunShown(session));
    const starters = await waitFor(session, "the three starters are listed", async () => {
      const names = await session.executeScript(() => [...document.querySelectorAll(".pl-starter strong")].map((e) => e.textContent));
      return names.length === 3 ? names : null;
    });

    progress("the starters' texts inside their buttons");
    assert.deepEqual(await overflows(session, ".pl-starter > *", ".pl-starter"), []);
    assert.deepEqual(await overlapping(session), []);
    assert.deepEqual(await overflows(session, ".pl-starter", ".pl-starters"), []);
    await screenshot(session, "first-run-starters");

    progress("the list's head at its initial and its narrowest width");
    assert.equal(await listWidth(session), LIST_INITIAL);
    assert.deepEqual(await overflows(session, ".pl-side-head h2, .pl-side-head button", ".pl-sidebar"), []);
    // The list's top, down to its tools, and a little of the canvas side.
    const headShot = async (name) => {
      const w = await session.manage().window().getRect();
      const page = await session.executeScript(() => ({
        height: window.innerHeight,
        top: document.querySelector(".pl-sidebar").getBoundingClientRect().top,
        bottom: document.querySelector(".pl-side-tools").getBoundingClientRect().bottom,
      }));
      const top = w.y + w.height - page.height + page.top;
      await screenshot(session, name, { x: w.x, y: top, width: 320, height: Math.round(page.bottom - page.top) + 16 });
    };
    await headShot("sidebar-head");
    // The edge dragged well past the narrowest width stops there.
    await dragEdge(session, await session.findElement(css(".pl-sidebar .pl-pane-edge")), -120);
    await waitFor(session, "the list is at its narrowest", async () => (await listWidth(session)) === LIST_MIN);
    assert.deepEqual(await overflows(session, ".pl-side-head h2, .pl-side-head button", ".pl-sidebar"), []);
    await headShot("sidebar-head-narrow");
    await session.actions({ async: true }).doubleClick(await session.findElement(css(".pl-sidebar .pl-pane-edge"))).perform();
    await waitFor(session, "a double click takes it back", async () => (await listWidth(session)) === LIST_INITIAL);

    await session.navigate().refresh();
    await waitFor(session, "the first-run panel shows again", () => firstRunShown(session));

    progress("“From a template” shows the gallery; Escape closes it");
    await clickOn(session, button("pl-first-buttons", "From a template"));
    await waitFor(session, "the gallery lists the templates", async () => (await session.findElements(css("[data-sheet='gallery'] .gl-template"))).length > 3);
    await press(session, Key.ESCAPE);
    await waitFor(session, "Escape closes the gallery", async () => (await session.findElements(css("[data-sheet='gallery']"))).length === 0);
    assert.ok(await firstRunShown(session));

    for (const [i, name] of starters.entries()) {
      progress(`the starter “${name}”, set up and added`);
      await clickOn(session, { xpath: `//button[contains(@class,'pl-starter')][strong[normalize-space()="${name}"]]` });
      const title = await waitFor(session, "its set-up sheet shows", async () => {
        const found = await session.findElements(css("[data-sheet='draft'] h2"));
        return found.length ? found[0].getText() : null;
      });
      assert.equal(title, `Set up ${name}`);
      const words = await session.findElement(css("[data-sheet='draft']")).getText();
      assert.ok(words.includes("It's added switched off; nothing runs until you turn it on."), words);
      if (i === 0) await screenshot(session, "starter-draft");
      await clickOn(session, sheetButton("Add pipeline"));
      const added = await waitFor(session, "it is added and shown", () => shownWithoutSheet(session, name));
      assert.deepEqual(sqlite(`SELECT name, enabled FROM workflows WHERE id = '${added.id}'`), [{ name, enabled: 0 }]);
      const steps = added.nodes.filter((n) => n.kind !== "empty").map((n) => n.id).sort();
      assert.ok(steps.length >= 2, `${name} has its steps`);
      const drawn = await waitFor(session, "its steps are on the canvas", async () => {
        const ids = await session.executeScript(() => [...document.querySelectorAll(".react-flow__node")].map((el) => el.dataset.id).sort());
        return ids.length === steps.length ? ids : null;
      });
      assert.deepEqual(drawn, steps);
      assert.equal(await session.findElement(css(".pl-header .pl-switch")).getAttribute("aria-checked"), "false");
      assert.equal(await session.findElement(css(`.pl-item[data-item="${added.id}"] .pl-switch`)).getAttribute("aria-checked"), "false");
      if (i === 0) await screenshot(session, "starter-added");
      await clickOn(session, button("pl-header", "Delete"));
      await clickOn(session, css(".pl-header button.pl-danger"));
      await waitFor(session, "deleted, the first-run panel is back", () => firstRunShown(session));
    }

    progress("planning from the picker, with no local AI here");
    await clickOn(session, button("pl-first-buttons", "Start from a blank pipeline"));
    await waitFor(session, "the picker's field has the focus", () =>
      session.executeScript(() => document.activeElement?.classList.contains("pl-pick-search")),
    );
    await press(session, "zzqx wobble");
    await clickOn(session, button("pl-picker", "Plan it with the local AI"));
    const failed = await waitFor(session, "the planner says why it couldn't plan", async () => {
      const found = await session.findElements(css("[data-panel='plan'][data-stage='error']"));
      return found.length ? found[0].getText() : null;
    });
    assert.match(failed, /Try again/);
    assert.equal((await session.findElements(css(".pl-picker"))).length, 0, "planning closed the picker");
    await screenshot(session, "picker-plan-failed");
    await clickOn(session, button("pn-panel", "Close"));
    await waitFor(session, "Close ends the plan", async () => (await state(session, "(s) => s.plan")) === null);
    // Enter with no match plans too, and Escape cancels.
    await clickOn(session, button("pl-toolbar", "+ Add node"));
    await waitFor(session, "the picker's field has the focus", () =>
      session.executeScript(() => document.activeElement?.classList.contains("pl-pick-search")),
    );
    await press(session, "zzqx wobble frobnicate", Key.ENTER);
    await waitFor(session, "Enter with no match plans it", async () => (await session.findElements(css("[data-panel='plan']"))).length === 1);
    await press(session, Key.ESCAPE);
    await waitFor(session, "Escape cancels it", async () => (await state(session, "(s) => s.plan")) === null);
    assert.equal((await current(session)).nodes.length, 0, "nothing was placed");

    progress("a template from the picker fills the empty pipeline it was chosen on");
    const blank = await current(session);
    assert.equal(blank.nodes.length, 0);
    await clickOn(session, button("pl-toolbar", "+ Add node"));
    await clickOn(session, { xpath: "//*[contains(@class,'pl-picker')]//button[span[normalize-space()='Templates']]" });
    // Scrolled to in the picker's list, as the wheel would.
    const template = { xpath: `//*[contains(@class,'pl-picker')]//button[span[normalize-space()="${starters[0]}"]]` };
    await session.executeScript("arguments[0].scrollIntoView({ block: 'center' })", await waitFor(session, "the templates are listed", async () => (await session.findElements(template))[0]));
    await clickOn(session, template);
    await waitFor(session, "its set-up sheet shows", async () => (await session.findElements(sheetButton("Add pipeline"))).length > 0);
    await clickOn(session, sheetButton("Add pipeline"));
    const filled = await waitFor(session, "the template is added", () => shownWithoutSheet(session, starters[0]));
    assert.equal(filled.id, blank.id, "into the pipeline it was chosen on");
    assert.ok(filled.nodes.length >= 2);
    assert.deepEqual(sqlite("SELECT id, name, enabled FROM workflows"), [{ id: blank.id, name: starters[0], enabled: 0 }]);
    assert.deepEqual(await state(session, "(s) => s.workflows.map((w) => w.id)"), [blank.id]);
    await waitFor(session, "its steps are on the canvas", async () => (await session.findElements(css(".react-flow__node"))).length === filled.nodes.length);
  } finally {
    await session.quit();
  }
});
