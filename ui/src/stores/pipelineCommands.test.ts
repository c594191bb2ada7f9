import { describe, expect, it } from "vitest";

import { mockBridge, NOT_AVAILABLE } from "../testing/mockBridge";
import { summary } from "../testing/pipelines";
import type { WorkflowSummary } from "../types/pipelines";
import { createAppViewStore } from "./appView";
import { createPipelineStore, type PipelineState } from "./pipelines";

const p: WorkflowSummary = summary("p", { name: "P" });

type Where = (s: PipelineState, answer: unknown) => unknown;
const inError: Where = (s) => s.error;
const inAccounts: Where = (s) => s.accountsError;
const answered: Where = (_s, answer) => answer;
const IMPORT_FAILED = "Couldn't import: ";
const inImportError: Where = (s) => (s.error?.startsWith(IMPORT_FAILED) ? s.error.slice(IMPORT_FAILED.length) : s.error);

// Each action against a back end that has none of these commands yet: it
// reaches its command with the arguments the program declares, and the
// back end's sentence shows where the action's view reads it.
const table: [string, (s: PipelineState) => Promise<unknown>, string, Record<string, unknown>, Where][] = [
  ["run now", (s) => s.runNow("p"), "pipelines_run_now", { id: "p" }, inError],
  ["run again", (s) => s.runAgain("r"), "pipelines_run_again", { runId: "r" }, answered],
  ["clear runs", (s) => s.clearRuns("p"), "pipelines_clear_runs", { workflowId: "p" }, inError],
  ["history page", (s) => s.loadRuns("p"), "pipelines_runs", { workflowId: "p", limit: 50, before: null, beforeId: null }, inError],
  ["open in a window", (s) => s.openWindow("p", 10, 20), "pipelines_open_window", { id: "p", x: 10, y: 20 }, inError],
  ["create", (s) => s.create(), "pipelines_create", { name: "Pipeline 2" }, inError],
  ["duplicate", (s) => s.duplicate("p"), "pipelines_duplicate", { id: "p" }, inError],
  ["delete", (s) => s.remove("p"), "pipelines_delete", { id: "p" }, inError],
  ["from the machine", (s) => s.fromMachine({ kind: "app", app: "x" }), "pipelines_from_machine", { target: { kind: "app", app: "x" } }, inError],
  ["machine trigger", (s) => s.machineTrigger({ kind: "app" }), "pipelines_machine_trigger", { target: { kind: "app" } }, inError],
  ["suggestions switch", (s) => s.setSuggestions(false), "pipelines_set_suggestions", { on: false }, inError],
  ["import", (s) => s.importOpen(), "pipelines_import_open", {}, inImportError],
  ["decide", (s) => s.decide("a", true, { x: 1 }), "pipelines_decide", { id: "a", approve: true, data: { x: 1 } }, answered],
  ["save a list", (s) => s.saveEmailList(null, { name: "L" }), "pipelines_save_email_list", { id: null, list: { name: "L" } }, inAccounts],
  ["delete a list", (s) => s.deleteEmailList("l"), "pipelines_delete_email_list", { id: "l" }, inAccounts],
  ["save a web credential", (s) => s.saveWebCredential("w", {}), "pipelines_save_web_credential", { id: "w", credential: {} }, inAccounts],
  ["remove a web credential", (s) => s.removeWebCredential("w"), "pipelines_remove_web_credential", { id: "w" }, inAccounts],
  ["name a feed", (s) => s.feedNameSave(null, "News"), "pipelines_feed_name_save", { id: null, name: "News" }, inAccounts],
  ["tag a feed", (s) => s.feedTagSave(null, "Red", "red"), "pipelines_feed_tag_save", { id: null, name: "Red", colour: "red" }, inAccounts],
  ["parse addresses", (s) => s.parseEmailAddresses("a@b.c"), "pipelines_parse_email_addresses", { text: "a@b.c" }, inAccounts],
  ["set an OAuth client", (s) => s.setOAuthClient("google", "id", "secret"), "pipelines_set_oauth_client", { provider: "google", clientId: "id", clientSecret: "secret" }, answered],
  ["template draft", (s) => s.openTemplate("t1"), "pipelines_template_draft", { template: "t1" }, (s) => s.draft?.error],
  ["export preview", (s) => s.openExport("p"), "pipelines_export_preview", { workflowId: "p" }, (s) => s.exporting?.error],
  ["plan", (s) => s.planRequest("watch my downloads"), "pipelines_plan", { request: "watch my downloads", existing: [], again: false }, (s) => (s.plan?.stage === "error" ? s.plan.message : null)],
  ["open an AI change", (s) => s.openChange("c"), "ai_apps_open_change", { id: "c" }, inError],
  ["open an AI app's proposal", (s) => s.openProposal("x"), "ai_apps_open_proposal", { id: "x" }, answered],
  ["MCP approve", (s) => s.mcpApprove("m", "h"), "pipelines_mcp_approve", { id: "m", runHash: "h" }, answered],
  ["MCP secret", (s) => s.mcpSetSecret("m", "TOKEN", "v"), "pipelines_mcp_set_secret", { id: "m", name: "TOKEN", value: "v" }, answered],
  ["MCP sign-in", (s) => s.mcpSignIn("m", "  client  "), "pipelines_mcp_sign_in", { id: "m", clientId: "client" }, answered],
  ["MCP sign-in without a client", (s) => s.mcpSignIn("m", "   "), "pipelines_mcp_sign_in", { id: "m", clientId: null }, answered],
  ["MCP add", (s) => s.mcpAdd("Files", { kind: "stdio" }), "pipelines_mcp_add", { name: "Files", transport: { kind: "stdio" }, token: null }, inAccounts],
];

