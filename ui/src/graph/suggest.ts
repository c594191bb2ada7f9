// Suggestions for what should feed an input.
import type { Graph, Registry } from "../types/pipelines";
import { downstreamOf, familyOf, isSetup, kindOf } from "./catalogue";
import { connectionProblem } from "./connect";

const NEAREST = 6;

// The picker's "Suggested" kinds for what feeds a node.
export function feedingSuggestions(cat: Registry, typeId: string): string[] {
  const k = kindOf(cat, typeId);
  if (!k) return [];
  const out: string[] = [];
  const add = (id: string) => {
    if (id !== typeId && !out.includes(id)) out.push(id);
  };
  for (const t of cat.types) if (!t.hidden && t.suggestNext?.includes(typeId)) add(t.typeId);
  if (isSetup(k)) return out;
  const service = kindOf(cat, k.linksFrom ?? undefined);
  const triggers = cat.types.filter((t) => t.kind === "trigger" && !t.hidden);
  if (service?.kind === "service") {
    for (const t of triggers) if (service.suggestNext?.includes(t.typeId)) add(t.typeId);
  } else {
    for (const t of triggers) if (familyOf(t) === familyOf(k) && t.category === k.category) add(t.typeId);
  }
  return out;
}

// Nodes on the canvas that could feed an input, nearest first.
export function onCanvasCandidates(cat: Registry, graph: Graph, nodeId: string, port: string) {
  const node = graph.nodes.find((n) => n.id === nodeId);
  if (!node) return [];
  const below = downstreamOf(graph, nodeId);
  const found: { nodeId: string; port: string; d2: number }[] = [];
  for (const n of graph.nodes) {
    if (n.id === nodeId || below.has(n.id)) continue;
    const out = kindOf(cat, n.typeId)?.outputs.find(
      (p) => connectionProblem(cat, graph, { fromNode: n.id, fromPort: p.id, toNode: nodeId, toPort: port }) === null,
    );
    if (out) found.push({ nodeId: n.id, port: out.id, d2: (n.position.x - node.position.x) ** 2 + (n.position.y - node.position.y) ** 2 });
  }
  return found
    .sort((a, b) => a.d2 - b.d2)
    .slice(0, NEAREST)
    .map(({ nodeId: id, port: p }) => ({ nodeId: id, port: p }));
}
