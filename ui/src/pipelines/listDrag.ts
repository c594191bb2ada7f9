// The pipeline list: when a press turns into a drag, where a dragged item
// would drop, and when the search field shows.
export const DRAG_DISTANCE = 5;
export const SEARCH_FROM = 3;

export const startsDrag = (dx: number, dy: number) => Math.hypot(dx, dy) >= DRAG_DISTANCE;
export const showsSearch = (pipelines: number) => pipelines >= SEARCH_FROM;

// The slot before the first item whose middle lies below the pointer, else
// the end; `middles` are the items' vertical middles, top to bottom.
export function dropSlot(pointerY: number, middles: number[]): number {
  const i = middles.findIndex((m) => pointerY < m);
  return i < 0 ? middles.length : i;
}

export const outsideWindow = (x: number, y: number, width: number, height: number) =>
  x < 0 || y < 0 || x >= width || y >= height;
