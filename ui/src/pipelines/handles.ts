// Where a node's handles sit, and which provider handle an edge leaves from.
import type { Position } from "../types/pipelines";

export type Side = "top" | "right" | "bottom" | "left";

// The i-th of n handles along an edge, as a fraction of its length.
export const spread = (i: number, n: number) => (i + 1) / (n + 1);

// A node with many outputs gets room for each.
export const ROOM_PER_OUTPUT = 22;
export const minHeightFor = (outputs: number) => (outputs > 3 ? outputs * ROOM_PER_OUTPUT : undefined);

export interface ProviderHandle {
  id: string;
  side: Side;
  at: number;
}

// Twelve handles: each side at a quarter, a half and three quarters.
export const PROVIDER_HANDLES: ProviderHandle[] = (["top", "right", "bottom", "left"] as Side[]).flatMap((side) =>
  [0.25, 0.5, 0.75].map((at) => ({ id: `${side}-${at * 100}`, side, at })),
);

export function handlePoint(box: { x: number; y: number; width: number; height: number }, h: { side: Side; at: number }): Position {
  switch (h.side) {
    case "top":
      return { x: box.x + box.width * h.at, y: box.y };
    case "bottom":
      return { x: box.x + box.width * h.at, y: box.y + box.height };
    case "left":
      return { x: box.x, y: box.y + box.height * h.at };
    case "right":
      return { x: box.x + box.width, y: box.y + box.height * h.at };
  }
}

// A target's input: the top middle for `via`, else the left middle.
export const inputPoint = (box: { x: number; y: number; width: number; height: number }, port: string): Position =>
  port === "via" ? handlePoint(box, { side: "top", at: 0.5 }) : handlePoint(box, { side: "left", at: 0.5 });

export function nearestProviderHandle(provider: { x: number; y: number; width: number; height: number }, target: Position): string {
  let best = PROVIDER_HANDLES[0];
  let bestD = Infinity;
  for (const h of PROVIDER_HANDLES) {
    const p = handlePoint(provider, h);
    const d = (p.x - target.x) ** 2 + (p.y - target.y) ** 2;
    if (d < bestD) {
      best = h;
      bestD = d;
    }
  }
  return best.id;
}
