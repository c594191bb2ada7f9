// The canvas of one pipeline, drawn with @xyflow/react.
import {
  Background,
  BackgroundVariant,
  Controls,
  ReactFlow,
  ReactFlowProvider,
  useReactFlow,
  useStoreApi,
  type Connection,
  type Edge as FlowEdge,
  type FinalConnectionState,
  type NodeChange,
  type NodeProps,
} from "@xyflow/react";
import "@xyflow/react/dist/style.css";
import { lazy, memo, Suspense, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useShallow } from "zustand/react/shallow";

import type { Position, Registry, WorkflowSummary } from "../types/pipelines";
import { connect, connectionProblem } from "../graph/connect";
import { deleteNodes } from "../graph/remove";
import { sheetDrawn, useSheetDrawn } from "../drafts/drawn";
import { kindOf } from "../graph/catalogue";
import { pipelineStore, usePipelines, useRegistry } from "../stores/pipelines";
import { consoleStore, useConsole } from "../runs/consoleStore";
import { appViewStore, PANES } from "../stores/appView";
import { panToShow, pickerPoint, showsMap } from "./chrome";
import { faceData, flowEdges, flowNodes, keepSameEdges, takeOver, type CanvasNode, type FaceData } from "./canvasModel";
import { CurveEdge, PulseContext } from "./CurveEdge";
import { groupSelection, settleDragged, ungroup, UNMEASURED, type Sizes } from "./frames";
import { canvasAction, typingIn } from "./keys";
import { FaceContext, GroupFrame, NoteFace, StepFace, SizesContext } from "./NodeFace";
import { PulseFeed } from "./pulseFeed";
import { tidyUp } from "./tidy";
import { Building, GhostLayer } from "./GhostLayer";
import { viewMoves } from "./viewMoves";

const Picker = lazy(() => import("./Picker"));
const OverviewMap = lazy(() => import("./OverviewMap"));
const PlanPanel = lazy(() => import("../planner/PlanPanel"));
const AskAiMenu = lazy(() => import("../planner/AskAiMenu"));

// A dragged node gets new props every frame (its place), which a step's or a
// note's face doesn't show: only its face data and id redraw it.
const sameFace = (a: NodeProps<CanvasNode>, b: NodeProps<CanvasNode>) => a.id === b.id && a.data === b.data;
const nodeTypes = { step: memo(StepFace, sameFace), note: memo(NoteFace, sameFace), frame: GroupFrame };
const edgeTypes = { curve: CurveEdge };
const FIT_FIRST = { padding: 0.3, maxZoom: 1 };
// Props the canvas's store compares by identity: made once, so a drag frame
// doesn't update its store (and every node's and edge's selector) again.
const DELETE_KEYS = ["Backspace", "Delete"];
const MULTI_SELECT_KEYS = ["Control", "Meta", "Shift"];
const PRO_OPTIONS = { hideAttribution: true };
const ignoreEdgeChanges = () => {};
const FIT_DELAY_MS = 60;
const FIT_MS = 300;

// The catalogue without private-data marks: what the type rules alone allow.
const unmarked = new WeakMap<Registry, Registry>();
function withoutMarks(cat: Registry): Registry {
  let out = unmarked.get(cat);
  if (!out) {
    out = { ...cat, types: cat.types.map((t) => ({ ...t, restricted: [] })) };
    unmarked.set(cat, out);
  }
  return out;
}

export default function Canvas({ workflowId }: { workflowId: string }) {
  return (
    <ReactFlowProvider>
      <CanvasInside workflowId={workflowId} />
    </ReactFlowProvider>
  );
}

