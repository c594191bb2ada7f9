// @vitest-environment happy-dom
// The countdowns of a node on the canvas and of a step in the run history,
// drawn by React on a fake clock stopped between two of the page's ticks: a
// wait that begins there counts from the time it is drawn, not the last tick.
import { act, type ReactElement } from "react";
import { createRoot } from "react-dom/client";
import type { NodeProps } from "@xyflow/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { mockBridge } from "../testing/mockBridge";
import { summary } from "../testing/pipelines";
import type { RunSummary, StepLog } from "../types/pipelines";
import type { CanvasNode, FaceData } from "./canvasModel";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
Object.defineProperty(window, "vantrel", { value: mockBridge("main"), configurable: true });
// Imported once the window has its bridge: the store is made on first use.
const { pipelineStore } = await import("../stores/pipelines");
const { FaceContext, StepFace } = await import("./NodeFace");
const { default: HistoryPanel } = await import("../runs/HistoryPanel");

const NOW = Date.UTC(2026, 0, 5, 9, 0, 0);
const w = summary("w1");

function face(timing: Pick<FaceData, "step" | "health">): ReactElement {
  const data: FaceData = {
    node: { id: "n1", kind: "trigger", typeId: "watch.inbox", position: { x: 0, y: 0 }, config: null },
    wired: "",
    ollama: false,
    account: null,
    lacks: null,
    ...timing,
  };
  return (
    <FaceContext.Provider value={{ cat: { categories: [], types: [] }, providers: [] }}>
      <StepFace {...({ id: "n1", data } as unknown as NodeProps<CanvasNode>)} />
    </FaceContext.Provider>
  );
}

const waiting = (retryAt: number) => ({ step: { status: "waiting", error: null, retryAt }, health: null });
const slowed = (retryAt: number) => ({
  step: null,
  health: { workflowId: w.id, nodeId: "n1", error: null, checkedAt: NOW, failingSince: null, retryAt },
});

const step = (retryAt: number): StepLog => ({
  nodeId: "n1",
  name: "Send the report",
  status: "running",
  port: null,
  attempts: 2,
  startedAt: NOW,
  finishedAt: null,
  retryAt,
  error: null,
  input: null,
  output: null,
});
function showRun(retryAt: number) {
  const run: RunSummary = { id: "r1", workflowId: w.id, triggerNodeId: "t1", startedAt: NOW, finishedAt: null, status: "running" };
  pipelineStore().setState({ runsFor: w.id, runs: [run], openRun: { ...run, steps: [step(retryAt)] }, undoable: [] });
}

// A countdown already ticking for a wait of ten minutes, and how a new wait
// takes its place.
type Countdown = { first: () => ReactElement; then: (root: ReturnType<typeof createRoot>, retryAt: number) => void; shown: string };
const nodeStep: Countdown = {
  first: () => face(waiting(NOW + 600_000)),
  then: (root, retryAt) => root.render(face(waiting(retryAt))),
  shown: ".pl-timing",
};
const nodeTrigger: Countdown = {
  first: () => face(slowed(NOW + 600_000)),
  then: (root, retryAt) => root.render(face(slowed(retryAt))),
  shown: ".pl-timing",
};
const runStep: Countdown = {
  first: () => {
    showRun(NOW + 600_000);
    return <HistoryPanel w={w} />;
  },
  then: (_root, retryAt) => showRun(retryAt),
  shown: ".rn-retry",
};

describe("a countdown that begins between two ticks", () => {
  afterEach(() => vi.useRealTimers());

  it.each<[string, Countdown, number, string]>([
    ["a node's step asked to wait 30 s", nodeStep, 30_000, "Asked to wait: retrying in 30 s"],
    ["a node's step whose retry is due", nodeStep, 0, "Asked to wait: retrying in now"],
    ["a node's trigger asked to slow down for 2 min", nodeTrigger, 120_000, "Asked to slow down: next check in 2 min"],
    ["a node's trigger asked to slow down for 59 s", nodeTrigger, 59_000, "Asked to slow down: next check in 59 s"],
    ["a run's step retrying in 1 min 30 s", runStep, 90_000, "Retrying in 1 min 30 s"],
    ["a run's step retrying in 5 s", runStep, 5_000, "Retrying in 5 s"],
  ])("%s", (_name, countdown, leftMs, text) => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
    const host = document.createElement("div");
    const root = createRoot(host);
    act(() => root.render(countdown.first()));
    // One tick, then the clock stops 600 ms short of the next.
    act(() => void vi.advanceTimersByTime(1_600));
    act(() => countdown.then(root, Date.now() + leftMs));
    expect(host.querySelector(countdown.shown)?.textContent).toBe(text);
    act(() => root.unmount());
  });
});
