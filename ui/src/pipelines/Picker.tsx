// The node picker: finds the kind of node to add, after an output, before an
// input, or anywhere; then offers what comes next.
import { lazy, Suspense, useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { useReactFlow } from "@xyflow/react";

import type { NodeType, Position, Registry, WorkflowSummary } from "../types/pipelines";
import { accountKindOf, autoWire, sendsThroughChoices } from "../graph/accounts";
import { displayName, kindOf, newEdge, newNode, nodeName } from "../graph/catalogue";
import { connect } from "../graph/connect";
import { addFeedingStep, addNextStep } from "../graph/place";
import { feedingSuggestions, onCanvasCandidates } from "../graph/suggest";
import { stepSummary } from "../graph/summary";
import { focusWhenDrawn, giveFocusBack } from "../focus";
import { withMcpTools, type McpServer } from "../lists/mcp";
import { pipelineStore, usePipelines, useRegistry, type Picker as PickerState } from "../stores/pipelines";
import {
  crumb,
  depth,
  emptyCategoryText,
  fittingKinds,
  levelRows,
  noMatchText,
  nothingFitsText,
  PICK_LIST_LABEL,
  PICK_SEARCH_LABEL,
  searchFitting,
  sections,
  startLevel,
  topRows,
  wordCount,
  type Level,
  type Row,
} from "./pickerRules";
import { addNodeButton, nextChoice, settingsOf } from "./focusPlaces";

const Discovery = lazy(() => import("../planner/Discovery"));

const RUNNING_MOST = 25;
type Place = Level | "templates" | "computer";

export default function Picker({ workflowId }: { workflowId: string }) {
  const picker = usePipelines((s) => s.picker)!;
  const registry = useRegistry()!;
  const servers = usePipelines((s) => s.mcpServers) as McpServer[];
  const cat = useMemo(() => withMcpTools(registry, servers), [registry, servers]);
  const w = usePipelines((s) => s.workflows.find((x) => x.id === workflowId))!;
  const flow = useReactFlow();
  const close = () => pipelineStore().getState().closePicker();
  // What had the focus when it opened gets it back when it closes with
  // nothing new to go to (Escape, Cancel, a wire made).
  const opener = useRef<Element | null | undefined>(undefined);
  if (opener.current === undefined) opener.current = document.activeElement === document.body ? null : document.activeElement;
  useEffect(() => {
    const key = (e: globalThis.KeyboardEvent) => e.key === "Escape" && close();
    window.addEventListener("keydown", key);
    return () => {
      window.removeEventListener("keydown", key);
      giveFocusBack(opener.current ?? null, addNodeButton);
    };
  }, []);
  const anchor = anchorOf(picker, w);
  const screen = anchor ? flow.flowToScreenPosition(anchor) : null;
  // Beside the node it was opened from, else centred on its point.
  const beside = picker.stage !== "pick" || Boolean(picker.from || picker.to) ? 0 : 160;
  const discover = picker.stage === "pick" && picker.discover !== undefined;
  // Discovery sits at the canvas's left, clear of a panel beside it.
  usePipelines((s) => s.side);
  const pane = discover ? document.querySelector(".pl-canvas")?.getBoundingClientRect() : undefined;
  const style = discover
    ? { left: Math.max(8, pane ? pane.left + 16 : (screen?.x ?? window.innerWidth / 2) - 240), top: 60 }
    : screen
    ? {
        left: Math.max(8, Math.min(screen.x - beside, window.innerWidth - 380)),
        top: Math.max(8, Math.min(screen.y + (beside ? 40 : -20), window.innerHeight - 430)),
      }
    : undefined;
  return (
    <div className="pl-picker nowheel" role="dialog" aria-label="Add a node" style={style} data-stage={picker.stage} data-discover={discover ? "" : undefined}>
      {picker.stage === "pick" && discover && (
        <Suspense fallback={null}>
          <Discovery picker={picker} cat={cat} w={w} />
        </Suspense>
      )}
      {picker.stage === "pick" && !discover && <Pick picker={picker} cat={cat} w={w} />}
      {picker.stage === "next" && <Next nodeId={picker.nodeId} cat={cat} w={w} />}
      {picker.stage === "link" && <Link nodeId={picker.nodeId} cat={cat} w={w} />}
    </div>
  );
}

function anchorOf(p: PickerState, w: WorkflowSummary): Position | null {
  if (p.stage === "pick" && p.at) return p.at;
  const id = p.stage === "pick" ? (p.from?.nodeId ?? p.to?.nodeId) : p.nodeId;
  const n = w.nodes.find((x) => x.id === id);
  if (p.stage === "link" && p.at) return p.at;
  return n ? { x: n.position.x + (p.stage === "pick" && p.to ? -400 : 260), y: n.position.y } : null;
}

// Adds a kind as the picker says, wires its account and decides what shows next.
function choose(cat: Registry, w: WorkflowSummary, p: Extract<PickerState, { stage: "pick" }>, k: NodeType) {
  const s = pipelineStore().getState();
  let nodeId = "";
  let unchosen: string[] = [];
  s.edit(w.id, (g) => {
    let added;
    if (p.from) added = addNextStep(cat, g, p.from, k.typeId, p.dropped ? p.at : null);
    else if (p.to) added = addFeedingStep(cat, g, p.to, k.typeId, p.dropped ? p.at : null);
    else {
      const node = newNode(k, p.at ?? { x: 0, y: 0 });
      added = { graph: { ...g, nodes: [...g.nodes, node] }, nodeId: node.id };
    }
    nodeId = added.nodeId;
    // A kind listed for one thing (an MCP server's tool) brings its own settings.
    if (k !== kindOf(cat, k.typeId)) {
      const config = structuredClone(k.defaultConfig ?? {});
      added = { ...added, graph: { ...added.graph, nodes: added.graph.nodes.map((n) => (n.id === nodeId ? { ...n, config } : n)) } };
    }
    const wired = autoWire(cat, added.graph, nodeId, s.accounts);
    unchosen = wired.unchosen;
    return wired.graph;
  });
  if (!nodeId) return;
  if (p.to) {
    s.closePicker();
    editSettings(unchosen[0] ?? nodeId);
  } else if (unchosen.length) editSettings(unchosen[0]);
  else if (visibleNext(cat, k).length) {
    focusWhenDrawn(nextChoice);
    s.openPicker({ stage: "next", nodeId });
  } else editSettings(nodeId);
}

// Selects a node for its settings; the keyboard goes to its first setting.
function editSettings(nodeId: string) {
  focusWhenDrawn(() => settingsOf(nodeId));
  pipelineStore().getState().selectNode(nodeId);
}

// MCP tools share one kind; each is listed apart.
const pickKey = (k: NodeType) => (typeof k.pickKey === "string" ? k.pickKey : k.typeId);

const visibleNext = (cat: Registry, k: NodeType) =>
  (k.suggestNext ?? []).map((id) => kindOf(cat, id)).filter((x): x is NodeType => !!x && !x.hidden);

// With an `optionId` the row is an option of the search's list: the arrow
// keys in the search highlight it and a screen reader is told which.
function KindRow({ cat, k, plain, active, optionId, onChoose }: { cat: Registry; k: NodeType; plain: boolean; active: boolean; optionId?: string; onChoose: () => void }) {
  const ownClientMissing = usePipelines((s) => k.needsOwnClient && !s.accounts.some((a) => a.ownClient));
  const option = optionId ? { id: optionId, role: "option", "aria-selected": active, tabIndex: -1 } : {};
  return (
    <button type="button" className={`pl-pick-kind${active ? " active" : ""}`} data-kind={k.typeId} onClick={onChoose} {...option}>
      <span className="pl-pick-name">
        {plain ? k.name : displayName(cat, k)}
        {ownClientMissing && <span className="pl-tag">Your Google client</span>}
      </span>
      {k.description && <span className="pl-pick-desc">{k.description}</span>}
    </button>
  );
}

function Pick({ picker, cat, w }: { picker: Extract<PickerState, { stage: "pick" }>; cat: Registry; w: WorkflowSummary }) {
  const nextTo = Boolean(picker.from || picker.to);
  const fitting = useMemo(() => fittingKinds(cat, w, picker.from, picker.to), [cat, w, picker]);
  const start = useMemo(() => startLevel(fitting, nextTo), [cat, fitting, nextTo]);
  const [text, setText] = useState("");
  const [place, setPlace] = useState<Place>(start === "flat" ? { category: null, sub: null } : start);
  const [highlight, setHighlight] = useState(0);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  const endNode = w.nodes.find((n) => n.id === (picker.from?.nodeId ?? picker.to?.nodeId));
  const endName = endNode ? nodeName(cat, endNode) : "";
  const startDepth = start === "flat" ? 0 : depth(start);

  const searching = text.trim() !== "";
  const found = searching ? searchFitting(cat, fitting, text) : [];
  const flat = !searching && start === "flat";
  const listed: NodeType[] = searching ? found : flat ? fitting : [];
  const rows: Row[] =
    searching || flat || typeof place === "string"
      ? []
      : place.category === null
        ? topRows(cat, fitting, nextTo)
        : levelRows(fitting, place);
  const rowKinds = rows.flatMap((r) => (r.type === "kind" ? [r.kind] : []));
  const kindsHere = [...listed, ...rowKinds];
  const add = (k: NodeType) => choose(cat, w, picker, k);
  const listId = useId();
  const optionId = (k: NodeType) => `${listId}-${kindsHere.indexOf(k)}`;

  const back = () => {
    if (typeof place === "string") return setPlace({ category: null, sub: null });
    if (depth(place) <= startDepth) return;
    setPlace(place.sub !== null ? { ...place, sub: null } : { category: null, sub: null });
  };
  const canGoBack = !searching && !flat && (typeof place === "string" || depth(place) > startDepth);

  const key = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const n = kindsHere.length;
      if (n) setHighlight((h) => (h + (e.key === "ArrowDown" ? 1 : n - 1)) % n);
    } else if (e.key === "Enter") {
      e.preventDefault();
      if (kindsHere[highlight]) add(kindsHere[highlight]);
      else if (searching && found.length === 0 && wordCount(text) >= 2) void pipelineStore().getState().planRequest(text.trim());
    } else if (e.key === "Backspace" && text === "") back();
  };

  return (
    <>
      <input
        ref={field}
        className="pl-pick-search"
        role="combobox"
        aria-label={PICK_SEARCH_LABEL}
        aria-autocomplete="list"
        aria-expanded={kindsHere.length > 0}
        aria-controls={kindsHere.length > 0 ? listId : undefined}
        aria-activedescendant={kindsHere[highlight] ? optionId(kindsHere[highlight]) : undefined}
        placeholder="Search, or describe what you want…"
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          setHighlight(0);
        }}
        onKeyDown={key}
      />
      {searching && wordCount(text) >= 2 && (
        <button type="button" className="pl-plan" title={`“${text.trim()}” becomes a chain of steps to check and accept. Nothing is switched on.`} onClick={() => void pipelineStore().getState().planRequest(text.trim())}>
          Plan it with the local AI
        </button>
      )}
      {canGoBack && (
        <div className="pl-crumbs">
          <button type="button" title="Back to the previous list" onClick={back}>
            ‹ Back
          </button>
          <span>{place === "templates" ? "Templates" : place === "computer" ? "On this computer now" : crumb(cat, place as Level)}</span>
        </div>
      )}
      <div className="pl-pick-list">
        {fitting.length === 0 && nextTo && <p className="pl-muted">{nothingFitsText(endName, Boolean(picker.from))}</p>}
        {searching && found.length === 0 && fitting.length > 0 && <p className="pl-muted">{noMatchText(text)}</p>}
        {!searching && picker.to && <FeedingLists cat={cat} w={w} to={picker.to} fitting={fitting} onChoose={add} />}
        {listed.length > 0 && (
          <div role="listbox" id={listId} aria-label={PICK_LIST_LABEL}>
            {sections(listed).map((sec) => (
              <div key={sec.title ?? "all"} role="group" aria-label={sec.title ?? undefined}>
                {sec.title && <h4 aria-hidden="true">{sec.title}</h4>}
                {sec.kinds.map((k) => (
                  <KindRow key={pickKey(k)} cat={cat} k={k} plain={false} active={kindsHere[highlight] === k} optionId={optionId(k)} onChoose={() => add(k)} />
                ))}
              </div>
            ))}
          </div>
        )}
        {place === "templates" && <Templates into={w.nodes.length === 0 ? w.id : null} />}
        {place === "computer" && <RunningApps at={picker.at} />}
        {!searching && !flat && typeof place !== "string" && place.category === null && !nextTo && (
          <>
            <button type="button" className="pl-pick-cat" onClick={() => setPlace("templates")}>
              <span className="pl-pick-name">Templates</span>
              <span className="pl-pick-desc">Ready-made pipelines: pick one, choose your accounts, done</span>
            </button>
            <button type="button" className="pl-pick-cat" onClick={() => setPlace("computer")}>
              <span className="pl-pick-name">On this computer now</span>
              <span className="pl-pick-desc">The apps running now: when one quits, opens or gets busy</span>
            </button>
          </>
        )}
        {!searching && typeof place !== "string" && place.category === "websites" && place.sub === null && (
          <button type="button" className="pl-pick-cat" data-discover-site onClick={() => pipelineStore().getState().openPicker({ ...picker, discover: "" })}>
            <span className="pl-pick-name">Discover what a site offers…</span>
            <span className="pl-pick-desc">Enter a website; Vantrel finds its feeds and API, and proposes steps.</span>
          </button>
        )}
        {rows.map((r) =>
          r.type === "category" ? (
            <button type="button" key={r.id} className="pl-pick-cat" data-category={r.id} onClick={() => setPlace({ category: r.id, sub: null })}>
              <span className="pl-pick-name">{r.label}</span>
              <span className="pl-pick-desc">{r.line}</span>
            </button>
          ) : r.type === "sub" ? (
            <button type="button" key={r.label} className="pl-pick-cat" onClick={() => setPlace({ ...(place as Level), sub: r.label })}>
              <span className="pl-pick-name">{r.label}</span>
              <span className="pl-pick-desc">{r.line}</span>
            </button>
          ) : null,
        )}
        {/* A level's kinds come after its sub-groups. */}
        {rowKinds.length > 0 && (
          <div role="listbox" id={listId} aria-label={PICK_LIST_LABEL}>
            {rowKinds.map((k) => (
              <KindRow key={pickKey(k)} cat={cat} k={k} plain active={kindsHere[highlight] === k} optionId={optionId(k)} onChoose={() => add(k)} />
            ))}
          </div>
        )}
        {!searching && typeof place !== "string" && place.category !== null && rows.length === 0 && (
          <p className="pl-muted">{emptyCategoryText(cat, place.category)}</p>
        )}
      </div>
    </>
  );
}

