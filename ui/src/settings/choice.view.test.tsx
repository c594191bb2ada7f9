// @vitest-environment happy-dom
// A list's choice in a step's settings, drawn by React against the store on a
// scripted bridge, with the events WebKit sends for a choice: input, then
// change. An answer that came meanwhile is applied as the first of input's
// listeners ends, and drawn at once: that redraw must not cost the user the
// choice.
import { act } from "react";
import { flushSync } from "react-dom";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it } from "vitest";

import { kind } from "../testing/kinds";
import { mockBridge, type MockBridge } from "../testing/mockBridge";
import { pipelineOf } from "../testing/pipelines";
import type { Registry, WorkflowSummary } from "../types/pipelines";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const bridge: MockBridge = mockBridge("main");
Object.defineProperty(window, "vantrel", { value: bridge, configurable: true });
const { pipelineStore, usePipelines } = await import("../stores/pipelines");
const { ChoiceField } = await import("./Choices");
const s = () => pipelineStore().getState();

const trigger = kind({
  typeId: "trello.trigger.quiet",
  name: "No update for a while",
  kind: "trigger",
  category: "trello",
  configSchema: {
    type: "object",
    properties: {
      board: { type: "string", title: "Board", "x-choices": { source: "trello", what: "boards" } },
      list: { type: "string", title: "List", "x-choices": { source: "trello", what: "lists", after: ["board"] } },
    },
  },
});
const catalogue = { categories: [{ id: "trello", label: "Trello" }], types: [trigger] } as unknown as Registry;
const boards = [
  { id: "b1", name: "Zeta launch" },
  { id: "b2", name: "alpha" },
];

let root: Root | null = null;
let host: HTMLDivElement;

beforeAll(() => {
  bridge.on("pipelines_save", (a: { workflow: WorkflowSummary }) => a.workflow);
  bridge.on("pipelines_cloud_options", (a: { what: string }) => (a.what === "boards" ? boards : []));
});
afterEach(async () => {
  await act(async () => root?.unmount());
  host?.remove();
  root = null;
});

const turns = async () => {
  for (let i = 0; i < 5; i++) await act(async () => void (await new Promise((r) => setTimeout(r, 0))));
};

// The trigger's Board drawn with its boards listed.
async function draw() {
  const w = pipelineOf([{ id: "t", kind: "trigger", typeId: trigger.typeId, position: { x: 0, y: 0 }, config: { board: "", list: "" } }]);
  pipelineStore().setState({ workflows: [w], currentId: w.id, registry: catalogue, accounts: [], selectedNodeId: "t" });
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  const Drawn = () => {
    const now = usePipelines((x) => x.workflows[0]);
    const node = now.nodes[0];
    return <ChoiceField w={now} node={node} k={trigger} config={node.config ?? {}} name="board" />;
  };
  await act(async () => root!.render(<Drawn />));
  await turns();
  expect([...select().options].map((o) => o.text)).toEqual(["Choose…", "Zeta launch", "alpha"]);
}
const select = () => host.querySelector<HTMLSelectElement>("select")!;
const fire = (type: string) => act(async () => void select().dispatchEvent(new Event(type, { bubbles: true })));
// Another part of the store changes and the field is drawn again.
const changeElsewhere = () => pipelineStore().setState((x) => ({ accounts: [...x.accounts] }));
const redraw = () => act(async () => changeElsewhere());
// Drawn again at once as an earlier listener of input ends, before the
// page's own handlers of it run.
const inputRedrawn = async () => {
  select().addEventListener("input", () => flushSync(changeElsewhere), { once: true });
  await fire("input");
};

describe("a list's choice", () => {
  it.each([
    ["input drawn over before the page's handlers run, then change", ["input redrawn", "change"]],
    ["input, a redraw, then change", ["input", "redraw", "change"]],
    ["input, then change", ["input", "change"]],
    ["change alone, as a script sends it", ["change"]],
  ])("is kept after %s", async (_what, steps) => {
    await draw();
    select().value = "b2";
    for (const step of steps) await (step === "redraw" ? redraw() : step === "input redrawn" ? inputRedrawn() : fire(step));
    await turns();
    expect(s().workflows[0].nodes[0].config).toMatchObject({ board: "b2", boardName: "alpha" });
    expect(select().options[select().selectedIndex].text).toBe("alpha");
  });
});
