import { getBezierPath, Position } from "@xyflow/react";
import { describe, expect, it } from "vitest";

import type { WorkflowSummary } from "../types/pipelines";
import { at, catalogue as cat, edge } from "../testing/catalogue";
import { pipelineOf } from "../testing/pipelines";
import { arrowOnCurve, edgeName, faceData, flowEdges, flowNodes, keepSameEdges, takeOver, wiredPorts, type CanvasNode, type FaceLive } from "./canvasModel";

const quiet = (w: WorkflowSummary): FaceLive => ({ workflowId: w.id, run: undefined, health: {}, accounts: [], nodeAccounts: {}, missingAccess: [] });


// What the canvas holds after drawing: every node measured, one dragged.
const drawnFrom = (nodes: CanvasNode[], draggedId: string): CanvasNode[] =>
  nodes.map((n) => ({
    ...n,
    measured: { width: 200, height: 90 },
    ...(n.id === draggedId ? { position: { x: 999, y: 999 }, dragging: true } : {}),
  }));

describe("canvas nodes taking over the store's graph", () => {
  const a = at("a", "local.schedule.every", 0, 0);
  const b = at("b", "logic.delay", 300, 0);
  const c = at("c", "logic.delay", 600, 0);
  const w = pipelineOf([a, b, c]);

  const data = faceData(w, quiet(w), new Map());

  it("keeps unchanged nodes as they are when only the selection changes", () => {
    const held = drawnFrom(flowNodes(w, [], null, data), "b");
    const next = takeOver(held, flowNodes(w, ["b"], null, data));
    expect(next[0]).toBe(held[0]);
    expect(next[2]).toBe(held[2]);
    // The dragged node is selected without losing its drag or its size.
    expect(next[1]).toMatchObject({ selected: true, position: { x: 999, y: 999 }, dragging: true, measured: { width: 200, height: 90 } });
  });

  it("gives a changed step the store's place but keeps its measured size; a new step is measured", () => {
    const held = drawnFrom(flowNodes(w, [], null, data), "b");
    const moved = { ...b, position: { x: 310, y: 20 } };
    const d = at("d", "logic.delay", 900, 0);
    const after = pipelineOf([a, moved, c, d]);
    const next = takeOver(held, flowNodes(after, [], null, faceData(after, quiet(after), data)));
    expect(next[1]).toMatchObject({ position: { x: 310, y: 20 }, measured: { width: 200, height: 90 } });
    expect(next[1].dragging).toBeUndefined();
    expect(next[3].measured).toBeUndefined();
    expect(next.map((n) => n.id)).toEqual(["a", "b", "c", "d"]);
  });
});

describe("face data", () => {
  const t = at("t", "local.schedule.every");
  const ai = at("ai", "ai.summarize", 300);
  const uses = { ...at("u", "local.notify.desktop", 600), config: { title: "{{summary}}" } };
  const alone = { ...at("x", "local.notify.desktop", 600, 140), config: { title: "{{summary}}" } };
  const w = pipelineOf([t, ai, uses, alone], [edge("t", "out", "ai", "in"), edge("ai", "out", "u", "in")]);
  const first = faceData(w, quiet(w), new Map());

  it.each<[string, (g: WorkflowSummary) => WorkflowSummary, string[]]>([
    ["the save's answer (same graph)", (g) => ({ ...g, problems: ["x"] }), []],
    ["one step moved", (g) => ({ ...g, nodes: g.nodes.map((n) => (n.id === "x" ? { ...n, position: { x: 1, y: 1 } } : n)) }), ["x"]],
    ["a wire from a free output on to a step using the AI's field", (g) => ({ ...g, edges: [...g.edges, edge("u", "out", "x", "in")] }), ["u", "x"]],
    ["a wire from the trigger's wired output, with no local-AI step above it", (g) => ({ ...g, edges: [...g.edges, edge("t", "out", "x", "in")] }), []],
    ["the local-AI step removed", (g) => ({ ...g, nodes: g.nodes.filter((n) => n.id !== "ai"), edges: [] }), ["t", "u"]],
  ])("after %s only the faces it changes get new data", (_what, change, renewed) => {
    const changed = change(w);
    const next = faceData(changed, quiet(changed), first);
    expect([...next.keys()].filter((id) => next.get(id) !== first.get(id))).toEqual(renewed);
    if (renewed.length === 0) expect(next).toBe(first);
  });

  it("a run's next record, an account list read again and a save's answer change only the faces they touch", () => {
    const account = { id: "acc", provider: "google", displayName: "Ann", email: "ann@example.com", scopes: [], ownClient: false };
    const lack = { accountId: "acc", provider: "google", email: "ann@example.com", scopes: ["gmail.send"] };
    const step = (nodeId: string, status: string) =>
      ({ nodeId, name: "", status, port: null, attempts: 1, startedAt: 1, finishedAt: 2, retryAt: null, error: null, input: null, output: null });
    const run = (steps: ReturnType<typeof step>[]) => ({ id: "r", workflowId: "w", triggerNodeId: "t", startedAt: 1, finishedAt: null, status: "running" as const, steps });
    const live = (over: Partial<FaceLive>): FaceLive => ({ ...quiet(w), nodeAccounts: { u: "acc" }, accounts: [account], missingAccess: [lack], ...over });
    const base = faceData(w, live({ run: run([step("t", "succeeded")]) }), new Map());
    expect(base.get("u")).toMatchObject({ account, lacks: lack });
    const moved = faceData(w, live({ run: run([step("t", "succeeded"), step("ai", "running")]) }), base);
    expect([...moved.keys()].filter((id) => moved.get(id) !== base.get(id))).toEqual(["ai"]);
    // Records read again, equal to the ones shown: nothing to redraw.
    const again = faceData(w, live({ run: run([step("t", "succeeded")]), accounts: [{ ...account }], missingAccess: [{ ...lack, scopes: [...lack.scopes] }] }), base);
    expect(again).toBe(base);
    const renamed = faceData(w, live({ run: run([step("t", "succeeded")]), accounts: [{ ...account, email: "ann@work.example" }] }), base);
    expect([...renamed.keys()].filter((id) => renamed.get(id) !== base.get(id))).toEqual(["u"]);
  });

  it("notes a local-AI step and a step using a field one upstream of it adds", () => {
    expect([...first.values()].filter((d) => d.ollama).map((d) => d.node.id)).toEqual(["ai", "u"]);
    expect(wiredPorts(first.get("ai")!)).toEqual(new Set(["out"]));
  });
});

