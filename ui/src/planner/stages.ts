// The planner's state and the pure rules around it: what a plan answer is,
// where a ready plan goes, the name it gives, which pipeline the guided
// builder works in, and which pipeline its Cancel may delete.
import type { Account, Edge, Graph, Node, Registry, WorkflowSummary } from "../types/pipelines";
import { familyOf, kindOf } from "../graph/catalogue";
import { deleteNodes } from "../graph/remove";

export interface Needed {
  nodeId: string;
  name: string;
  items: string[];
}

export interface PlanQuestion {
  nodeId: string;
  keys: string[];
  picked: string[];
}

export interface Plan {
  name: string | null;
  summary: string;
  nodes: Node[];
  edges: Edge[];
  steps: string[];
  needed: Needed[];
  warnings: string[];
  gaps: string[];
  site: string | null;
  questions: PlanQuestion[];
  model: string;
}

export interface PlannerModel {
  fit: "good" | "small" | "tooSmall" | "unknown";
  model: string;
  paramsB: number | null;
  suggestion: string | null;
}

export type PlanStage =
  | { stage: "checking" }
  | { stage: "planning" }
  | { stage: "tooSmall"; model: string; suggestion: string | null }
  | { stage: "error"; message: string }
  | { stage: "ready"; plan: Plan; model: PlannerModel | null }
  | { stage: "placed"; ids: string[]; paused: boolean; renamed: { from: string; to: string } | null; placeholders: Node[] };

export type PlanState = PlanStage & {
  workflowId: string | null;
  request: string;
  guided: boolean;
  generation: number;
};

// The gap a plan leaves between the pipeline's steps and its own.
export const PLAN_GAP = 360;

const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
const text = (v: unknown): string | null => (typeof v === "string" && v.trim() !== "" ? v : null);
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

// The back end's answer read by its grammar: members of the wrong shape
// count as missing, so a damaged answer shows as an empty plan.
export function readPlan(answer: unknown): Plan {
  const a = isObject(answer) ? answer : {};
  const nodes = (Array.isArray(a.nodes) ? a.nodes : []).filter(
    (n): n is Node => isObject(n) && typeof n.id === "string" && typeof n.typeId === "string" && isObject(n.position),
  );
  const ids = new Set(nodes.map((n) => n.id));
  // An edge may join a planned step to one the pipeline has (its account chain, say).
  const edges = (Array.isArray(a.edges) ? a.edges : []).filter(
    (e): e is Edge =>
      isObject(e) &&
      typeof e.id === "string" &&
      typeof e.fromNode === "string" &&
      typeof e.toNode === "string" &&
      typeof e.fromPort === "string" &&
      typeof e.toPort === "string" &&
      (ids.has(e.fromNode) || ids.has(e.toNode)),
  );
  const needed = (Array.isArray(a.needed) ? a.needed : []).flatMap((n) =>
    isObject(n) && typeof n.nodeId === "string" ? [{ nodeId: n.nodeId, name: String(n.name ?? ""), items: texts(n.items) }] : [],
  );
  const questions = (Array.isArray(a.questions) ? a.questions : []).flatMap((q) =>
    isObject(q) && typeof q.nodeId === "string" ? [{ nodeId: q.nodeId, keys: texts(q.keys), picked: texts(q.picked) }] : [],
  );
  return {
    name: text(a.name),
    summary: typeof a.summary === "string" ? a.summary : "",
    nodes,
    edges,
    steps: texts(a.steps).filter((id) => ids.has(id)),
    needed,
    warnings: texts(a.warnings),
    gaps: texts(a.gaps),
    site: text(a.site),
    questions,
    model: typeof a.model === "string" ? a.model : "",
  };
}

// The plan's edges whose far end the pipeline holds: those to steps gone since are dropped.
export function joinExisting(plan: Plan, existing: Node[]): Plan {
  const known = new Set([...plan.nodes, ...existing].map((n) => n.id));
  const edges = plan.edges.filter((e) => known.has(e.fromNode) && known.has(e.toNode));
  return edges.length === plan.edges.length ? plan : { ...plan, edges };
}

export function readModel(answer: unknown): PlannerModel | null {
  if (!isObject(answer) || typeof answer.model !== "string") return null;
  const fit = ["good", "small", "tooSmall"].includes(answer.fit as string) ? (answer.fit as PlannerModel["fit"]) : "unknown";
  const paramsB = typeof answer.paramsB === "number" && Number.isFinite(answer.paramsB) ? answer.paramsB : null;
  return { fit, model: answer.model, paramsB, suggestion: text(answer.suggestion) };
}

// Account nodes whose provider has exactly one connected account get it, and
// leave the list of what is still to fill in.
export function fillOnlyAccounts(cat: Registry, plan: Plan, accounts: Account[]): Plan {
  const filled = new Set<string>();
  const nodes = plan.nodes.map((n) => {
    const k = kindOf(cat, n.typeId);
    if (k?.kind !== "account" || n.accountRef) return n;
    const family = familyOf(k);
    const theirs = accounts.filter((a) => a.provider === family);
    if (theirs.length !== 1) return n;
    filled.add(n.id);
    return { ...n, accountRef: theirs[0].id };
  });
  if (filled.size === 0) return plan;
  return { ...plan, nodes, needed: plan.needed.filter((x) => !filled.has(x.nodeId)) };
}

