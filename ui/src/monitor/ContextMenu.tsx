import { useEffect, useLayoutEffect, useRef, useState } from "react";

import { giveFocusBack, inPlaceOf } from "../focus";
import { menuOptions, type MenuRequest } from "./faces";
import { makeFromMachine, openPipeline as showPipeline } from "./makePipeline";

export default function ContextMenu({ request, close }: { request: MenuRequest; close(): void }) {
  const box = useRef<HTMLDivElement>(null);
  const [at, setAt] = useState<{ x: number; y: number } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const subject = request.subject;
  const options = request.watchersOnly ? [] : menuOptions(subject);
  const watchers = subject.kind === "app" ? subject.watchers : [];
  // What it opened from (a box, a row, a badge) has the keyboard again once it closes.
  const opener = useRef<Element | null | undefined>(undefined);
  const standIn = useRef<() => HTMLElement | null>(() => null);
  if (opener.current === undefined) {
    opener.current = document.activeElement;
    standIn.current = inPlaceOf(opener.current);
  }
  useEffect(() => () => giveFocusBack(opener.current ?? null, standIn.current), []);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const w = el.offsetWidth;
    const h = el.offsetHeight;
    setAt({
      x: Math.max(8, Math.min(request.x, window.innerWidth - 8 - w)),
      y: Math.max(8, Math.min(request.y, window.innerHeight - 8 - h)),
    });
  }, [request]);
  useEffect(() => {
    if (at) box.current?.querySelector("button")?.focus();
  }, [at]);
  useEffect(() => {
    const down = (e: MouseEvent) => box.current && !box.current.contains(e.target as Node) && close();
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") close();
      if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
      e.preventDefault();
      const buttons = [...(box.current?.querySelectorAll("button") ?? [])];
      const i = buttons.indexOf(document.activeElement as HTMLButtonElement);
      const next = (i + (e.key === "ArrowDown" ? 1 : -1) + buttons.length) % buttons.length;
      buttons[next]?.focus();
    };
    document.addEventListener("mousedown", down);
    window.addEventListener("keydown", key);
    window.addEventListener("blur", close);
    window.addEventListener("wheel", close);
    return () => {
      document.removeEventListener("mousedown", down);
      window.removeEventListener("keydown", key);
      window.removeEventListener("blur", close);
      window.removeEventListener("wheel", close);
    };
  }, [close]);

  const make = async (target: Record<string, string>) => {
    const failed = await makeFromMachine(target);
    if (failed) setError(failed);
    else close();
  };
  const openPipeline = (id: string) => {
    close();
    showPipeline(id);
  };

  return (
    <div
      ref={box}
      className="context-menu"
      role="menu"
      aria-label={subject.kind === "app" ? `${subject.app}: pipelines` : "Pipelines"}
      style={{ left: at?.x ?? request.x, top: at?.y ?? request.y, visibility: at ? "visible" : "hidden" }}
    >
      {options.length > 0 && <div className="menu-heading">Make a pipeline from this</div>}
      {options.map((o) => (
        <button key={o.label} role="menuitem" onClick={() => void make(o.target)}>
          {o.label}
        </button>
      ))}
      {watchers.length > 0 && <div className="menu-heading">Watched by</div>}
      {watchers.map((w) => (
        <button key={w.pipelineId} role="menuitem" onClick={() => openPipeline(w.pipelineId)}>
          {w.pipelineName}
        </button>
      ))}
      {error && <p className="error">{error}</p>}
    </div>
  );
}