// Before an input: what on the canvas could feed it, signed-in accounts and suggestions.
function FeedingLists({ cat, w, to, fitting, onChoose }: { cat: Registry; w: WorkflowSummary; to: { nodeId: string; port: string }; fitting: NodeType[]; onChoose: (k: NodeType) => void }) {
  const accounts = usePipelines((s) => s.accounts);
  const s = pipelineStore().getState();
  const target = w.nodes.find((n) => n.id === to.nodeId);
  const tk = kindOf(cat, target?.typeId);
  const input = tk?.inputs.find((p) => p.id === to.port);
  const onCanvas = onCanvasCandidates(cat, w, to.nodeId, to.port);
  const fits = new Set(fitting.map((k) => k.typeId));
  const suggested = tk ? feedingSuggestions(cat, tk.typeId).filter((id) => fits.has(id)).map((id) => kindOf(cat, id)!) : [];
  const accountKind = input?.dataType === "account" && tk ? accountKindOf(cat, tk.provider ?? tk.category) : undefined;
  const onCanvasRefs = new Set(w.nodes.map((n) => n.accountRef).filter(Boolean));
  const signedIn = accountKind ? accounts.filter((a) => a.provider === (accountKind.provider ?? accountKind.category) && !onCanvasRefs.has(a.id)) : [];
  const wire = (fromNode: string, port: string) => {
    s.edit(w.id, (g) => ({
      ...g,
      edges: [
        ...(input?.dataType === "account" ? g.edges.filter((e) => !(e.toNode === to.nodeId && e.toPort === to.port)) : g.edges),
        newEdge(fromNode, port, to.nodeId, to.port),
      ],
    }));
    s.closePicker();
  };
  return (
    <>
      {onCanvas.length > 0 && <h4>On this canvas</h4>}
      {onCanvas.map((c) => {
        const n = w.nodes.find((x) => x.id === c.nodeId)!;
        return (
          <button type="button" key={c.nodeId} className="pl-pick-kind" onClick={() => wire(c.nodeId, c.port)}>
            <span className="pl-pick-name">{nodeName(cat, n)}</span>
            <span className="pl-pick-desc">{stepSummary(kindOf(cat, n.typeId), n)}</span>
          </button>
        );
      })}
      {signedIn.length > 0 && accountKind && <h4>Signed in</h4>}
      {accountKind &&
        signedIn.map((a) => (
          <button
            type="button"
            key={a.id}
            className="pl-pick-kind"
            onClick={() => {
              let made = "";
              s.edit(w.id, (g) => {
                const added = addFeedingStep(cat, g, to, accountKind.typeId);
                made = added.nodeId;
                return { ...added.graph, nodes: added.graph.nodes.map((n) => (n.id === made ? { ...n, accountRef: a.id } : n)) };
              });
              s.closePicker();
            }}
          >
            <span className="pl-pick-name">Add {accountKind.name}</span>
            <span className="pl-pick-desc">{a.email}</span>
          </button>
        ))}
      {suggested.length > 0 && <h4>Suggested</h4>}
      {suggested.map((k) => (
        <KindRow key={pickKey(k)} cat={cat} k={k} plain={false} active={false} onChoose={() => onChoose(k)} />
      ))}
      {(onCanvas.length > 0 || suggested.length > 0 || signedIn.length > 0) && <h4>Everything that fits</h4>}
    </>
  );
}