function CanvasInside({ workflowId }: { workflowId: string }) {
  const w = usePipelines((s) => s.workflows.find((x) => x.id === workflowId)) as WorkflowSummary;
  const cat = useRegistry();
  const selection = usePipelines((s) => s.selection);
  const picker = usePipelines((s) => s.picker);
  const miniMap = usePipelines((s) => s.miniMap);
  const planStage = usePipelines((s) => (s.plan?.workflowId === workflowId ? s.plan.stage : null));
  const planShown = usePipelines((s) => s.plan?.workflowId === workflowId && !s.plan.guided);
  const [askMenu, setAskMenu] = useState(false);
  const consoleOpen = useConsole((s) => s.open);
  // A sheet on screen takes the keys; one the store holds but nothing drew doesn't.
  const sheetOpen = useSheetDrawn();
  usePipelines((s) => s.undoTick);
  const flow = useReactFlow();
  const store = pipelineStore;
  const sizes = useRef<Sizes>({});
  const [measured, setMeasured] = useState(0);
  const mouse = useRef<Position | null>(null);
  const pane = useRef<HTMLDivElement>(null);
  // aria-busy is the canvas's alone: React draws nothing of it.
  const moves = useMemo(
    () =>
      viewMoves((busy) => {
        if (busy) pane.current?.setAttribute("aria-busy", "true");
        else pane.current?.removeAttribute("aria-busy");
      }),
    [],
  );
  useEffect(() => () => moves.cancel(), [moves]);
  const feed = useMemo(() => new PulseFeed(), []);
  useEffect(() => feed.follow(store(), workflowId), [feed, store, workflowId]);

  const anchored = picker && picker.stage !== "pick" ? picker.nodeId : (picker?.from?.nodeId ?? picker?.to?.nodeId ?? null);
  // What the faces show of the store, read here once for all of them.
  const shown = usePipelines(
    useShallow((s) => ({ run: s.lastRuns[workflowId], health: s.triggerHealth, accounts: s.accounts, providers: s.providers })),
  );
  const dataBefore = useRef<ReadonlyMap<string, FaceData>>(new Map());
  const data = useMemo(
    () =>
      (dataBefore.current = faceData(
        w,
        { workflowId, run: shown.run, health: shown.health, accounts: shown.accounts, nodeAccounts: w.nodeAccounts ?? {}, missingAccess: w.missingAccess ?? [] },
        dataBefore.current,
      )),
    [w.nodes, w.edges, w.nodeAccounts, w.missingAccess, shown.run, shown.health, shown.accounts],
  );
  const face = useMemo(() => ({ cat, providers: shown.providers }), [cat, shown.providers]);
  const derived = useMemo(() => flowNodes(w, selection, anchored, data), [w.nodes, data, selection, anchored]);
  // The canvas holds its own nodes, drags and measured sizes included: a drag
  // frame then moves one node in the canvas's store alone, not this view and
  // every node's props as well. The store's graph, when it changes, takes
  // them over before the page paints.
  const flowStore = useStoreApi<CanvasNode>();
  const [firstNodes] = useState(derived);
  useLayoutEffect(() => {
    if (derived === firstNodes) return;
    const s = flowStore.getState();
    const next = takeOver(s.nodes, derived);
    if (next !== s.nodes) s.setNodes(next);
  }, [derived]);
  const edgesBefore = useRef<FlowEdge[]>([]);
  const edges = useMemo(() => {
    edgesBefore.current = keepSameEdges(edgesBefore.current, cat ? flowEdges(cat, w, sizes.current) : []);
    return edgesBefore.current;
  }, [cat, w.nodes, w.edges, measured]);

  const edit = useCallback((change: (g: WorkflowSummary) => WorkflowSummary) => store().getState().edit(workflowId, change), [store, workflowId]);

  // New nodes outside the visible canvas: the view moves the least that
  // shows them whole. Looked at once the addition is drawn, against the
  // canvas as it is then and less the settings column when that isn't open
  // yet: the new node's settings open there next (at once, or with "Done,
  // edit settings"), and the column narrows the canvas from the right.
  // Additions too large to show at this zoom are fitted with their neighbours.
  const known = useRef<Set<string> | null>(null);
  const added = useRef(new Set<string>());
  const showLater = useRef(false);
  useEffect(() => {
    const ids = new Set(w.nodes.map((n) => n.id));
    const before = known.current;
    known.current = ids;
    if (!before) return;
    for (const id of ids) if (!before.has(id)) added.current.add(id);
    if (added.current.size === 0 || showLater.current) return;
    showLater.current = true;
    moves.later(FIT_DELAY_MS, FIT_MS, () => {
      showLater.current = false;
      const fresh = [...added.current].filter((id) => known.current?.has(id) && flow.getInternalNode(id));
      added.current.clear();
      const el = pane.current;
      if (!el || fresh.length === 0) return null;
      const box = { left: Infinity, top: Infinity, right: -Infinity, bottom: -Infinity };
      for (const id of fresh) {
        const n = flow.getInternalNode(id)!;
        const at = n.internals.positionAbsolute;
        const from = flow.flowToScreenPosition(at);
        const to = flow.flowToScreenPosition({ x: at.x + (n.measured.width ?? UNMEASURED.width), y: at.y + (n.measured.height ?? UNMEASURED.height) });
        box.left = Math.min(box.left, from.x);
        box.top = Math.min(box.top, from.y);
        box.right = Math.max(box.right, to.x);
        box.bottom = Math.max(box.bottom, to.y);
      }
      const r = el.getBoundingClientRect();
      const area = { left: r.left, top: r.top, right: r.right - columnToCome(el), bottom: r.bottom };
      const pan = panToShow(box, area);
      if (pan && pan.x === 0 && pan.y === 0) return null;
      if (pan) {
        const { x, y, zoom } = flow.getViewport();
        return flow.setViewport({ x: x + pan.x, y: y + pan.y, zoom }, { duration: FIT_MS });
      }
      const near = new Set(fresh);
      for (const e of store().getState().workflows.find((x) => x.id === workflowId)?.edges ?? []) {
        if (fresh.includes(e.fromNode)) near.add(e.toNode);
        if (fresh.includes(e.toNode)) near.add(e.fromNode);
      }
      return flow.fitView({ nodes: [...near].map((id) => ({ id })), padding: 0.2, maxZoom: flow.getZoom(), duration: FIT_MS });
    });
  }, [w.nodes]);

  const onNodesChange = useCallback(
    (changes: NodeChange<CanvasNode>[]) => {
      let resized = false;
      for (const c of changes)
        if (c.type === "dimensions" && c.dimensions) {
          sizes.current[c.id] = c.dimensions;
          resized = true;
        }
      if (resized) setMeasured((n) => n + 1);
      // The canvas's store has applied the changes by the time they come here.
      if (changes.some((c) => c.type === "select")) {
        const chosen = flowStore.getState().nodes.filter((n) => n.selected).map((n) => n.id);
        queueMicrotask(() => store().getState().setSelection(chosen));
      }
    },
    [store, flowStore],
  );

  const onDragStop = useCallback(
    (_: unknown, __: CanvasNode, dragged: CanvasNode[]) => {
      const moved = new Map(dragged.map((n) => [n.id, n.position]));
      edit((g) =>
        settleDragged(
          { ...g, nodes: g.nodes.map((n) => (moved.has(n.id) ? { ...n, position: { x: Math.round(moved.get(n.id)!.x), y: Math.round(moved.get(n.id)!.y) } } : n)) },
          [...moved.keys()],
          sizes.current,
        ),
      );
    },
    [edit],
  );

  const proposed = (c: Connection) => ({ fromNode: c.source, fromPort: c.sourceHandle ?? "", toNode: c.target, toPort: c.targetHandle ?? "" });
  const problemOf = (c: Connection) => (cat ? connectionProblem(cat, w, proposed(c)) : "Missing node.");

  const onConnect = (c: Connection) => {
    if (problemOf(c) === null) edit((g) => connect(g, proposed(c)));
  };

  const onConnectEnd = (event: MouseEvent | TouchEvent, state: FinalConnectionState) => {
    if (state.isValid || !state.fromHandle || !cat) return;
    const from = state.fromHandle;
    if (state.toNode) {
      // Ended on a node: say why, when private data is what stops it.
      const target = state.toHandle?.id ?? firstInput(cat, w, state.toNode.id);
      if (from.type !== "source" || !target) return;
      const c = { fromNode: from.nodeId, fromPort: from.id ?? "", toNode: state.toNode.id, toPort: target };
      const problem = connectionProblem(cat, w, c);
      if (problem && connectionProblem(withoutMarks(cat), w, c) === null) store().setState({ error: problem });
      return;
    }
    const p = "changedTouches" in event ? event.changedTouches[0] : event;
    // Let go over the list, the header or past the window: not a place on the canvas.
    const r = pane.current?.getBoundingClientRect();
    if (!r || p.clientX < r.left || p.clientX > r.right || p.clientY < r.top || p.clientY > r.bottom) return;
    const at = flow.screenToFlowPosition({ x: p.clientX, y: p.clientY });
    const end = { nodeId: from.nodeId, port: from.id ?? "" };
    if (from.type === "source") store().getState().openPicker({ stage: "pick", at, from: end, dropped: true });
    else if (end.port === "via") store().getState().openPicker({ stage: "link", nodeId: end.nodeId, at });
    else store().getState().openPicker({ stage: "pick", at, to: end, dropped: true });
  };

  const openAddPicker = useCallback(() => {
    const r = pane.current?.getBoundingClientRect();
    if (!r) return;
    const middle = flow.screenToFlowPosition({ x: r.left + r.width / 2, y: r.top + r.height / 2 });
    const boxes = flow.getNodes().map((n) => {
      const i = flow.getInternalNode(n.id)!;
      return { position: i.internals.positionAbsolute, width: n.measured?.width ?? UNMEASURED.width, height: n.measured?.height ?? UNMEASURED.height };
    });
    store().getState().openPicker({ stage: "pick", at: pickerPoint(middle, boxes) });
  }, [flow, store]);

  // The fit button's fit waits in React Flow's queue: asked again before it
  // runs, it is the same fit, and its promise ends with it.
  const fitAsked = () => moves.now(0, () => flow.fitView(FIT_FIRST));
  const tidy = () => {
    if (!cat) return;
    edit((g) => tidyUp(cat, g));
    moves.later(FIT_DELAY_MS, FIT_MS, () => flow.fitView({ padding: 0.2, maxZoom: 1, duration: FIT_MS }));
  };
  const group = () => {
    const { graph, groupId } = groupSelection(w, store().getState().selection, sizes.current);
    if (!groupId) return;
    edit(() => graph);
    store().getState().setSelection([groupId]);
  };
  const ungroupSelected = () => {
    const frames = w.nodes.filter((n) => n.kind === "group" && store().getState().selection.includes(n.id));
    if (frames.length === 0) return;
    edit((g) => frames.reduce((acc, f) => ungroup(acc, f.id), g));
    store().getState().setSelection([]);
  };

  const onKey = (e: KeyboardEvent) => {
    const action = canvasAction(e, typingIn(e.target) || typingIn(document.activeElement), sheetDrawn());
    if (!action) return;
    if (action === "picker" && !pane.current?.isConnected) return;
    e.preventDefault();
    const s = store().getState();
    switch (action) {
      case "undo":
        return s.undo(workflowId);
      case "redo":
        return s.redo(workflowId);
      case "copy":
        return s.copy();
      case "cut":
        return s.cut();
      case "paste":
        return s.paste(mouse.current && flow.screenToFlowPosition(mouse.current));
      case "duplicate":
        return s.duplicateSelection();
      case "group":
        return group();
      case "ungroup":
        return ungroupSelected();
      case "picker":
        return openAddPicker();
    }
  };

  const onDelete = ({ nodes: goneNodes, edges: goneEdges }: { nodes: CanvasNode[]; edges: { id: string }[] }) =>
    edit((g) => {
      const out = deleteNodes(g, goneNodes.map((n) => n.id));
      return { ...out, edges: out.edges.filter((e) => !goneEdges.some((x) => x.id === e.id)) };
    });
  const onNodeClick = (e: React.MouseEvent, n: CanvasNode) => {
    if (!e.ctrlKey && !e.metaKey && !e.shiftKey) store().getState().selectNode(n.id);
    store().getState().closePicker();
  };
  const onPaneClick = () => {
    store().getState().closePicker();
    store().getState().setSelection([]);
  };

  // Stable handlers for the canvas and the keys, reading this render's
  // values: new functions each render would make every drag frame update the
  // canvas's store and set up the key listener again.
  const fresh = {
    onDelete,
    onConnect,
    onConnectEnd,
    isValidConnection: (c: Connection | FlowEdge) => problemOf(c as Connection) === null,
    onNodeClick,
    onPaneClick,
    onKey,
  };
  const live = useRef(fresh);
  live.current = fresh;
  useEffect(() => {
    const key = (e: KeyboardEvent) => live.current.onKey(e);
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, []);
  const handlers = useMemo(
    () => ({
      onDelete: (a: Parameters<typeof live.current.onDelete>[0]) => live.current.onDelete(a),
      onConnect: (c: Connection) => live.current.onConnect(c),
      onConnectEnd: (e: MouseEvent | TouchEvent, st: FinalConnectionState) => live.current.onConnectEnd(e, st),
      isValidConnection: (c: Connection | FlowEdge) => live.current.isValidConnection(c),
      onNodeClick: (e: React.MouseEvent, n: CanvasNode) => live.current.onNodeClick(e, n),
      onPaneClick: () => live.current.onPaneClick(),
    }),
    [],
  );

  const selectedSteps = w.nodes.some((n) => selection.includes(n.id) && n.kind !== "group");
  const drawn = w.nodes.filter((n) => n.kind !== "empty");
  const mapAllowed = showsMap(w.nodes);
  const s = store().getState();

  return (
    <SizesContext.Provider value={sizes.current}>
      <FaceContext.Provider value={face}>
      <PulseContext.Provider value={feed}>
        <div
          className="pl-canvas"
          ref={pane}
          onPointerMove={(e) => (mouse.current = { x: e.clientX, y: e.clientY })}
        >
          <ReactFlow
            defaultNodes={firstNodes}
            edges={edges}
            nodeTypes={nodeTypes}
            edgeTypes={edgeTypes}
            onNodesChange={onNodesChange}
            onEdgesChange={ignoreEdgeChanges}
            onNodeDragStop={onDragStop}
            onDelete={handlers.onDelete}
            onConnect={handlers.onConnect}
            onConnectEnd={handlers.onConnectEnd}
            isValidConnection={handlers.isValidConnection}
            onNodeClick={handlers.onNodeClick}
            onPaneClick={handlers.onPaneClick}
            connectOnClick={false}
            deleteKeyCode={sheetOpen ? null : DELETE_KEYS}
            multiSelectionKeyCode={MULTI_SELECT_KEYS}
            selectionKeyCode="Shift"
            minZoom={0.2}
            maxZoom={2}
            onMoveStart={moves.started}
            onMoveEnd={moves.stopped}
            fitView
            fitViewOptions={FIT_FIRST}
            colorMode="dark"
            proOptions={PRO_OPTIONS}
          >
            <Background variant={BackgroundVariant.Dots} gap={22} />
            <Controls position="bottom-right" showInteractive={false} fitViewOptions={FIT_FIRST} onFitView={fitAsked} />
            {mapAllowed && miniMap && (
              <Suspense fallback={null}>
                <OverviewMap />
              </Suspense>
            )}
            {cat && <GhostLayer workflowId={workflowId} cat={cat} moves={moves} />}
          </ReactFlow>
          {(planStage === "checking" || planStage === "planning") && <Building />}
          <div className="pl-toolbar" role="toolbar">
            <button type="button" className="pl-primary" data-add-node onClick={openAddPicker}>
              + Add node
            </button>
            <button type="button" title="Undo (Ctrl+Z)" disabled={!s.canUndo(workflowId)} onClick={() => s.undo(workflowId)}>
              Undo
            </button>
            <button type="button" title="Redo (Ctrl+Y)" disabled={!s.canRedo(workflowId)} onClick={() => s.redo(workflowId)}>
              Redo
            </button>
            <button type="button" title="Tidy up: lay the steps out left to right (undo puts them back)" disabled={drawn.length < 2} onClick={tidy}>
              Tidy up
            </button>
            <button
              type="button"
              title="Group the selected steps in a frame (Ctrl+G). Select several with Ctrl-click or Shift-drag."
              disabled={!selectedSteps}
              onClick={group}
            >
              Group
            </button>
            {mapAllowed && (
              <button type="button" aria-pressed={miniMap} title="Overview of this pipeline" onClick={() => s.setMiniMap(!miniMap)}>
                Map
              </button>
            )}
            <button
              type="button"
              aria-pressed={consoleOpen}
              title="What this pipeline is doing, line by line: checks, waits, runs, approvals, errors"
              onClick={() => consoleStore().getState().toggle(workflowId)}
            >
              Console
            </button>
            <button
              type="button"
              className="pl-ask-ai"
              aria-haspopup="menu"
              aria-expanded={askMenu}
              title="Ask the local AI about this pipeline"
              onClick={() => setAskMenu((open) => !open)}
            >
              Ask AI
            </button>
          </div>
          {askMenu && (
            <Suspense fallback={null}>
              <AskAiMenu workflowId={workflowId} close={() => setAskMenu(false)} />
            </Suspense>
          )}
          {planShown && (
            <Suspense fallback={null}>
              <PlanPanel workflowId={workflowId} />
            </Suspense>
          )}
          {picker && cat && (
            <Suspense fallback={null}>
              <Picker workflowId={workflowId} />
            </Suspense>
          )}
        </div>
      </PulseContext.Provider>
      </FaceContext.Provider>
    </SizesContext.Provider>
  );
}

function firstInput(cat: Registry, w: WorkflowSummary, nodeId: string): string | undefined {
  const n = w.nodes.find((x) => x.id === nodeId);
  return kindOf(cat, n?.typeId)?.inputs.find((p) => p.id !== "via")?.id;
}

// The width the settings column takes from the canvas when it opens, or 0
// while it (or a side panel in its place) is open already.
function columnToCome(canvas: HTMLElement): number {
  const s = pipelineStore().getState();
  if (s.side !== null || s.selectedNodeId !== null) return 0;
  const { min, share } = PANES.nodeSettings;
  const view = canvas.closest(".pl-view")?.clientWidth ?? window.innerWidth;
  return Math.min(appViewStore().getState().paneWidths.nodeSettings, Math.max(min, share * view));
}
