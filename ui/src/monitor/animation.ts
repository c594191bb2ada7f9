// One frame loop moves every animated pipe's dashes.
export const DASH_PERIOD = 16;
const MIN_FRAME_MS = 50;
const MAX_STEP_MS = 250;

export function nextOffset(offset: number, speed: number, elapsedMs: number): number {
  const step = (speed * Math.min(elapsedMs, MAX_STEP_MS)) / 1000;
  return Number((((offset - step) % DASH_PERIOD) + 0).toFixed(2));
}

// Where a stroke draws, from left to right, in the graph's units.
export type Span = readonly [number, number];

interface Stroke {
  el: SVGElement;
  speed: number;
  offset: number;
  span: () => Span;
  last: number | null;
}

const WHOLE: Span = [-Infinity, Infinity];

// The due strokes to write in this frame: the most overdue one and those whose
// spans overlap it, directly or through others. WebKit repaints one box around
// all of a frame's changes, so pipes of two columns written together would
// repaint every node between them; each column gets a frame of its own.
export function oneRegion<T extends { last: number | null; span: () => Span }>(due: T[]): T[] {
  if (due.length <= 1) return due;
  const first = due.reduce((a, b) => ((b.last ?? 0) < (a.last ?? 0) ? b : a));
  const spans = due.map((s) => ({ s, span: s.span() })).sort((a, b) => a.span[0] - b.span[0]);
  let group: T[] = [];
  let end = -Infinity;
  for (const { s, span } of spans) {
    if (span[0] > end) {
      if (group.includes(first)) return group;
      group = [];
    }
    group.push(s);
    end = Math.max(end, span[1]);
  }
  return group;
}

export interface LoopHost {
  requestFrame(run: (now: number) => void): number;
  cancelFrame(id: number): void;
  visible(): boolean;
  reducedMotion(): boolean;
}

export class PipeLoop {
  private strokes = new Map<string, Stroke>();
  private frame: number | null = null;
  private paused = false;

  constructor(private readonly host: LoopHost) {}

  register(id: string, el: SVGElement, speed: number, span: () => Span = () => WHOLE): () => void {
    const had = this.strokes.get(id);
    this.strokes.set(id, { el, speed, offset: had?.offset ?? 0, span, last: had?.last ?? null });
    this.wake();
    return () => {
      if (this.strokes.get(id)?.el === el) this.strokes.delete(id);
      this.wake();
    };
  }

  setPaused(paused: boolean): void {
    this.paused = paused;
    this.wake();
  }

  // Called when visibility or the motion preference changes: the clock restarts.
  wake(): void {
    const run = this.shouldRun();
    if (run && this.frame === null) {
      for (const s of this.strokes.values()) s.last = null;
      this.frame = this.host.requestFrame(this.tick);
    } else if (!run && this.frame !== null) {
      this.host.cancelFrame(this.frame);
      this.frame = null;
    }
  }

  private shouldRun(): boolean {
    return this.strokes.size > 0 && !this.paused && this.host.visible() && !this.host.reducedMotion();
  }

  get running(): boolean {
    return this.frame !== null;
  }

  private tick = (now: number) => {
    this.frame = null;
    const due: Stroke[] = [];
    for (const s of this.strokes.values()) {
      if (s.last === null) s.last = now;
      else if (now - s.last >= MIN_FRAME_MS) due.push(s);
    }
    for (const s of oneRegion(due)) {
      s.offset = nextOffset(s.offset, s.speed, now - (s.last ?? now));
      s.last = now;
      s.el.setAttribute("stroke-dashoffset", s.offset.toFixed(2));
    }
    if (this.shouldRun()) this.frame = this.host.requestFrame(this.tick);
  };
}
