// "Set up <name>": a draft from a file or an AI app, its slots to choose,
// added switched off.
import { useMemo, useState } from "react";
import { useShallow } from "zustand/react/shallow";

import { pipelineStore, usePipelines, useRegistry } from "../stores/pipelines";
import { carried, choicesFor } from "./alternative";
import { DraftPreview } from "./DraftPreview";
import { SheetFrame } from "./SheetFrame";
import {
  bindingOf,
  candidates,
  CHOOSE,
  codeNote,
  defaultChoice,
  DESKTOP,
  holdsCode,
  LATER,
  LEFT_FOR_LATER,
  leftForLater,
  makeOne,
  readDraft,
  slotLabel,
  suggestedBy,
  toolsNeeded,
  WITH_SLOTS,
  WITHOUT_SLOTS,
  type Binding,
  type Candidate,
  type Choosable,
  type DraftView,
  type Slot,
} from "./slots";

export const UNREADABLE_DRAFT = "This pipeline can't be set up: what it holds can't be read.";

export function DraftSheet() {
  const held = usePipelines((s) => s.draft);
  if (!held) return null;
  const view = readDraft(held.draft);
  const discard = () => void pipelineStore().getState().discardDraft();
  if (!view)
    return (
      <SheetFrame kind="draft" label="Set up a pipeline" close={discard}>
        <p className={held.busy ? "pl-muted" : "pl-line error"}>{held.busy ? "Preparing…" : (held.error ?? UNREADABLE_DRAFT)}</p>
        <div className="dr-buttons">
          <button type="button" onClick={discard}>
            Cancel
          </button>
        </div>
      </SheetFrame>
    );
  return (
    <DraftBody
      key={view.id}
      view={view}
      busy={held.busy}
      switching={held.switching === true}
      kept={held.kept}
      error={held.error}
      discard={discard}
    />
  );
}

function DraftBody({
  view,
  busy,
  switching,
  kept,
  error,
  discard,
}: {
  view: DraftView;
  busy: boolean;
  switching: boolean;
  kept: Record<string, string> | undefined;
  error: string | null;
  discard: () => void;
}) {
  const from = usePipelines(
    useShallow(
      (s): Choosable => ({
        accounts: s.accounts,
        providers: s.providers,
        webCredentials: s.webCredentials,
        emailLists: s.emailLists,
        mcpServers: s.mcpServers,
      }),
    ),
  );
  const cat = useRegistry();
  // Only what the user changed; every other row follows its default, which
  // moves when the account lists arrive.
  const [chosen, setChosen] = useState<Record<string, string>>(() => choicesFor(view.slots, kept));
  const rows = view.slots.map((slot) => {
    const listed = candidates(slot, from);
    const picked = chosen[slot.id];
    const valid =
      picked !== undefined &&
      (slot.kind === "setting" || [CHOOSE, LATER].includes(picked) || (picked === DESKTOP && slot.desktop) || listed.some((c) => c.id === picked));
    const value = valid ? picked : slot.kind === "setting" ? "" : defaultChoice(slot, listed, from);
    return { slot, listed, value };
  });
  const bindings: Record<string, Binding> = Object.fromEntries(rows.map((r) => [r.slot.id, bindingOf(r.slot, r.value)]));
  const positions = useMemo(
    () => (view.graph ? Object.fromEntries(view.graph.nodes.map((n) => [n.id, n.position])) : null),
    [view.graph],
  );
  const add = () => void pipelineStore().getState().finishDraft(bindings, positions);
  const switchTo = (template: string) => void pipelineStore().getState().openAlternative(template, carried(view.slots, chosen));
  return (
    <SheetFrame kind="draft" label={`Set up ${view.name}`} close={discard}>
      <h2>
        Set up <bdi>{view.name}</bdi>
      </h2>
      {view.fromApp && <p>{suggestedBy(view.fromApp)}</p>}
      {view.graph && <DraftPreview graph={view.graph} cat={cat} />}
      {holdsCode(view.graph) && <p className="pl-warn">{codeNote(view.fromApp)}</p>}
      <p>{view.slots.length ? WITH_SLOTS : WITHOUT_SLOTS}</p>
      {view.choice && (
        <label className="dr-slot dr-choice">
          <span>{view.choice.label}</span>
          <select value={view.choice.current} disabled={busy} onChange={(e) => switchTo(e.target.value)}>
            {view.choice.options.map((o) => (
              <option key={o.id} value={o.id}>
                {o.label}
              </option>
            ))}
          </select>
        </label>
      )}
      {rows.length > 0 && (
        <div className="dr-slots">
          {rows.map((r) => (
            <SlotRow key={r.slot.id} {...r} providers={from.providers} onChange={(v) => setChosen((c) => ({ ...c, [r.slot.id]: v }))} />
          ))}
        </div>
      )}
      {view.notes.map((n, i) => (
        <p key={i} className="dr-note">
          {n}
        </p>
      ))}
      {leftForLater(view.slots, bindings) && <p className="dr-note">{LEFT_FOR_LATER}</p>}
      {error && <p className="pl-line error">{error}</p>}
      <div className="dr-buttons">
        <button type="button" onClick={discard}>
          Cancel
        </button>
        <button type="button" className="pl-primary" disabled={busy} onClick={add}>
          {busy && !switching ? "Adding…" : "Add pipeline"}
        </button>
      </div>
    </SheetFrame>
  );
}

function SlotRow({
  slot,
  listed,
  value,
  providers,
  onChange,
}: {
  slot: Slot;
  listed: Candidate[];
  value: string;
  providers: unknown[];
  onChange: (value: string) => void;
}) {
  const label = slotLabel(slot, providers);
  if (slot.kind === "setting")
    return (
      <label className="dr-slot" data-slot={slot.id}>
        <span>{label}</span>
        <input type="text" value={value} placeholder={slot.placeholder} onChange={(e) => onChange(e.target.value)} />
        {slot.hint && <span className="dr-hint">{slot.hint}</span>}
      </label>
    );
  const make = listed.length === 0 ? makeOne(slot, providers) : null;
  const store = () => pipelineStore().getState();
  return (
    <div className="dr-slot" data-slot={slot.id}>
      <label>
        <span>{label}</span>
        <select value={value} onChange={(e) => onChange(e.target.value)}>
          {(listed.length > 0 || slot.desktop) && <option value={CHOOSE}>Choose…</option>}
          {listed.map((c) => (
            <option key={c.id} value={c.id}>
              {c.label}
            </option>
          ))}
          {slot.desktop && <option value={DESKTOP}>Use a desktop notification instead</option>}
          <option value={LATER}>Choose later</option>
        </select>
      </label>
      {make && (
        <button
          type="button"
          onClick={() => {
            if (make.guide) store().setGuideFor(make.guide);
            store().openSide(make.side);
          }}
        >
          {make.label}
        </button>
      )}
      {slot.kind === "mcpServer" && slot.tools.length > 0 && <span className="dr-hint">{toolsNeeded(slot.tools)}</span>}
    </div>
  );
}
