// The run history side panel: the pipeline's runs newest first, fifty at a
// time, each opened to its steps with their input and output, Run again for
// runs that didn't finish, and Undo for steps that can be taken back.
import { useState } from "react";

import { formatStamp } from "../format";
import { usePageClock } from "../pageClock";
import { countdownText } from "../pipelines/countdown";
import { pipelineStore, usePipelines } from "../stores/pipelines";
import type { RunSummary, StepLog, WorkflowSummary } from "../types/pipelines";
import {
  isBad,
  offersRunAgain,
  portName,
  problemOf,
  runDuration,
  runLabel,
  stepDuration,
  stepWord,
  triesText,
  valueText,
} from "./history";
import "./runs.css";

const store = () => pipelineStore().getState();

export const NO_RUNS = "No runs yet. Runs appear here when the pipeline’s trigger fires, or after Run now.";
export const STARTED_AGAIN = "Started again; it’s the newest run.";

interface Undoable {
  runId: string;
  nodeId: string;
  label: string;
}

const dotClass = (status: string) => `rn-dot s-${isBad(status) ? "failed" : status}`;

export default function HistoryPanel({ w }: { w: WorkflowSummary }) {
  const runs = usePipelines((s) => (s.runsFor === w.id ? s.runs : null));
  const more = usePipelines((s) => s.runsMore);
  const openId = usePipelines((s) => s.openRun?.id ?? null);
  const [asking, setAsking] = useState(false);
  const [loading, setLoading] = useState(false);
  const older = async () => {
    setLoading(true);
    await store().loadRuns(w.id, true);
    setLoading(false);
  };
  return (
    <section className="pl-panel rn-history" data-panel="history">
      <div className="rn-head">
        <h2 className="pl-settings-kind">Run history</h2>
        {runs && runs.length > 0 && !asking && (
          <button type="button" onClick={() => setAsking(true)}>
            Clear history
          </button>
        )}
      </div>
      {asking && (
        <div className="rn-confirm" role="group" aria-label="Clear history">
          <button
            type="button"
            className="pl-danger"
            onClick={() => {
              setAsking(false);
              void store().clearRuns(w.id);
            }}
          >
            Delete all runs
          </button>
          <button type="button" onClick={() => setAsking(false)}>
            Cancel
          </button>
        </div>
      )}
      {w.looped && <p className="pl-warn rn-looped">{w.looped}</p>}
      {runs === null ? (
        <p className="pl-muted">Loading…</p>
      ) : runs.length === 0 ? (
        <p className="pl-muted">{NO_RUNS}</p>
      ) : (
        <ol className="rn-runs">
          {runs.map((run) => (
            <li key={run.id} data-run={run.id} className={run.id === openId ? "open" : undefined}>
              <RunRow run={run} open={run.id === openId} />
              {run.id === openId && <RunView w={w} />}
            </li>
          ))}
        </ol>
      )}
      {runs && more && (
        <button type="button" className="rn-older" disabled={loading} onClick={() => void older()}>
          Load older runs
        </button>
      )}
    </section>
  );
}

function RunRow({ run, open }: { run: RunSummary; open: boolean }) {
  const took = runDuration(run);
  const problem = problemOf(run);
  return (
    <button type="button" className="rn-row" aria-expanded={open} onClick={() => void store().openRunDetails(open ? null : run)}>
      <span className={dotClass(run.status)} aria-hidden="true" />
      <span className="rn-status">{runLabel(run.status)}</span>
      <span className="rn-when">{formatStamp(run.startedAt)}</span>
      {took && <span className="rn-took">{took}</span>}
      {problem && <span className="rn-problem">{problem}</span>}
    </button>
  );
}

function RunView({ w }: { w: WorkflowSummary }) {
  const run = usePipelines((s) => s.openRun);
  const undoable = usePipelines((s) => s.undoable) as Undoable[];
  const [again, setAgain] = useState<{ busy: boolean; text: string | null; failed: boolean }>({ busy: false, text: null, failed: false });
  if (!run) return null;
  const runAgain = async () => {
    setAgain({ busy: true, text: null, failed: false });
    const error = await store().runAgain(run.id);
    setAgain({ busy: false, text: error ?? STARTED_AGAIN, failed: error !== null });
  };
  return (
    <div className="rn-run" data-open-run={run.id}>
      {offersRunAgain(run.status) && (
        <div className="rn-again">
          <button type="button" disabled={again.busy} onClick={() => void runAgain()}>
            {again.busy ? "Starting…" : "Run again"}
          </button>
          {again.text && <p className={again.failed ? "error" : "pl-muted"}>{again.text}</p>}
        </div>
      )}
      {!run.steps ? (
        <p className="pl-muted">Loading…</p>
      ) : (
        <ol className="rn-steps">
          {run.steps.map((step, i) => (
            <Step key={`${step.nodeId}-${i}`} runId={run.id} step={step} w={w} undo={undoable.find((u) => u.nodeId === step.nodeId) ?? null} />
          ))}
        </ol>
      )}
    </div>
  );
}

function Step({ runId, step, w, undo }: { runId: string; step: StepLog; w: WorkflowSummary; undo: Undoable | null }) {
  const [unfolded, setUnfolded] = useState(false);
  const [undoing, setUndoing] = useState(false);
  const note = usePipelines((s) => (s.undoNote?.runId === runId && s.undoNote.nodeId === step.nodeId ? s.undoNote : null));
  const retrying = step.status === "running" && step.retryAt != null;
  const now = usePageClock(1000, retrying);
  const skipped = step.status === "skipped";
  const exists = w.nodes.some((n) => n.id === step.nodeId);
  const took = stepDuration(step);
  const tries = triesText(step.attempts);
  const undoStep = async () => {
    setUndoing(true);
    await store().undoStep(runId, step.nodeId);
    setUndoing(false);
  };
  return (
    <li className={`rn-step s-${isBad(step.status) ? "failed" : step.status}`} data-step={step.nodeId}>
      <button type="button" className="rn-step-row" disabled={skipped} aria-expanded={skipped ? undefined : unfolded} onClick={() => setUnfolded(!unfolded)}>
        <span className="rn-word">{stepWord(step.status)}</span>
        <span className="rn-name">{step.name}</span>
        {step.port && <span className="rn-port">→ {portName(step.port)}</span>}
        {tries && <span className="rn-tries">{tries}</span>}
        {took && <span className="rn-took">{took}</span>}
      </button>
      {retrying && <p className="rn-retry">Retrying in {countdownText(step.retryAt! - now)}</p>}
      {step.error && <p className="rn-error error">{step.error}</p>}
      {undo && (
        <button type="button" className="rn-undo" disabled={undoing} onClick={() => void undoStep()}>
          {undoing ? "Undoing…" : `Undo: ${undo.label}`}
        </button>
      )}
      {note && <p className={note.failed ? "rn-undo-note error" : "rn-undo-note pl-muted"}>{note.text}</p>}
      {unfolded && !skipped && (
        <div className="rn-values">
          <h4>Input</h4>
          <pre className="rn-value" data-value="input">
            {valueText(step.input)}
          </pre>
          <h4>Output</h4>
          <pre className="rn-value" data-value="output">
            {valueText(step.output)}
          </pre>
          {exists && (
            <button type="button" className="pl-link" onClick={() => store().selectNode(step.nodeId)}>
              Show node settings
            </button>
          )}
        </div>
      )}
    </li>
  );
}
