// @vitest-environment happy-dom
// Where the keyboard goes: Tab held inside a modal sheet and given back when
// it closes, and a focus sent on to something not drawn yet that never takes
// it from where the user put it meanwhile.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { cycled, focusWhenDrawn, giveFocusBack } from "./focus";
import { Sheet } from "./main/Sheet";
import { rovingStep } from "./roving";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const frame = () => new Promise((done) => requestAnimationFrame(done));
const button = (text: string) => {
  const b = document.createElement("button");
  b.textContent = text;
  document.body.append(b);
  return b;
};
const tab = (shiftKey = false) =>
  document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", shiftKey, bubbles: true, cancelable: true }));
const active = () => document.activeElement?.textContent;

beforeEach(() => document.body.replaceChildren());

describe("Tab in a list that holds it", () => {
  it.each([
    ["forward from the last goes to the first", "c", false, "a"],
    ["back from the first goes to the last", "a", true, "c"],
    ["forward in the middle is left to the page", "a", false, null],
    ["from outside comes in at the first", "x", false, "a"],
    ["back from outside comes in at the last", "x", true, "c"],
  ])("%s", (_, at, back, to) => {
    expect(cycled(["a", "b", "c"], at, back)).toBe(to);
  });
});

describe("a modal sheet", () => {
  let root: Root;
  const host = document.createElement("div");
  const open = (shown: boolean) =>
    act(() =>
      root.render(
        shown ? (
          <Sheet label="Settings" close={() => open(false)}>
            <button>First</button>
            <button>Last</button>
          </Sheet>
        ) : null,
      ),
    );
  beforeEach(() => {
    document.body.append(host);
    root = createRoot(host);
  });
  afterEach(() => act(() => root.unmount()));

  it("takes the focus, keeps Tab inside and gives the focus back to its opener", async () => {
    const opener = button("Settings");
    const behind = button("Behind");
    opener.focus();
    await open(true);
    expect(active()).toBe("First");
    tab(true);
    expect(active()).toBe("Last");
    tab();
    expect(active()).toBe("First");
    // A click on the page behind, then Tab: back in the sheet.
    behind.focus();
    tab();
    expect(active()).toBe("First");
    document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    await act(async () => {});
    expect(document.querySelector("[role=dialog]")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});

describe("the focus sent on", () => {
  it("reaches what is drawn after the control that had it went", async () => {
    const done = button("Done");
    done.focus();
    focusWhenDrawn(() => document.querySelector<HTMLElement>("#later"));
    done.remove();
    await frame();
    const later = button("Later");
    later.id = "later";
    await frame();
    expect(document.activeElement).toBe(later);
  });

  it("stays where the user put it meanwhile", async () => {
    const done = button("Done");
    const elsewhere = button("Elsewhere");
    done.focus();
    focusWhenDrawn(() => document.querySelector<HTMLElement>("#later"));
    elsewhere.focus();
    await frame();
    button("Later").id = "later";
    await frame();
    await frame();
    expect(document.activeElement).toBe(elsewhere);
  });

  it("goes before a closing picker's opener", async () => {
    const opener = button("Add node");
    const done = button("Done");
    done.focus();
    focusWhenDrawn(() => document.querySelector<HTMLElement>("#setting"));
    done.remove();
    giveFocusBack(opener);
    expect(document.activeElement).not.toBe(opener);
    const setting = button("Title");
    setting.id = "setting";
    await frame();
    expect(document.activeElement).toBe(setting);
  });
});

describe("arrow keys among three", () => {
  it.each([
    ["ArrowRight", 0, "across", 1],
    ["ArrowRight", 2, "across", 0],
    ["ArrowLeft", 0, "across", 2],
    ["Home", 2, "across", 0],
    ["End", 0, "down", 2],
    ["ArrowDown", 1, "across", null],
    ["ArrowDown", 2, "down", 0],
    ["ArrowUp", 1, "both", 0],
    ["ArrowRight", 1, "both", 2],
    ["Enter", 1, "both", null],
  ] as const)("%s from %i, %s, goes to %s", (key, at, axis, to) => {
    expect(rovingStep(key, at, 3, axis)).toBe(to);
  });
});
