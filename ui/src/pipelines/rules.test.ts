import { describe, expect, it } from "vitest";

import type { NodeType, Registry, RunSummary, StepLog } from "../types/pipelines";
import { at, catalogue as cat, edge, graph } from "../testing/catalogue";
import { panToShow, showsMap, pickerPoint, SHOW_MARGIN } from "./chrome";
import { countdownText, timingLine } from "./countdown";
import { fitAllFrames, groupSelection, resizeFrame, settleDragged, ungroup } from "./frames";
import { handlePoint, inputPoint, minHeightFor, nearestProviderHandle, PROVIDER_HANDLES, spread } from "./handles";
import { canvasAction, typingIn } from "./keys";
import { dropSlot, showsSearch, startsDrag } from "./listDrag";
import { feedButtonText, itemFeeds, RunStarts, RUNS_REMEMBERED } from "./meta";
import { ollamaNote } from "./ollama";
import { crumb, depth, fittingKinds, levelRows, sections, startLevel, topRows } from "./pickerRules";
import { easeInOut, PULSE_MS, PulseBook, pulseFrame } from "./pulses";
import { tidyPositions } from "./tidy";

const pos = (m: Map<string, { x: number; y: number }>, id: string) => m.get(id);

describe("tidy up", () => {
  it("puts flow steps in columns by their longest chain, a cycle at 0", () => {
    const g = graph(
      [
        at("t", "local.schedule.every", 500, 500),
        at("a", "logic.delay", 0, 0),
        at("b", "logic.merge", 0, 0),
        at("c", "logic.delay", 0, 0),
        at("x", "logic.delay", 0, 0),
        at("y", "logic.delay", 0, 0),
      ],
      [edge("t", "out", "a", "in"), edge("a", "out", "b", "in"), edge("t", "out", "b", "in"), edge("b", "out", "c", "in"),
        edge("x", "out", "y", "in"), edge("y", "out", "x", "in")],
    );
    const p = tidyPositions(cat, g);
    expect([pos(p, "t")!.x, pos(p, "a")!.x, pos(p, "b")!.x, pos(p, "c")!.x]).toEqual([0, 300, 600, 900]);
    expect([pos(p, "x")!.x, pos(p, "y")!.x]).toEqual([0, 0]);
  });

  it("keeps column 0 in its vertical order and places later steps by their predecessors' mean row", () => {
    const g = graph(
      [
        at("t1", "local.schedule.every", 0, 300),
        at("t2", "local.schedule.every", 0, 0),
        at("t3", "local.schedule.every", 0, 600),
        // fed by rows 0 and 2: mean 1
        at("m", "logic.merge", 0, 0),
        // fed by row 2
        at("low", "logic.delay", 0, -50),
        // fed by nothing placed: last
        at("n", "logic.delay", 0, -100),
      ],
      [edge("t2", "out", "m", "in"), edge("t3", "out", "m", "in"), edge("t3", "out", "low", "in"), edge("t1", "out", "n", "in")],
    );
    const p = tidyPositions(cat, g);
    expect([pos(p, "t2")!.y, pos(p, "t1")!.y, pos(p, "t3")!.y]).toEqual([0, 140, 280]);
    // n's predecessor is row 1 (mean 1), m's mean is 1 too but sorts by row; low's is 2.
    expect(pos(p, "n")!.y).toBe(140);
    expect(pos(p, "m")!.y).toBe(280);
    expect(pos(p, "low")!.y).toBe(420);
  });

  it("sets account chains above, in the column of the first step they feed, and flow 440 lower", () => {
    const g = graph(
      [
        at("t", "local.schedule.every", 0, 0),
        at("d", "logic.delay", 0, 0),
        at("prov", "google.provider", 50, 50),
        at("acc", "google.account", 50, 50),
        at("svc", "google.gmail", 50, 50),
        at("ms", "microsoft.account", 0, 0),
      ],
      [edge("t", "out", "d", "in"), edge("prov", "accounts", "acc", "provider"), edge("acc", "services", "svc", "account"),
        edge("svc", "gmail", "d", "in")],
    );
    const p = tidyPositions(cat, g);
    expect(pos(p, "prov")).toEqual({ x: 300, y: 0 });
    expect(pos(p, "acc")).toEqual({ x: 300, y: 140 });
    expect(pos(p, "svc")).toEqual({ x: 300, y: 280 });
    // Feeds nothing and no Microsoft step is on the canvas: wants 0, which is free.
    expect(pos(p, "ms")).toEqual({ x: 0, y: 140 });
    expect(pos(p, "t")).toEqual({ x: 0, y: 440 });
    expect(pos(p, "d")).toEqual({ x: 300, y: 440 });
  });

  it("gives a chain wanting a taken column the next free one", () => {
    const g = graph(
      [at("t", "local.schedule.every"), at("a1", "google.account"), at("a2", "mail.account")],
      [],
    );
    const p = tidyPositions(cat, g);
    expect([pos(p, "a1")!.x, pos(p, "a2")!.x]).toEqual([0, 300]);
  });

  it.each([
    ["without setup steps", false, 2 * 140 + 60],
    ["with setup steps", true, 440 + 2 * 140 + 60],
  ])("puts notes and frames in one row 60 px below the last flow row, %s", (_, setup, y) => {
    const nodes = [
      at("t", "local.schedule.every", 0, 0),
      at("t2", "local.schedule.every", 0, 10),
      at("note", "core.note", 900, 0),
      { ...at("grp", "core.note", 100, 0), kind: "group" as const, typeId: "core.group", config: { width: 500, height: 300 } },
      { ...at("inside", "logic.delay", 5, 5), parent: "grp" },
      ...(setup ? [at("acc", "google.account")] : []),
    ];
    const p = tidyPositions(cat, graph(nodes));
    expect(pos(p, "grp")).toEqual({ x: 0, y });
    expect(pos(p, "note")).toEqual({ x: 560, y });
    expect(p.has("inside")).toBe(false);
  });
});

