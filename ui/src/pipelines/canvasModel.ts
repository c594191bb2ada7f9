// The pipeline graph as the canvas draws it.
import type { Edge as FlowEdge, Node as FlowNode } from "@xyflow/react";

import type { Account, Graph, MissingAccess, Node, Registry, RunSummary, StepLog, TriggerHealth } from "../types/pipelines";
import { kindOf, nodeName } from "../graph/catalogue";
import { frameSize } from "../graph/groups";
import { absolutePosition } from "../graph/remove";
import { sizeOf, type Sizes } from "./frames";
import { inputPoint, nearestProviderHandle } from "./handles";
import { stepsWithNotes } from "./ollama";

// What a node's face shows beside the node itself: of the graph, of its
// latest run and trigger checks, and of its account. Faces read nothing of
// the store themselves and are memoised on this object, so an edit of one
// step of a large pipeline redraws that face alone.
export interface FaceData extends Record<string, unknown> {
  node: Node;
  // The output ports an edge leaves from, sorted, one a line.
  wired: string;
  // It gets a "Uses Ollama" note.
  ollama: boolean;
  step: ShownStep | null;
  health: TriggerHealth | null;
  // The account it resolves to (an account box: the one it names).
  account: Account | null;
  // What that account lacks for this pipeline.
  lacks: MissingAccess | null;
}

export type ShownStep = Pick<StepLog, "status" | "error" | "retryAt">;

// What faces show of the store beside the graph.
export interface FaceLive {
  workflowId: string;
  run: RunSummary | undefined;
  health: Record<string, TriggerHealth>;
  accounts: Account[];
  nodeAccounts: Record<string, string>;
  missingAccess: MissingAccess[];
}

export type CanvasNode = FlowNode<FaceData>;

const faceType = (n: Node) => (n.kind === "note" ? "note" : n.kind === "group" ? "frame" : "step");

// A run's steps by node, made once per run record: a run sends a new record
// as each step ends.
const stepIndex = new WeakMap<RunSummary, Map<string, StepLog>>();
function stepOf(run: RunSummary | undefined, nodeId: string): StepLog | undefined {
  if (!run?.steps) return undefined;
  let byNode = stepIndex.get(run);
  if (!byNode) {
    byNode = new Map();
    for (const step of run.steps) if (!byNode.has(step.nodeId)) byNode.set(step.nodeId, step);
    stepIndex.set(run, byNode);
  }
  return byNode.get(nodeId);
}

// Compared by what a face shows of them: the records are replaced whole on
// every event and every save's answer.
const sameStep = (a: ShownStep | null, b: ShownStep | null) =>
  a === b || (a !== null && b !== null && a.status === b.status && a.error === b.error && a.retryAt === b.retryAt);
const sameHealth = (a: TriggerHealth | null, b: TriggerHealth | null) =>
  a === b ||
  (a !== null && b !== null && a.error === b.error && a.retryAt === b.retryAt && a.failingSince === b.failingSince && a.checkedAt === b.checkedAt);
const sameAccount = (a: Account | null, b: Account | null) => a === b || (a !== null && b !== null && JSON.stringify(a) === JSON.stringify(b));
const sameLack = (a: MissingAccess | null, b: MissingAccess | null) =>
  a === b || (a !== null && b !== null && a.accountId === b.accountId && a.provider === b.provider && a.email === b.email && a.scopes.join(" ") === b.scopes.join(" "));

// Every node's face data, each the object it had before when nothing it
// shows changed; the map itself is the one before when no entry changed.
export function faceData(graph: Graph, live: FaceLive, before: ReadonlyMap<string, FaceData>): ReadonlyMap<string, FaceData> {
  const ports = new Map<string, Set<string>>();
  for (const e of graph.edges) {
    const set = ports.get(e.fromNode);
    if (set) set.add(e.fromPort);
    else ports.set(e.fromNode, new Set([e.fromPort]));
  }
  const notes = stepsWithNotes(graph);
  const accounts = new Map(live.accounts.map((a) => [a.id, a]));
  const out = new Map<string, FaceData>();
  let kept = graph.nodes.length === before.size;
  for (const node of graph.nodes) {
    const found = stepOf(live.run, node.id);
    const ref = node.kind === "account" ? node.accountRef : (live.nodeAccounts[node.id] ?? node.accountRef);
    const account = (ref && accounts.get(ref)) || null;
    const next: FaceData = {
      node,
      wired: [...(ports.get(node.id) ?? [])].sort().join("\n"),
      ollama: notes.has(node.id),
      step: found ? { status: found.status, error: found.error, retryAt: found.retryAt } : null,
      health: live.health[`${live.workflowId}/${node.id}`] ?? null,
      account,
      lacks: (account && live.missingAccess.find((m) => m.accountId === account.id)) || null,
    };
    const held = before.get(node.id);
    const same =
      held &&
      held.node === node &&
      held.wired === next.wired &&
      held.ollama === next.ollama &&
      sameStep(held.step, next.step) &&
      sameHealth(held.health, next.health) &&
      sameAccount(held.account, next.account) &&
      sameLack(held.lacks, next.lacks);
    if (!same) kept = false;
    out.set(node.id, same ? held : next);
  }
  return kept ? before : out;
}

export const wiredPorts = (data: FaceData) => new Set(data.wired ? data.wired.split("\n") : []);

