// After the canvas narrows, a view in which no node hides under the control
// bar, the overlay or the zoom controls: the current zoom first, then smaller.
export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface Viewport {
  x: number;
  y: number;
  zoom: number;
}

const MARGIN = 16;
const GROW = 16;
const NEAR_TOP = 64;
const STEP = 0.95;
export const MIN_ZOOM = 0.3;
const EPS = 0.5;

const meets = (a: Box, b: Box) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;

export function fitAfterShrink(
  canvas: { width: number; height: number },
  nodes: Box[],
  current: Viewport,
  obstacleBoxes: Box[],
): Viewport | null {
  if (nodes.length === 0) return null;
  const obstacles = obstacleBoxes.map((o) => ({ x: o.x - GROW, y: o.y - GROW, w: o.w + 2 * GROW, h: o.h + 2 * GROW }));
  const minX = Math.min(...nodes.map((n) => n.x));
  const minY = Math.min(...nodes.map((n) => n.y));
  const maxX = Math.max(...nodes.map((n) => n.x + n.w));
  const maxY = Math.max(...nodes.map((n) => n.y + n.h));
  const currentBottom = maxY * current.zoom + current.y;
  const bottomBound = Math.max(canvas.height - MARGIN, currentBottom);

  const fits = (v: Viewport) => {
    const left = minX * v.zoom + v.x;
    const right = maxX * v.zoom + v.x;
    const bottom = maxY * v.zoom + v.y;
    if (left < MARGIN - EPS || right > canvas.width - MARGIN + EPS || bottom > bottomBound + EPS) return false;
    return !nodes.some((n) => {
      const screen = { x: n.x * v.zoom + v.x, y: n.y * v.zoom + v.y, w: n.w * v.zoom, h: n.h * v.zoom };
      return obstacles.some((o) => meets(screen, o));
    });
  };

  if (fits(current)) return null;
  if (minX * current.zoom + current.x < 0) return null;

  const topObstacles = obstacles.filter((o) => o.y <= NEAR_TOP);
  const belowTop = topObstacles.length ? Math.max(...topObstacles.map((o) => o.y + o.h)) + MARGIN : MARGIN;
  const rightObstacles = topObstacles.filter((o) => o.x + o.w / 2 > canvas.width / 2);
  const leftmostRight = rightObstacles.length ? Math.min(...rightObstacles.map((o) => o.x)) : null;
  const centreY = ((minY + maxY) / 2) * current.zoom + current.y;
  const currentLeft = minX * current.zoom + current.x;

  for (let zoom = current.zoom; ; zoom = Math.max(MIN_ZOOM, zoom * STEP)) {
    const height = (maxY - minY) * zoom;
    const width = (maxX - minX) * zoom;
    const tops = [centreY - height / 2, belowTop];
    const lefts = [currentLeft, ...(leftmostRight === null ? [] : [leftmostRight - MARGIN - width]), MARGIN];
    for (const top of tops) {
      for (const left of lefts) {
        const v = { x: left - minX * zoom, y: top - minY * zoom, zoom };
        if (fits(v)) return v;
      }
    }
    if (zoom <= MIN_ZOOM) {
      const top = belowTop + height <= bottomBound ? belowTop : centreY - height / 2;
      return { x: MARGIN - minX * zoom, y: top - minY * zoom, zoom };
    }
  }
}
