// The canvas's own view moves, marked busy from when they're due until the
// view holds still: ended by the move, or by the view's movement when the
// move's transition was interrupted, never by the end of an earlier one, and
// given up when neither comes.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { MARGIN_MS, viewMoves } from "./viewMoves";

// A move whose transition the test ends.
function held() {
  let end!: () => void;
  const promise = new Promise<void>((resolve) => (end = resolve));
  return { promise, end };
}

describe("the canvas's own view moves", () => {
  let marks: boolean[];
  const busy = () => marks.at(-1) ?? false;
  beforeEach(() => {
    vi.useFakeTimers();
    marks = [];
  });
  afterEach(() => vi.useRealTimers());

  it("are busy from when one is due until its move ends", async () => {
    const moves = viewMoves((b) => marks.push(b));
    const move = held();
    moves.later(60, 300, () => move.promise);
    expect(busy()).toBe(true);
    vi.advanceTimersByTime(60);
    expect(busy()).toBe(true);
    move.end();
    await move.promise;
    await Promise.resolve();
    expect(marks).toEqual([true, false]);
  });

  it("aren't busy once a due move finds nothing to move", () => {
    const moves = viewMoves((b) => marks.push(b));
    moves.later(60, 300, () => null);
    vi.advanceTimersByTime(60);
    expect(marks).toEqual([true, false]);
  });

  it("end with the view's movement when the move's transition was cut short", () => {
    const moves = viewMoves((b) => marks.push(b));
    moves.now(300, () => held().promise);
    // An earlier movement's end, told late, leaves the move due.
    moves.stopped();
    expect(busy()).toBe(true);
    moves.started();
    expect(busy()).toBe(true);
    moves.stopped();
    expect(busy()).toBe(false);
  });

  it("stay busy while another move is due, and stop with the canvas", () => {
    const moves = viewMoves((b) => marks.push(b));
    moves.now(300, () => held().promise);
    moves.later(60, 300, () => held().promise);
    moves.started();
    moves.stopped();
    expect(busy()).toBe(true);
    moves.cancel();
    expect(busy()).toBe(false);
    vi.advanceTimersByTime(60);
    expect(marks).toEqual([true, false]);
  });

  it("give up a move that neither ends nor moves the view, a margin past its duration", () => {
    const moves = viewMoves((b) => marks.push(b));
    moves.now(300, () => held().promise);
    vi.advanceTimersByTime(300 + MARGIN_MS - 1);
    expect(busy()).toBe(true);
    vi.advanceTimersByTime(1);
    expect(marks).toEqual([true, false]);
  });
});
