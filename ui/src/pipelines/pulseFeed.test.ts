// @vitest-environment happy-dom
// The run pulses as the canvas draws them: a store's run records feed the
// loop, which moves circles on each edge's straight 100-unit curve.
import { describe, expect, it } from "vitest";
import { createStore } from "zustand/vanilla";

import type { PipelineState } from "../stores/pipelines";
import type { Graph, RunSummary, StepLog } from "../types/pipelines";
import { PULSE_FRAME_MS, PulseFeed, type PulseTimer } from "./pulseFeed";
import { easeInOut, PULSE_MS } from "./pulses";

class ManualTimer implements PulseTimer {
  time = 0;
  frames = 0;
  private queue: { at: number; run: () => void; id: number }[] = [];
  private ids = 0;
  now = () => this.time;
  after = (ms: number, run: () => void) => {
    this.frames++;
    const id = ++this.ids;
    this.queue.push({ at: this.time + ms, run, id });
    return id;
  };
  cancel = (id: unknown) => void (this.queue = this.queue.filter((q) => q.id !== id));
  get waiting() {
    return this.queue.length;
  }
  advanceTo(time: number) {
    for (;;) {
      this.queue.sort((a, b) => a.at - b.at);
      const next = this.queue[0];
      if (!next || next.at > time) break;
      this.queue.shift();
      this.time = next.at;
      next.run();
    }
    this.time = time;
  }
}

const SVG = "http://www.w3.org/2000/svg";
const straight = { getTotalLength: () => 100, getPointAtLength: (l: number) => ({ x: l, y: 0 }) } as unknown as SVGGeometryElement;

const node = (id: string) => ({ id, kind: id === "t" ? "trigger" : "action", typeId: "logic.delay", position: { x: 0, y: 0 }, config: {} });
const edge = (from: string, to: string) => ({ id: `${from}-${to}`, fromNode: from, fromPort: "out", toNode: to, toPort: "in" });
const g = { nodes: ["t", "a", "b"].map(node), edges: [edge("t", "a"), edge("a", "b")] } as Graph;
const step = (nodeId: string) => ({ nodeId, status: "succeeded", port: null }) as StepLog;
const run = (steps: StepLog[]): RunSummary => ({ id: "r", workflowId: "w", triggerNodeId: "t", startedAt: 0, finishedAt: null, status: "running", steps });

function canvas() {
  const timer = new ManualTimer();
  const store = createStore<PipelineState>(() => ({ workflows: [{ id: "w", ...g }], lastRuns: {} }) as unknown as PipelineState);
  const feed = new PulseFeed(timer);
  const dots = new Map(g.edges.map((e) => [e.id, document.createElementNS(SVG, "g") as SVGGElement]));
  for (const [id, group] of dots) feed.track(id, { curve: straight, dots: group });
  feed.follow(store, "w");
  const shown = (edgeId: string) =>
    [...dots.get(edgeId)!.querySelectorAll("circle.pl-pulse")].map((c) => [Number(c.getAttribute("cx")), Number(c.getAttribute("opacity"))]);
  return { timer, store, shown };
}

describe("the canvas's run pulses", () => {
  it("move a dot along the edge on the pulse's timer, eased, fading at the end, then draw nothing", () => {
    const { timer, store, shown } = canvas();
    store.setState({ lastRuns: { w: run([step("t"), step("a")]) } });
    expect(shown("t-a")).toEqual([[0, 1]]);
    timer.advanceTo(15 * PULSE_FRAME_MS);
    expect(shown("t-a")[0][0]).toBeCloseTo(100 * easeInOut((15 * PULSE_FRAME_MS) / PULSE_MS));
    timer.advanceTo(0.96 * PULSE_MS);
    expect(shown("t-a")[0][1]).toBeGreaterThan(0);
    expect(shown("t-a")[0][1]).toBeLessThan(0.5);
    timer.advanceTo(PULSE_MS + PULSE_FRAME_MS);
    expect(shown("t-a")).toEqual([]);
    expect(shown("a-b")).toEqual([]);
    // The loop moved the dot a frame at a time and then stopped.
    expect(timer.frames).toBeLessThanOrEqual(Math.ceil(PULSE_MS / PULSE_FRAME_MS) + 1);
    expect(timer.waiting).toBe(0);
  });

  it("draws a dot for each run crossing an edge at once, each at its own place", () => {
    const { timer, store, shown } = canvas();
    const second = (steps: StepLog[]) => ({ ...run(steps), id: "r2", startedAt: 1 });
    store.setState({ lastRuns: { w: run([step("t"), step("a")]) } });
    timer.advanceTo(10 * PULSE_FRAME_MS);
    store.setState({ lastRuns: { w: second([step("t"), step("a")]) } });
    timer.advanceTo(15 * PULSE_FRAME_MS);
    const at = (since: number) => 100 * easeInOut(since / PULSE_MS);
    const dots = shown("t-a");
    expect(dots).toHaveLength(2);
    expect(dots[0][0]).toBeCloseTo(at(15 * PULSE_FRAME_MS));
    expect(dots[1][0]).toBeCloseTo(at(5 * PULSE_FRAME_MS));
    timer.advanceTo(PULSE_MS + 5 * PULSE_FRAME_MS);
    expect(shown("t-a")).toHaveLength(1);
  });

  it("starts a queued pulse when its source is reached, with no frames drawn for it before", () => {
    const { timer, store, shown } = canvas();
    store.setState({ lastRuns: { w: run([step("t"), step("a"), step("b")]) } });
    expect(shown("a-b")).toEqual([]);
    timer.advanceTo(PULSE_MS - 1);
    expect(shown("a-b")).toEqual([]);
    timer.advanceTo(PULSE_MS);
    expect(shown("t-a")).toEqual([]);
    expect(shown("a-b")).toEqual([[0, 1]]);
    timer.advanceTo(2 * PULSE_MS + PULSE_FRAME_MS);
    expect(shown("a-b")).toEqual([]);
    expect(timer.waiting).toBe(0);
  });
});