export function flowNodes(
  w: Graph,
  selection: string[],
  anchored: string | null,
  data: ReadonlyMap<string, FaceData>,
): CanvasNode[] {
  const drawn = w.nodes.filter((n) => n.kind !== "empty");
  const frames = drawn.filter((n) => n.kind === "group");
  const rest = drawn.filter((n) => n.kind !== "group");
  return [...frames, ...rest].map((n) => {
    const frame = n.kind === "group" ? frameSize(n) : null;
    const parent = n.parent && frames.some((f) => f.id === n.parent) ? n.parent : undefined;
    return {
      id: n.id,
      type: faceType(n),
      position: n.position,
      parentId: parent,
      data: data.get(n.id)!,
      selected: selection.includes(n.id) || n.id === anchored,
      ...(frame ? { style: { width: frame.width, height: frame.height }, zIndex: -1 } : {}),
    };
  });
}

// The canvas's own nodes taking over the store's: a node whose face data is
// unchanged keeps its object, and with it a drag in progress; a changed one
// keeps its measured size. A node without a size is measured again, with its
// handles, and edges redrawn: done for every node on each selection change,
// that made dragging a large pipeline stall.
export function takeOver(held: CanvasNode[], next: CanvasNode[]): CanvasNode[] {
  const before = new Map(held.map((n) => [n.id, n]));
  let same = held.length === next.length;
  const out = next.map((n, i) => {
    const h = before.get(n.id);
    const taken = !h
      ? n
      : h.data === n.data && h.parentId === n.parentId
        ? h.selected === n.selected
          ? h
          : { ...h, selected: n.selected }
        : h.measured
          ? { ...n, measured: h.measured }
          : n;
    if (taken !== held[i]) same = false;
    return taken;
  });
  // Nothing new: the canvas's store is left as it is.
  return same ? held : out;
}

// Edges that draw the same keep their objects, so only changed ones redraw.
export function keepSameEdges(before: FlowEdge[], next: FlowEdge[]): FlowEdge[] {
  const old = new Map(before.map((e) => [e.id, e]));
  let all = before.length === next.length;
  const out = next.map((e, i) => {
    const o = old.get(e.id);
    const same =
      o &&
      o.source === e.source &&
      o.sourceHandle === e.sourceHandle &&
      o.target === e.target &&
      o.targetHandle === e.targetHandle &&
      o.ariaLabel === e.ariaLabel &&
      (o.data as { via?: boolean }).via === (e.data as { via?: boolean }).via;
    if (!same || o !== before[i]) all = false;
    return same ? o : e;
  });
  return all ? before : out;
}

const boxOf = (nodes: Node[], n: Node, sizes: Sizes) => ({ ...absolutePosition(nodes, n), ...sizeOf(sizes, n) });

// What a screen reader calls an edge: the steps it joins by their names, and
// the output it leaves by when its step has several.
export function edgeName(cat: Registry, from: Node, fromPort: string, to: Node): string {
  const outputs = kindOf(cat, from.typeId)?.outputs ?? [];
  const port = outputs.length > 1 ? outputs.find((p) => p.id === fromPort)?.label : undefined;
  return `From ${nodeName(cat, from)}${port ? ` (${port})` : ""} to ${nodeName(cat, to)}`;
}

export function flowEdges(cat: Registry, w: Graph, sizes: Sizes): FlowEdge[] {
  const byId = new Map(w.nodes.map((n) => [n.id, n]));
  return w.edges
    .filter((e) => byId.has(e.fromNode) && byId.has(e.toNode))
    .map((e) => {
      const from = byId.get(e.fromNode)!;
      const to = byId.get(e.toNode)!;
      const provider = kindOf(cat, from.typeId)?.kind === "provider";
      const sourceHandle = provider
        ? nearestProviderHandle(boxOf(w.nodes, from, sizes), inputPoint(boxOf(w.nodes, to, sizes), e.toPort))
        : e.fromPort;
      return {
        id: e.id,
        type: "curve",
        source: e.fromNode,
        sourceHandle,
        target: e.toNode,
        targetHandle: e.toPort,
        ariaLabel: edgeName(cat, from, e.fromPort, to),
        data: { via: e.toPort === "via" },
      };
    });
}

export interface Arrow {
  x: number;
  y: number;
  angle: number;
}

// The arrowhead's place and direction at the middle (t = 0.5) of a cubic edge
// path "M sx,sy C c1x,c1y c2x,c2y tx,ty", worked out from its points: asking
// the drawn path for its length lays the page out again on every drag frame.
export function arrowOnCurve(path: string): Arrow | null {
  const v = path.match(/-?\d+(?:\.\d+)?(?:e-?\d+)?/gi)?.map(Number);
  if (!/^M/.test(path) || !v || v.length !== 8) return null;
  const [sx, sy, ax, ay, bx, by, tx, ty] = v;
  const dx = tx + bx - ax - sx;
  const dy = ty + by - ay - sy;
  return {
    x: (sx + 3 * ax + 3 * bx + tx) / 8,
    y: (sy + 3 * ay + 3 * by + ty) / 8,
    angle: dx === 0 && dy === 0 ? Math.atan2(ty - sy, tx - sx) * (180 / Math.PI) : Math.atan2(dy, dx) * (180 / Math.PI),
  };
}