interface TemplateItem {
  id: string;
  name: string;
  description?: string;
}

// A template chosen on an empty pipeline fills that pipeline.
function Templates({ into }: { into: string | null }) {
  const templates = usePipelines((s) => s.templates) as TemplateItem[];
  useEffect(() => void pipelineStore().getState().readTemplates(), []);
  return (
    <>
      {templates
        .filter((t) => t && typeof t.id === "string")
        .map((t) => (
          <button type="button" key={t.id} className="pl-pick-kind" onClick={() => void pipelineStore().getState().openTemplate(t.id, into)}>
            <span className="pl-pick-name">{t.name}</span>
            {t.description && <span className="pl-pick-desc">{t.description}</span>}
          </button>
        ))}
    </>
  );
}

interface RunningApp {
  name: string;
  targets?: { label: string; target: unknown }[];
}

function RunningApps({ at }: { at: Position | null }) {
  const [apps, setApps] = useState<RunningApp[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    pipelineStore()
      .getState()
      .runningApps()
      .then(
        (answer) => setApps(Array.isArray(answer) ? (answer as RunningApp[]).slice(0, RUNNING_MOST) : []),
        (e: unknown) => setError(String(e)),
      );
  }, []);
  if (error) return <p className="pl-muted">{error}</p>;
  if (!apps) return <p className="pl-muted">Looking at what's running…</p>;
  if (apps.length === 0) return <p className="pl-muted">Vantrel hasn't measured the computer yet. Try again in a moment.</p>;
  const s = pipelineStore().getState();
  return (
    <>
      {apps.map((app) => (
        <div key={app.name} className="pl-app">
          <span className="pl-pick-name">{app.name}</span>
          {(app.targets ?? []).map((t) => (
            <button
              type="button"
              key={t.label}
              onClick={async () => {
                const node = (await s.machineTrigger(t.target)) as { position?: Position } | null;
                if (!node || !s.currentId) return;
                s.edit(s.currentId, (g) => ({ ...g, nodes: [...g.nodes, { ...(node as unknown as WorkflowSummary["nodes"][number]), position: at ?? { x: 0, y: 0 } }] }));
                s.closePicker();
              }}
            >
              {t.label}
            </button>
          ))}
        </div>
      ))}
    </>
  );
}

