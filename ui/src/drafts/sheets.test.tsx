// @vitest-environment happy-dom
// The three sheets drawn by React in a document, against the store on a
// scripted bridge: what they show, what their buttons send, Escape, and the
// canvas's keys while each is on screen and after it closed.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";

import { mockBridge, type MockBridge } from "../testing/mockBridge";
import { summary } from "../testing/pipelines";
import type { WorkflowSummary } from "../types/pipelines";
import { canvasAction } from "../pipelines/keys";
import { sheetDrawn } from "./drawn";
import { Sheets } from "./Sheets";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const bridge: MockBridge = mockBridge("main");
Object.defineProperty(window, "vantrel", { value: bridge, configurable: true });
// Imported once the window has its bridge: the store is made on first use.
const { pipelineStore } = await import("../stores/pipelines");
const s = () => pipelineStore().getState();

const pipeline = (id: string, name: string, extra: Partial<WorkflowSummary> = {}) => summary(id, { name, ...extra });

const imported = pipeline("new", "From a file", {
  nodes: [
    { id: "a", kind: "action", typeId: "local.notify.desktop", position: { x: 300, y: 0 }, config: {} },
    { id: "t", kind: "trigger", typeId: "local.schedule.every", position: { x: 0, y: 0 }, config: {} },
  ],
});

const draft = {
  id: "d1",
  name: "<b>Morning</b> note",
  nodeCount: 2,
  slots: [
    { id: "slack", kind: "account", provider: "slack", nodes: ["a"], steps: 1, desktop: false },
    { id: "repo", kind: "setting", key: "repo", title: "Repository", hint: "owner/name", placeholder: "", optional: true, nodes: ["a"], steps: 1, desktop: false },
  ],
  notes: ["<i>Sounds</i> were replaced."],
};

const preview = {
  file: { name: "Mine", slots: [] },
  cleared: [],
  kept: [
    { node: "n1", key: "text", step: "Notify", title: "Message", value: "Hello" },
    { node: "n1", key: "title", step: "Notify", title: "Title", value: "Hi" },
  ],
};

const lines = [
  { class: "localWrite", text: "Shows notifications", keys: ["notify"], new: true },
  { class: "sendsOut", text: "Sends messages to Slack", keys: ["slack"], new: false },
];

let root: Root;
let host: HTMLDivElement;

beforeAll(async () => {
  bridge
    .on("pipelines_registry", { categories: [], types: [] })
    .on("pipelines_list", () => [pipeline("p", "Pipeline 1")])
    .on("pipelines_latest_runs", [])
    .on("pipelines_accounts", [{ id: "s1", provider: "slack", displayName: "Me", email: "me@team.example", scopes: [], ownClient: false }])
    .on("pipelines_providers", [{ id: "slack", name: "Slack" }])
    .on("pipelines_web_credentials", [])
    .on("pipelines_email_lists", [])
    .on("pipelines_mcp_servers", [])
    .on("pipelines_import_open", draft)
    .on("pipelines_draft_discard", null)
    .on("pipelines_draft_finish", imported)
    .on("pipelines_export_preview", preview)
    .on("pipelines_export_save", "/home/me/pipeline-1.json")
    .on("pipelines_permissions", lines)
    .on("pipelines_set_enabled", (a: Record<string, unknown>) => pipeline("p", "Pipeline 1", { enabled: a.enabled as boolean }));
  await s().load();
  // The sheets load on first use; loaded here, each draws once it is held.
  await Promise.all([import("./DraftSheet"), import("./ExportSheet"), import("./ReviewSheet")]);
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root.render(<Sheets />));
});
afterAll(() => act(() => root.unmount()));
beforeEach(() => {
  bridge.calls.length = 0;
});

const sheet = (kind: string) => host.querySelector<HTMLElement>(`[data-sheet="${kind}"]`);
const button = (kind: string, text: string) =>
  [...(sheet(kind)?.querySelectorAll("button") ?? [])].find((b) => b.textContent === text) as HTMLButtonElement | undefined;
const press = (key: string, extra: KeyboardEventInit = {}) =>
  act(async () => void window.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...extra })));
const click = (el: HTMLElement | undefined) =>
  act(async () => {
    expect(el).toBeTruthy();
    el!.click();
  });
// What N and Ctrl+Z do on the canvas now.
const canvasKeys = () => [
  canvasAction({ key: "n", ctrlKey: false, metaKey: false, shiftKey: false, altKey: false }, false, sheetDrawn()),
  canvasAction({ key: "z", ctrlKey: true, metaKey: false, shiftKey: false, altKey: false }, false, sheetDrawn()),
];
const settle = () => act(async () => void (await new Promise((r) => setTimeout(r, 0))));

