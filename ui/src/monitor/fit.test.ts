import { describe, expect, it } from "vitest";

import { fitAfterShrink, type Box } from "./fit";

const canvas = { width: 800, height: 600 };
// The control bar across the top left, the zoom controls at the bottom left.
const bar: Box = { x: 12, y: 10, w: 400, h: 36 };
const zoom: Box = { x: 12, y: 500, w: 30, h: 90 };
const grid = (cols: number, rows: number): Box[] =>
  Array.from({ length: cols * rows }, (_, i) => ({ x: (i % cols) * 300, y: Math.floor(i / cols) * 80, w: 250, h: 60 }));

describe("fit after the canvas shrinks", () => {
  it.each([
    { name: "no nodes", nodes: [], view: { x: 0, y: 0, zoom: 1 }, same: true },
    { name: "a view that fits already", nodes: grid(2, 2), view: { x: 100, y: 100, zoom: 1 }, same: true },
    { name: "content that starts left of the canvas", nodes: grid(3, 2), view: { x: -50, y: 0, zoom: 1 }, same: true },
  ])("changes nothing for $name", ({ nodes, view }) => {
    expect(fitAfterShrink(canvas, nodes, view, [bar, zoom])).toBeNull();
  });

  it("moves content out from under the control bar at the same zoom when it can", () => {
    const v = fitAfterShrink(canvas, grid(2, 3), { x: 100, y: 20, zoom: 1 }, [bar, zoom])!;
    expect(v.zoom).toBe(1);
    // Just below the bar grown by 16, plus 16.
    expect(v.y).toBe(10 + 36 + 16 + 16);
    expect(v.x).toBe(100);
  });

  it("zooms out by steps of 0.95 until the content fits the width", () => {
    const v = fitAfterShrink(canvas, grid(3, 2), { x: 20, y: 200, zoom: 1 }, [bar, zoom])!;
    const right = (2 * 300 + 250) * v.zoom + v.x;
    expect(right).toBeLessThanOrEqual(800 - 16 + 0.5);
    expect(Math.log(v.zoom) / Math.log(0.95)).toBeCloseTo(Math.round(Math.log(v.zoom) / Math.log(0.95)), 6);
    expect(v.zoom / 0.95).toBeGreaterThan((800 - 32) / 850);
  });

  it("settles at the smallest zoom, 16 pixels from the left, when nothing fits", () => {
    const v = fitAfterShrink(canvas, grid(20, 20), { x: 10, y: 10, zoom: 1 }, [bar, zoom])!;
    expect(v.zoom).toBe(0.3);
    expect(v.x).toBe(16);
  });
});
