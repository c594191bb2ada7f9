// One frame loop moves every animated pipe's dashes.
export const DASH_PERIOD = 16;
const MIN_FRAME_MS = 50;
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
  requestFrame(run: (now: number) => void): number;
  cancelFrame(id: number): void;
  visible(): boolean;
  reducedMotion(): boolean;
}

export class PipeLoop {
  private strokes = new Map<string, Stroke>();
  private frame: number | null = null;
  private last: number | null = null;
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
    if (run && this.frame === null) {
      this.last = null;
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
    if (this.last === null) this.last = now;
    const elapsed = now - this.last;
    if (elapsed >= MIN_FRAME_MS) {
      this.last = now;
      for (const s of this.strokes.values()) {
        s.offset = nextOffset(s.offset, s.speed, elapsed);
        s.el.setAttribute("stroke-dashoffset", s.offset.toFixed(2));
      }
    }
    if (this.shouldRun()) this.frame = this.host.requestFrame(this.tick);
  };
}
