import { describe, expect, it } from "vitest";

import { catalogue } from "../testing/catalogue";
import { detailLines, legend, readChange, type ChangeState } from "./change";

const states = (...s: ChangeState[]) => s.map((state) => ({ state }));

describe("the change review", () => {
  it.each<[string, { state: ChangeState }[], string[]]>([
    ["one step added", states("added", "none", "none"), ["Added 1"]],
    ["nothing counted", states("none", "none"), []],
    ["all three, in their order", states("changed", "removed", "added", "added", "changed"), ["Added 2", "Removed 1", "Changed 2"]],
    ["only removed", states("removed", "removed", "none"), ["Removed 2"]],
  ])("its legend with %s", (_what, nodes, texts) => expect(legend(nodes).map((e) => e.text)).toEqual(texts));

  it("reads the answer by its grammar: unknown states are none, wires to missing steps are dropped", () => {
    const view = readChange({
      id: "c",
      workflowId: "w",
      client: "Claude",
      pipeline: "Morning",
      lines: ["Changes the title.", 3],
      nodes: [
        { id: "a", kind: "action", typeId: "local.notify.desktop", position: { x: 0, y: 0 }, config: {}, state: "changed", details: ["Title: Hi → Hello"] },
        { id: "b", kind: "trigger", typeId: "local.schedule.every", position: { x: 0, y: 0 }, config: null, state: "same" },
        { id: "x", kind: "action" },
      ],
      edges: [
        { id: "e", fromNode: "b", fromPort: "out", toNode: "a", toPort: "in", state: "added" },
        { id: "f", fromNode: "b", fromPort: "out", toNode: "x", toPort: "in", state: "added" },
      ],
      hasCode: "yes",
    })!;
    expect(view.lines).toEqual(["Changes the title."]);
    expect(view.nodes.map((n) => [n.id, n.state])).toEqual([["a", "changed"], ["b", "none"]]);
    expect(view.edges.map((e) => e.id)).toEqual(["e"]);
    expect(view.hasCode).toBe(false);
    expect(readChange({ workflowId: "w" })).toBeNull();
  });

  it("names each changed step's details by its kind", () => {
    const notify = catalogue.types.find((t) => t.typeId === "local.notify.desktop")!;
    const view = readChange({
      id: "c",
      nodes: [
        { id: "a", kind: "action", typeId: notify.typeId, position: { x: 0, y: 0 }, config: { title: "Mine" }, state: "changed", details: ["Title: Hi → Hello", "Body: (empty) → Tea"] },
        { id: "b", kind: "action", typeId: notify.typeId, position: { x: 0, y: 0 }, config: {}, state: "added", details: ["Title: (empty) → New"] },
      ],
      edges: [],
    })!;
    expect(detailLines(catalogue, view.nodes)).toEqual([`${notify.name}, Title: Hi → Hello`, `${notify.name}, Body: (empty) → Tea`]);
  });
});
