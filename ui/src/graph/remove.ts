// Deleting nodes: their edges go, and the children of a deleted group stay
// where they were on screen as top-level nodes.
import type { Graph, Node } from "../types/pipelines";

export function absolutePosition(nodes: Node[], node: Node): { x: number; y: number } {
  const parent = node.parent ? nodes.find((n) => n.id === node.parent) : undefined;
  if (!parent) return { ...node.position };
  return { x: parent.position.x + node.position.x, y: parent.position.y + node.position.y };
}

export function deleteNodes<G extends Graph>(graph: G, ids: Iterable<string>): G {
  const gone = new Set(ids);
  const nodes = graph.nodes
    .filter((n) => !gone.has(n.id))
    .map((n) =>
      n.parent && gone.has(n.parent) ? { ...n, parent: null, position: absolutePosition(graph.nodes, n) } : n,
    );
  const edges = graph.edges.filter((e) => !gone.has(e.fromNode) && !gone.has(e.toNode));
  return { ...graph, nodes, edges };
}
