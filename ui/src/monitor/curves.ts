// The pipes' curves: from an outlet to an inlet, bending out horizontally.
import type { Box } from "./fit";
import type { Point } from "./layout";

const controls = (s: Point, t: Point): [Point, Point, Point, Point] => {
  const d = t.x - s.x;
  const c = d >= 0 ? d * 0.5 : 0.25 * 25 * Math.sqrt(-d);
  return [s, { x: s.x + c, y: s.y }, { x: t.x - c, y: t.y }, t];
};

export const curve = (s: Point, t: Point) => {
  const [a, b, c, e] = controls(s, t);
  return `M${a.x},${a.y} C${b.x},${b.y} ${c.x},${c.y} ${e.x},${e.y}`;
};

// Whole pixels around the curve and its stroke: the curve stays inside its control points.
export function curveBox(s: Point, t: Point, width: number): Box {
  const points = controls(s, t);
  const pad = width / 2 + 2;
  const x = Math.floor(Math.min(...points.map((p) => p.x)) - pad);
  const y = Math.floor(Math.min(...points.map((p) => p.y)) - pad);
  const w = Math.ceil(Math.max(...points.map((p) => p.x)) + pad) - x;
  const h = Math.ceil(Math.max(...points.map((p) => p.y)) + pad) - y;
  return { x, y, w, h };
}

// Inside the nodes a pipe joins, past their 1-unit borders and away from their
// rounded corners (radius 8), its ends lie under their opaque faces. The picture
// of a moving pipe stops there, so that a step of its dashes doesn't repaint
// the faces, whose text and chips are the costly part to paint.
const UNDER_NODE = 6;
const CORNER = 8;

const clearOfCorners = (node: Box | undefined, y: number, width: number) =>
  node !== undefined && y - width / 2 - 1 >= node.y + CORNER && y + width / 2 + 1 <= node.y + node.h - CORNER;

export function shownBox(s: Point, t: Point, width: number, from?: Box, to?: Box): Box {
  const box = curveBox(s, t, width);
  if (t.x - s.x <= 2 * UNDER_NODE) return box;
  const x = clearOfCorners(from, s.y, width) ? Math.max(box.x, Math.floor(s.x - UNDER_NODE)) : box.x;
  const right = clearOfCorners(to, t.y, width) ? Math.min(box.x + box.w, Math.ceil(t.x + UNDER_NODE)) : box.x + box.w;
  return { ...box, x, w: right - x };
}