describe("group frames", () => {
  it("frames the selection 32 px around and 68 px above, the steps becoming its children", () => {
    const g = graph([at("a", "logic.delay", 100, 200), at("b", "logic.delay", 400, 260)]);
    const { graph: out, groupId } = groupSelection(g, ["a", "b"], { a: { width: 200, height: 90 }, b: { width: 180, height: 100 } });
    const frame = out.nodes.find((n) => n.id === groupId)!;
    expect(out.nodes[0].id).toBe(groupId);
    expect(frame.position).toEqual({ x: 68, y: 132 });
    expect(frame.config).toEqual({ title: "Group", width: 580 + 32 - 68, height: 392 - 132 });
    expect(out.nodes.find((n) => n.id === "a")).toMatchObject({ parent: groupId, position: { x: 32, y: 68 } });
    const back = ungroup(out, groupId!);
    expect(back.nodes.map((n) => [n.id, n.parent, n.position])).toEqual([
      ["a", null, { x: 100, y: 200 }],
      ["b", null, { x: 400, y: 260 }],
    ]);
  });

  const framed = () =>
    graph([
      { ...at("f1", "core.note", 0, 0), kind: "group" as const, typeId: "core.group", config: { width: 400, height: 300 } },
      { ...at("f2", "core.note", 1000, 0), kind: "group" as const, typeId: "core.group", config: { width: 400, height: 300 } },
      { ...at("s", "logic.delay", 50, 100), parent: "f1" },
    ]);

  it("makes a step dragged out of its frame top-level at the same place on screen", () => {
    const g = framed();
    g.nodes[2] = { ...g.nodes[2], position: { x: 500, y: 100 } };
    const out = settleDragged(g, ["s"], {});
    expect(out.nodes.find((n) => n.id === "s")).toMatchObject({ parent: null, position: { x: 500, y: 100 } });
  });

  it("makes a step dropped into another frame that frame's child", () => {
    const g = framed();
    g.nodes[2] = { ...g.nodes[2], position: { x: 1050, y: 100 } };
    const out = settleDragged(g, ["s"], {});
    expect(out.nodes.find((n) => n.id === "s")).toMatchObject({ parent: "f2", position: { x: 50, y: 100 } });
  });

  it("grows a frame past whose edges a step reaches, 32 px around and 68 px above", () => {
    const g = framed();
    const nodes = fitAllFrames(
      g.nodes.map((n) => (n.id === "s" ? { ...n, position: { x: -20, y: 10 } } : n)),
      { s: { width: 200, height: 90 } },
    );
    const f1 = nodes.find((n) => n.id === "f1")!;
    expect(f1.position).toEqual({ x: -52, y: -58 });
    expect(f1.config).toMatchObject({ width: 452, height: 358 });
    expect(nodes.find((n) => n.id === "s")!.position).toEqual({ x: 32, y: 68 });
  });

  it("keeps the steps in place on screen when a frame is resized from its top left", () => {
    const out = resizeFrame(framed(), "f1", { x: -100, y: -40 }, { width: 500, height: 340 });
    expect(out.nodes.find((n) => n.id === "s")!.position).toEqual({ x: 150, y: 140 });
    expect(resizeFrame(framed(), "f1", { x: 0, y: 0 }, { width: 10, height: 10 }).nodes[0].config).toMatchObject({ width: 120, height: 80 });
  });
});

