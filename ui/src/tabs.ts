// Tab lists as the tabs pattern has them: the chosen tab is the list's one
// Tab stop, ← and → move to the tab beside and choose it (wrapping), Home
// and End the first and the last.
import type { KeyboardEvent } from "react";

export function tabStep(key: string, at: number, count: number): number | null {
  if (count === 0 || at < 0) return null;
  switch (key) {
    case "ArrowRight":
      return (at + 1) % count;
    case "ArrowLeft":
      return (at - 1 + count) % count;
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}

// The tab list's onKeyDown: the tab moved to takes the focus and is chosen as a click would.
export function tabKeys(e: KeyboardEvent<HTMLElement>): void {
  const tabs = [...e.currentTarget.querySelectorAll<HTMLElement>("[role='tab']:not(:disabled)")];
  const to = tabStep(e.key, tabs.indexOf(document.activeElement as HTMLElement), tabs.length);
  if (to === null) return;
  e.preventDefault();
  tabs[to].focus();
  tabs[to].click();
}

// A tab's own Tab stop: only the chosen one is in the page's Tab order.
export const tabStop = (chosen: boolean) => (chosen ? 0 : -1);