describe("canvas edges", () => {
  it("keep their objects when a node is measured, and only a rewired edge is new", () => {
    const nodes = [at("t", "local.schedule.every"), at("x", "logic.if", 300), at("y", "logic.delay", 600), at("z", "logic.delay", 600, 140)];
    const w = pipelineOf(nodes, [edge("t", "out", "x", "in"), edge("x", "true", "y", "in")]);
    const first = keepSameEdges([], flowEdges(cat, w, {}));
    const measured = keepSameEdges(first, flowEdges(cat, w, { x: { width: 220, height: 120 } }));
    expect(measured[0]).toBe(first[0]);
    expect(measured[1]).toBe(first[1]);
    const rewired = { ...w, edges: [w.edges[0], { ...w.edges[1], toNode: "z" }] };
    const after = keepSameEdges(measured, flowEdges(cat, rewired, {}));
    expect(after[0]).toBe(first[0]);
    expect(after[1]).not.toBe(first[1]);
    expect(after[1].target).toBe("z");
  });

  it("are named by the steps they join, and by the output when a step has several", () => {
    const nodes = [at("t", "local.schedule.every"), at("x", "logic.if", 300), at("y", "logic.delay", 600)];
    const w = pipelineOf(nodes, [edge("t", "out", "x", "in"), edge("x", "true", "y", "in")]);
    const named = keepSameEdges([], flowEdges(cat, w, {}));
    expect(named.map((e) => e.ariaLabel)).toEqual(["From Schedule to If / Filter", "From If / Filter (Yes) to Delay"]);
    // Renaming a step names its edges anew.
    const renamed = { ...w, nodes: w.nodes.map((n) => (n.id === "y" ? { ...n, config: { title: "Wait a bit" } } : n)) };
    const after = keepSameEdges(named, flowEdges(cat, renamed, {}));
    expect(after[0]).toBe(named[0]);
    expect(after[1].ariaLabel).toBe("From If / Filter (Yes) to Wait a bit");
    expect(edgeName(cat, w.nodes[1], "false", w.nodes[2])).toBe("From If / Filter (No) to Delay");
  });
});

describe("the arrowhead on an edge's curve", () => {
  // The point half way along the curve by length, found by walking it.
  const byLength = (path: string) => {
    const [sx, sy, ax, ay, bx, by, tx, ty] = path.match(/-?[\d.]+/g)!.map(Number);
    const pt = (t: number) => {
      const u = 1 - t;
      return { x: u * u * u * sx + 3 * u * u * t * ax + 3 * u * t * t * bx + t * t * t * tx, y: u * u * u * sy + 3 * u * u * t * ay + 3 * u * t * t * by + t * t * t * ty };
    };
    const steps = 20000;
    const pts = Array.from({ length: steps + 1 }, (_, i) => pt(i / steps));
    const lengths = [0];
    for (let i = 1; i <= steps; i++) lengths.push(lengths[i - 1] + Math.hypot(pts[i].x - pts[i - 1].x, pts[i].y - pts[i - 1].y));
    const half = lengths[steps] / 2;
    const i = lengths.findIndex((l) => l >= half);
    return { ...pts[i], angle: (Math.atan2(pts[i + 1].y - pts[i - 1].y, pts[i + 1].x - pts[i - 1].x) * 180) / Math.PI };
  };

  it.each([
    ["a wire to a step lower down", { sourceX: 0, sourceY: 0, targetX: 300, targetY: 100 }],
    ["a wire back to the left", { sourceX: 600, sourceY: 40, targetX: 100, targetY: 300 }],
    ["a wire straight across", { sourceX: 10, sourceY: 50, targetX: 410, targetY: 50 }],
  ])("sits half way along %s, pointing along it", (_, ends) => {
    const [path] = getBezierPath({ ...ends, sourcePosition: Position.Right, targetPosition: Position.Left });
    const arrow = arrowOnCurve(path)!;
    const mid = byLength(path);
    expect(Math.hypot(arrow.x - mid.x, arrow.y - mid.y)).toBeLessThan(0.5);
    expect(arrow.angle).toBeCloseTo(mid.angle, 0);
  });

  it("points right along a straight wire and follows its slope", () => {
    expect(arrowOnCurve("M0,0 C100,0 200,0 300,0")).toEqual({ x: 150, y: 0, angle: 0 });
    expect(arrowOnCurve("M0,0 C10,10 20,20 30,30")!.angle).toBeCloseTo(45);
    expect(arrowOnCurve("M0,0 C0,-10 0,-20 0,-30")!.angle).toBeCloseTo(-90);
  });

  it("points from source to target when every point is the same", () => {
    expect(arrowOnCurve("M5,5 C5,5 5,5 5,5")).toEqual({ x: 5, y: 5, angle: 0 });
  });

  it("draws no arrow for a path it can't read", () => {
    expect(arrowOnCurve("")).toBeNull();
    expect(arrowOnCurve("M0,0 L10,10")).toBeNull();
  });
});