describe("the pipeline list", () => {
  it.each([
    [4, 0, false],
    [0, 4, false],
    [5, 0, true],
    [3, 4, true],
  ])("moving %i, %i px is %s a drag", (dx, dy, drag) => expect(startsDrag(dx, dy)).toBe(drag));

  it.each([
    [2, false],
    [3, true],
  ])("with %i pipelines the search shows: %s", (n, shown) => expect(showsSearch(n)).toBe(shown));

  it("drops before the first item whose middle is below the pointer, else at the end", () => {
    expect([dropSlot(5, [10, 30, 50]), dropSlot(35, [10, 30, 50]), dropSlot(90, [10, 30, 50])]).toEqual([0, 2, 3]);
  });
});

describe("canvas keys", () => {
  const press = (key: string, mods: Partial<{ ctrlKey: boolean; shiftKey: boolean; altKey: boolean; metaKey: boolean }> = {}) => ({
    key,
    ctrlKey: false,
    shiftKey: false,
    altKey: false,
    metaKey: false,
    ...mods,
  });
  it.each([
    [press("n"), false, "picker"],
    [press("n"), true, null],
    [press("z", { ctrlKey: true }), false, "undo"],
    [press("Z", { ctrlKey: true, shiftKey: true }), false, "redo"],
    [press("y", { ctrlKey: true }), false, "redo"],
    [press("g", { ctrlKey: true }), false, "group"],
    [press("G", { ctrlKey: true, shiftKey: true }), false, "ungroup"],
    [press("d", { ctrlKey: true }), false, "duplicate"],
    [press("z", { ctrlKey: true }), true, null],
    [press("N", { shiftKey: true }), false, null],
  ])("%o while typing %s is %s", (e, typing, action) => expect(canvasAction(e, typing, false)).toBe(action));

  it("counts inputs, text areas and editable text as typing, the canvas not", () => {
    expect([typingIn({ tagName: "INPUT" }), typingIn({ tagName: "textarea" }), typingIn({ tagName: "DIV", isContentEditable: true }), typingIn({ tagName: "DIV" }), typingIn(null)]).toEqual([true, true, true, false, false]);
  });
});

