import { describe, expect, it } from "vitest";

import type { WorkflowSummary } from "../types/pipelines";
import { at, catalogue as cat, edge } from "../testing/catalogue";
import { flowEdges, flowNodes, keepSameEdges, takeOver, type CanvasNode } from "./canvasModel";

const pipelineOf = (nodes: WorkflowSummary["nodes"], edges: WorkflowSummary["edges"] = []): WorkflowSummary => ({
  id: "w",
  name: "W",
  enabled: false,
  createdAt: 0,
  updatedAt: 0,
  problems: [],
  missingAccess: [],
  needsOllama: null,
  nodeAccounts: {},
  looped: null,
  nodes,
  edges,
});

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

  it("keeps unchanged nodes as they are when only the selection changes", () => {
    const held = drawnFrom(flowNodes(w, [], null), "b");
    const next = takeOver(held, flowNodes(w, ["b"], null));
    expect(next[0]).toBe(held[0]);
    expect(next[2]).toBe(held[2]);
    // The dragged node is selected without losing its drag or its size.
    expect(next[1]).toMatchObject({ selected: true, position: { x: 999, y: 999 }, dragging: true, measured: { width: 200, height: 90 } });
  });

  it("gives a changed step the store's place but keeps its measured size; a new step is measured", () => {
    const held = drawnFrom(flowNodes(w, [], null), "b");
    const moved = { ...b, position: { x: 310, y: 20 } };
    const d = at("d", "logic.delay", 900, 0);
    const next = takeOver(held, flowNodes(pipelineOf([a, moved, c, d]), [], null));
    expect(next[1]).toMatchObject({ position: { x: 310, y: 20 }, measured: { width: 200, height: 90 } });
    expect(next[1].dragging).toBeUndefined();
    expect(next[3].measured).toBeUndefined();
    expect(next.map((n) => n.id)).toEqual(["a", "b", "c", "d"]);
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
});
