// The picker's site discovery: what a website offers (feeds, API operations,
// a page to watch), explained by the local AI, and the ticked ones added as
// steps. Everything the site or the model wrote is shown as text.
import { useEffect, useMemo, useRef, useState } from "react";

import type { Node, Registry, WorkflowSummary } from "../types/pipelines";
import { kindOf, newNode } from "../graph/catalogue";
import { openCredentialForm } from "../lists/Credentials";
import { pipelineStore, usePipelines, type Picker } from "../stores/pipelines";
import {
  addLabel,
  canTick,
  checksTitle,
  credentialFor,
  detailLine,
  firstTicks,
  foundNothing,
  headLine,
  isOperation,
  missingKeys,
  operationList,
  orderProposals,
  OUTCOME_WORDS,
  placeProposals,
  readDiscovery,
  specLine,
  toggleTick,
  withRecommended,
  type Credential,
  type Discovery as Found,
  type Proposal,
} from "./discovery";

const ADDRESS_MAX = 2_000;
const FILTER_MAX = 200;
const ICON: Record<string, string> = { "web.feed.new_item": "≋", "web.page.changed": "◫" };
const OPERATION_ICON = "⇄";
// Right of a pipeline's nodes, when the picker has no point of its own.
const BESIDE = 320;

type Explained = { state: "asking" } | { state: "done"; summary: string | null } | { state: "failed"; error: string };

export default function Discovery({ picker, cat, w }: { picker: Extract<Picker, { stage: "pick" }>; cat: Registry; w: WorkflowSummary }) {
  const credentials = usePipelines((s) => s.webCredentials) as Credential[];
  const [address, setAddress] = useState(picker.discover ?? "");
  const [looking, setLooking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [found, setFound] = useState<Found | null>(null);
  const [explained, setExplained] = useState<Explained | null>(null);
  const [recommended, setRecommended] = useState<Set<string>>(new Set());
  const [ticked, setTicked] = useState<Set<string>>(new Set());
  const [all, setAll] = useState(false);
  const [filter, setFilter] = useState("");
  // Only the latest look's answers count.
  const generation = useRef(0);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  useEffect(() => void pipelineStore().getState().readAccounts(), []);

  const look = async () => {
    const url = address.trim();
    if (url === "" || looking) return;
    const mine = ++generation.current;
    const s = pipelineStore().getState();
    setLooking(true);
    setError(null);
    setFound(null);
    setExplained(null);
    setRecommended(new Set());
    setAll(false);
    setFilter("");
    let answer: Found;
    try {
      answer = readDiscovery(await s.command("pipelines_discover_site", { url }));
    } catch (failure) {
      if (mine === generation.current) {
        setLooking(false);
        setError(String(failure));
      }
      return;
    }
    if (mine !== generation.current) return;
    setLooking(false);
    setFound(answer);
    setTicked(firstTicks(answer.proposals));
    setExplained({ state: "asking" });
    try {
      const explanation = readDiscovery(await s.command("pipelines_explain_discovery"));
      if (mine !== generation.current) return;
      setExplained({ state: "done", summary: explanation.summary });
      setRecommended(new Set(explanation.recommended));
      setTicked((held) => withRecommended(held, answer.proposals, explanation.recommended));
    } catch (failure) {
      if (mine === generation.current) setExplained({ state: "failed", error: String(failure) });
    }
  };

  const back = () => pipelineStore().getState().openPicker({ ...picker, discover: undefined });

  return (
    <div className="pl-discovery" data-discovery>
      <h3 className="pl-pick-title">What does a site offer?</h3>
      <p className="pl-muted">
        Vantrel reads the site’s public files (robots.txt first, then API descriptions, feeds and developer pages), at most 20 requests, and only what
        robots.txt allows. No sign-ins.
      </p>
      <div className="pl-discover-ask">
        <input
          ref={field}
          className="pl-pick-search"
          aria-label="Website"
          placeholder="example.com"
          value={address}
          maxLength={ADDRESS_MAX}
          spellCheck={false}
          autoComplete="off"
          onChange={(e) => setAddress(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              void look();
            }
          }}
        />
        <button type="button" className="pl-primary" disabled={looking || address.trim() === ""} onClick={() => void look()}>
          {looking ? "Looking…" : "Look"}
        </button>
      </div>
      {error && (
        <p className="pl-muted error" role="alert">
          {error}
        </p>
      )}
      <div className="pl-pick-list">
        {found && (
          <Report
            found={found}
            explained={explained}
            recommended={recommended}
            ticked={ticked}
            credentials={credentials}
            all={all}
            filter={filter}
            onAll={() => setAll(true)}
            onFilter={setFilter}
            onTick={(p) => setTicked((held) => toggleTick(held, p))}
          />
        )}
      </div>
      <div className="pl-discover-end">
        <button type="button" onClick={back}>
          Back
        </button>
        {found && (
          <button type="button" className="pl-primary" disabled={ticked.size === 0} onClick={() => addTicked(cat, w, picker, found, ticked, credentials)}>
            {addLabel(ticked.size)}
          </button>
        )}
      </div>
    </div>
  );
}

interface ReportProps {
  found: Found;
  explained: Explained | null;
  recommended: Set<string>;
  ticked: Set<string>;
  credentials: Credential[];
  all: boolean;
  filter: string;
  onAll(): void;
  onFilter(text: string): void;
  onTick(p: Proposal): void;
}

