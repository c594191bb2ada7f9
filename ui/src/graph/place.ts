// Where new steps go, and adding a step before or after another.
import type { Graph, Node, Position, Registry } from "../types/pipelines";
import { kindOf, newEdge, newNode } from "./catalogue";
import { joins } from "./connect";

const COLUMN = 300;
const ROW = 140;
const STEP_DOWN = 120;
const NEAR_X = 120;
const NEAR_Y = 100;
const MAX_MOVES = 1000;

const sameGroup = (graph: Graph, parent: string | null | undefined) =>
  graph.nodes.filter((n) => (n.parent ?? null) === (parent ?? null));

// Moves a wanted point down until no node near it in x lies near it in y.
export function freePlace(nodes: Node[], wanted: Position): Position {
  const near = nodes.filter((n) => Math.abs(n.position.x - wanted.x) < NEAR_X);
  let y = wanted.y;
  for (let i = 0; i < MAX_MOVES && near.some((n) => Math.abs(n.position.y - y) < NEAR_Y); i++) y += STEP_DOWN;
  return { x: wanted.x, y };
}

export interface Added {
  graph: Graph;
  nodeId: string;
}

// A step after an output, wired from it.
export function addNextStep<G extends Graph>(
  cat: Registry,
  graph: G,
  from: { nodeId: string; port: string },
  typeId: string,
  at: Position | null = null,
): Added & { graph: G } {
  const source = graph.nodes.find((n) => n.id === from.nodeId);
  const sourceKind = kindOf(cat, source?.typeId);
  const k = kindOf(cat, typeId);
  if (!source || !k) return { graph, nodeId: "" };
  const outs = sourceKind?.outputs ?? [];
  const i = Math.max(0, outs.findIndex((p) => p.id === from.port));
  const parent = at ? null : (source.parent ?? null);
  const place =
    at ??
    freePlace(sameGroup(graph, parent), {
      x: source.position.x + COLUMN,
      y: source.position.y + (i - (outs.length - 1) / 2) * ROW,
    });
  const node = newNode(k, place, parent);
  const out = outs.find((p) => p.id === from.port);
  let edge = null;
  const input = out ? k.inputs.find((p) => joins(out.dataType, p.dataType)) : undefined;
  if (out && input) edge = newEdge(source.id, out.id, node.id, input.id);
  else {
    for (const o of outs) {
      const inp = k.inputs.find((p) => joins(o.dataType, p.dataType));
      if (inp) {
        edge = newEdge(source.id, o.id, node.id, inp.id);
        break;
      }
    }
  }
  return { graph: { ...graph, nodes: [...graph.nodes, node], edges: edge ? [...graph.edges, edge] : graph.edges }, nodeId: node.id };
}

// Where a step feeding an input of a node goes.
export function feedingPlace(cat: Registry, graph: Graph, target: Node, port: string): Position {
  const k = kindOf(cat, target.typeId);
  const input = k?.inputs.find((p) => p.id === port);
  const x = target.position.x - COLUMN;
  const group = sameGroup(graph, target.parent);
  if (input?.dataType === "account") {
    let y = target.position.y - ROW;
    for (
      let i = 0;
      i < MAX_MOVES &&
      group.some((n) => Math.abs(n.position.x - x) < NEAR_X && Math.abs(n.position.y - y) < NEAR_Y);
      i++
    )
      y -= STEP_DOWN;
    return { x, y };
  }
  const ins = (k?.inputs ?? []).filter((p) => p.id !== "via");
  const i = Math.max(0, ins.findIndex((p) => p.id === port));
  return freePlace(group, { x, y: target.position.y + (i - (ins.length - 1) / 2) * ROW });
}

// A step feeding an input; an account or "via" input keeps one edge.
export function addFeedingStep<G extends Graph>(
  cat: Registry,
  graph: G,
  to: { nodeId: string; port: string },
  typeId: string,
  at: Position | null = null,
): Added & { graph: G } {
  const target = graph.nodes.find((n) => n.id === to.nodeId);
  const targetKind = kindOf(cat, target?.typeId);
  const k = kindOf(cat, typeId);
  const input = targetKind?.inputs.find((p) => p.id === to.port);
  if (!target || !k || !input) return { graph, nodeId: "" };
  const node = newNode(k, at ?? feedingPlace(cat, graph, target, to.port), at ? null : (target.parent ?? null));
  const out = k.outputs.find((p) => joins(p.dataType, input.dataType)) ?? k.outputs[0];
  const single = input.dataType === "account" || input.id === "via";
  const edges = single ? graph.edges.filter((e) => !(e.toNode === target.id && e.toPort === input.id)) : graph.edges;
  return {
    graph: {
      ...graph,
      nodes: [...graph.nodes, node],
      edges: out ? [...edges, newEdge(node.id, out.id, target.id, input.id)] : edges,
    },
    nodeId: node.id,
  };
}
