// Run pulses: a dot travels each edge a step's data crossed.
import type { Graph, RunSummary } from "../types/pipelines";

export const PULSE_MS = 900;
export const FADE_SHARE = 0.1;
export const RUNS_KEPT = 50;

export interface Pulse {
  edgeId: string;
  start: number;
}

interface RunSeen {
  status: string;
  steps: Set<string>;
  reached: Map<string, number>;
}

export const easeInOut = (t: number) => (t < 0.5 ? 2 * t * t : 1 - (-2 * t + 2) ** 2 / 2);

// Where a pulse is along its curve (0 to 1) and how opaque, or null when it
// hasn't started or has ended.
export function pulseFrame(p: Pulse, now: number): { along: number; opacity: number } | null {
  const t = (now - p.start) / PULSE_MS;
  if (t < 0 || t >= 1) return null;
  const opacity = t < 1 - FADE_SHARE ? 1 : (1 - t) / FADE_SHARE;
  return { along: easeInOut(t), opacity };
}

// What the page remembers of runs it has seen, the oldest forgotten first.
export class PulseBook {
  private runs = new Map<string, RunSeen>();

  // The pulses a new record of a run starts.
  take(run: RunSummary, graph: Graph, now: number): Pulse[] {
    let seen = this.runs.get(run.id);
    if (!seen) {
      seen = { status: run.status, steps: new Set(), reached: new Map() };
      this.runs.set(run.id, seen);
      while (this.runs.size > RUNS_KEPT) this.runs.delete(this.runs.keys().next().value!);
    }
    seen.status = run.status;
    const pulses: Pulse[] = [];
    const steps = run.steps ?? [];
    for (const step of steps) {
      if (seen.steps.has(step.nodeId)) continue;
      seen.steps.add(step.nodeId);
      if (step.nodeId === run.triggerNodeId) {
        seen.reached.set(step.nodeId, now);
        continue;
      }
      if (step.status === "skipped") continue;
      let reached = now;
      for (const e of graph.edges) {
        if (e.toNode !== step.nodeId) continue;
        const source = steps.find((s) => s.nodeId === e.fromNode);
        if (!source || source.status !== "succeeded") continue;
        if (source.port && source.port !== e.fromPort) continue;
        const start = Math.max(now, seen.reached.get(e.fromNode) ?? now);
        pulses.push({ edgeId: e.id, start });
        reached = Math.max(reached, start + PULSE_MS);
      }
      seen.reached.set(step.nodeId, reached);
    }
    return pulses;
  }

  get size() {
    return this.runs.size;
  }
}
