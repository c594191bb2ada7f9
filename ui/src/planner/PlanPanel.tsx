// The planner's panel over the canvas, by stage: checking the model, too
// small, planning, failed, a ready plan to accept, and placed.
import { useEffect, useState } from "react";

import type { AiStatus } from "../ask/status";
import { nodeName } from "../graph/catalogue";
import { pipelineStore, usePipelines, useRegistry } from "../stores/pipelines";
import { openSiteDiscovery } from "./discoveryEntry";
import { modelLabel, type Plan, type PlanState } from "./stages";
import "./planner.css";

const store = () => pipelineStore().getState();
const OVER_IT = ".pl-picker, [role=dialog], [role=alertdialog], [role=menu]";

export const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

export function tooSmallText(model: string, suggestion: string | null): string {
  return (
    `${model} is too small to plan pipelines reliably.` +
    (suggestion ? ` Vantrel suggests ${suggestion} for this computer (download it in Ask → Settings).` : "")
  );
}

export const placedText = (n: number) => `Placed ${plural(n, "node")}. Fill in what’s missing, then switch the pipeline on.`;
export const PAUSED_TEXT = "This pipeline was on, so Vantrel switched it off until you’ve checked the new steps.";
export const NO_NODES = "Nothing in Vantrel does this yet.";
export const MCP_OFFER = "Or add an MCP server that can do it: its tools become steps the planner can use.";
export const NO_OLLAMA_SEARCH = "Searching the node list still works without it: type a node’s name in the picker.";
export const remoteText = (address: string) =>
  `Vantrel can’t start Ollama at ${address}: start it on that computer, or change the address in Ask’s Settings.`;

// Plans again the same request, in the same mode and pipeline.
export const planAgain = (p: PlanState, anyway = false) =>
  void store().planRequest(p.request, { again: !anyway, anyway, guided: p.guided, workflowId: p.workflowId });

// What the local AI's state adds under a planning failure.
export function OllamaHelp({ onStarted }: { onStarted?: () => void }) {
  const [status, setStatus] = useState<AiStatus | null>(null);
  const [note, setNote] = useState<string | null>(null);
  useEffect(() => {
    let on = true;
    store()
      .command<AiStatus>("ai_status")
      .then((s) => on && setStatus(s), () => {});
    return () => {
      on = false;
    };
  }, []);
  if (!status || status.reachable) return null;
  if (!status.local) return <p className="pn-line">{remoteText(status.baseUrl)}</p>;
  const start = () =>
    void store()
      .command("ai_start_ollama")
      .then(
        () => onStarted?.(),
        (e) => setNote(String(e)),
      );
  const get = () => void store().command("ai_open_download").catch((e) => setNote(String(e)));
  return (
    <>
      <p className="pn-line pn-muted">{NO_OLLAMA_SEARCH}</p>
      {status.installed ? (
        <button type="button" onClick={start}>
          Start Ollama
        </button>
      ) : (
        <button type="button" onClick={get}>
          Get Ollama
        </button>
      )}
      {note && <p className="pn-line error">{note}</p>}
    </>
  );
}

// A gap's placeholder note, when the plan left one for it.
export function gapNote(plan: Plan, gap: string): string | null {
  const start = `Missing step: ${gap}.`;
  return plan.nodes.find((n) => n.typeId === "core.note" && String(n.config?.text ?? "").startsWith(start))?.id ?? null;
}

