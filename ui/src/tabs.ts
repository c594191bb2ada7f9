// Tab lists as the tabs pattern has them: the chosen tab is the list's one
// Tab stop, ← and → move to the tab beside and choose it (wrapping), Home
// and End the first and the last.
import type { KeyboardEvent } from "react";

import { rovingStep } from "./roving";

export { tabStop } from "./roving";

// The tab list's onKeyDown: the tab moved to takes the focus and is chosen as a click would.
export function tabKeys(e: KeyboardEvent<HTMLElement>): void {
  const tabs = [...e.currentTarget.querySelectorAll<HTMLElement>("[role='tab']:not(:disabled)")];
  const to = rovingStep(e.key, tabs.indexOf(document.activeElement as HTMLElement), tabs.length, "across");
  if (to === null) return;
  e.preventDefault();
  tabs[to].focus();
  tabs[to].click();
}
