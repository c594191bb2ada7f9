// The pulses now travelling, fed from the store's run records, and the one
// loop that moves every edge's dots; none when the system asks for reduced
// motion.
import type { StoreApi } from "zustand";

import type { PipelineState } from "../stores/pipelines";
import { PULSE_MS, PulseBook, pulseFrame, type Pulse } from "./pulses";

// Dots move about 30 times a second on a timer rather than on every display
// frame: in WebKit a display frame the page asks for is a round of messages
// between its processes on top of the paint, and a 900 ms pulse at the
// display's rate cost three times as many wake-ups.
export const PULSE_FRAME_MS = 33;

// What a pulse is drawn on: the edge's curve and the group its dots go in.
export interface PulseTrack {
  curve: SVGGeometryElement;
  dots: SVGGElement;
}

export interface PulseTimer {
  now(): number;
  after(ms: number, run: () => void): unknown;
  cancel(handle: unknown): void;
}

const pageTimer: PulseTimer = {
  now: () => performance.timeOrigin + performance.now(),
  after: (ms, run) => setTimeout(run, ms),
  cancel: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

const SVG = "http://www.w3.org/2000/svg";

export class PulseFeed {
  private book = new PulseBook();
  private pulses: Pulse[] = [];
  private tracks = new Map<string, PulseTrack>();
  private pending: unknown = null;

  constructor(private timer: PulseTimer = pageTimer) {}

  feed(state: PipelineState, workflowId: string) {
    const w = state.workflows.find((x) => x.id === workflowId);
    const run = state.lastRuns[workflowId];
    if (!w || !run) return;
    const now = this.timer.now();
    const fresh = this.book.take(run, w, now);
    if (fresh.length === 0 || reducedMotion()) return;
    this.pulses = [...this.pulses.filter((p) => p.start + PULSE_MS > now), ...fresh];
    this.draw();
  }

  // Where an edge's dots are drawn, until the returned function forgets it.
  track(edgeId: string, track: PulseTrack): () => void {
    this.tracks.set(edgeId, track);
    return () => {
      if (this.tracks.get(edgeId) !== track) return;
      this.tracks.delete(edgeId);
      track.dots.replaceChildren();
    };
  }

  // Follows the store's runs of one pipeline.
  follow(store: StoreApi<PipelineState>, workflowId: string): () => void {
    // What had happened before the canvas showed doesn't pulse.
    const s = store.getState();
    const w = s.workflows.find((x) => x.id === workflowId);
    if (w && s.lastRuns[workflowId]) this.book.take(s.lastRuns[workflowId], w, this.timer.now());
    const stop = store.subscribe((s, before) => {
      if (s.lastRuns[workflowId] !== before.lastRuns[workflowId]) this.feed(s, workflowId);
    });
    return () => {
      stop();
      this.timer.cancel(this.pending);
      this.pending = null;
    };
  }

  // One frame for every edge; the next comes a frame later while a dot
  // shows, or when the next queued pulse starts.
  private draw = () => {
    this.timer.cancel(this.pending);
    this.pending = null;
    const now = this.timer.now();
    this.pulses = this.pulses.filter((p) => p.start + PULSE_MS > now);
    // Every point is read before any dot moves: WebKit lays the page out again
    // for a curve's geometry once a dot has changed, once per dot otherwise.
    const lengths = new Map<string, number>();
    const places: { track: PulseTrack; i: number; x: number; y: number; opacity: number }[] = [];
    const shown = new Map<string, number>();
    let soonest = Infinity;
    for (const p of this.pulses) {
      if (p.start > now) soonest = Math.min(soonest, p.start);
      const track = this.tracks.get(p.edgeId);
      const f = pulseFrame(p, now);
      if (!f || !track) continue;
      const i = shown.get(p.edgeId) ?? 0;
      shown.set(p.edgeId, i + 1);
      let length = lengths.get(p.edgeId);
      if (length === undefined) lengths.set(p.edgeId, (length = track.curve.getTotalLength()));
      const at = track.curve.getPointAtLength(length * f.along);
      places.push({ track, i, x: at.x, y: at.y, opacity: f.opacity });
    }
    for (const { track, i, x, y, opacity } of places) place(dot(track.dots, i), x, y, opacity);
    for (const [edgeId, track] of this.tracks) {
      const keep = shown.get(edgeId) ?? 0;
      while (track.dots.childNodes.length > keep) track.dots.lastChild!.remove();
    }
    const next = Math.min(shown.size ? PULSE_FRAME_MS : Infinity, soonest - now);
    if (next < Infinity) this.pending = this.timer.after(next, this.draw);
  };
}

function dot(dots: SVGGElement, i: number): SVGCircleElement {
  const had = dots.childNodes[i] as SVGCircleElement | undefined;
  if (had) return had;
  const c = document.createElementNS(SVG, "circle");
  c.setAttribute("class", "pl-pulse");
  c.setAttribute("r", "5");
  return dots.appendChild(c);
}

function place(c: SVGCircleElement, x: number, y: number, opacity: number) {
  c.setAttribute("cx", String(x));
  c.setAttribute("cy", String(y));
  c.setAttribute("opacity", String(opacity));
}

export const reducedMotion = () =>
  typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
