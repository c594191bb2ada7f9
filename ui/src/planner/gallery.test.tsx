// @vitest-environment happy-dom
// The gallery: its groups in the order the back end lists them, where a
// chosen template goes, and the sheet drawn by React against the store on a
// scripted bridge, opened from the list and the first-run panel.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it } from "vitest";

import { mockBridge, type MockBridge } from "../testing/mockBridge";
import { summary } from "../testing/pipelines";
import type { WorkflowSummary } from "../types/pipelines";
import { grouped, intoOf, readTemplates } from "./gallery";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const templates = [
  { id: "cpu", name: "High CPU", description: "Tells you.", group: "This computer", starter: true },
  { id: "mail", name: "<b>Mail</b> summary", description: "<i>Summed</i> up.", group: "Email", starter: false },
  { id: "pdf", name: "PDFs", description: "Moves them.", group: "This computer", starter: true },
  { id: 7, name: "broken" },
  { id: "page", name: "Page changed", group: "Websites and tools" },
];

describe("the gallery's rows", () => {
  it("groups the templates in the order their groups first appear, dropping rows that aren't templates", () => {
    expect(grouped(readTemplates(templates)).map((g) => [g.group, g.templates.map((t) => t.id)])).toEqual([
      ["This computer", ["cpu", "pdf"]],
      ["Email", ["mail"]],
      ["Websites and tools", ["page"]],
    ]);
  });

  it.each<[string, WorkflowSummary[], string | null, string | null]>([
    ["an empty pipeline on show takes it", [summary("p")], "p", "p"],
    ["a pipeline with steps doesn't", [summary("p", { nodes: [{ id: "a", kind: "note", typeId: "note", position: { x: 0, y: 0 }, config: {} }] })], "p", null],
    ["nothing on show makes a new one", [summary("p")], null, null],
  ])("%s", (_what, workflows, current, into) => expect(intoOf(workflows, current)).toBe(into));
});

const bridge: MockBridge = mockBridge("main");
Object.defineProperty(window, "vantrel", { value: bridge, configurable: true });
const { pipelineStore } = await import("../stores/pipelines");
const { Sheets } = await import("../drafts/Sheets");
const { Sidebar } = await import("../pipelines/Sidebar");
const { FirstRun } = await import("../pipelines/FirstRun");
await import("./Gallery");
await import("../drafts/DraftSheet");
const s = () => pipelineStore().getState();

let root: Root | null = null;
let host: HTMLDivElement;
afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  pipelineStore().setState({ templates: [], draft: null });
});
const settle = () => act(async () => void (await new Promise((r) => setTimeout(r, 0))));

beforeAll(() => {
  bridge
    .on("pipelines_registry", { categories: [], types: [] })
    .on("pipelines_latest_runs", [])
    .on("pipelines_templates", templates)
    .on("pipelines_template_draft", (a: Record<string, unknown>) => ({ id: `d-${a.template}`, name: "Mail summary", slots: [], notes: [] }))
    .on("pipelines_accounts", [])
    .on("pipelines_providers", [])
    .on("pipelines_web_credentials", [])
    .on("pipelines_email_lists", [])
    .on("pipelines_mcp_servers", []);
});

describe.each<[string, WorkflowSummary[], string, string | null]>([
  ["the list's “From a template”, on an empty pipeline", [summary("p")], ".pl-side-tools", "p"],
  ["the first-run panel's “From a template”", [], ".pl-first-buttons", null],
])("%s", (_what, list, row, into) => {
  it("reads the templates, shows them by group as text, and opens the one chosen", async () => {
    bridge.on("pipelines_list", list);
    await s().load();
    pipelineStore().setState({ workflows: list, currentId: list[0]?.id ?? null });
    bridge.calls.length = 0;
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    await act(async () =>
      root!.render(
        <>
          {list.length ? <Sidebar /> : <FirstRun />}
          <Sheets />
        </>,
      ),
    );
    await settle();
    const open = [...host.querySelectorAll<HTMLButtonElement>(`${row} > button`)].find((b) => b.textContent === "From a template")!;
    await act(async () => open.click());
    await settle();
    const sheet = host.querySelector('[data-sheet="gallery"]')!;
    expect(sheet.querySelector("h2")!.textContent).toBe("From a template");
    expect([...sheet.querySelectorAll("h3")].map((h) => h.textContent)).toEqual(["This computer", "Email", "Websites and tools"]);
    const mail = sheet.querySelector<HTMLButtonElement>('[data-template="mail"]')!;
    expect(mail.querySelector("strong")!.textContent).toBe("<b>Mail</b> summary");
    expect(mail.querySelector("b, i")).toBeNull();
    expect(bridge.callsOf("pipelines_templates").length).toBeGreaterThan(0);
    await act(async () => mail.click());
    await settle();
    expect(host.querySelector('[data-sheet="gallery"]')).toBeNull();
    expect(bridge.callsOf("pipelines_template_draft")).toEqual([{ template: "mail" }]);
    expect(s().draft).toMatchObject({ draft: { id: "d-mail" }, into });
    expect(host.querySelector('[data-sheet="draft"] h2')!.textContent).toBe("Set up Mail summary");
  });
});

it("closes with Escape", async () => {
  bridge.on("pipelines_list", [summary("p")]);
  await s().load();
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root!.render(<Sheets />));
  const { openGallery } = await import("./galleryOpen");
  await act(async () => openGallery());
  await settle();
  expect(host.querySelector('[data-sheet="gallery"]')).not.toBeNull();
  await act(async () => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true })));
  expect(host.querySelector('[data-sheet="gallery"]')).toBeNull();
});