describe("canvas chrome", () => {
  it.each([
    [7, false],
    [8, true],
  ])("with %i nodes the overview map shows: %s", (n, shown) => {
    const nodes = Array.from({ length: n }, (_, i) => at(`n${i}`, "logic.delay"));
    expect(showsMap([...nodes, at("e", "core.empty")])).toBe(shown);
  });

  it("opens the picker so a new node centres on the middle, below any node it would overlap", () => {
    expect(pickerPoint({ x: 500, y: 300 }, [])).toEqual({ x: 410, y: 265 });
    expect(pickerPoint({ x: 500, y: 300 }, [{ position: { x: 400, y: 250 }, width: 200, height: 90 }])).toEqual({ x: 410, y: 360 });
  });

  // A canvas from 240 to 960 across and 100 to 700 down.
  const area = { left: 240, top: 100, right: 960, bottom: 700 };
  const node = (left: number, top: number) => ({ left, top, right: left + 180, bottom: top + 72 });
  it.each([
    ["inside", node(500, 300), { x: 0, y: 0 }],
    ["touching the edges", { left: 240, top: 100, right: 960, bottom: 700 }, { x: 0, y: 0 }],
    ["half past the right edge", node(870, 300), { x: 960 - SHOW_MARGIN - 1050, y: 0 }],
    ["past the left and the top", node(200, 60), { x: 240 + SHOW_MARGIN - 200, y: 100 + SHOW_MARGIN - 60 }],
    ["below the bottom", node(500, 690), { x: 0, y: 700 - SHOW_MARGIN - 762 }],
    ["wider than the canvas", { left: 100, top: 300, right: 950, bottom: 372 }, null],
  ])("moves the view the least that shows a box %s", (_, box, pan) => {
    expect(panToShow(box, area)).toEqual(pan);
  });
});

describe("handles", () => {
  it("spreads inputs evenly and gives many outputs room", () => {
    expect([spread(0, 1), spread(0, 3), spread(2, 3)]).toEqual([0.5, 0.25, 0.75]);
    expect([minHeightFor(3), minHeightFor(11)]).toEqual([undefined, 242]);
    expect(PROVIDER_HANDLES).toHaveLength(12);
  });

  const provider = { x: 0, y: 0, width: 200, height: 100 };
  it.each([
    ["a target to the right", { x: 600, y: 5, width: 200, height: 90 }, "in", "right-50"],
    ["a target below, through via", { x: 40, y: 400, width: 200, height: 90 }, "via", "bottom-75"],
    ["a target above to the left", { x: -500, y: -300, width: 200, height: 90 }, "in", "left-25"],
    ["a target to the left", { x: -400, y: 20, width: 200, height: 90 }, "in", "left-75"],
  ])("leaves a provider from the handle nearest %s", (_, target, port, handle) => {
    const chosen = nearestProviderHandle(provider, inputPoint(target, port));
    expect(chosen).toBe(handle);
    const p = handlePoint(provider, PROVIDER_HANDLES.find((h) => h.id === chosen)!);
    const q = inputPoint(target, port);
    for (const h of PROVIDER_HANDLES) {
      const o = handlePoint(provider, h);
      expect((o.x - q.x) ** 2 + (o.y - q.y) ** 2).toBeGreaterThanOrEqual((p.x - q.x) ** 2 + (p.y - q.y) ** 2);
    }
  });
});

describe("countdowns", () => {
  it.each([
    [0, "now"],
    [-5000, "now"],
    [400, "1 s"],
    [59_000, "59 s"],
    [60_000, "1 min"],
    [61_000, "1 min 01 s"],
    [125_500, "2 min 06 s"],
    [600_000, "10 min"],
  ])("%i ms left reads %s", (ms, text) => expect(countdownText(ms)).toBe(text));

  const step = (retryAt: number | null, status = "waiting") => ({ nodeId: "a", status, retryAt }) as StepLog;
  it.each([
    [step(10_000), undefined, "Asked to wait: retrying in 10 s"],
    [undefined, { retryAt: 90_000, error: null }, "Asked to slow down: next check in 1 min 30 s"],
    [undefined, { retryAt: null, error: "boom", failingSince: 0 }, "Last check failed"],
    [step(null, "succeeded"), undefined, null],
  ])("a step %o with health %o shows %s", (s, health, text) => {
    const line = timingLine(s, health as never, 0);
    expect(line?.text ?? null).toBe(text);
  });
});