export default function PlanPanel({ workflowId }: { workflowId: string }) {
  const p = usePipelines((s) => (s.plan?.workflowId === workflowId && !s.plan.guided ? s.plan : null));
  const cat = useRegistry();
  // Escape cancels until the plan is placed; caught before Ask, which would
  // take it to close itself, but left to a picker, sheet or menu open over it.
  useEffect(() => {
    if (!p || p.stage === "placed") return;
    const key = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      if ((e.target as Element | null)?.closest?.(".ask-panel") || document.querySelector(OVER_IT)) return;
      e.preventDefault();
      store().closePlan();
    };
    window.addEventListener("keydown", key, true);
    return () => window.removeEventListener("keydown", key, true);
  }, [p?.stage, p?.generation]);
  if (!p || !cat) return null;
  const cancel = () => store().closePlan();
  return (
    <section className="pn-panel" data-panel="plan" data-stage={p.stage} aria-label="Planner">
      {(p.stage === "checking" || p.stage === "planning") && (
        <>
          <p className="pn-title">Planning “{p.request}”…</p>
          <p className="pn-line pn-muted">The local AI is choosing steps, then their settings. Nothing leaves this computer.</p>
          <div className="pn-buttons">
            <button type="button" onClick={cancel}>
              Cancel
            </button>
          </div>
        </>
      )}
      {p.stage === "tooSmall" && (
        <>
          <p className="pn-line">{tooSmallText(p.model, p.suggestion)}</p>
          <div className="pn-buttons">
            <button type="button" onClick={() => planAgain(p, true)}>
              Try anyway
            </button>
            <button type="button" onClick={cancel}>
              Cancel
            </button>
          </div>
        </>
      )}
      {p.stage === "error" && (
        <>
          <p className="pn-line error">{p.message}</p>
          <OllamaHelp />
          <div className="pn-buttons">
            <button type="button" onClick={() => planAgain(p)}>
              Try again
            </button>
            <button type="button" onClick={cancel}>
              Close
            </button>
          </div>
        </>
      )}
      {p.stage === "ready" && <Ready p={p} names={(id) => nodeName(cat, p.plan.nodes.find((n) => n.id === id))} />}
      {p.stage === "placed" && (
        <>
          <p className="pn-line">{placedText(p.ids.length)}</p>
          {p.paused && <p className="pn-line">{PAUSED_TEXT}</p>}
          <div className="pn-buttons">
            <button type="button" onClick={() => void store().undoPlacing()}>
              Undo
            </button>
            <button type="button" className="pl-primary" onClick={cancel}>
              OK
            </button>
          </div>
        </>
      )}
    </section>
  );
}

function Ready({ p, names }: { p: Extract<PlanState, { stage: "ready" }>; names: (id: string) => string }) {
  const plan = p.plan;
  const small = p.model?.fit === "small";
  const summary = plan.nodes.length === 0 ? NO_NODES : plan.summary.trim() || "A planned pipeline.";
  const several = plan.gaps.length > 1;
  return (
    <>
      <p className="pn-title" data-line="summary">
        {summary}
      </p>
      <p className="pn-line pn-muted">
        Planned by {modelLabel(p.model, plan.model)} from “{p.request}”.{small && " A small model: check each step before using it."}
      </p>
      {plan.needed.length > 0 && (
        <div className="pn-block" data-block="needed">
          <h4>Still to fill in</h4>
          <ul>
            {plan.needed.map((n) => (
              <li key={n.nodeId}>
                {n.name || names(n.nodeId)}: {n.items.join("; ")}
              </li>
            ))}
          </ul>
        </div>
      )}
      {plan.warnings.map((w, i) => (
        <p key={i} className="pn-line pl-warn">
          {w}
        </p>
      ))}
      {plan.gaps.length > 0 && (
        <div className="pn-block" data-block="gaps">
          <h4>No step does this</h4>
          <ul>
            {plan.gaps.map((gap, i) => {
              const note = gapNote(plan, gap);
              return (
                <li key={i}>
                  {gap}
                  {note && (
                    <button type="button" onClick={() => void store().useHttpInstead(note)}>
                      {several ? "Use an HTTP request for this gap" : "Use an HTTP request instead"}
                    </button>
                  )}
                </li>
              );
            })}
          </ul>
          {plan.site && (
            <button type="button" onClick={() => openSiteDiscovery(plan.site!)}>
              Discover what {plan.site} offers
            </button>
          )}
          <p className="pn-line pn-muted">{MCP_OFFER}</p>
          <button type="button" onClick={() => store().openSide("accounts")}>
            Add an MCP server
          </button>
        </div>
      )}
      <div className="pn-buttons">
        <button type="button" className="pl-primary" disabled={plan.nodes.length === 0} onClick={() => void store().acceptPlan()}>
          Accept
        </button>
        <button type="button" onClick={() => planAgain(p)}>
          Try again
        </button>
        <button type="button" onClick={() => store().closePlan()}>
          Discard
        </button>
      </div>
    </>
  );
}