const drawnNodes = (nodes: Node[]) => nodes.filter((n) => n.kind !== "empty" && !n.parent);

// Moves the plan right until its leftmost node lies at least PLAN_GAP right
// of the pipeline's rightmost one; a plan already that far stays.
export function shiftRight(plan: Plan, existing: Node[]): Plan {
  const held = drawnNodes(existing);
  const own = drawnNodes(plan.nodes);
  if (held.length === 0 || own.length === 0) return plan;
  const right = Math.max(...held.map((n) => n.position.x));
  const left = Math.min(...own.map((n) => n.position.x));
  const dx = right + PLAN_GAP - left;
  if (dx <= 0) return plan;
  return {
    ...plan,
    nodes: plan.nodes.map((n) => (n.parent ? n : { ...n, position: { x: n.position.x + dx, y: n.position.y } })),
  };
}

export const isNumberedName = (name: string) => /^Pipeline \d+$/.test(name);

// The name, made unique among `others` by " 2", " 3" … (case-insensitive).
export function uniqueName(name: string, others: string[]): string {
  const taken = new Set(others.map((o) => o.trim().toLowerCase()));
  if (!taken.has(name.toLowerCase())) return name;
  for (let i = 2; ; i++) {
    const next = `${name} ${i}`;
    if (!taken.has(next.toLowerCase())) return next;
  }
}

export interface Placed {
  workflow: WorkflowSummary;
  ids: string[];
  renamed: { from: string; to: string } | null;
  // The empty placeholder nodes the plan took the place of.
  placeholders: Node[];
}

// The pipeline with the plan's nodes and edges added, renamed after the plan
// while it still has its numbered name. Empty placeholder nodes give way.
export function placePlan(w: WorkflowSummary, plan: Plan, others: WorkflowSummary[]): Placed {
  const placeholders = w.nodes.filter((n) => n.kind === "empty");
  const base = placeholders.length ? deleteNodes(w, placeholders.map((n) => n.id)) : w;
  const groups = plan.nodes.filter((n) => n.kind === "group");
  const rest = plan.nodes.filter((n) => n.kind !== "group");
  const oldGroups = base.nodes.filter((n) => n.kind === "group");
  const oldRest = base.nodes.filter((n) => n.kind !== "group");
  let name = w.name;
  let renamed: Placed["renamed"] = null;
  if (plan.name && isNumberedName(w.name)) {
    name = uniqueName(
      plan.name,
      others.filter((o) => o.id !== w.id).map((o) => o.name),
    );
    if (name !== w.name) renamed = { from: w.name, to: name };
  }
  return {
    workflow: { ...base, name, nodes: [...groups, ...oldGroups, ...oldRest, ...rest], edges: [...base.edges, ...plan.edges] },
    ids: plan.nodes.map((n) => n.id),
    renamed,
    placeholders,
  };
}

// Undoing a placing: the placed nodes go, the placeholders come back, and
// the old name too while the pipeline still has the plan's.
export function unplace<G extends Graph & { name: string }>(w: G, ids: string[], renamed: Placed["renamed"], placeholders: Node[] = []): G {
  const out = deleteNodes(w, ids);
  const held = new Set(out.nodes.map((n) => n.id));
  const back = { ...out, nodes: [...out.nodes, ...placeholders.filter((n) => !held.has(n.id))] };
  return renamed && back.name === renamed.to ? { ...back, name: renamed.from } : back;
}

const onlyEmpty = (w: WorkflowSummary) => w.nodes.every((n) => n.kind === "empty");

export type Target = { into: string } | { make: true };

// Where the guided builder puts its plan: the pipeline it was opened for,
// else the one on show while it holds only empty nodes, else a new one.
export function builderTarget(openedFor: string | null, current: WorkflowSummary | null, workflows: WorkflowSummary[]): Target {
  if (openedFor && workflows.some((w) => w.id === openedFor)) return { into: openedFor };
  if (current && onlyEmpty(current)) return { into: current.id };
  return { make: true };
}

// The pipeline the builder's Cancel deletes: the one it made, while it is
// still empty; none once anything was put in it.
export function deletedOnCancel(made: string | null, workflows: WorkflowSummary[]): string | null {
  const w = made ? workflows.find((x) => x.id === made) : undefined;
  return w && onlyEmpty(w) ? w.id : null;
}

// "Planned by <model (n.nB)>": the size with one decimal, when known.
export function modelLabel(model: PlannerModel | null, fallback: string): string {
  if (!model) return fallback;
  return model.paramsB !== null ? `${model.model} (${model.paramsB.toFixed(1)}B)` : model.model;
}

// The first needed step, else the first step: what placing selects.
export function firstToSelect(plan: Plan): string | null {
  return plan.needed[0]?.nodeId ?? plan.steps[0] ?? null;
}
