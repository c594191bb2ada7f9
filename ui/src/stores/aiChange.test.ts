// An AI app's change under review and after it was accepted, and a template
// draft's other form, through the store on a scripted bridge.
import { describe, expect, it } from "vitest";

import { mockBridge, type MockBridge } from "../testing/mockBridge";
import { summary } from "../testing/pipelines";
import type { Node, WorkflowSummary } from "../types/pipelines";
import { createPipelineStore } from "./pipelines";

const step = (id: string, title: string): Node => ({ id, kind: "action", typeId: "local.notify.desktop", position: { x: 0, y: 0 }, config: { title } });
const before = summary("p", { name: "Morning", nodes: [step("a", "Hi")] });
const after = summary("p", { name: "Morning", nodes: [step("a", "Hi"), step("b", "Tea")] });
const other = summary("q", { name: "Evening" });
const change = (id: string, workflowId = "p") => ({ id, workflowId, client: "Claude", pipeline: "Morning", lines: ["Adds a step."], nodes: [], edges: [], hasCode: false });

async function started(script?: (b: MockBridge) => void) {
  const bridge = mockBridge("main")
    .on("pipelines_registry", { categories: [], types: [] })
    .on("pipelines_list", [other, before])
    .on("pipelines_latest_runs", [])
    .on("pipelines_save", (a: Record<string, unknown>) => ({ ...(a.workflow as object), problems: [] }))
    .on("ai_apps_open_change", (a: Record<string, unknown>) => change(a.id as string))
    .on("ai_apps_close_change", null)
    .on("ai_apps_accept_change", after)
    .on("ai_apps_undo_change", { ...before, enabled: false });
  script?.(bridge);
  const store = createPipelineStore({ bridge });
  await store.getState().load();
  return { bridge, s: () => store.getState() };
}

const titleOf = (w: WorkflowSummary | undefined) => w?.nodes.map((n) => n.config?.title);

describe("an AI app's change", () => {
  it("opens on its pipeline, closing the one open before", async () => {
    const { s, bridge } = await started();
    expect(s().currentId).toBe("q");
    await s().openChange("c1");
    expect([s().currentId, s().change?.id]).toEqual(["p", "c1"]);
    await s().openChange("c2");
    expect(bridge.callsOf("ai_apps_close_change")).toEqual([{ id: "c1" }]);
    expect(s().change?.id).toBe("c2");
  });

  it("reads the list first when its pipeline is new to the page", async () => {
    const { s, bridge } = await started();
    const fresh = summary("n", { name: "Made elsewhere" });
    bridge.on("pipelines_list", [other, before, fresh]).on("ai_apps_open_change", change("c1", "n"));
    await s().openChange("c1");
    expect([s().currentId, s().change?.id]).toEqual(["n", "c1"]);
    expect(s().workflows.map((w) => w.id)).toEqual(["q", "p", "n"]);
  });

  it("closes when another pipeline is selected", async () => {
    const { s, bridge } = await started();
    await s().openChange("c1");
    await s().select("q");
    expect(s().change).toBeNull();
    expect(bridge.callsOf("ai_apps_close_change")).toEqual([{ id: "c1" }]);
  });

  it("keeps the review open with the back end's sentence when accepting fails", async () => {
    const { s } = await started((b) => b.fail("ai_apps_accept_change", "This change no longer fits the pipeline."));
    await s().openChange("c1");
    await s().acceptChange();
    expect(s().change).toMatchObject({ id: "c1", busy: false, error: "This change no longer fits the pipeline." });
    expect(s().changed).toBeNull();
  });

  // After Accept: what the canvas's own undo and redo do to the bar.
  it.each<[string, ("edit" | "undo" | "redo")[], boolean, string[]]>([
    ["undoing the accepted change removes the bar", ["undo"], false, ["Hi"]],
    ["an edit undone leaves the change, and the bar", ["edit", "undo"], true, ["Hi", "Tea"]],
    ["undoing past the change removes the bar", ["edit", "undo", "undo"], false, ["Hi"]],
    ["redone, the change doesn't bring the bar back", ["undo", "redo"], false, ["Hi", "Tea"]],
  ])("%s", async (_what, moves, shown, titles) => {
    const { s } = await started();
    await s().openChange("c1");
    await s().acceptChange();
    expect(s().changed).toMatchObject({ id: "c1", workflowId: "p", client: "Claude" });
    expect(titleOf(s().workflows.find((w) => w.id === "p"))).toEqual(["Hi", "Tea"]);
    for (const move of moves) {
      if (move === "edit") s().edit("p", (w) => ({ ...w, name: "Mornings" }));
      else if (move === "undo") s().undo("p");
      else s().redo("p");
    }
    expect(s().changed !== null).toBe(shown);
    expect(titleOf(s().workflows.find((w) => w.id === "p"))).toEqual(titles);
  });

  it("the bar's Undo restores the pipeline and forgets its undo history; a refusal stays in the bar", async () => {
    const { s, bridge } = await started();
    await s().openChange("c1");
    await s().acceptChange();
    await s().undoChange();
    expect(bridge.callsOf("ai_apps_undo_change")).toEqual([{ id: "c1" }]);
    expect(s().changed).toBeNull();
    expect(titleOf(s().workflows.find((w) => w.id === "p"))).toEqual(["Hi"]);
    expect(s().canUndo("p")).toBe(false);

    bridge.fail("ai_apps_undo_change", "The pipeline was edited after the change, so it can't be undone.");
    await s().openChange("c2");
    await s().acceptChange();
    await s().undoChange();
    expect(s().changed).toMatchObject({ id: "c2", error: "The pipeline was edited after the change, so it can't be undone." });
  });

  it("Discard dismisses the proposal and closes the review", async () => {
    const { s, bridge } = await started((b) => b.on("ai_apps_dismiss_proposal", null));
    await s().openChange("c1");
    await s().discardChange();
    expect(bridge.callsOf("ai_apps_dismiss_proposal")).toEqual([{ id: "c1" }]);
    expect(s().change).toBeNull();
  });
});

