import { afterEach, describe, expect, it, vi } from "vitest";

import { createAppViewStore } from "../stores/appView";
import ticks from "./fixtures/stats_tick.json";
import type { Snapshot } from "./model";
import { createMonitor, type MonitorDeps } from "./store";
import { chart, readRange, type Point } from "./timeline";

const recorded = ticks as unknown as Snapshot[];

describe("chart", () => {
  const start = 0;
  const end = 400_000;
  const p = (tsMs: number, cpuPercent: number, memoryRatio: number): Point => ({ tsMs, cpuPercent, memoryRatio });

  it.each([
    {
      name: "points closer than the gap form one segment",
      points: [p(0, 50, 0.5), p(10_000, 100, 1)],
      cpu: ["M0,40 L0,20 L25,0 L25,40 Z"],
      memory: ["M0,20 L25,0"],
    },
    {
      // The gap is the larger of 2.5 × 400 s / 400 = 2.5 s and 3 × 10 s.
      name: "points farther apart than 30 s start a new segment",
      points: [p(0, 10, 0.1), p(30_000, 10, 0.1), p(60_001, 20, 0.2)],
      cpu: ["M0,40 L0,36 L75,36 L75,40 Z", "M150,40 L150,32 L152,32 L152,40 Z"],
      memory: ["M0,36 L75,36", "M150,32"],
    },
    {
      name: "values clamp to the chart and points outside the range drop",
      points: [p(-5, 50, 0.5), p(100_000, 250, -1), p(500_000, 1, 1)],
      cpu: ["M250,40 L250,0 L252,0 L252,40 Z"],
      memory: ["M250,40"],
    },
    {
      name: "coordinates are rounded to a tenth",
      points: [p(123, 33.333, 0.3333)],
      cpu: ["M0.3,40 L0.3,26.7 L2.3,26.7 L2.3,40 Z"],
      memory: ["M0.3,26.7"],
    },
  ])("$name", ({ points, cpu, memory }) => {
    const g = chart(points, [], start, end, 10_000);
    expect(g.cpu).toEqual(cpu);
    expect(g.memory).toEqual(memory);
  });

  it("shades pause spans and labels only the wide ones", () => {
    const g = chart([], [[-100_000, 40_000], [100_000, 180_000], [390_000, 900_000]], start, end, 10_000);
    expect(g.pauses).toEqual([
      { x: 0, width: 100, labelled: false },
      { x: 250, width: 200, labelled: true },
      { x: 975, width: 25, labelled: false },
    ]);
  });

  it.each([
    ['{"windowId":"6h"}', "6h"],
    ['{"windowId":"2h"}', "1h"],
    ["not json", "1h"],
    [null, "1h"],
  ])("reads the stored range %s as %s", (text, id) => {
    expect(readRange(text)).toBe(id);
  });
});

// A monitor over a scripted back end that records every command.
function harness(visibility?: MonitorDeps["visibility"]) {
  const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
  const pending: { cmd: string; resolve(v: unknown): void }[] = [];
  const invoke = <T,>(cmd: string, args?: Record<string, unknown>) => {
    calls.push({ cmd, args });
    if (cmd === "history_at") return new Promise<T>((resolve) => pending.push({ cmd, resolve: resolve as (v: unknown) => void }));
    if (cmd === "history_timeline") return Promise.resolve({ points: [], background: [] } as T);
    if (cmd === "history_info") return Promise.resolve({ available: true, rowIntervalMs: 10_000 } as T);
    if (cmd === "set_history_retention") return Promise.resolve({ available: true, retentionDays: 3 } as T);
    if (cmd === "latest_snapshot") return Promise.resolve(structuredClone(recorded[0]) as T);
    return Promise.resolve({} as T);
  };
  const handlers = new Map<string, (p: unknown) => void>();
  const appView = createAppViewStore(null, () => 1000);
  const m = createMonitor({
    invoke,
    listen: (event, handler) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    },
    appView,
    storage: null,
    now: () => 10_000_000,
    visibility,
  });
  return { m, calls, pending, handlers, appView, at: () => calls.filter((c) => c.cmd === "history_at") };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("the first sample", () => {
  const reads = (h: ReturnType<typeof harness>) => h.calls.filter((c) => c.cmd === "latest_snapshot").length;

  it("is read at start on a page that is shown", async () => {
    const h = harness({ visible: () => true, onceVisible: () => () => {} });
    h.m.start();
    await settle();
    expect(reads(h)).toBe(1);
    expect(h.m.store.getState().snapshot).not.toBeNull();
  });

  // A read keeps a paused sampler sampling: a start at login must not.
  it("waits on a page started hidden until it is first shown", async () => {
    let show: (() => void) | null = null;
    const h = harness({ visible: () => false, onceVisible: (run) => ((show = run), () => (show = null)) });
    const stop = h.m.start();
    await settle();
    expect(reads(h)).toBe(0);
    show!();
    await settle();
    expect(reads(h)).toBe(1);
    expect(h.m.store.getState().snapshot).not.toBeNull();
    stop();
    expect(show).toBeNull();
  });
});