function Report({ found, explained, recommended, ticked, credentials, all, filter, onAll, onFilter, onTick }: ReportProps) {
  const { others, operations } = useMemo(() => orderProposals(found.proposals), [found]);
  const ops = operationList(operations, all, filter);
  const needs = missingKeys(
    found.proposals.filter((p) => ticked.has(p.id)),
    credentials,
  );
  return (
    <div className="pl-discover-report">
      <p className="pl-discover-head">{headLine(found)}</p>
      {foundNothing(found) && <p className="pl-muted">Vantrel found no feed or API description it can use here. You can still watch the page for changes.</p>}
      {found.specs.map((s) => (
        <p key={s.url} className="pl-muted">
          {specLine(s)}
        </p>
      ))}
      {found.mcp.length > 0 && <p className="pl-muted">MCP servers listed: {found.mcp.map((m) => m.title || m.url).join(", ")}</p>}
      {found.docs.length > 0 && <p className="pl-muted">Developer pages: {found.docs.map((d) => d.title || d.url).join(", ")}</p>}
      {explained?.state === "asking" && <p className="pl-muted">Asking the local AI to explain…</p>}
      {explained?.state === "done" && explained.summary && <p className="pl-discover-summary">{explained.summary}</p>}
      {explained?.state === "failed" && <p className="pl-muted">No plain-words summary: {explained.error}</p>}
      {others.map((p) => (
        <ProposalRow key={p.id} p={p} recommended={recommended} ticked={ticked.has(p.id)} onTick={onTick} />
      ))}
      {ops.filterable && (
        <input
          className="st-input pl-discover-filter"
          type="search"
          aria-label="Filter operations"
          placeholder={`Filter ${operations.length} operations…`}
          value={filter}
          maxLength={FILTER_MAX}
          onChange={(e) => onFilter(e.target.value)}
        />
      )}
      {ops.shown.map((p) => (
        <ProposalRow key={p.id} p={p} recommended={recommended} ticked={ticked.has(p.id)} onTick={onTick} />
      ))}
      {ops.showAll !== null && (
        <button type="button" className="link" onClick={onAll}>
          Show all {ops.showAll}
        </button>
      )}
      {needs.map((k) => (
        <p key={k.origin} className="pl-discover-key">
          Some of these need a key for {k.origin}.{" "}
          <button type="button" onClick={() => openCredentialForm({ url: k.origin ?? "", kind: k.kind, name: k.name })}>
            Add a web credential
          </button>
        </p>
      ))}
      <details className="pl-discover-checks">
        <summary>{checksTitle(found)}</summary>
        <ul>
          {found.checks.map((c, i) => (
            <li key={`${i}-${c.url}`} data-outcome={c.outcome}>
              <span className="pl-discover-url">{c.url}</span> · {OUTCOME_WORDS[c.outcome] ?? c.outcome}
              {c.note && <span className="pl-muted"> · {c.note}</span>}
            </li>
          ))}
        </ul>
      </details>
      <p className="pl-muted">Check that the site’s terms allow automated use before switching a pipeline on.</p>
    </div>
  );
}

function ProposalRow({ p, recommended, ticked, onTick }: { p: Proposal; recommended: Set<string>; ticked: boolean; onTick(p: Proposal): void }) {
  const blocked = !canTick(p);
  return (
    <label className={`pl-proposal${blocked ? " blocked" : ""}`} data-proposal={p.id}>
      <input type="checkbox" checked={ticked} disabled={blocked} onChange={() => onTick(p)} />
      <span className="pl-proposal-icon" aria-hidden>
        {isOperation(p) ? OPERATION_ICON : (ICON[p.typeId] ?? "•")}
      </span>
      <span className="pl-proposal-text">
        <span className="pl-pick-name">{p.label}</span>
        <span className="pl-pick-desc">{detailLine(p, recommended)}</span>
      </span>
    </label>
  );
}

// The ticked proposals become nodes of their kinds with their settings, in
// the order shown, one undoable edit; the first is selected.
function addTicked(cat: Registry, w: WorkflowSummary, picker: Extract<Picker, { stage: "pick" }>, found: Found, ticked: Set<string>, credentials: Credential[]) {
  const { others, operations } = orderProposals(found.proposals);
  const chosen = [...others, ...operations].filter((p) => ticked.has(p.id) && canTick(p) && kindOf(cat, p.typeId));
  if (chosen.length === 0) return;
  const at = picker.at ?? besideNodes(w.nodes);
  const places = placeProposals(chosen.length, at, w.nodes);
  const nodes = chosen.map((p, i) => {
    const node = newNode(kindOf(cat, p.typeId)!, places[i]);
    const config: Record<string, unknown> = { ...(node.config ?? {}), ...structuredClone(p.config ?? {}) };
    const credential = credentialFor(p, credentials);
    if (credential) config.credential = credential;
    return { ...node, config };
  });
  const s = pipelineStore().getState();
  s.edit(w.id, (g) => ({ ...g, nodes: [...g.nodes, ...nodes] }));
  s.closePicker();
  s.selectNode(nodes[0].id);
}

function besideNodes(nodes: Node[]) {
  const top = nodes.filter((n) => !n.parent);
  if (top.length === 0) return { x: 0, y: 0 };
  return { x: Math.max(...top.map((n) => n.position.x)) + BESIDE, y: Math.min(...top.map((n) => n.position.y)) };
}
