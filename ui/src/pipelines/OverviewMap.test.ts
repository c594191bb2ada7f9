import type { ReactFlowState } from "@xyflow/react";
import { describe, expect, it } from "vitest";

import { movedByDrag } from "./OverviewMap";

// Just the lookup the check reads.
const mapState = (nodes: { id: string; parentId?: string; dragging?: boolean }[]) =>
  ({ nodeLookup: new Map(nodes.map((n) => [n.id, n])) }) as unknown as ReactFlowState;

describe("which map nodes hold their place during a drag", () => {
  const state = mapState([
    { id: "frame", dragging: true },
    { id: "inner", parentId: "frame" },
    { id: "free" },
    { id: "dragged", dragging: true },
    { id: "a", parentId: "b" },
    { id: "b", parentId: "a" },
  ]);
  it.each([
    ["the dragged node", "dragged", true],
    ["a step inside a dragged frame", "inner", true],
    ["a node nobody drags", "free", false],
    ["a node that isn't there", "gone", false],
    ["frames that hold each other", "a", false],
  ])("%s", (_, id, held) => expect(movedByDrag(state, id)).toBe(held));
});
