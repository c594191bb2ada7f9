// The canvas's "Ask AI" menu: ready questions about this pipeline, sent to
// Ask scoped to it, and the guided builder.
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";

import { askAbout } from "../ask/open";
import { usePipelines } from "../stores/pipelines";
import { menuItems, MORE_QUESTIONS, type MenuItem } from "./askMenu";
import { openBuilder } from "./openBuilder";
import "./planner.css";

export default function AskAiMenu({ workflowId, close }: { workflowId: string; close(): void }) {
  const w = usePipelines((s) => s.workflows.find((x) => x.id === workflowId) ?? null);
  const lastRun = usePipelines((s) => s.lastRuns[workflowId]);
  const [more, setMore] = useState(false);
  const [free, setFree] = useState("");
  const box = useRef<HTMLDivElement>(null);
  const [left, setLeft] = useState<number | null>(null);
  // Under its button on the canvas's toolbar.
  useLayoutEffect(() => {
    const b = box.current?.parentElement?.querySelector<HTMLElement>(".pl-ask-ai");
    const canvas = box.current?.parentElement?.getBoundingClientRect();
    if (b && canvas) setLeft(Math.round(b.getBoundingClientRect().left - canvas.left));
  }, []);
  useEffect(() => {
    const press = (e: PointerEvent) => {
      const t = e.target as Element | null;
      // The menu's own button toggles it.
      if (box.current?.contains(t) || t?.closest?.(".pl-ask-ai")) return;
      close();
    };
    const key = (e: globalThis.KeyboardEvent) => e.key === "Escape" && close();
    document.addEventListener("pointerdown", press, true);
    window.addEventListener("keydown", key);
    window.addEventListener("blur", close);
    return () => {
      document.removeEventListener("pointerdown", press, true);
      window.removeEventListener("keydown", key);
      window.removeEventListener("blur", close);
    };
  }, [close]);
  if (!w) return null;
  const send = (question: string) => {
    close();
    askAbout(question, workflowId);
  };
  const choose = (item: MenuItem) => {
    if ("question" in item) return send(item.question);
    if (item.action === "more") return setMore(true);
    close();
    const empty = w.nodes.every((n) => n.kind === "empty");
    openBuilder(empty ? null : workflowId);
  };
  const freeKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter" && free.trim()) {
      e.preventDefault();
      send(free.trim());
    }
  };
  return (
    <div className="pn-menu" role="menu" aria-label="Ask the local AI about this pipeline" ref={box} style={left !== null ? { left } : undefined}>
      <p className="pn-menu-title">Ask the local AI about this pipeline</p>
      {more ? (
        <>
          <button type="button" role="menuitem" onClick={() => setMore(false)}>
            ‹ Back
          </button>
          {MORE_QUESTIONS.map(([label, question]) => (
            <button key={label} type="button" role="menuitem" onClick={() => send(question(w.name))}>
              {label}
            </button>
          ))}
          <div className="pn-menu-free">
            <input
              aria-label="Your question"
              placeholder={`Ask about “${w.name}”…`}
              value={free}
              autoFocus
              onChange={(e) => setFree(e.target.value)}
              onKeyDown={freeKey}
            />
            <button type="button" disabled={!free.trim()} onClick={() => send(free.trim())}>
              Ask
            </button>
          </div>
        </>
      ) : (
        menuItems(w, lastRun).map((item) => (
          <button key={item.label} type="button" role="menuitem" onClick={() => choose(item)}>
            {item.label}
          </button>
        ))
      )}
      <p className="pn-menu-foot">Local AI · nothing leaves this computer</p>
    </div>
  );
}
