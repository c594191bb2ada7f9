// Group frames on the canvas: grouping, ungrouping, resizing, and which frame
// a dragged step belongs to afterwards.
import type { Graph, Node, Position } from "../types/pipelines";
import { randomId } from "../types/pipelines";
import { absolutePosition, deleteNodes } from "../graph/remove";
import { fitFrames, frameSize, MARGIN, TITLE_ROOM } from "../graph/groups";

export const MIN_FRAME = { width: 120, height: 80 };
// Until a node is measured on screen.
export const UNMEASURED = { width: 200, height: 90 };

export type Sizes = Record<string, { width: number; height: number } | undefined>;
// A node's size on the canvas: a frame's own, else as measured on screen.
export const sizeOf = (sizes: Sizes, n: Node) => (n.kind === "group" ? frameSize(n) : (sizes[n.id] ?? UNMEASURED));

function withFramesFirst<G extends Graph>(graph: G, nodes: Node[]): G {
  return { ...graph, nodes: [...nodes.filter((n) => n.kind === "group"), ...nodes.filter((n) => n.kind !== "group")] };
}

// Frames the selected steps (not frames) in a new group around them.
export function groupSelection<G extends Graph>(graph: G, selection: string[], sizes: Sizes): { graph: G; groupId: string | null } {
  const chosen = graph.nodes.filter((n) => selection.includes(n.id) && n.kind !== "group" && n.kind !== "empty");
  if (chosen.length === 0) return { graph, groupId: null };
  const placed = chosen.map((n) => ({ n, at: absolutePosition(graph.nodes, n), size: sizeOf(sizes, n) }));
  const left = Math.min(...placed.map((p) => p.at.x)) - MARGIN;
  const top = Math.min(...placed.map((p) => p.at.y)) - TITLE_ROOM;
  const right = Math.max(...placed.map((p) => p.at.x + p.size.width)) + MARGIN;
  const bottom = Math.max(...placed.map((p) => p.at.y + p.size.height)) + MARGIN;
  const group: Node = {
    id: randomId(),
    kind: "group",
    typeId: "core.group",
    position: { x: left, y: top },
    config: { title: "Group", width: right - left, height: bottom - top },
    parent: null,
  };
  const moved = new Map(placed.map((p) => [p.n.id, { x: p.at.x - left, y: p.at.y - top }]));
  const nodes = graph.nodes.map((n) => (moved.has(n.id) ? { ...n, parent: group.id, position: moved.get(n.id)! } : n));
  return { graph: withFramesFirst(graph, [group, ...nodes]), groupId: group.id };
}

// Removes a frame; its steps stay where they are on screen.
export const ungroup = <G extends Graph>(graph: G, groupId: string): G =>
  graph.nodes.some((n) => n.id === groupId && n.kind === "group") ? deleteNodes(graph, [groupId]) : graph;

// A frame's new size and place; its steps keep their place on screen.
export function resizeFrame<G extends Graph>(graph: G, groupId: string, at: Position, size: { width: number; height: number }): G {
  const group = graph.nodes.find((n) => n.id === groupId);
  if (!group) return graph;
  const width = Math.max(MIN_FRAME.width, Math.round(size.width));
  const height = Math.max(MIN_FRAME.height, Math.round(size.height));
  const dx = at.x - group.position.x;
  const dy = at.y - group.position.y;
  const nodes = graph.nodes.map((n) => {
    if (n.id === groupId) return { ...n, position: { ...at }, config: { ...(n.config ?? {}), width, height } };
    if (n.parent === groupId) return { ...n, position: { x: n.position.x - dx, y: n.position.y - dy } };
    return n;
  });
  return { ...graph, nodes };
}

const holds = (frame: Node, p: Position) => {
  const { width, height } = frameSize(frame);
  return p.x >= frame.position.x && p.x <= frame.position.x + width && p.y >= frame.position.y && p.y <= frame.position.y + height;
};

// After a drag: each dragged step belongs to the first frame holding its
// centre, or to none; then frames grow to hold their steps.
export function settleDragged<G extends Graph>(graph: G, dragged: string[], sizes: Sizes): G {
  const frames = graph.nodes.filter((n) => n.kind === "group" && !n.parent);
  let nodes = graph.nodes.map((n) => {
    if (!dragged.includes(n.id) || n.kind === "group") return n;
    const at = absolutePosition(graph.nodes, n);
    const size = sizeOf(sizes, n);
    const frame = frames.find((f) => holds(f, { x: at.x + size.width / 2, y: at.y + size.height / 2 }));
    if ((frame?.id ?? null) === (n.parent ?? null)) return n;
    return frame
      ? { ...n, parent: frame.id, position: { x: at.x - frame.position.x, y: at.y - frame.position.y } }
      : { ...n, parent: null, position: at };
  });
  nodes = fitAllFrames(nodes, sizes);
  return { ...graph, nodes };
}

// Grows every frame to hold its steps as measured on screen.
export const fitAllFrames = (nodes: Node[], sizes: Sizes): Node[] =>
  fitFrames(
    nodes,
    nodes.filter((n) => n.kind === "group").map((n) => n.id),
    (n) => sizeOf(sizes, n),
  );
