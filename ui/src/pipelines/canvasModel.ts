// The pipeline graph as the canvas draws it.
import type { Edge as FlowEdge, Node as FlowNode } from "@xyflow/react";

import type { Node, Registry, WorkflowSummary } from "../types/pipelines";
import { kindOf } from "../graph/catalogue";
import { frameSize } from "../graph/groups";
import { absolutePosition } from "../graph/remove";
import { sizeOf, type Sizes } from "./frames";
import { inputPoint, nearestProviderHandle } from "./handles";

export interface FaceData extends Record<string, unknown> {
  node: Node;
}

export type CanvasNode = FlowNode<FaceData>;

const faceType = (n: Node) => (n.kind === "note" ? "note" : n.kind === "group" ? "frame" : "step");

export function flowNodes(w: WorkflowSummary, selection: string[], anchored: string | null): CanvasNode[] {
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
      data: { node: n },
      selected: selection.includes(n.id) || n.id === anchored,
      ...(frame ? { style: { width: frame.width, height: frame.height }, zIndex: -1 } : {}),
    };
  });
}

const boxOf = (nodes: Node[], n: Node, sizes: Sizes) => ({ ...absolutePosition(nodes, n), ...sizeOf(sizes, n) });

export function flowEdges(cat: Registry, w: WorkflowSummary, sizes: Sizes): FlowEdge[] {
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
        data: { via: e.toPort === "via" },
      };
    });
}
