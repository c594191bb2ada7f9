// @vitest-environment happy-dom
// The change review and its saved bar drawn by React against the store on a
// scripted bridge: texts as text, the legend, Escape as Later, and the bar's
// Undo and close.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it } from "vitest";

import { mockBridge, type MockBridge } from "../testing/mockBridge";
import { summary } from "../testing/pipelines";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const bridge: MockBridge = mockBridge("main");
Object.defineProperty(window, "vantrel", { value: bridge, configurable: true });
const { pipelineStore } = await import("../stores/pipelines");
const { ChangeReview, ChangeSaved } = await import("./ChangeReview");
const s = () => pipelineStore().getState();

const node = (id: string, state: string, details: string[] = []) => ({
  id,
  kind: "action",
  typeId: "local.notify.desktop",
  position: { x: id === "a" ? 0 : 300, y: 0 },
  config: { title: id },
  state,
  details,
});
const change = {
  id: "c1",
  workflowId: "p",
  client: "<b>Claude</b>",
  pipeline: "<i>Morning</i>",
  lines: ["Changes a step."],
  nodes: [node("a", "same"), node("b", "changed", ["Title: Hi → Hello"]), node("c", "removed")],
  edges: [],
  hasCode: true,
};

let root: Root;
let host: HTMLDivElement;
beforeAll(async () => {
  bridge
    .on("pipelines_registry", { categories: [], types: [] })
    .on("pipelines_list", [summary("p", { name: "Morning" })])
    .on("pipelines_latest_runs", [])
    .on("ai_apps_open_change", change)
    .on("ai_apps_close_change", null)
    .on("ai_apps_accept_change", summary("p", { name: "Morning" }))
    .on("ai_apps_undo_change", summary("p", { name: "Morning" }));
  await s().load();
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});
const draw = async () => {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () =>
    root.render(
      <>
        <ChangeReview workflowId="p" />
        <ChangeSaved workflowId="p" />
      </>,
    ),
  );
};
const button = (text: string) => [...host.querySelectorAll("button")].find((b) => b.textContent === text)!;

describe("the change review", () => {
  it("shows the app's words as text, counts only what there is, and Escape leaves it for later", async () => {
    await act(() => s().openChange("c1"));
    await draw();
    const review = host.querySelector("[data-review='change']")!;
    expect(review.querySelector("h2")!.textContent).toBe("<b>Claude</b> suggests changes to “<i>Morning</i>”");
    expect(review.querySelector("b, i")).toBeNull();
    expect([...review.querySelectorAll("[data-part='legend'] li")].map((l) => l.textContent)).toEqual(["Removed 1", "Changed 1"]);
    expect([...review.querySelectorAll("[data-part='details'] li")].map((l) => l.textContent)).toEqual(["local.notify.desktop, Title: Hi → Hello"]);
    expect(review.textContent).toContain("Contains new code written by <b>Claude</b>. You see it before switching the pipeline on.");
    bridge.calls.length = 0;
    await act(async () => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true })));
    expect(bridge.callsOf("ai_apps_close_change")).toEqual([{ id: "c1" }]);
    expect(s().change).toBeNull();
    expect(host.querySelector("[data-review='change']")).toBeNull();
  });

  it("after Accept, the bar says whose change was saved; Undo takes it back and × closes it", async () => {
    await act(() => s().openChange("c1"));
    await draw();
    await act(async () => button("Accept").click());
    const bar = () => host.querySelector("[data-bar='change-saved']");
    expect(bar()!.querySelector("p")!.textContent).toBe(
      "Changes from <b>Claude</b> saved. The pipeline is switched off; switch it on when you're ready.",
    );
    await act(async () => button("Undo").click());
    expect(bridge.callsOf("ai_apps_undo_change")).toEqual([{ id: "c1" }]);
    expect(bar()).toBeNull();

    await act(() => s().openChange("c1"));
    await act(async () => button("Accept").click());
    await act(async () => host.querySelector<HTMLButtonElement>("[data-bar='change-saved'] [aria-label='Close']")!.click());
    expect(bar()).toBeNull();
    expect(s().changed).toBeNull();
  });
});
