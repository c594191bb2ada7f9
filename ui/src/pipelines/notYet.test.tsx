// @vitest-environment happy-dom
// The places whose part of the program isn't built yet, drawn by React
// against the store on a scripted bridge: each says so where the user looks,
// and asks the back end for nothing.
import { act, type ReactElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it } from "vitest";

import { mockBridge, NOT_AVAILABLE, type MockBridge } from "../testing/mockBridge";
import ApprovalsWindow from "../windows/ApprovalsWindow";
import FeedWindow from "../windows/FeedWindow";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const bridge: MockBridge = mockBridge("main");
Object.defineProperty(window, "vantrel", { value: bridge, configurable: true });
// Imported once the window has its bridge: the store is made on first use.
const { pipelineStore } = await import("../stores/pipelines");

let root: Root | null = null;
let host: HTMLDivElement;

async function draw(view: ReactElement) {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root!.render(view));
}
afterEach(() => {
  act(() => root?.unmount());
  host.remove();
  root = null;
});

beforeAll(async () => {
  bridge
    .on("pipelines_registry", { categories: [], types: [] })
    .on("pipelines_list", [])
    .on("pipelines_latest_runs", [])
    .on("pipelines_templates", [{ id: "cpu", name: "Busy CPU", description: "Tells you.", group: "This computer", starter: true }]);
  await pipelineStore().getState().load();
});

describe.each<[string, ReactElement]>([
  ["approvals", <ApprovalsWindow />],
  ["feed", <FeedWindow />],
])("the %s window", (kind, view) => {
  it("shows the back end's refusal in place of a view it never got", async () => {
    await draw(view);
    await act(async () => void (await new Promise((r) => setTimeout(r, 0))));
    const w = host.querySelector(`[data-window="${kind}"]`)!;
    expect(w.querySelector(".error")?.textContent).toBe(NOT_AVAILABLE);
  });
});
