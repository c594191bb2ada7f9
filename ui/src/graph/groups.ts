// Group frames grow to hold the children an edit put in them.
import type { Graph, Node } from "../types/pipelines";

export const GROUP_WIDTH = 400;
export const GROUP_HEIGHT = 240;
// The room a step takes on the canvas, for fitting it in a frame.
export const NODE_WIDTH = 220;
export const NODE_HEIGHT = 80;
const MARGIN = 32;
const TITLE_ROOM = 68;

const positive = (v: unknown, fallback: number) => (typeof v === "number" && v > 0 ? v : fallback);

export function frameSize(group: Node): { width: number; height: number } {
  return { width: positive(group.config?.width, GROUP_WIDTH), height: positive(group.config?.height, GROUP_HEIGHT) };
}

// Grows every group that gained children from `before` to `after`.
export function growGroups<G extends Graph>(before: Graph, after: G): G {
  const had = new Set(before.nodes.map((n) => `${n.parent ?? ""}/${n.id}`));
  const grown = new Set<string>();
  for (const n of after.nodes) if (n.parent && !had.has(`${n.parent}/${n.id}`)) grown.add(n.parent);
  if (grown.size === 0) return after;
  let nodes = after.nodes;
  for (const gid of grown) {
    const group = nodes.find((n) => n.id === gid);
    const children = nodes.filter((n) => n.parent === gid);
    if (!group || children.length === 0) continue;
    const { width, height } = frameSize(group);
    const left = Math.min(...children.map((c) => c.position.x)) - MARGIN;
    const top = Math.min(...children.map((c) => c.position.y)) - TITLE_ROOM;
    const dx = left < 0 ? -left : 0;
    const dy = top < 0 ? -top : 0;
    const right = Math.max(...children.map((c) => c.position.x + NODE_WIDTH)) + MARGIN + dx;
    const bottom = Math.max(...children.map((c) => c.position.y + NODE_HEIGHT)) + MARGIN + dy;
    const w = Math.max(width + dx, right);
    const h = Math.max(height + dy, bottom);
    if (dx === 0 && dy === 0 && w === width && h === height) continue;
    nodes = nodes.map((n) => {
      if (n.id === gid)
        return {
          ...n,
          position: { x: n.position.x - dx, y: n.position.y - dy },
          config: { ...(n.config ?? {}), width: w, height: h },
        };
      if (n.parent === gid) return { ...n, position: { x: n.position.x + dx, y: n.position.y + dy } };
      return n;
    });
  }
  return { ...after, nodes };
}
