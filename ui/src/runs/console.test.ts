import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { createPipelineStore } from "../stores/pipelines";
import { mockBridge, type MockBridge } from "../testing/mockBridge";
import { summary } from "../testing/pipelines";
import type { RunSummary, WorkflowSummary } from "../types/pipelines";
import {
  checkQuestion,
  clampHeight,
  clickLine,
  copyText,
  mergeLines,
  NO_SELECTION,
  opensAfterRead,
  storedHeight,
  type ConsoleLine,
  type Level,
} from "./consoleLines";
import { createConsoleStore, HEIGHT_KEY } from "./consoleStore";

const line = (seq: number, level: Level = "info", at = 1000 + seq, workflowId = "p"): ConsoleLine => ({ seq, workflowId, at, level, text: `line ${seq}` });

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
});
afterEach(() => vi.useRealTimers());

describe("merging lines", () => {
  it("keeps the newest 1,000: the 1,001st drops the oldest", () => {
    const held = Array.from({ length: 1000 }, (_, i) => line(i + 1));
    const merged = mergeLines(held, [line(1001)]);
    expect(merged).toHaveLength(1000);
    expect([merged[0].seq, merged[999].seq]).toEqual([2, 1001]);
  });

  it("shows a line that arrives twice once, in seq order", () => {
    expect(mergeLines([line(3), line(1)], [line(2), line(3)]).map((l) => l.seq)).toEqual([1, 2, 3]);
  });

  it("places lines read after newer ones arrived among them", () => {
    expect(mergeLines([line(5), line(6)], [line(1), line(2), line(5)]).map((l) => l.seq)).toEqual([1, 2, 5, 6]);
  });

  it("leaves out lines from before the console was cleared", () => {
    expect(mergeLines([], [line(1, "info", 50), line(2, "info", 150)], 100).map((l) => l.seq)).toEqual([2]);
  });
});

describe("selecting lines", () => {
  const order = [10, 11, 12, 13, 14];
  const steps: [string, { shift: boolean; ctrl: boolean }, number, number[]][] = [
    ["click", { shift: false, ctrl: false }, 11, [11]],
    ["shift-click down", { shift: true, ctrl: false }, 13, [11, 12, 13]],
    ["shift-click up from the same anchor", { shift: true, ctrl: false }, 10, [10, 11]],
    ["ctrl-click adds", { shift: false, ctrl: true }, 14, [10, 11, 14]],
    ["ctrl-click takes away", { shift: false, ctrl: true }, 10, [11, 14]],
    ["shift-click from the ctrl-clicked line", { shift: true, ctrl: false }, 12, [10, 11, 12]],
  ];
  it("runs ranges from the anchor and toggles single lines, in turn", () => {
    let sel = NO_SELECTION;
    for (const [what, keys, seq, chosen] of steps) {
      sel = clickLine(sel, seq, keys, order);
      expect([...sel.chosen].sort((a, b) => a - b), what).toEqual(chosen);
    }
  });

  it("a shift-click without an anchor selects that line", () => {
    expect([...clickLine(NO_SELECTION, 12, { shift: true, ctrl: false }, order).chosen]).toEqual([12]);
  });
});

describe("the copy text", () => {
  it("pads each tag to eight between two-space gaps", () => {
    const at = new Date(2024, 0, 2, 9, 5, 7, 42).getTime();
    const text = copyText([
      { seq: 1, workflowId: "p", at, level: "ok", text: "Run finished in 1.2 s" },
      { seq: 2, workflowId: "p", at, level: "approval", text: "Ask: waiting" },
      { seq: 3, workflowId: "p", at, level: "stall", text: "slow" },
    ]);
    expect(text).toBe(["09:05:07.042  OK        Run finished in 1.2 s", "09:05:07.042  APPROVAL  Ask: waiting", "09:05:07.042  SLOW      slow"].join("\n"));
  });
});

describe("the strip's height", () => {
  it.each([
    [50, 1000, 90],
    [500, 1000, 500],
    [900, 1000, 700],
    [200, 100, 90],
  ])("%i px in a %i px window is %i", (h, win, out) => expect(clampHeight(h, win)).toBe(out));

  it.each([
    [null, 220],
    ["0", 220],
    ["-5", 220],
    ["abc", 220],
    ["300", 300],
  ])("stored %s reads %i", (text, h) => expect(storedHeight(text)).toBe(h));
});

