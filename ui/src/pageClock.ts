// Whether the window's page is on screen, and a clock for what it draws: a
// hidden page draws nothing, so a clock that only keeps a drawing current
// stops while it is hidden and reads the time again when it shows.
import { useEffect, useState, useSyncExternalStore } from "react";

const subscribe = (changed: () => void) => {
  document.addEventListener("visibilitychange", changed);
  return () => document.removeEventListener("visibilitychange", changed);
};

export function usePageVisible(): boolean {
  return useSyncExternalStore(
    subscribe,
    () => document.visibilityState === "visible",
    () => true,
  );
}

// Draws the caller again every `everyMs` while `on` and the page is on
// screen, and gives the time it is drawn: the tick only says when to draw, so
// what arrives between two ticks isn't measured against a time up to a tick old.
export function usePageClock(everyMs: number, on = true): number {
  const visible = usePageVisible();
  const [, tick] = useState(0);
  useEffect(() => {
    if (!on || !visible) return;
    const timer = setInterval(() => tick((n) => n + 1), everyMs);
    return () => clearInterval(timer);
  }, [everyMs, on, visible]);
  return Date.now();
}
