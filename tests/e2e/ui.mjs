// Filling in steps as a user does: picking kinds, selecting nodes, typing
// into settings and choosing options, on top of what the page tests share.

import assert from "node:assert/strict";

import { By, Key } from "selenium-webdriver";

import { inPage } from "./driver.mjs";
import { css, current, drawn, saved, screenshot, state, waitFor } from "./page.mjs";

export { css, current, drawn, progress, screenshot, state, waitFor } from "./page.mjs";

export const textOf = async (session, selector) => {
  const found = await session.findElements(css(selector));
  return found.length ? found[0].getText() : "";
};

export const button = (session, label, within = "") =>
  waitFor(session, `the “${label}” button`, async () => {
    for (const b of await session.findElements(css(`${within} button`))) if ((await b.getText()) === label && (await b.isDisplayed())) return b;
    return null;
  });

// A button by the words the page holds, within a part of the page: the
// driver reads no text from a button that clips its own overflow.
export const buttonNamed = (session, label, within) =>
  waitFor(session, `the “${label}” button`, () =>
    session.executeScript(
      (root, text) => [...document.querySelectorAll(`${root} button`)].find((b) => b.getClientRects().length > 0 && b.textContent === text) ?? null,
      within,
      label,
    ),
  );

// Clicks that button once it can be clicked, brought into view first.
export async function clickNamed(session, label, within) {
  const b = await buttonNamed(session, label, within);
  await waitFor(session, `“${label}” can be clicked`, () => b.isEnabled());
  await session.executeScript((el) => el.scrollIntoView({ block: "center" }), b);
  await b.click();
}

export async function typeInto(session, selector, text) {
  const el = await waitFor(session, `the field ${selector}`, async () => (await session.findElements(css(selector)))[0]);
  await el.click();
  // Everything there is replaced with keys, as a user does.
  await session.actions({ async: true }).keyDown(Key.CONTROL).sendKeys("a").keyUp(Key.CONTROL).sendKeys(Key.BACK_SPACE).perform();
  if (text) await session.actions({ async: true }).sendKeys(text).perform();
  return el;
}

// Picks a kind in the open picker by typing and Enter, then closes it.
export async function pick(session, query, typeId) {
  const field = await waitFor(session, "the picker's field", async () => (await session.findElements(css(".pl-pick-search")))[0]);
  await field.sendKeys(Key.END, Key.BACK_SPACE.repeat(40), query);
  const offered = await waitFor(session, `${typeId} is offered`, async () => (await session.findElements(css(`.pl-pick-kind[data-kind="${typeId}"]`)))[0]);
  await offered.click();
  const added = await waitFor(session, `${typeId} is added`, async () => (await current(session))?.nodes.find((n) => n.typeId === typeId && !seen.has(n.id)));
  seen.add(added.id);
  // After a step with outputs the picker asks what comes next, in the same
  // change of the store that added the step.
  await drawn(session);
  if ((await session.findElements(css(".pl-picker"))).length > 0) {
    await session.actions({ async: true }).sendKeys(Key.ESCAPE).perform();
    await waitFor(session, "the picker closes", async () => (await session.findElements(css(".pl-picker"))).length === 0);
  }
  return added.id;
}
// Nodes a test already picked, so the next pick of the same kind finds the new one.
const seen = new Set();

// Clicks a node on the canvas and waits for its settings.
export async function selectNode(session, id) {
  await saved(session);
  await session.findElement(css(".react-flow__controls-fitview")).click();
  await drawn(session);
  const el = await waitFor(session, `node ${id} on the canvas`, async () => (await session.findElements(css(`.react-flow__node[data-id="${id}"] .pl-node-name, .react-flow__node[data-id="${id}"]`)))[0]);
  await session.actions({ async: true }).move({ origin: el }).click().perform();
  await settingsShown(session, id);
}

// Waits for the settings column of node `id`: the selection and the column
// on show read in one call of the page, so the column is the selected node's
// (the first one comes with a chunk of its own, after the selection).
export const settingsShown = (session, id) =>
  waitFor(session, `the settings of ${id}`, () =>
    state(
      session,
      `(s) => {
        const node = s.workflows.find((w) => w.id === s.currentId)?.nodes.find((n) => n.id === ${JSON.stringify(id)});
        return s.selectedNodeId === node?.id && document.querySelector(".st-column")?.dataset.kind === node.typeId;
      }`,
    ),
  );

// Opens the picker from a node's output handle.
export async function nextAfter(session, id, port = "out") {
  await inPage(session, () => window.__vantrelStores.pipelines.getState().selectNode(null));
  await saved(session);
  await session.findElement(css(".react-flow__controls-fitview")).click();
  await drawn(session);
  const h = await session.findElement(css(`.react-flow__node[data-id="${id}"] .react-flow__handle.source[data-handleid="${port}"]`));
  await session.actions({ async: true }).move({ origin: h }).click().perform();
}

