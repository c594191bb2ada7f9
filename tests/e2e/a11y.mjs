// What a keyboard and a screen-reader user meet in the real window: keys
// sent to whatever has the focus, what has it (never the page itself) and
// whether it shows so, and axe-core's WCAG 2.1 A and AA checks.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

import { Key } from "selenium-webdriver";

import { waitFor } from "./page.mjs";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

// The element with the focus as the page holds it: its tag, classes, text,
// name and where it sits, read in one call; with `also`, whether an element
// of that selector is on the page in the same read.
export const focused = (session, also = null) =>
  session.executeScript((also) => {
    const el = document.activeElement;
    if (!el || el === document.body) return { body: true };
    const style = getComputedStyle(el);
    // An edge of the canvas shows its focus on its line.
    const line = el.classList.contains("react-flow__edge") ? el.querySelector(".react-flow__edge-path") : null;
    return {
      body: false,
      tag: el.tagName.toLowerCase(),
      text: el.textContent.trim().replace(/\s+/g, " ").slice(0, 80),
      label: el.getAttribute("aria-label"),
      role: el.getAttribute("role"),
      setting: el.closest("[data-setting]")?.getAttribute("data-setting") ?? null,
      app: el.getAttribute("data-app"),
      within: ["[data-sheet]", "[role=dialog]", ".pl-picker", ".pl-header", ".top-bar", ".pl-settings", ".graph-canvas", ".detail-panel"].filter((s) => el.closest(s)),
      classes: [...el.classList],
      ring: line ? parseFloat(getComputedStyle(line).strokeWidth) >= 3 : style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2,
      present: also ? document.querySelector(also) !== null : null,
    };
  }, also);

// Asserts that what has the focus is what `is` accepts and that it shows a ring.
export async function assertFocus(session, what, is, also = null) {
  const f = await waitFor(session, `the focus on ${what}`, async () => {
    const now = await focused(session, also);
    return !now.body && is(now) ? now : null;
  });
  assert.ok(f.ring, `${what} shows a focus ring (${JSON.stringify(f)})`);
  return f;
}

// Presses Tab (or Shift+Tab) as a person does until the focus is on what `is`
// accepts; at most `most` presses, never onto the page itself, and each stop
// on the way shows its ring.
export async function tabTo(session, what, is, { back = false, most = 40 } = {}) {
  for (let i = 0; i < most; i++) {
    const keys = session.actions({ async: true });
    await (back ? keys.keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT) : keys.sendKeys(Key.TAB)).perform();
    const now = await focused(session);
    assert.ok(!now.body, `Tab towards ${what} left the focus on the page`);
    assert.ok(now.ring, `on the way to ${what}, the focus shows a ring (${JSON.stringify(now)})`);
    if (is(now)) return assertFocus(session, what, is);
  }
  assert.fail(`${what} wasn't reached in ${most} presses of ${back ? "Shift+Tab" : "Tab"}`);
}

// axe-core's WCAG 2.1 A and AA rules over the page as it is now: the rule,
// its help and the first offending element of each violation.
export async function axeViolations(session) {
  // Given as a script of its own, as the driver runs every script: the page's policy allows no eval.
  if (!(await session.executeScript("return Boolean(window.axe)"))) await session.executeScript(`${axeSource}\nreturn Boolean(window.axe);`);
  return session.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.axe
       .run(document, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] }, resultTypes: ["violations"] })
       .then((r) => done(r.violations.map((v) => ({ rule: v.id, help: v.help, at: v.nodes[0]?.target.join(" "), html: v.nodes[0]?.html.slice(0, 160) }))), (e) => done([{ rule: "axe failed", help: String(e) }]));`,
  );
}
