// An AI app's change to a pipeline as the review shows it: the back end's
// answer read by its grammar, the legend's counts and the review's texts.
import type { Edge, Graph, Node, Registry } from "../types/pipelines";
import { kindOf } from "../graph/catalogue";

export type ChangeState = "added" | "removed" | "changed" | "none";

export type ReviewNode = Node & { state: ChangeState; details: string[] };

export interface ChangeView {
  id: string;
  workflowId: string | null;
  client: string;
  pipeline: string;
  lines: string[];
  nodes: ReviewNode[];
  edges: (Edge & { state: ChangeState })[];
  hasCode: boolean;
}

export const ACCEPT_NOTE =
  "Accepting saves it switched off: switch it on again when you're ready. Accounts and picks on the steps it keeps stay as they are.";

export const changeTitle = (client: string, pipeline: string) => `${client} suggests changes to “${pipeline}”`;
export const codeNote = (client: string) => `Contains new code written by ${client}. You see it before switching the pipeline on.`;
export const savedNote = (client: string) =>
  `Changes from ${client} saved. The pipeline is switched off; switch it on when you're ready.`;

const LEGEND: [Exclude<ChangeState, "none">, string][] = [
  ["added", "Added"],
  ["removed", "Removed"],
  ["changed", "Changed"],
];

const texts = (v: unknown) => (Array.isArray(v) ? v.filter((t): t is string => typeof t === "string") : []);
const stateOf = (v: unknown): ChangeState => (v === "added" || v === "removed" || v === "changed" ? v : "none");
const record = (v: unknown) => (typeof v === "object" && v !== null ? (v as Record<string, unknown>) : null);

// The legend: only the kinds of change there are, each with its count.
export function legend(nodes: { state: ChangeState }[]): { state: ChangeState; text: string }[] {
  return LEGEND.map(([state, word]) => ({ state, n: nodes.filter((n) => n.state === state).length, word }))
    .filter((e) => e.n > 0)
    .map((e) => ({ state: e.state, text: `${e.word} ${e.n}` }));
}

// "<kind name>, <detail>" for each detail of each changed step.
export function detailLines(cat: Registry | null, nodes: ReviewNode[]): string[] {
  return nodes
    .filter((n) => n.state === "changed")
    .flatMap((n) => {
      const kind = (cat && kindOf(cat, n.typeId)?.name) || n.typeId;
      return n.details.map((d) => `${kind}, ${d}`);
    });
}

// The merged graph to draw, each step and wire with its state.
export const reviewGraph = (change: ChangeView): Graph => ({ nodes: change.nodes, edges: change.edges });

export function readChange(value: unknown): ChangeView | null {
  const v = record(value);
  if (!v || typeof v.id !== "string") return null;
  const nodes = (Array.isArray(v.nodes) ? v.nodes : []).map(record).filter(
    (n): n is Record<string, unknown> =>
      n !== null && typeof n.id === "string" && typeof n.typeId === "string" && typeof n.kind === "string" && record(n.position) !== null,
  );
  const ids = new Set(nodes.map((n) => n.id));
  const edges = (Array.isArray(v.edges) ? v.edges : []).map(record).filter(
    (e): e is Record<string, unknown> =>
      e !== null && typeof e.id === "string" && ids.has(e.fromNode as string) && ids.has(e.toNode as string),
  );
  return {
    id: v.id,
    workflowId: typeof v.workflowId === "string" ? v.workflowId : null,
    client: typeof v.client === "string" && v.client ? v.client : "An AI app",
    pipeline: typeof v.pipeline === "string" ? v.pipeline : "",
    lines: texts(v.lines),
    nodes: nodes.map((n) => ({ ...(n as unknown as Node), config: record(n.config), state: stateOf(n.state), details: texts(n.details) })),
    edges: edges.map((e) => ({ ...(e as unknown as Edge), state: stateOf(e.state) })),
    hasCode: v.hasCode === true,
  };
}
