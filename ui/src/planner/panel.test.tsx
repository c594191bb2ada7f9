// @vitest-environment happy-dom
// The planner's panel drawn by React against the store on a scripted bridge.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it } from "vitest";

import { kind } from "../testing/kinds";
import { mockBridge } from "../testing/mockBridge";
import { summary } from "../testing/pipelines";
import type { Node } from "../types/pipelines";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const bridge = mockBridge("main");
Object.defineProperty(window, "vantrel", { value: bridge, configurable: true });
const { pipelineStore } = await import("../stores/pipelines");
const { default: PlanPanel } = await import("./PlanPanel");

const catalogue = { categories: [], types: [kind({ typeId: "local.schedule.daily", name: "Every day at", kind: "trigger", category: "local" })] };
const trigger: Node = { id: "t", kind: "trigger", typeId: "local.schedule.daily", position: { x: 0, y: 0 }, config: {} };
const MARKUP = "<img src=x onerror=alert(1)> Sums up <b>your</b> day.";
let root: Root | null = null;
let host: HTMLDivElement;

beforeAll(async () => {
  bridge
    .on("pipelines_registry", catalogue)
    .on("pipelines_list", [summary("w")])
    .on("pipelines_latest_runs", [])
    .on("pipelines_planner_model", { fit: "small", model: "llama3.2:3b", paramsB: 3.2, suggestion: null })
    .on("pipelines_plan", {
      name: "<i>Brief</i>",
      summary: MARKUP,
      nodes: [trigger],
      edges: [],
      steps: ["t"],
      needed: [],
      warnings: ["<u>careful</u>"],
      gaps: ["fax <b>it</b>"],
      site: "example.org",
      questions: [],
      model: "llama3.2:3b",
    });
  await pipelineStore().getState().load();
});
afterEach(() => {
  act(() => root?.unmount());
  host.remove();
  root = null;
});

async function draw() {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root!.render(<PlanPanel workflowId="w" />));
}
const button = (label: string) => [...host.querySelectorAll("button")].find((b) => b.textContent === label)!;

describe("the ready plan's panel", () => {
  it("shows what the local AI wrote as text, with the small-model note, and Escape discards it", async () => {
    await act(() => pipelineStore().getState().planRequest("fax my report every day"));
    await draw();
    const text = host.textContent ?? "";
    expect(text).toContain(MARKUP);
    expect(text).toContain("<u>careful</u>");
    expect(text).toContain("fax <b>it</b>");
    expect(host.querySelectorAll("img, b, u, i").length).toBe(0);
    expect(text).toContain("Planned by llama3.2:3b (3.2B) from “fax my report every day”. A small model: check each step before using it.");
    expect(text).toContain("No step does this");
    await act(async () => button("Discover what example.org offers").click());
    expect(pipelineStore().getState().picker).toMatchObject({ stage: "pick", discover: "example.org" });
    act(() => pipelineStore().getState().closePicker());
    await act(async () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(pipelineStore().getState().plan).toBeNull();
  });

  it("says when the model is too small, and Try anyway plans all the same", async () => {
    bridge.on("pipelines_planner_model", { fit: "tooSmall", model: "tiny:1b", paramsB: 1, suggestion: "qwen3:8b" });
    await act(() => pipelineStore().getState().planRequest("fax my report every day"));
    await draw();
    expect(host.textContent).toContain(
      "tiny:1b is too small to plan pipelines reliably. Vantrel suggests qwen3:8b for this computer (download it in Ask → Settings).",
    );
    await act(async () => button("Try anyway").click());
    await act(async () => void (await new Promise((r) => setTimeout(r, 10))));
    expect(pipelineStore().getState().plan?.stage).toBe("ready");
  });
});

describe("the guided builder's Cancel", () => {
  it.each<[string, boolean, string[]]>([
    ["deletes the pipeline it made while it is still empty", false, ["m"]],
    ["keeps it once it holds steps", true, []],
  ])("%s", async (_what, withSteps, deleted) => {
    const { builderStore, cancelBuilder } = await import("./Builder");
    const made = summary("m", { nodes: withSteps ? [trigger] : [] });
    pipelineStore().setState((s) => ({ workflows: [...s.workflows.filter((w) => w.id !== "m"), made] }));
    bridge.on("pipelines_delete", null);
    bridge.calls.length = 0;
    builderStore.setState({ made: "m" });
    await act(() => cancelBuilder());
    expect(bridge.callsOf("pipelines_delete").map((a) => a.id)).toEqual(deleted);
    expect(builderStore.getState().made).toBeNull();
  });
});
