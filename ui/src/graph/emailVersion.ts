// Switching Gmail steps to the same steps for an IMAP/SMTP mail account.
import type { Account, Graph, NodeType, Registry } from "../types/pipelines";
import { downstreamOf, isSetup, kindOf, upstreamOf } from "./catalogue";
import { autoWire } from "./accounts";

type Property = Record<string, unknown>;

function jsonType(v: unknown): string {
  if (v === null) return "null";
  if (Array.isArray(v)) return "array";
  return typeof v;
}

function fits(p: Property | undefined, value: unknown, fallback: unknown): boolean {
  if (!p) return false;
  if (Array.isArray(p.enum)) return p.enum.includes(value);
  switch (p.type) {
    case "string":
      return typeof value === "string";
    case "boolean":
      return typeof value === "boolean";
    case "number":
      return typeof value === "number";
    case "integer":
      return Number.isInteger(value);
    case "array":
      return Array.isArray(value);
    case "object":
      return jsonType(value) === "object";
    default:
      return fallback === undefined || jsonType(value) === jsonType(fallback);
  }
}

// The settings of one kind carried over to another, key by key.
export function carryOver(to: NodeType, config: Record<string, unknown> | null): Record<string, unknown> {
  const props = ((to.configSchema as { properties?: Record<string, Property> }).properties ?? {}) as Record<string, Property>;
  const next = structuredClone(to.defaultConfig ?? {});
  for (const [key, value] of Object.entries(config ?? {}))
    if (key in props && fits(props[key], value, to.defaultConfig?.[key])) next[key] = structuredClone(value);
  return next;
}

export function switchToEmailVersion<G extends Graph>(cat: Registry, graph: G, nodeId: string, accounts: Account[]): G {
  const node = graph.nodes.find((n) => n.id === nodeId);
  const k = kindOf(cat, node?.typeId);
  if (!node || !k?.emailVersion) return graph;
  const replaced = [nodeId];
  if (k.kind === "trigger") {
    for (const id of downstreamOf(graph, nodeId)) {
      const d = graph.nodes.find((n) => n.id === id);
      const dk = kindOf(cat, d?.typeId);
      if (dk?.emailVersion && !graph.edges.some((e) => e.toNode === id && e.toPort === "via")) replaced.push(id);
    }
  }
  const setupAbove = new Set(
    replaced.flatMap((id) => upstreamOf(graph, id)).filter((id) => isSetup(kindOf(cat, graph.nodes.find((n) => n.id === id)?.typeId))),
  );
  const versions = new Map(replaced.map((id) => [id, kindOf(cat, kindOf(cat, graph.nodes.find((n) => n.id === id)!.typeId)!.emailVersion!)!]));
  let g: G = {
    ...graph,
    nodes: graph.nodes.map((n) => {
      const to = versions.get(n.id);
      return to ? { ...n, kind: to.kind, typeId: to.typeId, config: carryOver(to, n.config), accountRef: null } : n;
    }),
    edges: graph.edges
      .filter((e) => {
        const to = versions.get(e.toNode);
        if (!to) return true;
        const input = to.inputs.find((p) => p.id === e.toPort);
        return e.toPort !== "via" && input?.dataType !== "account" && kindOf(cat, graph.nodes.find((n) => n.id === e.toNode)?.typeId)?.inputs.find((p) => p.id === e.toPort)?.dataType !== "account";
      })
      .map((e) => {
        const from = versions.get(e.fromNode);
        if (!from || from.outputs.some((p) => p.id === e.fromPort)) return e;
        return { ...e, fromPort: from.outputs[0]?.id ?? e.fromPort };
      }),
  };
  for (const id of replaced) g = autoWire(cat, g, id, accounts).graph;
  // Setup nodes that fed the old steps and now feed nothing go, up the chain.
  for (let changed = true; changed; ) {
    changed = false;
    for (const id of setupAbove) {
      if (!g.nodes.some((n) => n.id === id) || g.edges.some((e) => e.fromNode === id)) continue;
      g = { ...g, nodes: g.nodes.filter((n) => n.id !== id), edges: g.edges.filter((e) => e.toNode !== id) };
      changed = true;
    }
  }
  return g;
}
