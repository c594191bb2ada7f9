import { useEffect, useLayoutEffect, useRef, useState } from "react";

import { invoke } from "../bridge";
import { formatTimeOfDay } from "../format";
import { canMove, cancelText, type PanelState, type QueueRun } from "./workQueue";

function startedText(ms: number): string {
  const d = new Date(ms);
  const today = new Date();
  const sameDay = d.toDateString() === today.toDateString();
  return sameDay ? formatTimeOfDay(ms) : `${d.toLocaleDateString()} ${formatTimeOfDay(ms)}`;
}

interface Props {
  state: PanelState;
  setState(change: (s: PanelState) => PanelState): void;
  anchor: React.RefObject<HTMLElement | null>;
}

function RunCard({ run, index, runs, confirm }: { run: QueueRun; index: number; runs: QueueRun[]; confirm(): void }) {
  const working = run.steps.findIndex((s) => s.state === "working");
  return (
    <li className="queue-run">
      <div className="queue-run-head">
        {run.working ? <strong>Working on {run.pipeline}</strong> : (
          <>
            <strong>{run.pipeline}</strong> <span className="muted">Waiting</span>
          </>
        )}
      </div>
      <div className="muted">
        Started {startedText(run.startedAt)} · {run.trigger}
      </div>
      <div className="queue-actions">
        {!run.working && !run.holding && (
          <>
            <button
              aria-label={`Move ${run.pipeline} up`}
              disabled={!canMove(runs, index, true)}
              onClick={() => void invoke("ai_queue_move", { runId: run.runId, up: true }).catch(() => {})}
            >
              ↑
            </button>
            <button
              aria-label={`Move ${run.pipeline} down`}
              disabled={!canMove(runs, index, false)}
              onClick={() => void invoke("ai_queue_move", { runId: run.runId, up: false }).catch(() => {})}
            >
              ↓
            </button>
          </>
        )}
        <button onClick={confirm}>Cancel</button>
      </div>
      <ul className="queue-steps">
        {run.steps.map((step, i) => (
          <li key={i}>
            <span className="mark">{step.state === "working" ? <span className="spinner" /> : step.state === "done" ? "✓" : ""}</span>
            {step.name}
            {step.state === "working" && <span className="muted"> working…</span>}
            {working >= 0 && i === working + 1 && <span className="muted"> next</span>}
          </li>
        ))}
      </ul>
    </li>
  );
}

function Confirm({ run, keep }: { run: QueueRun; keep(): void }) {
  const keepButton = useRef<HTMLButtonElement>(null);
  useEffect(() => keepButton.current?.focus(), []);
  return (
    <li className="queue-run" role="alert" aria-label={`Cancel ${run.pipeline}`}>
      <strong>Cancel this run of {run.pipeline}?</strong>
      <p>{cancelText(run)}</p>
      <button ref={keepButton} onClick={keep}>
        Keep it
      </button>
      <button
        className="danger"
        onClick={() => {
          void invoke("ai_queue_cancel", { runId: run.runId }).catch(() => {});
          keep();
        }}
      >
        Cancel this run
      </button>
    </li>
  );
}

export default function WorkQueuePanel({ state, setState, anchor }: Props) {
  const panel = useRef<HTMLDivElement>(null);
  const [shift, setShift] = useState(0);

  useLayoutEffect(() => {
    const place = () => {
      const box = anchor.current?.getBoundingClientRect();
      const width = panel.current?.offsetWidth ?? 0;
      const left = box?.left ?? 0;
      setShift(Math.min(0, window.innerWidth - 8 - (left + width)));
    };
    place();
    window.addEventListener("resize", place);
    return () => window.removeEventListener("resize", place);
  }, [anchor]);

  useEffect(() => {
    const down = (e: MouseEvent) => {
      if (panel.current && !panel.current.contains(e.target as Node) && !anchor.current?.contains(e.target as Node))
        setState((s) => ({ ...s, open: false, confirming: null }));
    };
    const key = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.stopPropagation();
      setState((s) => (s.confirming !== null ? { ...s, confirming: null } : { ...s, open: false }));
      panel.current?.focus();
    };
    document.addEventListener("mousedown", down);
    window.addEventListener("keydown", key, true);
    return () => {
      document.removeEventListener("mousedown", down);
      window.removeEventListener("keydown", key, true);
    };
  }, [anchor, setState]);

  const box = anchor.current?.getBoundingClientRect();
  const { you, runs } = state.view;
  return (
    <div
      ref={panel}
      className="queue-panel"
      role="dialog"
      aria-label="Work Queue"
      tabIndex={-1}
      style={{ left: (box?.left ?? 8) + shift, top: (box?.bottom ?? 48) + 4 }}
    >
      <h2>Work Queue</h2>
      <p className="muted">Local AI · one step at a time</p>
      <ul className="queue-you">
        {you.map((q, i) => (
          <li key={i}>
            {q.working ? (
              <>
                <span className="spinner" /> Working on your question ({q.label})
              </>
            ) : (
              `Your question (${q.label}) goes next`
            )}
          </li>
        ))}
      </ul>
      <ul className="queue-runs">
        {runs.map((run, i) =>
          state.confirming === run.runId ? (
            <Confirm key={run.runId} run={run} keep={() => setState((s) => ({ ...s, confirming: null }))} />
          ) : (
            <RunCard
              key={run.runId}
              run={run}
              index={i}
              runs={runs}
              confirm={() => setState((s) => ({ ...s, confirming: run.runId }))}
            />
          ),
        )}
      </ul>
      <p className="muted small">Waiting work is kept for 24 hours if Vantrel closes.</p>
    </div>
  );
}
