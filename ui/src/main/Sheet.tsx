import { useEffect, useRef, type ReactNode } from "react";

import { useModalFocus } from "../focus";

// A modal sheet over the whole window; Escape and a press on the backdrop
// close it. It holds the keyboard while open and hands it back when closed.
export function Sheet({ label, close, children, wide }: { label: string; close?: () => void; children: ReactNode; wide?: boolean }) {
  const box = useRef<HTMLDivElement>(null);
  useModalFocus(box);
  useEffect(() => {
    if (!close) return;
    const key = (e: KeyboardEvent) => e.key === "Escape" && close();
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, [close]);
  return (
    <div className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && close?.()}>
      <div className={wide ? "sheet wide" : "sheet"} role="dialog" aria-modal="true" aria-label={label} ref={box} tabIndex={-1}>
        {children}
      </div>
    </div>
  );
}

export function useFocusFirst<T extends HTMLElement>() {
  const ref = useRef<T>(null);
  useEffect(() => ref.current?.focus(), []);
  return ref;
}