function Next({ nodeId, cat, w }: { nodeId: string; cat: Registry; w: WorkflowSummary }) {
  const node = w.nodes.find((n) => n.id === nodeId);
  const k = kindOf(cat, node?.typeId);
  if (!node || !k) return null;
  const port = k.outputs[0]?.id ?? "";
  return (
    <>
      <h3 className="pl-pick-title">{displayName(cat, k)} added. What next?</h3>
      <div className="pl-pick-list">
        {visibleNext(cat, k).map((next) => (
          <KindRow key={next.typeId} cat={cat} k={next} plain={false} active={false} onChoose={() => choose(cat, w, { stage: "pick", at: null, from: { nodeId, port } }, next)} />
        ))}
      </div>
      <button type="button" className="pl-primary" onClick={() => editSettings(nodeId)}>
        Done, edit settings
      </button>
    </>
  );
}

function Link({ nodeId, cat, w }: { nodeId: string; cat: Registry; w: WorkflowSummary }) {
  const accounts = usePipelines((s) => s.accounts);
  const node = w.nodes.find((n) => n.id === nodeId);
  const k = kindOf(cat, node?.typeId);
  const s = pipelineStore().getState();
  if (!node || !k) return null;
  const linked = kindOf(cat, k.linksFrom ?? undefined);
  const choices = sendsThroughChoices(cat, w, nodeId, accounts);
  const current = w.edges.find((e) => e.toNode === nodeId && e.toPort === "via")?.fromNode;
  const link = (fromNode: string, port: string) => {
    s.edit(w.id, (g) => connect(g, { fromNode, fromPort: port, toNode: nodeId, toPort: "via" }));
    s.closePicker();
  };
  return (
    <>
      <h3 className="pl-pick-title">“{displayName(cat, k)}” sends through…</h3>
      <div className="pl-pick-list">
        {choices.map((c, i) => {
          if (c.kind === "service") {
            const svc = w.nodes.find((n) => n.id === c.nodeId)!;
            const acc = c.accountNodeId ? w.nodes.find((n) => n.id === c.accountNodeId) : undefined;
            const email = acc?.accountRef ? accounts.find((a) => a.id === acc.accountRef)?.email : undefined;
            return (
              <button type="button" key={i} className="pl-pick-kind" onClick={() => link(svc.id, kindOf(cat, svc.typeId)?.outputs[0]?.id ?? "")}>
                <span className="pl-pick-name">
                  {nodeName(cat, svc)}
                  {current === svc.id ? " (linked now)" : ""}
                </span>
                <span className="pl-pick-desc">{email ? `On this canvas: ${email}` : "no account linked yet"}</span>
              </button>
            );
          }
          if (c.kind === "new" && linked)
            return (
              <button
                type="button"
                key={i}
                className="pl-pick-kind"
                onClick={() => {
                  let unchosen: string[] = [];
                  s.edit(w.id, (g) => {
                    const added = addFeedingStep(cat, g, { nodeId, port: "via" }, linked.typeId);
                    const wired = autoWire(cat, added.graph, added.nodeId, []);
                    unchosen = wired.unchosen;
                    return wired.graph;
                  });
                  s.closePicker();
                  if (unchosen[0]) editSettings(unchosen[0]);
                }}
              >
                <span className="pl-pick-name">{choices.length > 1 ? `Add another ${linked.name} with a new account` : `Add ${linked.name}`}</span>
                <span className="pl-pick-desc">Choose or sign in to the account next.</span>
              </button>
            );
          return null;
        })}
      </div>
      <button type="button" onClick={() => s.closePicker()}>
        Cancel
      </button>
    </>
  );
}