describe("the Uses Ollama note", () => {
  const one = (typeId: string, config: Record<string, unknown> = {}) => {
    const n = at("ai", typeId);
    n.config = { ...n.config, ...config };
    return ollamaNote(cat, graph([n]), "ai", "llama3.2", 7)!.lines[0];
  };
  const ask = "Ollama (llama3.2, chosen in Ask → Settings) to";
  it.each([
    ["ai.summarize", {}, `${ask} summarize what reaches this step in one sentence. Its answer is added as {{summary}} for the next steps.`],
    ["ai.summarize", { length: "short" }, `${ask} summarize what reaches this step in a short paragraph. Its answer is added as {{summary}} for the next steps.`],
    ["ai.summarize", { length: "bullets" }, `${ask} summarize what reaches this step as bullet points. Its answer is added as {{summary}} for the next steps.`],
    ["ai.summarize", { length: "progress" }, `${ask} summarize what reaches this step as a progress update for a task. Its answer is added as {{summary}} for the next steps.`],
    ["ai.draft_reply", { tone: "formal" }, `${ask} write a formal reply to the email or comment. Its answer is added as {{reply}} for the next steps.`],
    ["ai.draft_reply", { tone: "" }, `${ask} write a friendly reply to the email or comment. Its answer is added as {{reply}} for the next steps.`],
    ["ai.classify", {}, `${ask} decide which topic it's about (“Support”, “Purchases and refunds”, “Feedback” or Other), which picks the output it leaves by. Its answer is added as {{kind}} for the next steps.`],
    ["ai.classify", { kind1: "", kind2: "", kind3: "" }, `${ask} decide which topic it's about, which picks the output it leaves by. Its answer is added as {{kind}} for the next steps.`],
    ["ai.translate", { field: "{{reply}}" }, `${ask} translate the {{reply}} an earlier step added. Its answer is added as {{translation}} for the next steps.`],
    ["ai.translate", {}, `${ask} translate the {{summary}} if an earlier step added one, otherwise the email or text. Its answer is added as {{translation}} for the next steps.`],
    ["ai.extract_task", {}, `${ask} read the email or text and pull out the to-do: its title, due date and notes. Its answer is added as {{title}}, {{dueDate}}, {{taskNotes}} for the next steps.`],
    ["ai.extract_event", {}, `${ask} read the email, message or text and find the event it mentions: its title, start, end, place and notes. Its answer is added as {{eventTitle}}, {{eventStart}}, {{eventEnd}}, {{eventLocation}}, {{eventNotes}} for the next steps.`],
    ["ai.ask", { prompt: "Is it urgent?" }, `${ask} follow your instruction: “Is it urgent?”. Its answer is added as {{answer}} for the next steps.`],
    ["ai.ask", { prompt: "x".repeat(130) }, `${ask} follow your instruction: “${"x".repeat(120)}…”. Its answer is added as {{answer}} for the next steps.`],
    ["ai.ask", {}, `${ask} follow the instruction in its settings. Its answer is added as {{answer}} for the next steps.`],
  ])("%s with %o", (typeId, config, text) => expect(one(typeId, config)).toBe(`When this step runs, Vantrel asks ${text}`));

  it("names no model when none is known, and the keep-alive in the foot", () => {
    const note = ollamaNote(cat, graph([at("ai", "ai.ask")]), "ai", null, null)!;
    expect(note.lines[0]).toContain("asks Ollama (the model chosen in Ask → Settings) to");
    expect(note.foot).toContain("frees it 5 minutes after the last question");
  });

  it("shows on a later step whose settings use what the nearest AI step upstream adds", () => {
    const far = { ...at("far", "ai.summarize"), config: { title: "First", length: "sentence" } };
    const near = { ...at("near", "ai.summarize"), config: { title: "Second", length: "sentence" } };
    const notify = { ...at("n", "local.notify.desktop"), config: { title: "{{ summary }} and {{title}}", body: "Done: {{summary}} ({{answer}})" } };
    const iff = { ...at("if", "logic.if"), config: { field: "summary.first", op: "equals", value: "{{nothing}}" } };
    const g = graph([far, near, notify, iff], [edge("far", "out", "near", "in"), edge("near", "out", "n", "in"), edge("n", "out", "if", "in")]);
    expect(ollamaNote(cat, g, "n", "m", 5)).toEqual({
      lines: ["Title uses {{summary}}, written by Ollama in “Second”.", "Message uses {{summary}}, written by Ollama in “Second”."],
      foot: "This step doesn't start Ollama itself; the earlier step does, when a run reaches it.",
    });
    expect(ollamaNote(cat, g, "if", "m", 5)!.lines).toEqual(["Field uses {{summary}}, written by Ollama in “Second”."]);
    expect(ollamaNote(cat, graph([at("x", "logic.delay")]), "x", "m", 5)).toBeNull();
  });
});

