// Group frames grow to hold the children an edit put in them.
import type { Graph, Node } from "../types/pipelines";

export const GROUP_WIDTH = 400;
export const GROUP_HEIGHT = 240;
// The room a step takes on the canvas, for fitting it in a frame.
export const NODE_WIDTH = 220;
export const NODE_HEIGHT = 80;
// Room around a frame's steps, and above them for its title.
export const MARGIN = 32;
export const TITLE_ROOM = 68;

const positive = (v: unknown, fallback: number) => (typeof v === "number" && v > 0 ? v : fallback);

export function frameSize(group: Node): { width: number; height: number } {
  return { width: positive(group.config?.width, GROUP_WIDTH), height: positive(group.config?.height, GROUP_HEIGHT) };
}

export type SizeOf = (n: Node) => { width: number; height: number };
const fixedSize: SizeOf = () => ({ width: NODE_WIDTH, height: NODE_HEIGHT });

// Grows each given frame whose steps reach past its edges: 32 px around them
// and 68 px above the topmost; the frame moves up or left as needed.
export function fitFrames(nodes: Node[], frameIds: Iterable<string>, sizeOf: SizeOf = fixedSize): Node[] {
  let out = nodes;
  for (const gid of frameIds) {
    const frame = out.find((n) => n.id === gid);
    const children = out.filter((n) => n.parent === gid);
    if (!frame || children.length === 0) continue;
    const { width, height } = frameSize(frame);
    const left = Math.min(0, Math.min(...children.map((c) => c.position.x)) - MARGIN);
    const top = Math.min(0, Math.min(...children.map((c) => c.position.y)) - TITLE_ROOM);
    const right = Math.max(width, Math.max(...children.map((c) => c.position.x + sizeOf(c).width)) + MARGIN);
    const bottom = Math.max(height, Math.max(...children.map((c) => c.position.y + sizeOf(c).height)) + MARGIN);
    if (left === 0 && top === 0 && right === width && bottom === height) continue;
    out = out.map((n) => {
      if (n.id === gid)
        return {
          ...n,
          position: { x: n.position.x + left, y: n.position.y + top },
          config: { ...(n.config ?? {}), width: right - left, height: bottom - top },
        };
      if (n.parent === gid) return { ...n, position: { x: n.position.x - left, y: n.position.y - top } };
      return n;
    });
  }
  return out;
}

// Grows every group that gained children from `before` to `after`.
export function growGroups<G extends Graph>(before: Graph, after: G): G {
  const had = new Set(before.nodes.map((n) => `${n.parent ?? ""}/${n.id}`));
  const grown = new Set<string>();
  for (const n of after.nodes) if (n.parent && !had.has(`${n.parent}/${n.id}`)) grown.add(n.parent);
  if (grown.size === 0) return after;
  const nodes = fitFrames(after.nodes, grown);
  return nodes === after.nodes ? after : { ...after, nodes };
}
