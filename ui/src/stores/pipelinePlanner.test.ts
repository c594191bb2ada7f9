import { describe, expect, it } from "vitest";

import { mockBridge } from "../testing/mockBridge";
import { at, catalogue, edge } from "../testing/catalogue";
import { summary } from "../testing/pipelines";
import type { WorkflowSummary } from "../types/pipelines";
import { createPipelineStore } from "./pipelines";

const answer = (name = "Daily brief") => ({
  name,
  summary: "Summarizes your day.",
  nodes: [at("t", "local.schedule.daily", 0, 0), at("s", "ai.summarize", 300, 0)],
  edges: [edge("t", "out", "s", "in")],
  steps: ["t", "s"],
  needed: [{ nodeId: "s", name: "Summarize", items: ["Length is required"] }],
  warnings: [],
  gaps: [],
  site: null,
  questions: [],
  model: "qwen3:8b",
});

// A reply the test hands over when it chooses.
function later<T>() {
  let give!: (v: T) => void;
  const promise = new Promise<T>((resolve) => (give = resolve));
  return { promise, give };
}

async function storeWith(w: WorkflowSummary, more: (b: ReturnType<typeof mockBridge>) => void = () => {}) {
  const bridge = mockBridge("main")
    .on("pipelines_registry", catalogue)
    .on("pipelines_list", [w, summary("other", { name: "Daily brief" })])
    .on("pipelines_latest_runs", [])
    .on("pipelines_planner_model", { fit: "good", model: "qwen3:8b", paramsB: 8.2, suggestion: null })
    .on("pipelines_save", (args: Record<string, unknown>) => ({ updatedAt: 2, enabled: (args.workflow as WorkflowSummary).enabled }));
  more(bridge);
  const store = createPipelineStore({ bridge });
  await store.getState().load();
  return { store, bridge };
}

describe("the planner's generations", () => {
  it("drops an answer that comes after Cancel, and an older request's after a newer one", async () => {
    const replies = [later<unknown>(), later<unknown>(), later<unknown>()];
    let asked = 0;
    const { store, bridge } = await storeWith(summary("w"), (b) => b.on("pipelines_plan", () => replies[asked++].promise));
    const planAsked = async (n: number) => {
      while (bridge.callsOf("pipelines_plan").length < n) await new Promise((r) => setTimeout(r, 1));
    };
    const first = store.getState().planRequest("every morning summarize");
    await planAsked(1);
    store.getState().closePlan();
    replies[0].give(answer());
    await first;
    expect(store.getState().plan).toBeNull();

    const older = store.getState().planRequest("one thing");
    await planAsked(2);
    const newer = store.getState().planRequest("another thing");
    await planAsked(3);
    replies[2].give(answer("Newer"));
    await newer;
    replies[1].give(answer("Older"));
    await older;
    const p = store.getState().plan;
    expect(p?.stage === "ready" && [p.request, p.plan.name]).toEqual(["another thing", "Newer"]);
  });

  it("stops at a model too small unless told to try anyway, and flushes the save before planning", async () => {
    const { store, bridge } = await storeWith(summary("w"), (b) =>
      b.on("pipelines_planner_model", { fit: "tooSmall", model: "tiny:1b", paramsB: 1, suggestion: "qwen3:8b" }).on("pipelines_plan", answer()),
    );
    await store.getState().planRequest("a b");
    expect(store.getState().plan).toMatchObject({ stage: "tooSmall", model: "tiny:1b", suggestion: "qwen3:8b" });
    store.getState().rename("w", "Pipeline 9");
    bridge.calls.length = 0;
    await store.getState().planRequest("a b", { anyway: true });
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["pipelines_planner_model", "pipelines_save", "pipelines_plan"]);
    expect(store.getState().plan?.stage).toBe("ready");
  });
});

describe("accepting a plan", () => {
  it.each<[string, boolean, boolean | null, boolean, boolean]>([
    ["into a pipeline that is off", false, null, true, false],
    ["into one that is on: switched off first", true, false, true, true],
    ["into one that stays on: nothing placed", true, true, false, false],
  ])("%s", async (_what, on, staysOn, placed, paused) => {
    const w = summary("w", { name: "Pipeline 1", enabled: on, nodes: [at("x", "ai.summarize", 500, 0)] });
    const { store, bridge } = await storeWith(w, (b) => {
      b.on("pipelines_plan", answer());
      if (staysOn !== null) b.on("pipelines_set_enabled", { ...w, enabled: staysOn });
    });
    await store.getState().planRequest("every morning summarize");
    expect(await store.getState().acceptPlan()).toBe(placed);
    const held = store.getState().workflows.find((x) => x.id === "w")!;
    if (on) expect(bridge.callsOf("pipelines_set_enabled")).toEqual([{ id: "w", enabled: false }]);
    if (!placed) {
      expect(held.nodes.map((n) => n.id)).toEqual(["x"]);
      expect(store.getState().plan?.stage).toBe("ready");
      return;
    }
    // Placed 360 px right of the pipeline's step, named after the plan (the name taken gets " 2").
    expect(held.name).toBe("Daily brief 2");
    expect(held.nodes.map((n) => [n.id, n.position.x])).toEqual([
      ["x", 500],
      ["t", 860],
      ["s", 1160],
    ]);
    expect(store.getState().plan).toMatchObject({ stage: "placed", ids: ["t", "s"], paused, renamed: { from: "Pipeline 1", to: "Daily brief 2" } });
    expect(store.getState().selectedNodeId).toBe("s");

    await store.getState().undoPlacing();
    const back = store.getState().workflows.find((x) => x.id === "w")!;
    expect([back.name, back.nodes.map((n) => n.id), store.getState().plan]).toEqual(["Pipeline 1", ["x"], null]);
  });

  it("is one undoable edit", async () => {
    const { store } = await storeWith(summary("w", { name: "Pipeline 1" }), (b) => b.on("pipelines_plan", answer()));
    await store.getState().planRequest("every morning summarize");
    await store.getState().acceptPlan();
    store.getState().undo("w");
    const w = store.getState().workflows.find((x) => x.id === "w")!;
    expect([w.name, w.nodes, store.getState().plan]).toEqual(["Pipeline 1", [], null]);
  });
});

describe("a gap in the plan", () => {
  it("“Use an HTTP request instead” swaps its note for an HTTP request step that needs its address", async () => {
    const gap = "read today's calendar events";
    const note = { ...at("n", "core.note", 300, 0), config: { text: `Missing step: ${gap}. No Vantrel step does this yet.` } };
    const { store } = await storeWith(summary("w"), (b) =>
      b.on("pipelines_plan", { ...answer(), nodes: [at("t", "local.schedule.daily"), note], edges: [], steps: ["t", "n"], needed: [], gaps: [gap] }),
    );
    await store.getState().planRequest("every morning summarize");
    await store.getState().useHttpInstead("n");
    const p = store.getState().plan;
    if (p?.stage !== "ready") throw new Error("no plan");
    const swapped = p.plan.nodes.find((n) => n.id === "n")!;
    expect([swapped.typeId, swapped.kind, swapped.position]).toEqual(["web.http.request", "action", { x: 300, y: 0 }]);
    expect(p.plan.needed).toEqual([{ nodeId: "n", name: "HTTP request", items: ["Address is required"] }]);
    // The pipeline itself is untouched until the plan is accepted.
    expect(store.getState().workflows.find((w) => w.id === "w")!.nodes).toEqual([]);
  });
});