describe("run pulses", () => {
  const g = graph(
    [at("t", "local.schedule.every"), at("if", "logic.if"), at("yes", "logic.delay"), at("no", "logic.delay")],
    [edge("t", "out", "if", "in"), edge("if", "true", "yes", "in"), edge("if", "false", "no", "in")],
  );
  const s = (nodeId: string, status: string, port: string | null = null) => ({ nodeId, status, port }) as StepLog;
  const run = (steps: StepLog[]): RunSummary => ({ id: "r", workflowId: "w", triggerNodeId: "t", startedAt: 0, finishedAt: null, status: "running", steps });

  it("starts a pulse on each crossed edge when its source was reached, along the port taken", () => {
    const book = new PulseBook();
    expect(book.take(run([s("t", "succeeded")]), g, 1000)).toEqual([]);
    expect(book.take(run([s("t", "succeeded"), s("if", "succeeded", "true")]), g, 1100)).toEqual([{ edgeId: "t.out-if.in", start: 1100 }]);
    // Both arrive in one record: the second waits for the first pulse's end.
    const book2 = new PulseBook();
    const both = book2.take(run([s("t", "succeeded"), s("if", "succeeded", "true"), s("yes", "succeeded"), s("no", "skipped")]), g, 0);
    expect(both).toEqual([
      { edgeId: "t.out-if.in", start: 0 },
      { edgeId: "if.true-yes.in", start: PULSE_MS },
    ]);
  });

  it("forgets the oldest of more than 50 runs", () => {
    const book = new PulseBook();
    for (let i = 0; i < 60; i++) book.take({ ...run([]), id: `r${i}` }, g, 0);
    expect(book.size).toBe(50);
  });

  it("eases along the curve and fades over the last tenth", () => {
    const p = { edgeId: "e", start: 1000 };
    expect(pulseFrame(p, 999)).toBeNull();
    expect(pulseFrame(p, 1000)).toEqual({ along: 0, opacity: 1 });
    expect(pulseFrame(p, 1450)).toEqual({ along: 0.5, opacity: 1 });
    expect(pulseFrame(p, 1000 + 0.95 * PULSE_MS)!.opacity).toBeCloseTo(0.5);
    expect(pulseFrame(p, 1000 + PULSE_MS)).toBeNull();
    expect(easeInOut(0.25)).toBeCloseTo(0.125);
  });
});

