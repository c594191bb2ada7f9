// Suggestions put off with "Not now": hidden for that app only, and what a
// damaged answer reads as.
import { describe, expect, it } from "vitest";

import { PutOff, readSuggestions, type Suggestion } from "./suggestions";

const busy = (app: string): Suggestion => ({
  id: "busy",
  name: `When ${app} is busy`,
  seen: `${app} stayed over 80% CPU for at least 10 minutes, 3 times in the last 7 days.`,
  target: { kind: "app", app, amount: 80, minutes: 10 },
});
const country = (app: string): Suggestion => ({ ...busy(app), id: "newCountry", name: `When ${app} talks to a new country` });

describe("Not now", () => {
  it.each<[string, [string, string][], string, string[]]>([
    ["nothing put off", [], "Firefox", ["busy", "newCountry"]],
    ["put off for this app", [["Firefox", "busy"]], "Firefox", ["newCountry"]],
    ["put off for another app only", [["Zoom", "busy"]], "Firefox", ["busy", "newCountry"]],
    ["both put off", [["Firefox", "busy"], ["Firefox", "newCountry"]], "Firefox", []],
  ])("%s", (_case, hidden, app, shown) => {
    const off = new PutOff();
    for (const [a, id] of hidden) off.hide(a, id);
    expect(off.shown(app, [busy(app), country(app)]).map((s) => s.id)).toEqual(shown);
  });
});

describe("the answer", () => {
  it.each<[string, unknown, { on: boolean; ids: string[] } | null]>([
    ["on with a list", { on: true, list: [busy("Zoom")] }, { on: true, ids: ["busy"] }],
    ["off", { on: false, list: [] }, { on: false, ids: [] }],
    ["entries without a target are dropped", { on: true, list: [{ id: "x", name: "n", seen: "s" }, busy("Zoom")] }, { on: true, ids: ["busy"] }],
    ["not an object", "nope", null],
  ])("%s", (_case, answer, expected) => {
    const read = readSuggestions(answer);
    expect(read && { on: read.on, ids: read.list.map((s) => s.id) }).toEqual(expected);
  });
});
