// The frame every sheet over the Pipelines view shares: it covers the
// header and the stage, marks itself drawn while mounted (the canvas leaves
// the keys alone then), hands Escape to `close`, and holds the keyboard
// while open.
import { useRef, type ReactNode } from "react";

import { useModalFocus } from "../focus";
import { useSheet } from "./drawn";

// The keyboard starts at the sheet's first choice or button, not on the canvas behind it.
const firstChoice = (box: HTMLElement) => box.querySelector<HTMLElement>("select, input, textarea, button:not(:disabled)");

export function SheetFrame({ kind, label, close, children }: { kind: string; label: string; close: () => void; children: ReactNode }) {
  useSheet(close);
  const box = useRef<HTMLDivElement>(null);
  useModalFocus(box, firstChoice);
  return (
    <div className="dr-over">
      <div className="dr-sheet" role="dialog" aria-modal="true" aria-label={label} data-sheet={kind} ref={box} tabIndex={-1}>
        {children}
      </div>
    </div>
  );
}