// Chooses an option of a select by its text, with the keyboard.
export async function chooseOption(session, selector, label) {
  const select = await waitFor(session, `${selector} offers “${label}”`, () =>
    session.executeScript(
      (s, text) => {
        const el = document.querySelector(s);
        return el && [...el.options].some((o) => o.text === text) ? el : null;
      },
      selector,
      label,
    ),
  );
  for (const option of await select.findElements(css("option"))) if ((await option.getText()) === label) await option.click();
  await waitFor(session, `“${label}” is chosen`, async () => (await session.executeScript((e) => e.options[e.selectedIndex]?.text, select)) === label);
}

export const setting = (name) => `.st-column [data-setting="${name}"] .st-input`;

export const waitSaved = (session, stored, what, check) =>
  waitFor(session, what, async () => {
    const w = stored().find((x) => x.id === (session.pipelineId ?? x.id));
    return w && check(w) ? w : null;
  });

// Switches the pipeline on with the header's switch, through its review.
export async function switchOn(session) {
  await session.findElement(css(".pl-header .pl-switch")).click();
  const accept = await waitFor(session, "the permission review asks", async () => {
    for (const b of await session.findElements(css("[data-sheet='review'] button")))
      if ((await b.getText()) === "Switch on") return b;
    return null;
  });
  await screenshot(session, "settings-permission-review");
  await accept.click();
  await waitFor(session, "the pipeline is on, and its switch says so", () =>
    state(
      session,
      `(s) => s.workflows.find((w) => w.id === s.currentId)?.enabled === true &&
        document.querySelector(".pl-header .pl-switch")?.getAttribute("aria-checked") === "true"`,
    ),
  );
}


// The box a label names (by its own words, or all of them), within a part of the page.
export const labelledBox = (session, label, within) =>
  waitFor(session, `the field “${label}”`, () =>
    session.executeScript(
      (root, text) => {
        for (const l of document.querySelectorAll(`${root} label`)) {
          const own = [...l.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join("").trim();
          if (own === text || l.textContent.trim() === text) return l.control ?? l.querySelector("input, select");
        }
        return null;
      },
      within,
      label,
    ),
  );

// Replaces what the labelled box holds with keys, as a user does.
export async function typeLabelled(session, label, text, within) {
  const box = await labelledBox(session, label, within);
  await box.click();
  await session.actions({ async: true }).keyDown(Key.CONTROL).sendKeys("a").keyUp(Key.CONTROL).sendKeys(Key.BACK_SPACE).perform();
  await session.actions({ async: true }).sendKeys(text).perform();
}

// Switches to the program's other window (the one that isn't `main`) once
// the back end has opened it and its page shows `ready`.
export async function otherWindow(session, main, what, ready) {
  const handle = await waitFor(session, `${what} opens`, async () => {
    for (const h of await session.getAllWindowHandles()) if (h !== main) return h;
    return null;
  });
  await session.switchTo().window(handle);
  await waitFor(session, `${what} shows`, async () => (await session.findElements(css(ready))).length > 0);
  return handle;
}

// Opens an app's panel on This computer the way a user does: its node on the
// graph when it has one, else its row in the Other apps panel; answers the
// app as the sample holds it. Beside a busy machine an app moves between its
// node and its row, and nodes and rows move between finding one and clicking
// it: each round looks for the app where it is now, what isn't there is
// looked for again on the next round, and a click that selected something
// else is made again. Nothing selected is clicked again: that would close it.
export async function openApp(session, name) {
  const app = await waitFor(session, `${name} in a sample`, () =>
    inPage(session, (_bridge, n) => window.__vantrelStores.monitor.getState().snapshot?.apps.find((a) => a.name === n) ?? null, name).then((r) => r.value),
  );
  const id = `app:${app.id}`;
  // What is selected, whether the app has its node and whether the panel
  // shows the app, read together.
  const now = () =>
    inPage(
      session,
      (_bridge, node, title) => {
        const { appView, monitor } = window.__vantrelStores;
        const selected = appView.getState().selectedNodeId;
        const heading = document.querySelector("aside[aria-label='Details'] h2 .panel-title")?.textContent;
        return { selected, onGraph: Boolean(monitor.getState().graph?.appNodes.some((a) => a.id === node)), shown: selected === node && heading === title };
      },
      id,
      name,
    ).then((r) => r.value);
  const first = async (path) => (await session.findElements(By.xpath(path)))[0];
  await waitFor(session, `${name}'s panel`, async () => {
    const at = await now();
    if (at.shown) return true;
    if (at.selected !== id) {
      try {
        await (await first("//button[@aria-label='Fit view']"))?.click();
        if (at.onGraph) await (await first(`//div[@data-node='${id}']//span[contains(@class,'node-name')]`))?.click();
        else {
          if (at.selected !== "bucket:other") await (await first("//div[@data-node='bucket:other']//span[contains(@class,'node-name')]"))?.click();
          await drawn(session);
          await (await first(`//aside[@aria-label='Details']//tr[@data-app='${app.id}']//button`))?.click();
        }
      } catch (failure) {
        if (!["StaleElementReferenceError", "ElementClickInterceptedError", "ElementNotInteractableError"].includes(failure?.name)) throw failure;
      }
    }
    await drawn(session);
    const after = await now();
    assert.ok(after.shown, `the panel isn't ${name}'s: ${JSON.stringify(after)}`);
    return true;
  });
  return app;
}
