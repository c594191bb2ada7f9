// @vitest-environment happy-dom
// The suggestions row drawn by React on a scripted bridge: read again when the
// watched apps change, put off for one app only, and switched off.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { mockBridge, type MockBridge } from "../testing/mockBridge";
import { SUGGESTIONS_OFF } from "./suggestions";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const bridge: MockBridge = mockBridge("main");
Object.defineProperty(window, "vantrel", { value: bridge, configurable: true });
const { pipelineStore } = await import("../stores/pipelines");
const { default: Suggestions } = await import("./Suggestions");

const busy = (app: string) => ({
  id: "busy",
  name: `When ${app} is busy`,
  seen: `${app} stayed over 80% CPU for at least 10 minutes, 3 times in the last 7 days.`,
  target: { kind: "app", app, amount: 80, minutes: 10 },
});

let root: Root | null = null;
let host: HTMLDivElement;
const turn = () => act(async () => void (await new Promise((r) => setTimeout(r, 5))));
async function draw(app: string) {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root!.render(<Suggestions app={app} />));
  await turn();
}
const buttonIn = (text: string) => [...host.querySelectorAll("button")].find((b) => b.textContent === text) as HTMLButtonElement;

beforeEach(() => {
  bridge.calls.length = 0;
  bridge.on("pipelines_suggestions", ({ app }: Record<string, unknown>) => ({ on: true, list: [busy(String(app))] }));
  bridge.on("pipelines_set_suggestions", ({ on }: Record<string, unknown>) => on);
});
afterEach(async () => {
  await act(async () => root?.unmount());
  host?.remove();
  root = null;
});

describe("the suggestions row", () => {
  it("reads again when the watched apps change", async () => {
    await draw("Zoom");
    expect(host.querySelector(".suggestion p")!.textContent).toBe(busy("Zoom").seen);
    expect(buttonIn("Make “When Zoom is busy”")).toBeTruthy();
    await act(async () => pipelineStore().setState({ watched: [{ app: "zoom", pipelineId: "p", pipelineName: "P" }] }));
    await turn();
    expect(bridge.callsOf("pipelines_suggestions")).toEqual([{ app: "Zoom" }, { app: "Zoom" }]);
  });

  it("puts a suggestion off for this app only", async () => {
    await draw("Firefox");
    await act(async () => buttonIn("Not now").click());
    expect(host.querySelector(".suggestion")).toBeNull();
    await act(async () => root!.unmount());
    host.remove();
    await draw("Slack");
    expect(host.querySelector(".suggestion")).not.toBeNull();
    await act(async () => root!.unmount());
    host.remove();
    await draw("Firefox");
    expect(host.querySelector(".suggestion")).toBeNull();
  });

  it("says how to turn them back on once stopped", async () => {
    await draw("Mail");
    await act(async () => buttonIn("Stop suggesting").click());
    await turn();
    expect(bridge.callsOf("pipelines_set_suggestions")).toEqual([{ on: false }]);
    expect(host.textContent).toBe(SUGGESTIONS_OFF);
  });
});
