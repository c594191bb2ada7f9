import { describe, expect, it } from "vitest";

import { at, catalogue, edge } from "../testing/catalogue";
import { summary } from "../testing/pipelines";
import type { Account, Node } from "../types/pipelines";
import { builderTarget, deletedOnCancel, fillOnlyAccounts, joinExisting, placePlan, readPlan, shiftRight, uniqueName, unplace, type Plan } from "./stages";

const plan = (nodes: Node[], extra: Partial<Plan> = {}): Plan => ({
  ...readPlan({ summary: "S", nodes, edges: [], steps: nodes.map((n) => n.id), model: "m" }),
  ...extra,
});
const account = (id: string, provider: string): Account => ({ id, provider, displayName: id, email: `${id}@x.org`, scopes: [], ownClient: false });
const empty = (id: string): Node => ({ id, kind: "empty", typeId: "core.empty", position: { x: 0, y: 0 }, config: null });

describe("unique names", () => {
  it.each<[string, string[], string]>([
    ["Daily brief", [], "Daily brief"],
    ["Daily brief", ["daily BRIEF"], "Daily brief 2"],
    ["Daily brief", ["Daily brief", "Daily brief 2"], "Daily brief 3"],
    ["Daily brief", ["Daily brief 2"], "Daily brief"],
  ])("%s among %j is %s", (name, others, out) => expect(uniqueName(name, others)).toBe(out));
});

describe("placing a plan", () => {
  const planned = plan([at("t", "local.schedule.daily", 400, 0), at("s", "ai.summarize", 700, 0)], {
    name: "Daily brief",
    edges: [edge("t", "out", "s", "in")],
  });
  it.each<[string, string, string[], string, boolean]>([
    ["a numbered name takes the plan's", "Pipeline 3", [], "Daily brief", true],
    ["a taken name gets “ 2”", "Pipeline 3", ["Daily Brief"], "Daily brief 2", true],
    ["a name of the user's stays", "My mail", [], "My mail", false],
  ])("%s", (_what, name, others, out, renamed) => {
    const w = summary("w", { name, nodes: [empty("e")] });
    const list = [w, ...others.map((o, i) => summary(`o${i}`, { name: o }))];
    const placed = placePlan(w, planned, list);
    expect(placed.workflow.name).toBe(out);
    expect(placed.renamed).toEqual(renamed ? { from: name, to: out } : null);
    // The empty placeholder gives way; the plan's nodes and edges come in.
    expect(placed.workflow.nodes.map((n) => n.id)).toEqual(["t", "s"]);
    expect(placed.workflow.edges).toHaveLength(1);
    const back = unplace(placed.workflow, placed.ids, placed.renamed, placed.placeholders);
    expect([back.name, back.nodes, back.edges]).toEqual([name, [empty("e")], []]);
  });

  it("undoing keeps a name the user typed since", () => {
    const w = summary("w", { name: "Pipeline 1" });
    const placed = placePlan(w, planned, [w]);
    expect(unplace({ ...placed.workflow, name: "Mine" }, placed.ids, placed.renamed).name).toBe("Mine");
  });
});

describe("the 360 px shift", () => {
  it.each<[string, number[], number, number]>([
    ["right of the rightmost node", [0, 500], 100, 860],
    ["already far enough stays", [0], 900, 900],
    ["an empty pipeline takes it where it is", [], 100, 100],
  ])("%s", (_what, xs, planX, out) => {
    const existing = xs.map((x, i) => at(`e${i}`, "local.schedule.daily", x, 0));
    const shifted = shiftRight(plan([at("p", "ai.summarize", planX, 40), at("q", "ai.summarize", planX + 300, 40)]), existing);
    expect(shifted.nodes.map((n) => n.position)).toEqual([
      { x: out, y: 40 },
      { x: out + 300, y: 40 },
    ]);
  });
});

describe("the only connected account", () => {
  const p = plan([at("a", "google.account"), at("s", "gmail.action.send")], {
    needed: [
      { nodeId: "a", name: "Google account", items: ["Choose an account"] },
      { nodeId: "s", name: "Send email", items: ["To is required"] },
    ],
  });
  it.each<[string, Account[], string | null, string[]]>([
    ["one account of the provider goes to its node", [account("g1", "google"), account("s1", "slack")], "g1", ["s"]],
    ["two leave the choice to the user", [account("g1", "google"), account("g2", "google")], null, ["a", "s"]],
    ["none of the provider leave it too", [account("s1", "slack")], null, ["a", "s"]],
  ])("%s", (_what, accounts, ref, needed) => {
    const out = fillOnlyAccounts(catalogue, p, accounts);
    expect(out.nodes.find((n) => n.id === "a")?.accountRef ?? null).toBe(ref);
    expect(out.needed.map((n) => n.nodeId)).toEqual(needed);
  });
});

describe("the builder's target", () => {
  const opened = summary("o", { nodes: [at("x", "ai.summarize")] });
  const blank = summary("b", { nodes: [empty("e")] });
  const busy = summary("c", { nodes: [at("y", "ai.summarize")] });
  it.each<[string, string | null, typeof blank | null, object]>([
    ["the pipeline it was opened for", "o", blank, { into: "o" }],
    ["else the one on show while it holds only empty nodes", null, blank, { into: "b" }],
    ["else a new one", null, busy, { make: true }],
    ["a deleted pipeline it was opened for counts as none", "gone", busy, { make: true }],
  ])("%s", (_what, into, current, out) => expect(builderTarget(into, current, [opened, blank, busy])).toEqual(out));

  it.each<[string, string | null, string | null]>([
    ["the pipeline it made, still empty, goes", "b", "b"],
    ["one it made and that has steps now stays", "c", null],
    ["one it didn't make stays", null, null],
  ])("Cancel: %s", (_what, made, out) => expect(deletedOnCancel(made, [blank, busy])).toBe(out));
});

describe("reading the plan answer", () => {
  it("keeps an edge to a step the pipeline has, and drops one to a step it doesn't", () => {
    const read = readPlan({
      nodes: [at("s", "gmail.action.send")],
      edges: [edge("held", "gmail", "s", "via"), edge("gone", "out", "s", "in"), edge("x", "out", "y", "in")],
    });
    expect(read.edges).toHaveLength(2);
    expect(joinExisting(read, [at("held", "google.gmail")]).edges.map((e) => e.fromNode)).toEqual(["held"]);
  });

  it("drops what doesn't fit its grammar", () => {
    const read = readPlan({
      name: 7,
      summary: "<b>S</b>",
      nodes: [at("a", "ai.summarize"), { id: 3 }, "x"],
      edges: [edge("a", "out", "a", "in"), { id: "e", fromNode: "a", toNode: "a" }],
      steps: ["a", "ghost", 5],
      needed: [{ nodeId: "a", name: "N", items: ["one", 2] }, null],
      gaps: ["g", {}],
      questions: [{ nodeId: "a", keys: ["to"], picked: "x" }],
    });
    expect(read.name).toBeNull();
    expect(read.summary).toBe("<b>S</b>");
    expect(read.nodes.map((n) => n.id)).toEqual(["a"]);
    expect(read.edges).toHaveLength(1);
    expect(read.steps).toEqual(["a"]);
    expect(read.needed).toEqual([{ nodeId: "a", name: "N", items: ["one"] }]);
    expect(read.gaps).toEqual(["g"]);
    expect(read.questions).toEqual([{ nodeId: "a", keys: ["to"], picked: [] }]);
  });
});
