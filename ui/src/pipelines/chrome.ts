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