describe("the cursor", () => {
  afterEach(() => vi.useRealTimers());

  it("sends at most two history_at for quick moves, the second for the latest", async () => {
    const h = harness();
    h.m.moveCursor(9_000_000);
    h.m.moveCursor(9_100_000);
    h.m.moveCursor(9_200_000);
    expect(h.at().map((c) => c.args!.tsMs)).toEqual([9_000_000]);
    h.pending.shift()!.resolve(structuredClone(recorded[1]));
    await settle();
    expect(h.at().map((c) => c.args!.tsMs)).toEqual([9_000_000, 9_200_000]);
    h.pending.shift()!.resolve(null);
    await settle();
    expect(h.at()).toHaveLength(2);
    expect(h.m.store.getState()).toMatchObject({ cursorMs: 9_200_000, noData: true, past: null });
  });

  it("shows a past moment alone, with an empty tree, and live again on return", async () => {
    const h = harness();
    h.m.start();
    await settle();
    h.handlers.get("stats_tick")!(structuredClone(recorded[1]));
    const live = h.m.store.getState().graph;
    h.m.moveCursor(9_500_000);
    const moment = { ...structuredClone(recorded[2]), rest: { appCount: 7, processCount: 30, cpuPercent: 1, memoryBytes: 10, diskReadBps: 0, diskWriteBps: 0, netRxBps: 0, netTxBps: 0 } };
    h.pending.shift()!.resolve(moment);
    await settle();
    const s = h.m.store.getState();
    expect(s.past).toBe(moment);
    expect(h.m.shown()).toBe(moment);
    expect(s.graph!.otherUnlisted).toBe(7);
    expect(s.tree.nodes).toEqual([]);
    // Live samples still come in but don't replace the past graph.
    h.handlers.get("stats_tick")!(structuredClone(recorded[0]));
    expect(h.m.store.getState().graph).toBe(s.graph);
    h.m.backToLive();
    expect(h.m.store.getState()).toMatchObject({ cursorMs: null, past: null, noData: false });
    expect(h.m.store.getState().graph).not.toBe(live);
    expect(h.m.shown()).toBe(h.m.store.getState().snapshot);
  });

  it("clamps the cursor into a shorter range and asks for that moment", async () => {
    const h = harness();
    h.m.chooseRange("24h");
    const end = h.m.store.getState().endMs;
    h.m.moveCursor(end - 3 * 3600_000);
    h.pending.shift()!.resolve(structuredClone(recorded[0]));
    await settle();
    h.m.chooseRange("1h");
    expect(h.m.store.getState().cursorMs).toBe(end - 3600_000);
    expect(h.at().map((c) => c.args!.tsMs)).toEqual([end - 3 * 3600_000, end - 3600_000]);
  });

  it("asks for the history description again 1.5 s after a retention change", async () => {
    vi.useFakeTimers();
    const h = harness();
    await h.m.setRetention(3);
    expect(h.m.store.getState().info).toMatchObject({ retentionDays: 3 });
    const infos = () => h.calls.filter((c) => c.cmd === "history_info").length;
    vi.advanceTimersByTime(1499);
    expect(infos()).toBe(0);
    vi.advanceTimersByTime(1);
    expect(infos()).toBe(1);
  });

  it("keeps the newest tick aside while paused and shows it on unpausing", async () => {
    const h = harness();
    h.m.start();
    await settle();
    const shown = h.m.store.getState().snapshot;
    h.appView.getState().setPaused(true);
    const newest = structuredClone(recorded[2]);
    h.handlers.get("stats_tick")!(structuredClone(recorded[1]));
    h.handlers.get("stats_tick")!(newest);
    expect(h.m.store.getState().snapshot).toBe(shown);
    h.appView.getState().setPaused(false);
    expect(h.m.store.getState().snapshot).toBe(newest);
  });
});
