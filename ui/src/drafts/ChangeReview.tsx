// An AI app's change to the pipeline on show, drawn in place of the canvas
// until the user accepts it, discards it or leaves it for later; and, once
// accepted, the bar that can take it back.
import { useEffect, useMemo, useRef } from "react";

import { pipelineStore, usePipelines, useRegistry } from "../stores/pipelines";
import { ACCEPT_NOTE, changeTitle, codeNote, detailLines, legend, readChange, reviewGraph, savedNote } from "./change";
import { DraftPreview } from "./DraftPreview";
import { useSheet } from "./drawn";

const store = () => pipelineStore().getState();

export function ChangeReview({ workflowId }: { workflowId: string }) {
  const held = usePipelines((s) => (s.change?.workflowId === workflowId ? s.change : null));
  const cat = useRegistry();
  const view = useMemo(() => readChange(held), [held]);
  const later = () => void store().closeChange();
  useSheet(later);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => box.current?.focus(), []);
  if (!held || !view) return null;
  const busy = held.busy === true;
  const error = typeof held.error === "string" ? held.error : null;
  const title = changeTitle(view.client, view.pipeline);
  const details = detailLines(cat, view.nodes);
  const counts = legend(view.nodes);
  return (
    <div className="cr-review" role="region" aria-label={title} data-review="change" ref={box} tabIndex={-1}>
      <div className="cr-head">
        <h2>{title}</h2>
        {view.lines.length > 0 && (
          <ul className="dr-list" data-part="lines">
            {view.lines.map((line, i) => (
              <li key={i}>{line}</li>
            ))}
          </ul>
        )}
        {details.length > 0 && (
          <ul className="dr-list cr-details" data-part="details">
            {details.map((line, i) => (
              <li key={i}>{line}</li>
            ))}
          </ul>
        )}
        {counts.length > 0 && (
          <ul className="cr-legend" data-part="legend">
            {counts.map((c) => (
              <li key={c.state} className={`s-${c.state}`}>
                {c.text}
              </li>
            ))}
          </ul>
        )}
        {view.hasCode && <p className="pl-warn">{codeNote(view.client)}</p>}
        <p className="dr-note">{ACCEPT_NOTE}</p>
      </div>
      <div className="cr-graph">
        <DraftPreview graph={reviewGraph(view)} cat={cat} unmarked="same" />
      </div>
      <div className="cr-bar">
        {error && <p className="pl-line error">{error}</p>}
        <div className="dr-buttons">
          <button type="button" disabled={busy} onClick={() => void store().discardChange()}>
            Discard
          </button>
          <button type="button" disabled={busy} onClick={later}>
            Later
          </button>
          <button type="button" className="pl-primary" disabled={busy} onClick={() => void store().acceptChange()}>
            Accept
          </button>
        </div>
      </div>
    </div>
  );
}

export function ChangeSaved({ workflowId }: { workflowId: string }) {
  const changed = usePipelines((s) => (s.changed?.workflowId === workflowId ? s.changed : null));
  if (!changed) return null;
  return (
    <div className="cr-saved" role="status" data-bar="change-saved">
      <p>{savedNote(changed.client)}</p>
      {changed.error && <p className="pl-line error">{changed.error}</p>}
      <button type="button" disabled={changed.busy === true} onClick={() => void store().undoChange()}>
        Undo
      </button>
      <button type="button" className="panel-close" aria-label="Close" title="Close" onClick={() => store().closeChanged()}>
        ×
      </button>
    </div>
  );
}