describe("actions over commands not built yet", () => {
  it.each(table)("%s", async (_what, act, cmd, args, where) => {
    const bridge = mockBridge("main");
    bridge.on("pipelines_list", [p]).on("pipelines_registry", { categories: [], types: [] }).on("pipelines_latest_runs", []);
    const store = createPipelineStore({ bridge });
    await store.getState().load();
    const answer = await act(store.getState());
    expect(bridge.callsOf(cmd)).toEqual([args]);
    expect(where(store.getState(), answer)).toBe(NOT_AVAILABLE);
  });

  it("every MCP server action re-reads the server list whatever the outcome", async () => {
    const bridge = mockBridge("main").on("pipelines_mcp_servers", [{ id: "m" }]).on("pipelines_mcp_tools", []);
    const store = createPipelineStore({ bridge });
    for (const act of [(s: PipelineState) => s.mcpTools("m"), (s: PipelineState) => s.mcpDisconnect("m"), (s: PipelineState) => s.mcpRemove("m")]) {
      await act(store.getState());
    }
    expect(bridge.calls.map((c) => c.cmd)).toEqual([
      "pipelines_mcp_tools",
      "pipelines_mcp_servers",
      "pipelines_mcp_disconnect",
      "pipelines_mcp_servers",
      "pipelines_mcp_remove",
      "pipelines_mcp_servers",
    ]);
    expect(store.getState().mcpServers).toEqual([{ id: "m" }]);
  });

  it("a misspelt argument fails in tests, and an unknown command gets the program's answer", async () => {
    const bridge = mockBridge("main");
    await expect(bridge.invoke("pipelines_run_now", { workflowId: "p" })).rejects.toThrow("pipelines_run_now takes no workflowId");
    await expect(bridge.invoke("pipelines_nothing", {})).rejects.toBe("Command pipelines_nothing not found");
  });
});

describe("drafts arriving", () => {
  const registry = {
    categories: [],
    types: [
      { typeId: "local.schedule.every", kind: "trigger", name: "Every", inputs: [], outputs: [{ id: "out", label: "", dataType: "any" }] },
      { typeId: "local.notify.desktop", kind: "action", name: "Notify", inputs: [{ id: "in", label: "", dataType: "any" }], outputs: [] },
    ],
  };
  const proposal = (layout: boolean) => ({
    id: "d2",
    name: "Proposed",
    slots: [],
    notes: [],
    fromApp: "Claude",
    graph: {
      nodes: [
        { id: "b", kind: "action", typeId: "local.notify.desktop", position: { x: 0, y: 0 }, config: {} },
        { id: "a", kind: "trigger", typeId: "local.schedule.every", position: { x: 0, y: 0 }, config: {} },
      ],
      edges: [{ id: "e", fromNode: "a", fromPort: "out", toNode: "b", toPort: "in" }],
      layout,
    },
  });

  it.each([
    ["laid out when it asks", true, { a: { x: 0, y: 0 }, b: { x: 300, y: 0 } }],
    ["as placed when it doesn't", false, { a: { x: 0, y: 0 }, b: { x: 0, y: 0 } }],
  ])("an AI app's proposal opens in the Pipelines view, %s, replacing the open draft", async (_what, layout, places) => {
    const bridge = mockBridge("main");
    bridge
      .on("pipelines_list", [p])
      .on("pipelines_registry", registry)
      .on("pipelines_latest_runs", [])
      .on("ai_apps_open_proposal", proposal(layout))
      .on("pipelines_draft_discard", null)
      .on("pipelines_accounts", [])
      .on("pipelines_providers", [])
      .on("pipelines_web_credentials", [])
      .on("pipelines_email_lists", [])
      .on("pipelines_mcp_servers", []);
    const appView = createAppViewStore(null, () => 1200);
    const store = createPipelineStore({ bridge, appView });
    store.getState().setDraft({ draft: { id: "d1", name: "Older" }, into: null, busy: false, error: null });
    expect(await store.getState().openProposal("x")).toBeNull();
    const s = store.getState();
    expect(s.loaded).toBe(true);
    expect(appView.getState().view).toBe("pipelines");
    const graph = (s.draft?.draft as { graph: { nodes: { id: string; position: unknown }[] } }).graph;
    expect(Object.fromEntries(graph.nodes.map((n) => [n.id, n.position]))).toEqual(places);
    expect(bridge.callsOf("pipelines_draft_discard")).toEqual([{ draftId: "d1" }]);
    expect(bridge.callsOf("pipelines_accounts")).toHaveLength(1);
    expect(bridge.callsOf("pipelines_mcp_servers")).toHaveLength(1);
  });

  it("a finish that fails keeps the draft open with the sentence", async () => {
    const bridge = mockBridge("main");
    bridge.on("pipelines_list", [p]).on("pipelines_registry", registry).on("pipelines_latest_runs", []);
    bridge.fail("pipelines_draft_finish", "One of the choices is no longer there. Open it again.");
    const store = createPipelineStore({ bridge });
    await store.getState().load();
    store.getState().setDraft({ draft: { id: "d1", name: "Mine" }, into: null, busy: false, error: null });
    expect(await store.getState().finishDraft({}, null)).toBeNull();
    expect(store.getState().draft).toMatchObject({ busy: false, error: "One of the choices is no longer there. Open it again." });
  });
});