// A catalogue of kinds that take widgets, spread over categories.
function widgets(spec: [category: string, count: number, prefix?: string][]): Registry {
  const kind = (typeId: string, category: string, extra: Partial<NodeType> = {}): NodeType =>
    ({ typeId, name: typeId, description: "", kind: "action", category, inputs: [{ id: "in", label: "In", dataType: "widget" }], outputs: [], hidden: false, keywords: [], provider: null, ...extra }) as unknown as NodeType;
  const types = [kind("src", "local", { kind: "trigger", inputs: [], outputs: [{ id: "out", label: "Widgets", dataType: "widget" }] })];
  for (const [category, count, prefix] of spec)
    for (let i = 0; i < count; i++) types.push(kind(`${prefix ?? category + "."}k${i}`, category));
  return { categories: cat.categories, types };
}

describe("the node picker", () => {
  const from = { nodeId: "s", port: "out" };
  const g = graph([{ id: "s", kind: "trigger", typeId: "src", position: { x: 0, y: 0 }, config: {} }]);

  it.each([
    [[["logic", 5], ["ai", 5]] as [string, number][], "flat"],
    [[["logic", 5], ["ai", 6]] as [string, number][], { category: null, sub: null }],
  ])("after an output, %o fitting kinds start at %o", (spec, level) => {
    const reg = widgets(spec);
    const fitting = fittingKinds(reg, g, from, null);
    expect(startLevel(fitting, true)).toEqual(level);
    if (level !== "flat") expect(topRows(reg, fitting, true).map((r) => r.type === "category" && r.id)).toEqual(["logic", "ai"]);
  });

  it("starts inside the one category all eleven share, with no way back above it", () => {
    const reg = widgets([["google", 11, "gmail."]]);
    const fitting = fittingKinds(reg, g, from, null);
    const level = startLevel(fitting, true);
    expect(level).toEqual({ category: "google", sub: "Gmail" });
    if (level === "flat") return;
    expect(crumb(reg, level)).toBe("Google › Gmail");
    expect(levelRows(fitting, level)).toHaveLength(11);
    const mixed = widgets([["google", 6, "gmail."], ["google", 6, "calendar."]]);
    const start = startLevel(fittingKinds(mixed, g, from, null), true);
    expect(start).toEqual({ category: "google", sub: null });
    expect(depth(start as never)).toBe(1);
    expect(levelRows(fittingKinds(mixed, g, from, null), start as never)).toEqual([
      { type: "sub", label: "Gmail", line: "6 nodes" },
      { type: "sub", label: "Google Calendar", line: "6 nodes" },
    ]);
  });

  it("lists every category at the top when opened on its own, with its sub-groups' labels", () => {
    const rows = topRows(cat, fittingKinds(cat, g, null, null), false);
    expect(rows.find((r) => r.type === "category" && r.id === "local")).toMatchObject({
      line: "Schedules, Files and folders, Clipboard, Apps and activity",
    });
    expect(rows.find((r) => r.type === "category" && r.id === "google")).toMatchObject({ line: "Gmail, Google Drive, Google Docs, Google Sheets, Google Calendar" });
    expect(rows.find((r) => r.type === "category" && r.id === "slack")).toMatchObject({ line: "Nothing here yet" });
    expect(rows.find((r) => r.type === "category" && r.id === "canvas")).toMatchObject({ line: "1 node" });
  });

  it("offers after a schedule only kinds that take its output", () => {
    const sched = graph([at("t", "local.schedule.every")]);
    const fitting = fittingKinds(cat, sched, { nodeId: "t", port: "out" }, null).map((k) => k.typeId);
    expect(fitting).toContain("local.notify.desktop");
    expect(fitting).not.toContain("local.file.move");
    expect(fitting).not.toContain("local.schedule.daily");
    expect(fitting).not.toContain("google.account");
  });

  it("splits a list into sections only when it spans two", () => {
    const kinds = [at("a", "local.schedule.every"), at("b", "logic.delay")].map((n) => cat.types.find((t) => t.typeId === n.typeId)!);
    expect(sections(kinds).map((s) => s.title)).toEqual(["Starts the pipeline", "Steps"]);
    expect(sections(kinds.slice(1)).map((s) => s.title)).toEqual([null]);
  });
});

