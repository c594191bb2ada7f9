// One loop moves every animated pipe's dashes, a step every 50 ms on a timer
// of its own rather than on every display frame: in WebKit each display frame
// the page asks for is a round of messages between its processes, and two
// frames in three drew no step.
export const DASH_PERIOD = 16;
export const STEP_MS = 50;
const MAX_STEP_MS = 250;

export function nextOffset(offset: number, speed: number, elapsedMs: number): number {
  const step = (speed * Math.min(elapsedMs, MAX_STEP_MS)) / 1000;
  return Number((((offset - step) % DASH_PERIOD) + 0).toFixed(2));
}

interface Stroke {
  el: SVGElement;
  speed: number;
  offset: number;
}

export interface LoopHost {
  now(): number;
  after(ms: number, run: () => void): unknown;
  cancel(handle: unknown): void;
  visible(): boolean;
  reducedMotion(): boolean;
}

// The page's own timers and clock.
export const pageTimers: Pick<LoopHost, "now" | "after" | "cancel"> = {
  now: () => performance.now(),
  after: (ms, run) => setTimeout(run, ms),
  cancel: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export class PipeLoop {
  private strokes = new Map<string, Stroke>();
  private pending: unknown = null;
  private last = 0;
  private paused = false;

  constructor(private readonly host: LoopHost) {}

  register(id: string, el: SVGElement, speed: number): () => void {
    const had = this.strokes.get(id);
    this.strokes.set(id, { el, speed, offset: had?.offset ?? 0 });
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
    if (run && this.pending === null) {
      this.last = this.host.now();
      this.pending = this.host.after(STEP_MS, this.tick);
    } else if (!run && this.pending !== null) {
      this.host.cancel(this.pending);
      this.pending = null;
    }
  }

  private shouldRun(): boolean {
    return this.strokes.size > 0 && !this.paused && this.host.visible() && !this.host.reducedMotion();
  }

  get running(): boolean {
    return this.pending !== null;
  }

  private tick = () => {
    this.pending = null;
    const now = this.host.now();
    const elapsed = now - this.last;
    this.last = now;
    for (const s of this.strokes.values()) {
      s.offset = nextOffset(s.offset, s.speed, elapsed);
      s.el.setAttribute("stroke-dashoffset", s.offset.toFixed(2));
    }
    if (this.shouldRun()) this.pending = this.host.after(STEP_MS, this.tick);
  };
}
