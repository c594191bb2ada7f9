import { describe, expect, it } from "vitest";

import { EDITABLE, keepsNativeMenu } from "./contextMenu";

// An element that answers closest() for the selectors it sits inside.
const inside = (...selectors: string[]) => ({
  closest: (selector: string) => (selectors.includes(selector) ? {} : null),
});

describe("keepsNativeMenu", () => {
  it.each([
    ["selected text", "some words", inside(), true],
    ["blank selection", "  \n", inside(), false],
    ["inside a text field", "", inside(EDITABLE), true],
    ["anywhere else", "", inside(), false],
    ["no target", "", null, false],
  ])("%s", (_, selected, target, keeps) => {
    expect(keepsNativeMenu(selected, target)).toBe(keeps);
  });
});
