// The canvas's chrome and where the picker opens.
import type { Node, Position } from "../types/pipelines";

export const MAP_FROM = 8;
export const showsMap = (nodes: Node[]) => nodes.filter((n) => n.kind !== "empty").length >= MAP_FROM;

// The picker's point so that a new node centres on the visible middle.
export const PICK_OFFSET = { x: 90, y: 35 };
const SPARE = 20;

export function pickerPoint(middle: Position, nodes: { position: Position; width: number; height: number }[]): Position {
  const at = { x: middle.x - PICK_OFFSET.x, y: middle.y - PICK_OFFSET.y };
  const size = { width: 2 * PICK_OFFSET.x, height: 2 * PICK_OFFSET.y };
  for (let moves = 0; moves < 1000; moves++) {
    const hit = nodes.find(
      (n) =>
        at.x < n.position.x + n.width + SPARE &&
        at.x + size.width + SPARE > n.position.x &&
        at.y < n.position.y + n.height + SPARE &&
        at.y + size.height + SPARE > n.position.y,
    );
    if (!hit) break;
    at.y = hit.position.y + hit.height + SPARE;
  }
  return at;
}

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

// Room kept between a node the view moves to and the canvas's edge.
export const SHOW_MARGIN = 24;

// How far to move the view, in screen pixels, so that `box` lies whole in
// `area` with SHOW_MARGIN to spare: nothing when it lies there already, else
// the least move; null when it can't fit at this zoom.
export function panToShow(box: Box, area: Box): Position | null {
  const inside = box.left >= area.left && box.top >= area.top && box.right <= area.right && box.bottom <= area.bottom;
  if (inside) return { x: 0, y: 0 };
  const axis = (from: number, to: number, start: number, end: number) => {
    if (to - from > end - start - 2 * SHOW_MARGIN) return null;
    if (from < start) return start + SHOW_MARGIN - from;
    if (to > end) return end - SHOW_MARGIN - to;
    return 0;
  };
  const x = axis(box.left, box.right, area.left, area.right);
  const y = axis(box.top, box.bottom, area.top, area.bottom);
  return x === null || y === null ? null : { x, y };
}
