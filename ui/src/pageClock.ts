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

// The time, read again every `everyMs` while `on` and the page is on screen.
export function usePageClock(everyMs: number, on = true): number {
  const visible = usePageVisible();
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!on || !visible) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), everyMs);
    return () => clearInterval(timer);
  }, [everyMs, on, visible]);
  return now;
}
