// A pane's draggable edge: drag to resize, double-click for the initial width.
import type { PointerEvent } from "react";

import { appViewStore, PANES, type Pane } from "../stores/appView";

export function PaneEdge({ pane, side }: { pane: Pane; side: "left" | "right" }) {
  const down = (e: PointerEvent<HTMLDivElement>) => {
    const el = e.currentTarget;
    // Else the drag selects the text it passes over.
    e.preventDefault();
    el.setPointerCapture(e.pointerId);
    const startX = e.clientX;
    // What is drawn: a width kept from a wider window shows narrower here.
    const startWidth = el.parentElement?.getBoundingClientRect().width ?? appViewStore().getState().paneWidths[pane];
    const move = (m: globalThis.PointerEvent) => {
      const dx = m.clientX - startX;
      appViewStore().getState().setPaneWidth(pane, startWidth + (side === "right" ? dx : -dx));
    };
    const up = () => {
      el.removeEventListener("pointermove", move);
      el.removeEventListener("pointerup", up);
    };
    el.addEventListener("pointermove", move);
    el.addEventListener("pointerup", up);
  };
  return (
    <div
      className={`pl-pane-edge pl-pane-edge-${side}`}
      onPointerDown={down}
      onDoubleClick={() => appViewStore().getState().setPaneWidth(pane, PANES[pane].initial)}
    />
  );
}

// A pane's width, never more than its share of the window even when the
// window has shrunk since the width was kept.
export function paneStyle(pane: Pane, width: number) {
  const { min, share } = PANES[pane];
  return { width, maxWidth: `max(${min}px, ${share * 100}%)` };
}
