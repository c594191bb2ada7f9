// What may feed what, and the sentence when it may not.
import type { Edge, Graph, NodeType, Registry } from "../types/pipelines";
import { familyOf, isSetup, kindOf, newEdge, nodeName, typeName, upstreamOf } from "./catalogue";

export function joins(from: string, to: string): boolean {
  if (from === "account" || to === "account") return from === to;
  return from === "any" || to === "any" || from === to;
}

// Whether a child kind may hang from a parent kind in an account chain.
export function hangs(cat: Registry, parent: NodeType, child: NodeType): boolean {
  if (familyOf(parent) !== familyOf(child)) return false;
  const family = familyOf(parent);
  if (parent.kind === "provider") return child.kind === "account";
  if (parent.kind === "account") {
    const hasServices = cat.types.some((t) => t.kind === "service" && familyOf(t) === family);
    return hasServices ? child.kind === "service" : !isSetup(child);
  }
  if (parent.kind === "service") {
    if (isSetup(child)) return false;
    const owner = cat.types.find((t) => t.kind === "service" && t.suggestNext?.includes(child.typeId));
    return !owner || owner.typeId === parent.typeId;
  }
  return false;
}

interface Mark {
  what: string;
  why: string;
}

export const MARKS: Record<string, Mark> = {
  othersMessages: {
    what: "other people's Discord, Instagram or X messages",
    why: "these services let apps pass a message on only when the person who wrote it asks",
  },
  connections: { what: "connection data", why: "connection data stays on this computer" },
  clipboard: { what: "what you copy", why: "copied text can hold passwords and private text" },
  tabTitles: { what: "browser tab titles", why: "tab titles stay on this computer" },
  serverLogs: { what: "server logs", why: "server logs may hold customer data or secrets" },
};

export interface Flow {
  sender: string;
  source: string;
  mark: string;
}

// Private data that would reach a step sending data out.
export function restrictedFlows(cat: Registry, graph: Graph): Flow[] {
  const flows: Flow[] = [];
  for (const sender of graph.nodes) {
    if (!kindOf(cat, sender.typeId)?.sendsOut) continue;
    const upstream = upstreamOf(graph, sender.id).sort();
    for (const sourceId of upstream) {
      const source = graph.nodes.find((n) => n.id === sourceId);
      const k = kindOf(cat, source?.typeId);
      for (const r of k?.restricted ?? []) {
        if (r.mark === "serverLogs") continue;
        if (r.unlessSetting && source?.config?.[r.unlessSetting[0]] === r.unlessSetting[1]) continue;
        flows.push({ sender: sender.id, source: sourceId, mark: r.mark });
      }
    }
  }
  return flows;
}

type Proposed = Pick<Edge, "fromNode" | "fromPort" | "toNode" | "toPort">;

// Answers why the edge can't be made, or null when it can.
export function connectionProblem(cat: Registry, graph: Graph, edge: Proposed): string | null {
  if (edge.fromNode === edge.toNode) return "A node can't feed itself.";
  const from = graph.nodes.find((n) => n.id === edge.fromNode);
  const to = graph.nodes.find((n) => n.id === edge.toNode);
  if (!from || !to) return "Missing node.";
  const fromKind = kindOf(cat, from.typeId);
  const toKind = kindOf(cat, to.typeId);
  const out = fromKind?.outputs.find((p) => p.id === edge.fromPort);
  const input = toKind?.inputs.find((p) => p.id === edge.toPort);
  if (!fromKind || !toKind || !out || !input) return "Missing port.";
  if (edge.toPort === "via") {
    if (!toKind.linksFrom) return "This step doesn't work as an account.";
    if (fromKind.typeId === toKind.linksFrom) return null;
    const through = kindOf(cat, toKind.linksFrom)?.name ?? toKind.linksFrom;
    return `“${nodeName(cat, to)}” sends as an account through “${through}”.`;
  }
  if (!joins(out.dataType, input.dataType))
    return `${out.label} (${typeName(out.dataType)}) can't feed ${input.label} (${typeName(input.dataType)}).`;
  if (input.dataType === "account" && !hangs(cat, fromKind, toKind))
    return `“${nodeName(cat, to)}” doesn't hang from “${nodeName(cat, from)}”.`;
  if (graph.edges.some((e) => e.fromNode === edge.fromNode && e.fromPort === edge.fromPort && e.toNode === edge.toNode && e.toPort === edge.toPort))
    return "Already connected.";
  const key = (f: Flow) => `${f.sender}\n${f.source}\n${f.mark}`;
  const before = new Set(restrictedFlows(cat, graph).map(key));
  const after = restrictedFlows(cat, { ...graph, edges: [...graph.edges, { id: "", ...edge }] });
  const fresh = after.filter((f) => !before.has(key(f)));
  if (fresh.length === 0) return null;
  const last = fresh[fresh.length - 1];
  const mark = MARKS[last.mark] ?? { what: last.mark, why: "" };
  const name = (id: string) => nodeName(cat, graph.nodes.find((n) => n.id === id));
  return `${name(last.sender)} can't get ${mark.what} from ${name(last.source)}: ${mark.why}.`;
}

// Adds an edge. A "via" input keeps one edge, and its step then sends through
// what it links from rather than an account of its own.
export function connect<G extends Graph>(graph: G, edge: Proposed): G {
  const via = edge.toPort === "via";
  const kept = via ? graph.edges.filter((e) => !(e.toNode === edge.toNode && e.toPort === "via")) : graph.edges;
  return {
    ...graph,
    nodes: via ? graph.nodes.map((n) => (n.id === edge.toNode ? { ...n, accountRef: null } : n)) : graph.nodes,
    edges: [...kept, newEdge(edge.fromNode, edge.fromPort, edge.toNode, edge.toPort)],
  };
}