describe("a template draft's other form", () => {
  const draft = (id: string, current: string) => ({ id, name: "Starred email", slots: [], notes: [], choice: { label: "Email", current, options: [] } });

  it("replaces the draft, lets the old one go and keeps where it goes and what was chosen", async () => {
    const { s, bridge } = await started((b) =>
      b
        .on("pipelines_template_draft", (a: Record<string, unknown>) => draft(a.template === "t:gmail" ? "d1" : "d2", a.template as string))
        .on("pipelines_draft_discard", null),
    );
    await s().openTemplate("t:gmail", "p");
    await s().openAlternative("t:mail", { "setting\nproject": "Home" });
    expect(bridge.callsOf("pipelines_template_draft")).toEqual([{ template: "t:gmail" }, { template: "t:mail" }]);
    expect(bridge.callsOf("pipelines_draft_discard")).toEqual([{ draftId: "d1" }]);
    expect(s().draft).toMatchObject({ draft: { id: "d2" }, into: "p", busy: false, kept: { "setting\nproject": "Home" } });
  });

  it("keeps the draft with the sentence when the other form can't be had, and lets a late one go after Cancel", async () => {
    let answer: (v: unknown) => void = () => {};
    const { s, bridge } = await started((b) => b.on("pipelines_template_draft", draft("d1", "t:gmail")).on("pipelines_draft_discard", null));
    await s().openTemplate("t:gmail");
    bridge.fail("pipelines_template_draft", "Unknown template.");
    await s().openAlternative("t:nope", {});
    expect(s().draft).toMatchObject({ draft: { id: "d1" }, busy: false, error: "Unknown template." });

    bridge.on("pipelines_template_draft", () => new Promise((resolve) => (answer = resolve)));
    const switching = s().openAlternative("t:mail", {});
    expect(s().draft?.switching).toBe(true);
    await s().discardDraft();
    answer(draft("d2", "t:mail"));
    await switching;
    expect(s().draft).toBeNull();
    expect(bridge.callsOf("pipelines_draft_discard")).toEqual([{ draftId: "d1" }, { draftId: "d2" }]);
  });
});