describe.each<[string, string, () => Promise<unknown>, () => unknown]>([
  ["the import's draft sheet", "draft", () => s().importOpen(), () => s().draft],
  ["the export sheet", "export", () => s().openExport("p"), () => s().exporting],
  ["the permission review", "review", () => s().setEnabled("p", true), () => s().review],
])("%s", (_what, kind, open, held) => {
  it("takes the canvas's keys while drawn, closes with Escape and gives them back", async () => {
    expect(canvasKeys()).toEqual(["picker", "undo"]);
    await act(open);
    await settle();
    expect(sheet(kind)).not.toBeNull();
    expect(host.contains(document.activeElement), "the keyboard starts in the sheet").toBe(true);
    expect(canvasKeys()).toEqual([null, null]);
    await press("Escape");
    expect(held()).toBeNull();
    expect(sheet(kind)).toBeNull();
    expect(canvasKeys()).toEqual(["picker", "undo"]);
  });
});

describe("the draft sheet", () => {
  it("shows names and notes as text, starts on the defaults and adds the pipeline with its trigger selected", async () => {
    await act(() => s().importOpen());
    await settle();
    const el = sheet("draft")!;
    expect(el.querySelector("h2")!.textContent).toBe("Set up <b>Morning</b> note");
    expect(el.querySelector("b, i")).toBeNull();
    expect(el.textContent).toContain("<i>Sounds</i> were replaced.");
    expect(el.textContent).toContain("Slack account · used by 1 step");
    expect(el.textContent).toContain("Repository · optional · used by 1 step");
    // The accounts read after the draft opened: the one Slack address is chosen.
    expect(el.querySelector("select")!.value).toBe("s1");
    expect(el.textContent).not.toContain("Anything left for later");
    expect(bridge.callsOf("pipelines_accounts")).toHaveLength(1);
    await click(button("draft", "Add pipeline"));
    await settle();
    expect(bridge.callsOf("pipelines_draft_finish")).toEqual([
      { draftId: "d1", bindings: { slack: { kind: "account", id: "s1" }, repo: { kind: "later" } }, into: null, positions: null },
    ]);
    expect(sheet("draft")).toBeNull();
    expect(s().currentId).toBe("new");
    expect(s().selectedNodeId).toBe("t");
  });

  it("says when a required choice is left for later, and Cancel lets the draft go", async () => {
    await act(() => s().importOpen());
    await settle();
    const select = sheet("draft")!.querySelector("select")!;
    await act(async () => {
      select.value = "later";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(sheet("draft")!.textContent).toContain("Anything left for later says so on the canvas");
    await click(button("draft", "Cancel"));
    expect(bridge.callsOf("pipelines_draft_discard")).toEqual([{ draftId: "d1" }]);
    expect(sheet("draft")).toBeNull();
  });
});

describe("a template draft's other form", () => {
  const form = (service: string, provider: string) => ({
    id: `t-${service}`,
    name: "Starred email → task",
    slots: [
      { id: "mail", kind: "account", provider, nodes: ["a"], steps: 1, desktop: false },
      { id: "setting-0", kind: "setting", key: "project", title: "Project", hint: "", placeholder: "", optional: false, nodes: ["a"], steps: 1 },
      { id: "tasks", kind: "account", provider: "slack", nodes: ["a"], steps: 1, desktop: false },
    ],
    notes: [],
    choice: { label: "Email", current: `t:${service}`, options: [{ id: "t:gmail", label: "Gmail" }, { id: "t:mail", label: "Email account (app password)" }] },
  });

  it("asks for the other form, lets the old draft go and keeps the choices of the same kind", async () => {
    bridge.on("pipelines_template_draft", (a: Record<string, unknown>) => (a.template === "t:gmail" ? form("gmail", "google") : form("mail", "mail")));
    await act(() => s().openTemplate("t:gmail"));
    await settle();
    const selects = () => [...sheet("draft")!.querySelectorAll("select")];
    const [choice, , tasks] = selects();
    expect([...choice.options].map((o) => o.text)).toEqual(["Gmail", "Email account (app password)"]);
    expect(sheet("draft")!.querySelector(".dr-choice span")!.textContent).toBe("Email");
    const project = sheet("draft")!.querySelector<HTMLInputElement>('[data-slot="setting-0"] input')!;
    await act(async () => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      set.call(project, "Home");
      project.dispatchEvent(new Event("input", { bubbles: true }));
      tasks.value = "later";
      tasks.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await act(async () => {
      choice.value = "t:mail";
      choice.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await settle();
    expect(bridge.callsOf("pipelines_template_draft")).toEqual([{ template: "t:gmail" }, { template: "t:mail" }]);
    expect(bridge.callsOf("pipelines_draft_discard")).toEqual([{ draftId: "t-gmail" }]);
    const [now, , tasksNow] = selects();
    expect(now.value).toBe("t:mail");
    expect(sheet("draft")!.querySelector<HTMLInputElement>('[data-slot="setting-0"] input')!.value).toBe("Home");
    expect(tasksNow.value).toBe("later");
    await click(button("draft", "Cancel"));
  });
});

describe("an AI app's proposal", () => {
  it("says who suggested it, draws its steps, warns of its code and sends their places", async () => {
    const graph = {
      nodes: [
        { id: "t", kind: "trigger", typeId: "local.schedule.every", position: { x: 0, y: 0 }, config: {} },
        { id: "c", kind: "action", typeId: "custom.script", position: { x: 300, y: 0 }, config: {} },
      ],
      edges: [{ id: "e", fromNode: "t", fromPort: "out", toNode: "c", toPort: "in" }],
      layout: false,
    };
    await act(async () =>
      s().setDraft({ draft: { id: "d9", name: "Tidy my notes", slots: [], notes: [], fromApp: "Claude", graph }, into: null, busy: false, error: null }),
    );
    const el = sheet("draft")!;
    expect(el.textContent).toContain("Suggested by Claude. Vantrel checked every step and setting; accounts, files and channels are yours to choose.");
    expect(el.textContent).toContain("Contains code written by Claude. Vantrel shows it to you before the pipeline can be switched on.");
    expect(el.textContent).toContain("Nothing to connect. It's added switched off; nothing runs until you turn it on.");
    expect([...el.querySelectorAll("[data-preview-node]")].map((n) => n.getAttribute("data-preview-node"))).toEqual(["t", "c"]);
    expect(el.querySelectorAll(".dr-edge")).toHaveLength(1);
    await click(button("draft", "Add pipeline"));
    await settle();
    expect(bridge.callsOf("pipelines_draft_finish")).toEqual([
      { draftId: "d9", bindings: {}, into: null, positions: { t: { x: 0, y: 0 }, c: { x: 300, y: 0 } } },
    ]);
  });
});

describe("the export sheet", () => {
  it("sends the unticked values to clear, then says where it saved", async () => {
    await act(() => s().openExport("p"));
    await settle();
    const el = sheet("export")!;
    expect(el.querySelector("h2")!.textContent).toBe("Export “Pipeline 1”");
    expect(el.textContent).toContain("Run history, and whether it’s switched on");
    const boxes = el.querySelectorAll<HTMLInputElement>("input[type=checkbox]");
    expect([...boxes].map((b) => b.checked)).toEqual([true, true]);
    await click(boxes[1]);
    await click(button("export", "Save…"));
    await settle();
    expect(bridge.callsOf("pipelines_export_save")).toEqual([{ workflowId: "p", clear: [["n1", "title"]] }]);
    expect(sheet("export")!.textContent).toContain("Saved to /home/me/pipeline-1.json");
    await click(button("export", "Done"));
    expect(s().exporting).toBeNull();
  });
});

describe("the permission review", () => {
  it("lists the classes in order with New marks and switches on with accept", async () => {
    await act(() => s().setEnabled("p", true));
    await settle();
    const el = sheet("review")!;
    expect(el.querySelector("h2")!.textContent).toBe("Switch on Pipeline 1?");
    expect([...el.querySelectorAll("h3")].map((h) => h.textContent)).toEqual(["Sends data out", "Changes this computer"]);
    expect([...el.querySelectorAll("li")].map((li) => li.textContent)).toEqual(["Sends messages to Slack", "Shows notificationsNew"]);
    await click(button("review", "Switch on"));
    await settle();
    expect(bridge.callsOf("pipelines_set_enabled")).toEqual([{ id: "p", enabled: true, accept: true }]);
    expect(s().workflows[0].enabled).toBe(true);
    expect(sheet("review")).toBeNull();
  });

  it("folds a custom step's code under Show code, as text", async () => {
    const source = "export default (input) => `<b>${input.text}</b>`;";
    await act(async () =>
      pipelineStore().setState({ review: { workflowId: "p", lines: [{ class: "code", text: "Runs code written by Claude", keys: ["code:1"], new: true, code: [source] }], busy: false } }),
    );
    const el = sheet("review")!;
    expect(el.querySelector("details summary")!.textContent).toBe("Show code");
    expect(el.querySelector("details pre")!.textContent).toBe(source);
    expect(el.querySelector("pre b")).toBeNull();
    expect(el.textContent).toContain("You'll be asked again only if an edit makes it do more or changes a custom step's code.");
    await press("Escape");
    expect(s().review).toBeNull();
  });

  it("a review the store holds for a pipeline it no longer lists draws nothing and leaves the keys alone", async () => {
    await act(async () => pipelineStore().setState({ review: { workflowId: "gone", lines, busy: false } }));
    expect(sheet("review")).toBeNull();
    expect(canvasKeys()).toEqual(["picker", "undo"]);
    await act(async () => s().closeReview());
  });
});
