// Where the machine graph's boxes go when nobody placed them.
import type { Graph, Tree } from "./model";

export const RESOURCE_ROW = 118;
export const APP_X = 560;
export const APP_ROW = 70;
export const WIDTH = { resource: 210, app: 262, tree: 250 };
export const HEIGHT = { resource: 100, app: 60, tree: 56 };
const GAP = APP_X - 0 - WIDTH.resource;
// Rows are centred as if there were 13 of them against the 5 resources.
const APP_TOP = (4 * RESOURCE_ROW - 12 * APP_ROW) / 2;

export interface Point {
  x: number;
  y: number;
}

export const POSITIONS_KEY = "vantrel.nodePositions.v1";

export function readPositions(text: string | null): Record<string, Point> {
  try {
    const value = text === null ? null : JSON.parse(text);
    if (typeof value !== "object" || value === null || Array.isArray(value)) return {};
    return Object.fromEntries(
      Object.entries(value as Record<string, unknown>).filter(
        ([, p]) => typeof p === "object" && p !== null && Number.isFinite((p as Point).x) && Number.isFinite((p as Point).y),
      ),
    ) as Record<string, Point>;
  } catch {
    return {};
  }
}

// Absolute positions of every box: dragged or current first, then saved, then the default layout.
export function layout(
  graph: Graph,
  tree: Tree,
  saved: Record<string, Point>,
  current: Record<string, Point>,
  dragging: Set<string>,
): Record<string, Point> {
  const out: Record<string, Point> = {};
  graph.resources.forEach((r, i) => {
    out[r.id] = dragging.has(r.id) ? current[r.id] : (saved[r.id] ?? { x: 0, y: i * RESOURCE_ROW });
  });
  for (const n of graph.appNodes) {
    const row = { x: APP_X, y: n.row * APP_ROW + APP_TOP };
    if (dragging.has(n.id) && current[n.id]) out[n.id] = current[n.id];
    else if (n.kind === "app") out[n.id] = current[n.id] ?? saved[n.id] ?? row;
    else out[n.id] = saved[n.id] ?? row;
  }
  const children = new Map<string, typeof tree.nodes>();
  for (const n of tree.nodes) children.set(n.parent, [...(children.get(n.parent) ?? []), n]);
  for (const list of children.values()) list.sort((a, b) => a.index - b.index);
  const heights = new Map<string, number>();
  const height = (id: string): number => {
    const known = heights.get(id);
    if (known !== undefined) return known;
    const kids = children.get(id) ?? [];
    const h = Math.max(APP_ROW, kids.reduce((t, k) => t + height(k.id), 0));
    heights.set(id, h);
    return h;
  };
  const placeChildren = (parent: string) => {
    const kids = children.get(parent);
    const at = out[parent];
    if (!kids || !at) return;
    const topLevel = !parent.includes("/");
    const x = at.x + (topLevel ? WIDTH.app : WIDTH.tree) + GAP;
    const total = kids.reduce((t, k) => t + height(k.id), 0);
    let y = at.y - total / 2 + (topLevel ? HEIGHT.app : HEIGHT.tree) / 2;
    for (const k of kids) {
      const h = height(k.id);
      const auto = { x, y: y + h / 2 - HEIGHT.tree / 2 };
      out[k.id] = (dragging.has(k.id) && current[k.id]) || saved[k.id] || auto;
      y += h;
      placeChildren(k.id);
    }
  };
  for (const n of graph.appNodes) placeChildren(n.id);
  if (graph.cloud) {
    const self = out[graph.cloud.selfNode];
    out["ai:cloud"] =
      (dragging.has("ai:cloud") && current["ai:cloud"]) ||
      saved["ai:cloud"] ||
      (self ? { x: self.x + 360, y: self.y - 140 } : { x: 920, y: -140 });
  }
  return out;
}