describe("list item feed buttons", () => {
  const step = (workflowId: string, nodeId: string, title: string, unseen: number) => ({ key: { kind: "step", workflowId, nodeId }, title, unseen, total: unseen + 1 });
  const named = (feedId: string, title: string, unseen: number) => ({ key: { kind: "named", feedId }, title, unseen, total: unseen });
  const w = {
    id: "w1",
    nodes: [
      at("t", "local.schedule.every"),
      at("f", "local.notify.feed", 300, 0, { config: { feed: "news", text: "", title: "" } }),
      at("g", "local.notify.feed", 300, 140, { config: { feed: "", text: "", title: "" } }),
    ],
  };
  it.each([
    ["its own step's feed with unseen entries", [step("w1", "g", "Mine", 2)], ["Open window · 2 new"]],
    ["a named feed one of its feed steps writes to", [named("news", "News", 3)], ["Open window · 3 new"]],
    ["nothing unseen", [step("w1", "g", "Mine", 0), named("news", "News", 0)], []],
    ["another pipeline's step feed", [step("w2", "g", "Theirs", 4)], []],
    ["a named feed none of its steps writes to", [named("other", "Other", 4)], []],
    ["malformed rows", [null, { key: { kind: "step" }, title: "x", unseen: 1 }, { title: "y", unseen: 1 }, "z"], []],
  ])("%s", (_, feeds, texts) => {
    expect(itemFeeds(feeds as unknown[], w).map(feedButtonText)).toEqual(texts);
  });
  it("orders the buttons by the feeds' titles", () => {
    expect(itemFeeds([step("w1", "g", "Zed", 1), named("news", "Alpha", 1)], w).map((f) => f.title)).toEqual(["Alpha", "Zed"]);
  });
});

describe("the activity feed's runs", () => {
  const run = (id: string, workflowId: string, status: string) =>
    ({ id, workflowId, triggerNodeId: "t", startedAt: 0, finishedAt: null, status }) as RunSummary;
  const told = (starts: RunStarts, latest: RunSummary[]) => starts.take(latest).map((s) => `${s.run.id} ${s.carrying ? "carries on" : "started"}`);

  it("tells a run's start once, and again when it carries on after waiting", () => {
    const starts = new RunStarts([]);
    const steps: [string, string[]][] = [
      ["running", ["r started"]],
      ["running", []],
      ["waiting", []],
      ["running", ["r carries on"]],
      ["succeeded", []],
    ];
    for (const [status, expected] of steps) expect(told(starts, [run("r", "w", status)]), status).toEqual(expected);
  });

  it("forgets runs no pipeline shows any more, never one still shown", () => {
    const starts = new RunStarts([run("a", "wa", "waiting")]);
    for (let i = 0; i < RUNS_REMEMBERED + 50; i++) {
      expect(told(starts, [run("a", "wa", "waiting"), run(`b${i}`, "wb", "running")])).toEqual([`b${i} started`]);
    }
    expect(starts.size).toBe(RUNS_REMEMBERED + 2);
    expect(told(starts, [run("a", "wa", "running"), run("b0", "wb", "succeeded")])).toEqual(["a carries on"]);
  });

  it("keeps a waiting run that newer runs of its pipeline pushed out of view", () => {
    const starts = new RunStarts([run("a", "wa", "waiting")]);
    for (let i = 0; i < RUNS_REMEMBERED + 50; i++) told(starts, [run(`n${i}`, "wa", "succeeded"), run(`b${i}`, "wb", "running")]);
    expect(told(starts, [run("a", "wa", "running")])).toEqual(["a carries on"]);
  });
});
