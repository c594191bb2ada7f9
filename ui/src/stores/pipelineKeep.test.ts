import { describe, expect, it } from "vitest";

import type { Node } from "../types/pipelines";
import { sameSnapshot, type Snapshot } from "./pipelineKeep";

const a: Node = { id: "a", kind: "action", typeId: "local.file.read", position: { x: 0, y: 0 }, config: { mode: "copy", path: "x", files: [{ id: "1" }] } };
const b: Node = { id: "b", kind: "note", typeId: "core.note", position: { x: 5, y: 5 }, config: { text: "" } };
const edge = { id: "e", fromNode: "a", fromPort: "out", toNode: "b", toPort: "in" };
const held: Snapshot = { name: "P", nodes: [a, b], edges: [edge] };

describe("same graph, as JSON text", () => {
  it.each<[string, Snapshot, boolean]>([
    ["the same snapshot", held, true],
    ["new lists of the same objects", { name: "P", nodes: [a, b], edges: [edge] }, true],
    ["a copy read back from text", JSON.parse(JSON.stringify(held)), true],
    ["another name", { ...held, name: "Q" }, false],
    ["one node moved", { ...held, nodes: [a, { ...b, position: { x: 6, y: 5 } }] }, false],
    ["a node's settings changed", { ...held, nodes: [{ ...a, config: { path: "y" } }, b] }, false],
    ["the nodes in another order", { ...held, nodes: [b, a] }, false],
    ["a node fewer", { ...held, nodes: [a] }, false],
    ["an edge fewer", { ...held, edges: [] }, false],
    // As the back end lists what the page saved: members sorted, no empty parent.
    ["a node's members in another order", { ...held, nodes: [Object.fromEntries(Object.entries(a).reverse()) as unknown as Node, b] }, true],
    ["a node's settings in another order", { ...held, nodes: [{ ...a, config: { files: [{ id: "1" }], path: "x", mode: "copy" } }, b] }, true],
    ["an empty parent said as null", { ...held, nodes: [{ ...a, parent: null }, b] }, true],
    ["a parent set", { ...held, nodes: [{ ...a, parent: "g" }, b] }, false],
    ["as many settings, one of them another", { ...held, nodes: [{ ...a, config: { mode: "copy", folder: "x", files: [{ id: "1" }] } }, b] }, false],
    ["a list in a setting changed", { ...held, nodes: [{ ...a, config: { ...a.config, files: [{ id: "2" }] } }, b] }, false],
  ])("%s", (_what, other, same) => {
    expect(sameSnapshot(held, other)).toBe(same);
    expect(sameSnapshot(other, held)).toBe(same);
  });
});
