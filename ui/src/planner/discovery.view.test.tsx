// @vitest-environment happy-dom
// The picker's site discovery drawn by React against the store on a scripted
// bridge: what is ticked when the answer and then the explanation arrive,
// an explanation that failed, and the ticked proposals placed as nodes.
import { readFileSync } from "node:fs";

import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { kind } from "../testing/kinds";
import { mockBridge, type MockBridge } from "../testing/mockBridge";
import { summary } from "../testing/pipelines";
import type { Registry, WorkflowSummary } from "../types/pipelines";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const bridge: MockBridge = mockBridge("main");
Object.defineProperty(window, "vantrel", { value: bridge, configurable: true });
const { pipelineStore } = await import("../stores/pipelines");
const { default: Discovery } = await import("./Discovery");
const s = () => pipelineStore().getState();

const catalogue = {
  categories: [{ id: "websites", label: "Websites" }],
  types: [
    kind({ typeId: "web.feed.new_item", name: "New feed item", kind: "trigger", category: "websites", defaultConfig: { url: "", every: 15 } }),
    kind({ typeId: "web.http.request", name: "HTTP request", kind: "action", category: "websites", defaultConfig: { method: "GET", url: "", failOnError: true } }),
  ],
} as unknown as Registry;
// The answer the back end's own test gets from its fixture site.
const site = JSON.parse(readFileSync(`${process.cwd()}/../tests/web/discovery/site.golden.json`, "utf8"));
const picker = { stage: "pick" as const, at: { x: 40, y: 60 }, discover: "site.test" };

let root: Root | null = null;
let host: HTMLDivElement;
const turn = () => act(async () => void (await new Promise((r) => setTimeout(r, 5))));
async function draw(w: WorkflowSummary) {
  pipelineStore().setState({ workflows: [w], currentId: w.id, registry: catalogue, picker, webCredentials: [] });
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root!.render(<Discovery picker={picker} cat={catalogue} w={w} />));
}
const buttonIn = (text: string) => [...host.querySelectorAll("button")].find((b) => b.textContent === text) as HTMLButtonElement;
const tickedIds = () => [...host.querySelectorAll<HTMLLabelElement>("[data-proposal]")].filter((l) => l.querySelector("input")!.checked).map((l) => l.dataset.proposal);

beforeEach(() => {
  bridge.calls.length = 0;
  bridge
    .on("pipelines_save", (a: { workflow: WorkflowSummary }) => a.workflow)
    .on("pipelines_accounts", [])
    .on("pipelines_providers", [])
    .on("pipelines_email_lists", [])
    .on("pipelines_web_credentials", [{ id: "cred", label: "Shop", origin: "https://api.site.test", kind: "header", name: "X-Shop-Key", username: null }])
    .on("pipelines_discover_site", site);
});
afterEach(async () => {
  await act(async () => root?.unmount());
  host?.remove();
  root = null;
});

describe("site discovery", () => {
  it("shows why a site couldn't be read, and offers nothing to add", async () => {
    bridge.fail("pipelines_discover_site", "That isn't a web address Vantrel can read.");
    await draw(summary("w"));
    await act(async () => buttonIn("Look").click());
    await turn();
    expect(host.querySelector("[role='alert']")!.textContent).toBe("That isn't a web address Vantrel can read.");
    expect(host.querySelector(".pl-discover-report")).toBeNull();
    expect(buttonIn("Look").disabled).toBe(false);
    expect([...host.querySelectorAll(".pl-discover-end button")].map((b) => b.textContent)).toEqual(["Back"]);
    expect(bridge.callsOf("pipelines_explain_discovery")).toEqual([]);
  });

  it("ticks the feed, then what the local AI recommends, and shows its summary as text", async () => {
    let explain: (answer: unknown) => void = () => {};
    bridge.on("pipelines_explain_discovery", () => new Promise((resolve) => (explain = resolve)));
    await draw(summary("w"));
    await act(async () => buttonIn("Look").click());
    await turn();
    expect(bridge.callsOf("pipelines_discover_site")).toEqual([{ url: "site.test" }]);
    expect(host.textContent).toContain("Asking the local AI to explain…");
    expect(tickedIds()).toEqual(["feed-0"]);
    await act(async () => explain({ ...site, summary: "<b>A shop</b> with orders.", recommended: ["op-0-4", "op-0-3"] }));
    await turn();
    expect(host.querySelector(".pl-discover-summary")!.textContent).toBe("<b>A shop</b> with orders.");
    expect(host.querySelector(".pl-discover-summary b")).toBeNull();
    // The sign-in row stays unticked even when recommended.
    expect(tickedIds()).toEqual(["feed-0", "op-0-4"]);
    expect(host.querySelector('[data-proposal="op-0-4"] .pl-pick-desc')!.textContent).toBe("GET /products · suggested · reads");
  });

  it("says why there is no summary, and places the ticked ones with the only credential of their origin", async () => {
    bridge.fail("pipelines_explain_discovery", "Vantrel can’t reach Ollama.");
    const there = summary("w", { nodes: [{ id: "old", kind: "trigger", typeId: "web.feed.new_item", position: { x: 40, y: 60 }, config: {} }] });
    await draw(there);
    await act(async () => buttonIn("Look").click());
    await turn();
    await turn();
    expect(host.textContent).toContain("No plain-words summary: Vantrel can’t reach Ollama.");
    await act(async () => host.querySelector<HTMLInputElement>('[data-proposal="op-0-0"] input')!.click());
    expect(buttonIn("Add 2 nodes")).toBeTruthy();
    await act(async () => buttonIn("Add 2 nodes").click());
    const nodes = s().workflows[0].nodes;
    expect(nodes.map((n) => [n.typeId, n.position])).toEqual([
      ["web.feed.new_item", { x: 40, y: 60 }],
      ["web.feed.new_item", { x: 40, y: 180 }],
      ["web.http.request", { x: 40, y: 300 }],
    ]);
    expect(nodes[1].config).toEqual({ url: "https://site.test/feed.xml", every: 15 });
    expect(nodes[2].config).toMatchObject({ method: "GET", url: "https://api.site.test/v1/orders", query: "limit=", failOnError: true, credential: "cred" });
    expect(s().picker).toBeNull();
    expect(s().selectedNodeId).toBe(nodes[1].id);
  });
});