describe("opening by itself after the first read", () => {
  const w = (extra: Partial<WorkflowSummary> = {}) => summary("p", { enabled: true, ...extra });
  const bad: Pick<RunSummary, "status" | "startedAt" | "finishedAt"> = { status: "failed", startedAt: 100, finishedAt: 200 };
  it.each([
    ["a bad latest run never closed for", w(), bad, [], null, true],
    ["a bad latest run closed for after it ended", w(), bad, [], 300, false],
    ["a bad latest run that ended after the close", w(), bad, [], 150, true],
    ["an interrupted run without an end, by its start", w(), { status: "interrupted", startedAt: 400, finishedAt: null }, [], 300, true],
    ["a newest error line", w(), undefined, [line(1, "error", 500)], 300, true],
    ["an error that isn't the newest line", w(), undefined, [line(1, "error", 500), line(2, "info", 600)], 300, false],
    ["on with problems, never closed", w({ problems: ["Connect it."] }), undefined, [], null, true],
    ["on with problems, closed once", w({ problems: ["Connect it."] }), undefined, [], 5, false],
    ["off with problems", w({ enabled: false, problems: ["Connect it."] }), undefined, [], null, false],
    ["switched off for looping", w({ enabled: false, looped: "It started itself again and again." }), undefined, [], null, true],
    ["a good run", w(), { status: "succeeded", startedAt: 1, finishedAt: 2 }, [line(1, "ok")], null, false],
  ] as const)("%s: %s", (_what, pipeline, last, lines, closedAt, opens) =>
    expect(opensAfterRead(pipeline, last, [...lines], closedAt)).toBe(opens),
  );
});

describe("the console's feed", () => {
  async function feed(script: (b: MockBridge) => void = () => {}) {
    const bridge = mockBridge("main");
    bridge.on("pipelines_registry", { categories: [], types: [] }).on("pipelines_list", [summary("p", { enabled: true }), summary("q")]);
    bridge.on("pipelines_latest_runs", []).on("pipelines_console", [line(1), line(2)]).on("pipelines_console_clear", null);
    script(bridge);
    const pipelines = createPipelineStore({ bridge });
    await pipelines.getState().load();
    const storage = new Map<string, string>();
    const store = createConsoleStore({
      bridge,
      pipelines,
      storage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v) },
      now: () => Date.now(),
    });
    store.getState().start();
    await vi.advanceTimersByTimeAsync(0);
    return { bridge, pipelines, store, c: () => store.getState(), storage };
  }

  it("reads the lines of the pipeline on show once, and a line from the event again shows once", async () => {
    const { bridge, c } = await feed();
    expect(bridge.callsOf("pipelines_console")).toEqual([{ workflowId: "p" }]);
    bridge.send("pipelines_console", line(2));
    bridge.send("pipelines_console", line(3));
    expect(c().lines.p.map((l) => l.seq)).toEqual([1, 2, 3]);
    expect(c().open).toBe(false);
  });

  it("opens again on an error line after the user closed it, but not on an info line", async () => {
    const { bridge, c } = await feed();
    bridge.send("pipelines_console", line(3, "error", Date.now()));
    expect(c().open).toBe(true);
    await vi.advanceTimersByTimeAsync(1000);
    c().close("p");
    bridge.send("pipelines_console", line(4, "info", Date.now()));
    expect(c().open).toBe(false);
    bridge.send("pipelines_console", line(5, "error", Date.now()));
    expect(c().open).toBe(true);
    // Another pipeline's error doesn't.
    c().close("p");
    bridge.send("pipelines_console", line(6, "error", Date.now(), "q"));
    expect(c().open).toBe(false);
  });

  it("follows the pipeline on show and opens on its news", async () => {
    const { bridge, pipelines, c } = await feed((b) => b.on("pipelines_console", (a: Record<string, unknown>) => (a.workflowId === "q" ? [line(7, "error", 900, "q")] : [])));
    expect(c().open).toBe(false);
    await pipelines.getState().select("q");
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.callsOf("pipelines_console")).toEqual([{ workflowId: "p" }, { workflowId: "q" }]);
    expect(c().open).toBe(true);
  });

  it("clearing empties the lines, tells the back end and keeps older lines away", async () => {
    const { bridge, c } = await feed();
    c().show();
    c().clear("p");
    expect(bridge.callsOf("pipelines_console_clear")).toEqual([{ workflowId: "p" }]);
    bridge.send("pipelines_console", line(2, "info", 10));
    bridge.send("pipelines_console", line(9, "info", Date.now()));
    expect(c().lines.p.map((l) => l.seq)).toEqual([9]);
  });

  it("stores each new height, clamped", async () => {
    const { c, storage } = await feed();
    c().setHeight(20, 1000);
    expect([c().height, storage.get(HEIGHT_KEY)]).toEqual([90, "90"]);
  });
});

describe("Check issues with AI", () => {
  it.each([
    [{}, true, "Check this pipeline's console and recent runs for problems: what went wrong or looks slow, why, and how do I fix it?"],
    // A list answer that leaves `looped` out means the same as null.
    [{ looped: undefined }, false, "Check this pipeline's console and recent runs for problems: what went wrong or looks slow, why, and how do I fix it?"],
    [{ looped: "Switched off." }, false, "Why did Vantrel switch the “Mail” pipeline off, and how do I fix it?"],
    [{ problems: ["Connect it."] }, true, "Why can't the “Mail” pipeline run yet, and how do I fix it? Also check its console and recent runs for other problems."],
  ])("%o with lines %s asks the right question", (extra, lines, question) =>
    expect(checkQuestion(summary("p", { name: "Mail", ...extra }), lines)).toBe(question),
  );
});
