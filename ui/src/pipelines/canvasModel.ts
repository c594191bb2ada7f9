// The pipeline graph as the canvas draws it.
import type { Edge as FlowEdge, Node as FlowNode } from "@xyflow/react";

import type { Node, Registry, WorkflowSummary } from "../types/pipelines";
import { kindOf } from "../graph/catalogue";
import { frameSize } from "../graph/groups";
import { absolutePosition } from "../graph/remove";
import { sizeOf, type Sizes } from "./frames";
import { inputPoint, nearestProviderHandle } from "./handles";

export interface FaceData extends Record<string, unknown> {
  node: Node;
}

export type CanvasNode = FlowNode<FaceData>;

const faceType = (n: Node) => (n.kind === "note" ? "note" : n.kind === "group" ? "frame" : "step");

export function flowNodes(w: WorkflowSummary, selection: string[], anchored: string | null): CanvasNode[] {
  const drawn = w.nodes.filter((n) => n.kind !== "empty");
  const frames = drawn.filter((n) => n.kind === "group");
  const rest = drawn.filter((n) => n.kind !== "group");
  return [...frames, ...rest].map((n) => {
    const frame = n.kind === "group" ? frameSize(n) : null;
    const parent = n.parent && frames.some((f) => f.id === n.parent) ? n.parent : undefined;
    return {
      id: n.id,
      type: faceType(n),
      position: n.position,
      parentId: parent,
      data: { node: n },
      selected: selection.includes(n.id) || n.id === anchored,
      ...(frame ? { style: { width: frame.width, height: frame.height }, zIndex: -1 } : {}),
    };
  });
}

// The canvas's own nodes taking over the store's: a node whose step is
// unchanged keeps its object, and with it a drag in progress; a changed one
// keeps its measured size. A node without a size is measured again, with its
// handles, and edges redrawn: done for every node on each selection change,
// that made dragging a large pipeline stall.
export function takeOver(held: CanvasNode[], next: CanvasNode[]): CanvasNode[] {
  const before = new Map(held.map((n) => [n.id, n]));
  return next.map((n) => {
    const h = before.get(n.id);
    if (!h) return n;
    if (h.data.node === n.data.node && h.parentId === n.parentId) return h.selected === n.selected ? h : { ...h, selected: n.selected };
    return h.measured ? { ...n, measured: h.measured } : n;
  });
}

// Edges that draw the same keep their objects, so only changed ones redraw.
export function keepSameEdges(before: FlowEdge[], next: FlowEdge[]): FlowEdge[] {
  const old = new Map(before.map((e) => [e.id, e]));
  return next.map((e) => {
    const o = old.get(e.id);
    const same =
      o &&
      o.source === e.source &&
      o.sourceHandle === e.sourceHandle &&
      o.target === e.target &&
      o.targetHandle === e.targetHandle &&
      (o.data as { via?: boolean }).via === (e.data as { via?: boolean }).via;
    return same ? o : e;
  });
}

const boxOf = (nodes: Node[], n: Node, sizes: Sizes) => ({ ...absolutePosition(nodes, n), ...sizeOf(sizes, n) });

export function flowEdges(cat: Registry, w: WorkflowSummary, sizes: Sizes): FlowEdge[] {
  const byId = new Map(w.nodes.map((n) => [n.id, n]));
  return w.edges
    .filter((e) => byId.has(e.fromNode) && byId.has(e.toNode))
    .map((e) => {
      const from = byId.get(e.fromNode)!;
      const to = byId.get(e.toNode)!;
      const provider = kindOf(cat, from.typeId)?.kind === "provider";
      const sourceHandle = provider
        ? nearestProviderHandle(boxOf(w.nodes, from, sizes), inputPoint(boxOf(w.nodes, to, sizes), e.toPort))
        : e.fromPort;
      return {
        id: e.id,
        type: "curve",
        source: e.fromNode,
        sourceHandle,
        target: e.toNode,
        targetHandle: e.toPort,
        data: { via: e.toPort === "via" },
      };
    });
}

export interface Arrow {
  x: number;
  y: number;
  angle: number;
}

// The arrowhead's place and direction at the middle (t = 0.5) of a cubic edge
// path "M sx,sy C c1x,c1y c2x,c2y tx,ty", worked out from its points: asking
// the drawn path for its length lays the page out again on every drag frame.
export function arrowOnCurve(path: string): Arrow | null {
  const v = path.match(/-?\d+(?:\.\d+)?(?:e-?\d+)?/gi)?.map(Number);
  if (!/^M/.test(path) || !v || v.length !== 8) return null;
  const [sx, sy, ax, ay, bx, by, tx, ty] = v;
  const dx = tx + bx - ax - sx;
  const dy = ty + by - ay - sy;
  return {
    x: (sx + 3 * ax + 3 * bx + tx) / 8,
    y: (sy + 3 * ay + 3 * by + ty) / 8,
    angle: dx === 0 && dy === 0 ? Math.atan2(ty - sy, tx - sx) * (180 / Math.PI) : Math.atan2(dy, dx) * (180 / Math.PI),
  };
}
