import { useEffect, useState } from "react";

import { invoke, listen, subscription } from "../bridge";

// The floating copy of a dragged sidebar row: what it shows comes in the
// window's address; the back end says whether the pointer left the main window.
export interface GhostRow {
  name: string;
  meta: string;
  on: boolean;
  current: boolean;
}

export function ghostRow(search: string): GhostRow {
  const query = new URLSearchParams(search);
  return {
    name: query.get("name") ?? "",
    meta: query.get("meta") ?? "",
    on: query.get("on") === "1",
    current: query.get("current") === "1",
  };
}

export const OUTSIDE_HINT = "Let go to open it in a new window";

export default function DragGhost() {
  const [row] = useState(() => ghostRow(window.location.search));
  const [outside, setOutside] = useState(false);

  useEffect(() => {
    // The window itself is see-through; the row draws its own corners.
    document.documentElement.classList.add("ghost-page");
    const off = subscription(listen<boolean>("pipelines_ghost_hint", (message) => setOutside(message.payload === true)));
    // Drawn once the next frame is up; then the back end may show the window.
    const ready = window.setTimeout(() => void invoke("pipelines_ghost_ready").catch(() => undefined), 16);
    return () => {
      window.clearTimeout(ready);
      off();
    };
  }, []);

  return (
    <div
      className={row.current ? "ghost-row current" : "ghost-row"}
      data-window="ghost"
      aria-hidden="true"
      tabIndex={-1}
    >
      <span className={row.on ? "ghost-switch on" : "ghost-switch"} />
      <span className="ghost-text">
        <span className="ghost-name">{row.name}</span>
        <span className="ghost-meta">{outside ? OUTSIDE_HINT : row.meta}</span>
      </span>
    </div>
  );
}
