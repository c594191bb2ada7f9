// One Tab stop for a group of things, and the arrow keys among them: where
// a key moves from the `at`th of `count` (wrapping), or null for a key that
// doesn't move. Home and End go to the ends.
export type Axis = "across" | "down" | "both";

const NEXT: Record<Axis, string[]> = { across: ["ArrowRight"], down: ["ArrowDown"], both: ["ArrowRight", "ArrowDown"] };
const BACK: Record<Axis, string[]> = { across: ["ArrowLeft"], down: ["ArrowUp"], both: ["ArrowLeft", "ArrowUp"] };

export function rovingStep(key: string, at: number, count: number, axis: Axis): number | null {
  if (count === 0 || at < 0) return null;
  if (NEXT[axis].includes(key)) return (at + 1) % count;
  if (BACK[axis].includes(key)) return (at - 1 + count) % count;
  if (key === "Home") return 0;
  if (key === "End") return count - 1;
  return null;
}

// The one of a group that is in the page's Tab order.
export const tabStop = (isStop: boolean) => (isStop ? 0 : -1);
