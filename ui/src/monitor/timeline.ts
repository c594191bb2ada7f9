// The history timeline's pure parts: ranges, the chart's segments and
// coordinates, and the cursor that asks for one past moment at a time.
export type RangeId = "15m" | "1h" | "6h" | "24h" | "7d";

export const RANGES: { id: RangeId; label: string; minutes: number }[] = [
  { id: "15m", label: "15 min", minutes: 15 },
  { id: "1h", label: "1 h", minutes: 60 },
  { id: "6h", label: "6 h", minutes: 360 },
  { id: "24h", label: "24 h", minutes: 1440 },
  { id: "7d", label: "7 days", minutes: 10080 },
];
export const RETENTION_DAYS = [1, 3, 7, 14, 30];
export const TIMELINE_KEY = "vantrel.timeline.v1";

export const rangeMs = (id: RangeId) => (RANGES.find((r) => r.id === id)?.minutes ?? 60) * 60_000;

export function readRange(text: string | null): RangeId {
  try {
    const value = text === null ? null : (JSON.parse(text) as { windowId?: unknown } | null);
    const id = value?.windowId;
    return RANGES.some((r) => r.id === id) ? (id as RangeId) : "1h";
  } catch {
    return "1h";
  }
}

export interface Point {
  tsMs: number;
  cpuPercent: number;
  memoryRatio: number;
}

export interface Chart {
  cpu: string[];
  memory: string[];
  pauses: { x: number; width: number; labelled: boolean }[];
}

export const CHART_WIDTH = 1000;
export const CHART_HEIGHT = 40;

const r1 = (v: number) => Math.round(v * 10) / 10;
const clamp01 = (v: number) => Math.min(1, Math.max(0, v));

// Segments break where points lie farther apart than the sampling allows;
// CPU is an area closed to the baseline, memory a line.
export function chart(
  points: Point[],
  background: [number, number][],
  startMs: number,
  endMs: number,
  rowIntervalMs: number,
): Chart {
  const span = endMs - startMs;
  const x = (t: number) => r1(((t - startMs) / span) * CHART_WIDTH);
  const y = (v: number) => r1(CHART_HEIGHT - clamp01(v) * CHART_HEIGHT);
  const inside = points.filter((p) => p.tsMs >= startMs && p.tsMs <= endMs);
  const gap = Math.max((2.5 * span) / 400, 3 * rowIntervalMs);
  const segments: Point[][] = [];
  for (const p of inside) {
    const last = segments[segments.length - 1];
    if (last && p.tsMs - last[last.length - 1].tsMs <= gap) last.push(p);
    else segments.push([p]);
  }
  const cpu = segments.map((seg) => {
    const coords = seg.map((p) => [x(p.tsMs), y(p.cpuPercent / 100)] as const);
    if (coords.length === 1) coords.push([r1(coords[0][0] + 2), coords[0][1]]);
    const first = coords[0][0];
    const last = coords[coords.length - 1][0];
    return `M${first},${CHART_HEIGHT} ${coords.map(([a, b]) => `L${a},${b}`).join(" ")} L${last},${CHART_HEIGHT} Z`;
  });
  const memory = segments.map((seg) =>
    seg.map((p, i) => `${i === 0 ? "M" : "L"}${x(p.tsMs)},${y(p.memoryRatio)}`).join(" "),
  );
  const pauses = background
    .map(([from, to]) => {
      const a = Math.max(0, x(Math.max(from, startMs)));
      const b = Math.min(CHART_WIDTH, x(Math.min(to, endMs)));
      return { x: a, width: r1(b - a), labelled: b - a >= 150 };
    })
    .filter((p) => p.width > 0);
  return { cpu, memory, pauses };
}

// One `history_at` at a time; a request made meanwhile waits, and only the
// latest waiting one is sent.
export class PastRequests<T> {
  private running = false;
  private waiting: number | null = null;

  constructor(
    private readonly ask: (tsMs: number) => Promise<T>,
    private readonly answered: (tsMs: number, answer: T) => void,
    private readonly failed: (error: unknown) => void,
  ) {}

  request(tsMs: number): void {
    if (this.running) {
      this.waiting = tsMs;
      return;
    }
    this.running = true;
    this.ask(tsMs).then(
      (answer) => this.finish(() => this.answered(tsMs, answer)),
      (error: unknown) => this.finish(() => this.failed(error)),
    );
  }

  drop(): void {
    this.waiting = null;
  }

  private finish(then: () => void): void {
    this.running = false;
    then();
    const next = this.waiting;
    this.waiting = null;
    if (next !== null) this.request(next);
  }
}

// Whether a new cursor needs a new past moment: not when one is on show
// within half a history row of it.
export function needsMoment(hadCursor: boolean, shownMs: number | null, cursorMs: number, rowIntervalMs: number | null) {
  const half = (rowIntervalMs ?? 10_000) / 2;
  return !(hadCursor && shownMs !== null && Math.abs(shownMs - cursorMs) <= half);
}

export const clampCursor = (t: number, endMs: number, range: number) => Math.min(endMs, Math.max(endMs - range, t));
