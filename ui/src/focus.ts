// Where the keyboard goes when what had it closes or is replaced: a
// keyboard user must never be left at the top of the page, and a screen
// reader must have something to say.
import { useEffect, useRef, type RefObject } from "react";

const FOCUSABLE = [
  "a[href]",
  "button:not(:disabled)",
  "input:not(:disabled):not([type='hidden'])",
  "select:not(:disabled)",
  "textarea:not(:disabled)",
  "summary",
  "[tabindex]:not([tabindex='-1'])",
].join(", ");

// What Tab stops at inside `root`, in the page's order, leaving out what isn't drawn.
export function focusables(root: ParentNode): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.tabIndex >= 0 && el.getClientRects().length > 0);
}

// Where Tab (or Shift+Tab) goes from `at` among `stops` when it must stay
// among them: around from the last to the first and back, and in from anywhere else.
export function cycled<T>(stops: readonly T[], at: T | null, back: boolean): T | null {
  if (stops.length === 0) return null;
  const i = at === null ? -1 : stops.indexOf(at);
  if (i < 0) return back ? stops[stops.length - 1] : stops[0];
  if (back) return i === 0 ? stops[stops.length - 1] : null;
  return i === stops.length - 1 ? stops[0] : null;
}

// Nothing the user would name has the focus: it fell to the page.
export const focusLost = (doc: Document = document): boolean =>
  !doc.activeElement || doc.activeElement === doc.body || !doc.activeElement.isConnected;

const GIVE_UP_MS = 10_000;
let pending: { find: () => HTMLElement | null; from: Element | null; until: number } | null = null;

function tryPending(): void {
  const p = pending;
  if (!p) return;
  const el = p.find();
  const untouched = focusLost() || document.activeElement === p.from;
  if (el && untouched) {
    pending = null;
    el.focus();
    return;
  }
  // Someone went on meanwhile: their choice stands.
  if (!untouched || Date.now() > p.until) {
    pending = null;
    return;
  }
  requestAnimationFrame(tryPending);
}

// Puts the focus on what `find` answers once it is drawn, unless the user has
// put it somewhere else by then. The latest of these wins.
export function focusWhenDrawn(find: () => HTMLElement | null): void {
  const first = pending === null;
  pending = { find, from: document.activeElement, until: Date.now() + GIVE_UP_MS };
  if (first) requestAnimationFrame(tryPending);
}

// What stands where `el` stands now, once it is gone: among its parent's
// children of its kind that take the focus, the one now at its place (else
// the last), while the parent is still on the page. A row whose app left
// while its menu was open hands the keyboard to the row that moved up.
export function inPlaceOf(el: Element | null): () => HTMLElement | null {
  const parent = el?.parentElement;
  if (!el || !parent) return () => null;
  const kin = () =>
    [...parent.children].filter(
      (c): c is HTMLElement => c instanceof HTMLElement && c.tagName === el.tagName && c.hasAttribute("tabindex"),
    );
  const at = kin().indexOf(el as HTMLElement);
  return () => {
    if (at < 0 || !parent.isConnected) return null;
    const now = kin();
    return now[Math.min(at, now.length - 1)] ?? null;
  };
}

// Gives the focus back to `opener` (else to what `fallback` finds) when it
// fell to the page, unless a move to something new is on its way.
export function giveFocusBack(opener: Element | null, fallback?: () => HTMLElement | null): void {
  if (pending) return;
  const to = opener instanceof HTMLElement && opener.isConnected && opener !== document.body ? opener : (fallback?.() ?? null);
  if (to && focusLost()) to.focus();
}

// Modal boxes on screen, newest last: only the newest holds the keyboard.
const modals: HTMLElement[] = [];

// The dialog pattern for a modal `box`: the focus moves in when it opens
// (to what `first` picks, else its first stop, unless something inside took
// it already), Tab and Shift+Tab stay inside, and when it closes the focus
// goes back to what had it before.
export function useModalFocus(box: RefObject<HTMLElement | null>, first?: (box: HTMLElement) => HTMLElement | null): void {
  // Read as it first draws: what it holds may take the focus in its own effects.
  const opener = useRef<Element | null | undefined>(undefined);
  if (opener.current === undefined) opener.current = document.activeElement;
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    if (!el.contains(document.activeElement)) (first?.(el) ?? focusables(el)[0] ?? el).focus();
    modals.push(el);
    const key = (e: KeyboardEvent) => {
      if (e.key !== "Tab" || e.altKey || e.ctrlKey || e.metaKey || modals[modals.length - 1] !== el) return;
      const active = document.activeElement instanceof HTMLElement && el.contains(document.activeElement) ? document.activeElement : null;
      const to = cycled(focusables(el), active, e.shiftKey);
      if (!to) return;
      e.preventDefault();
      to.focus();
    };
    // On the document: a Tab from the page behind comes in too.
    document.addEventListener("keydown", key, true);
    return () => {
      document.removeEventListener("keydown", key, true);
      modals.splice(modals.indexOf(el), 1);
      giveFocusBack(opener.current ?? null);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}
