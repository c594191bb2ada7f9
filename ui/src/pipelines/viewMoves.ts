// The moves of the canvas's view the page makes by itself: a new step
// brought into view, the fit after a tidy-up, a plan's steps shown, and the
// fit button's, which React Flow makes a frame or more after the click. From when
// one is due until the view has stopped, the canvas is marked busy, so that
// what reads the canvas (assistive technology, the end-to-end tests) can wait
// for it to hold still instead of finding its steps moved under it.
//
// A move is the canvas's promise, which ends with the move's transition; an
// interrupted transition (the user panned meanwhile) never ends it, so the
// view's own movement ends it too once it began after the move was asked for.
// A move neither ends (a fit asked before the view is ready answers never) is
// given up its own duration and a margin after it was asked for: a mark left
// on would have the canvas busy for good.

// How long past its own duration a move that never ends keeps the canvas busy.
export const MARGIN_MS = 3000;

export interface ViewMoves {
  // `start` runs after `delayMs` and answers the move, one of `durationMs`, or
  // null when there is nothing to move.
  later(delayMs: number, durationMs: number, start: () => Promise<unknown> | null): void;
  now(durationMs: number, start: () => Promise<unknown> | null): void;
  // The canvas's view started or stopped moving (React Flow's onMoveStart, onMoveEnd).
  started(): void;
  stopped(): void;
  // The canvas goes: nothing it had due moves it.
  cancel(): void;
}

export function viewMoves(mark: (busy: boolean) => void): ViewMoves {
  const timers = new Set<ReturnType<typeof setTimeout>>();
  const asked = new Map<{ moving: boolean }, ReturnType<typeof setTimeout>>();
  let shown = false;
  const update = () => {
    const busy = timers.size > 0 || asked.size > 0;
    if (busy !== shown) mark((shown = busy));
  };
  const drop = (move: { moving: boolean }) => {
    if (!asked.has(move)) return false;
    clearTimeout(asked.get(move));
    return asked.delete(move);
  };
  const issue = (durationMs: number, start: () => Promise<unknown> | null) => {
    const promise = start();
    if (!promise) return;
    const move = { moving: false };
    const end = () => {
      if (drop(move)) update();
    };
    asked.set(move, setTimeout(end, durationMs + MARGIN_MS));
    promise.then(end, end);
  };
  return {
    later(delayMs, durationMs, start) {
      const timer = setTimeout(() => {
        timers.delete(timer);
        issue(durationMs, start);
        update();
      }, delayMs);
      timers.add(timer);
      update();
    },
    now(durationMs, start) {
      issue(durationMs, start);
      update();
    },
    started() {
      for (const move of asked.keys()) move.moving = true;
    },
    // Only a movement that began after the move was asked for ends it: the
    // end of one before it can come late.
    stopped() {
      for (const move of [...asked.keys()]) if (move.moving) drop(move);
      update();
    },
    cancel() {
      for (const timer of timers) clearTimeout(timer);
      timers.clear();
      for (const move of [...asked.keys()]) drop(move);
      update();
    },
  };
}
