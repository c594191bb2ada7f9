// The pulses now travelling, for the edges to draw: fed from the store's run
// records, none when the system asks for reduced motion.
import type { StoreApi } from "zustand";

import type { PipelineState } from "../stores/pipelines";
import { PULSE_MS, PulseBook, type Pulse } from "./pulses";

type Listener = () => void;

export class PulseFeed {
  private book = new PulseBook();
  private pulses: Pulse[] = [];
  private listeners = new Set<Listener>();

  constructor(private now: () => number = () => performance.timeOrigin + performance.now()) {}

  feed(state: PipelineState, workflowId: string) {
    const w = state.workflows.find((x) => x.id === workflowId);
    const run = state.lastRuns[workflowId];
    if (!w || !run) return;
    const now = this.now();
    const fresh = this.book.take(run, w, now);
    if (fresh.length === 0 || reducedMotion()) return;
    this.pulses = [...this.pulses.filter((p) => p.start + PULSE_MS > now), ...fresh];
    for (const l of this.listeners) l();
  }

  forEdge(edgeId: string): Pulse[] {
    return this.pulses.filter((p) => p.edgeId === edgeId);
  }

  subscribe(l: Listener): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  clock(): number {
    return this.now();
  }

  // Follows the store's runs of one pipeline.
  follow(store: StoreApi<PipelineState>, workflowId: string): () => void {
    // What had happened before the canvas showed doesn't pulse.
    const s = store.getState();
    const w = s.workflows.find((x) => x.id === workflowId);
    if (w && s.lastRuns[workflowId]) this.book.take(s.lastRuns[workflowId], w, this.now());
    return store.subscribe((s, before) => {
      if (s.lastRuns[workflowId] !== before.lastRuns[workflowId]) this.feed(s, workflowId);
    });
  }
}

export const reducedMotion = () =>
  typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
