import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { mockBridge, NOT_AVAILABLE, type MockBridge } from "../testing/mockBridge";
import { summary } from "../testing/pipelines";
import type { Node, WorkflowSummary } from "../types/pipelines";
import { createPipelineStore, MOST_HELD, SWITCHED_OFF } from "./pipelines";

function node(id: string, extra: Partial<Node> = {}): Node {
  return { id, kind: "action", typeId: "local.file.move", position: { x: 0, y: 0 }, config: {}, ...extra };
}

function pipeline(id: string, extra: Partial<WorkflowSummary> = {}): WorkflowSummary {
  return summary(id, { nodes: [node(`${id}-a`), node(`${id}-b`, { position: { x: 300, y: 0 } })], ...extra });
}

type State = ReturnType<ReturnType<typeof createPipelineStore>["getState"]>;

const saveAnswer = (args: Record<string, unknown>) => ({ ...(args.workflow as object), problems: [], updatedAt: 2 });

async function started(list: WorkflowSummary[], script?: (b: MockBridge) => void, label = "main", search = "") {
  const bridge = mockBridge(label);
  bridge.on("pipelines_registry", { categories: [], types: [] });
  bridge.on("pipelines_list", list);
  bridge.on("pipelines_latest_runs", []);
  bridge.on("pipelines_save", saveAnswer);
  script?.(bridge);
  const store = createPipelineStore({ bridge, search });
  await store.getState().load();
  return { bridge, store, s: () => store.getState() };
}

const typeInto = (s: () => ReturnType<ReturnType<typeof createPipelineStore>["getState"]>, id: string, text: string) =>
  s().edit(id, (w) => ({ ...w, nodes: w.nodes.map((n) => (n.id === `${id}-a` ? { ...n, config: { text } } : n)) }), "text");

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
});
afterEach(() => vi.useRealTimers());

describe("saving", () => {
  it.each([
    ["ten keystrokes within 1.5 s", 100, 1],
    ["a pause longer than 1.5 s before each", 1600, 10],
  ])("%s make the expected undo steps", async (_what, gap, steps) => {
    const { s, store } = await started([pipeline("p")]);
    for (let i = 1; i <= 10; i++) {
      typeInto(s, "p", "x".repeat(i));
      await vi.advanceTimersByTimeAsync(gap);
    }
    expect(store.keep.histories.get("p")!.past).toHaveLength(steps);
  });

  it("edits of different settings in quick succession are separate steps", async () => {
    const { s } = await started([pipeline("p")]);
    for (const key of ["to", "subject", "to", "subject"]) {
      s().edit("p", (w) => ({ ...w, nodes: w.nodes.map((n) => ({ ...n, config: { ...n.config, [key]: `${n.config?.[key] ?? ""}x` } })) }), key);
      await vi.advanceTimersByTimeAsync(100);
    }
    s().edit("p", (w) => ({ ...w, name: "renamed" }));
    s().edit("p", (w) => ({ ...w, name: "renamed again" }));
    expect(s().canUndo("p")).toBe(true);
    let steps = 0;
    while (s().canUndo("p")) {
      s().undo("p");
      steps++;
    }
    expect(steps).toBe(6);
  });

  it("saves once, 500 ms after the last edit", async () => {
    const { s, bridge } = await started([pipeline("p")]);
    typeInto(s, "p", "a");
    await vi.advanceTimersByTimeAsync(400);
    typeInto(s, "p", "ab");
    await vi.advanceTimersByTimeAsync(499);
    expect(bridge.callsOf("pipelines_save")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    const saves = bridge.callsOf("pipelines_save");
    expect(saves).toHaveLength(1);
    expect((saves[0].workflow as WorkflowSummary).nodes[0].config).toEqual({ text: "ab" });
    expect(Object.keys(saves[0].workflow as object).sort()).toEqual(
      ["createdAt", "edges", "enabled", "id", "name", "nodes", "updatedAt"],
    );
  });

  // What the header says comes from the save's answer: here, how many steps and wires it saw.
  const counted = (a: Record<string, unknown>) => {
    const w = a.workflow as WorkflowSummary;
    return { ...saveAnswer(a), problems: [`${w.nodes.length} steps, ${w.edges.length} wires`] };
  };
  const wire = { id: "e", fromNode: "p-a", fromPort: "out", toNode: "p-b", toPort: "in" };
  it.each([
    ["a step added", (w: WorkflowSummary) => ({ ...w, nodes: [...w.nodes, node("p-c")] }), ["3 steps, 0 wires"]],
    ["a step taken away", (w: WorkflowSummary) => ({ ...w, nodes: w.nodes.slice(1) }), ["1 steps, 0 wires"]],
    ["a step of another kind", (w: WorkflowSummary) => ({ ...w, nodes: [node("p-a", { typeId: "local.schedule.every" }), w.nodes[1]] }), ["2 steps, 0 wires"]],
    ["a wire added", (w: WorkflowSummary) => ({ ...w, edges: [wire] }), ["2 steps, 1 wires"]],
    ["a step moved", (w: WorkflowSummary) => ({ ...w, nodes: [{ ...w.nodes[0], position: { x: 40, y: 40 } }, w.nodes[1]] }), ["as loaded"]],
    ["the pipeline renamed", (w: WorkflowSummary) => ({ ...w, name: "Renamed" }), ["as loaded"]],
  ])("%s: the problems shown at once are the answer's, or wait for the pause", async (_what, change, shown) => {
    const { s, bridge } = await started([pipeline("p", { problems: ["as loaded"] })], (b) => b.on("pipelines_save", counted));
    s().edit("p", change);
    await vi.advanceTimersByTimeAsync(0);
    expect(s().workflows[0].problems).toEqual(shown);
    await vi.advanceTimersByTimeAsync(500);
    expect(bridge.callsOf("pipelines_save")).toHaveLength(1);
  });

  it("a step added while a setting waits for its pause saves both, and undoing it says at once what the graph before it lacks", async () => {
    const { s, bridge } = await started([pipeline("p")], (b) => b.on("pipelines_save", counted));
    typeInto(s, "p", "typed");
    s().edit("p", (w) => ({ ...w, nodes: [...w.nodes, node("p-c")] }));
    await vi.advanceTimersByTimeAsync(0);
    s().undo("p");
    await vi.advanceTimersByTimeAsync(0);
    expect(s().workflows[0].problems).toEqual(["2 steps, 0 wires"]);
    const saves = bridge.callsOf("pipelines_save").map((a) => (a.workflow as WorkflowSummary).nodes);
    expect(saves.map((n) => n.length)).toEqual([3, 2]);
    expect(saves[0][0].config).toEqual({ text: "typed" });
  });

  it("flushes the pending save before another pipeline is shown", async () => {
    const { s, bridge } = await started([pipeline("p"), pipeline("q")]);
    typeInto(s, "p", "a");
    await s().select("q");
    expect(bridge.callsOf("pipelines_save").map((a) => (a.workflow as WorkflowSummary).id)).toEqual(["p"]);
    expect(s().currentId).toBe("q");
  });

  it("flushes the pending save of one pipeline when another is edited", async () => {
    const { s, bridge } = await started([pipeline("p"), pipeline("q")]);
    typeInto(s, "p", "a");
    typeInto(s, "q", "b");
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.callsOf("pipelines_save").map((a) => (a.workflow as WorkflowSummary).id)).toEqual(["p"]);
    await vi.advanceTimersByTimeAsync(500);
    expect(bridge.callsOf("pipelines_save").map((a) => (a.workflow as WorkflowSummary).id)).toEqual(["p", "q"]);
  });

  it("is flushed only once the save already sent is answered too", async () => {
    const { s, bridge } = await started([pipeline("p")]);
    let answer!: () => void;
    bridge.on("pipelines_save", (a: Record<string, unknown>) => new Promise((resolve) => (answer = () => resolve(saveAnswer(a)))));
    typeInto(s, "p", "a");
    await vi.advanceTimersByTimeAsync(500);
    let flushed = false;
    void s().flushSave().then(() => (flushed = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(flushed).toBe(false);
    answer();
    await vi.advanceTimersByTimeAsync(0);
    expect(flushed).toBe(true);
    expect(bridge.callsOf("pipelines_save")).toHaveLength(1);
  });

  it.each([
    ["a refused save", () => Promise.reject("That pipeline no longer exists."), "Couldn't save: That pipeline no longer exists."],
    ["a pipeline switched off for review", (a: Record<string, unknown>) => ({ ...saveAnswer(a), switchedOffForReview: true }), SWITCHED_OFF],
    ["a save that goes through", saveAnswer, null],
  ])("%s shows its sentence", async (_what, answer, shown) => {
    const { s, bridge, store } = await started([pipeline("p")]);
    store.setState({ error: "earlier" });
    bridge.on("pipelines_save", answer);
    typeInto(s, "p", "a");
    await vi.advanceTimersByTimeAsync(500);
    expect(s().error).toBe(shown);
  });

  it("leaves a sentence set while the save was on its way", async () => {
    const { s, bridge, store } = await started([pipeline("p")]);
    let answer!: () => void;
    bridge.on("pipelines_save", (a: Record<string, unknown>) => new Promise((resolve) => (answer = () => resolve(saveAnswer(a)))));
    store.setState({ error: "before the edit" });
    typeInto(s, "p", "a");
    await vi.advanceTimersByTimeAsync(500);
    store.setState({ error: "That wire can't connect." });
    answer();
    await vi.advanceTimersByTimeAsync(0);
    expect(s().error).toBe("That wire can't connect.");
  });

  it("keeps edits whose save failed, and says so again when the pipeline is shown again", async () => {
    const { s, bridge } = await started([pipeline("p"), pipeline("q")]);
    s().subscribe();
    const refused = "A pipeline can have at most 500 nodes.";
    bridge.fail("pipelines_save", refused);
    typeInto(s, "p", "unsaved");
    await vi.advanceTimersByTimeAsync(500);
    expect(s().error).toBe(`Couldn't save: ${refused}`);
    await s().select("q");
    expect(s().error).toBeNull();
    // Another window's change: the listing has p as the disk holds it.
    bridge.on("pipelines_list", [pipeline("p"), pipeline("q", { name: "renamed elsewhere" })]);
    bridge.send("pipelines_changed", "pipeline-q");
    await vi.advanceTimersByTimeAsync(150);
    expect(s().workflows.map((w) => w.name)).toEqual(["Pipeline p", "renamed elsewhere"]);
    expect(s().workflows[0].nodes[0].config).toEqual({ text: "unsaved" });
    expect(s().canUndo("p")).toBe(true);
    await s().select("p");
    expect(s().error).toBe(`Couldn't save: ${refused}`);
    // Once a save goes through, nothing is tried again.
    bridge.on("pipelines_save", saveAnswer);
    await s().select("q");
    await s().select("p");
    expect(s().error).toBeNull();
    const saved = bridge.callsOf("pipelines_save").length;
    await s().select("q");
    await s().select("p");
    expect(bridge.callsOf("pipelines_save")).toHaveLength(saved);
  });

  it("merges the six answer members and keeps the local graph", async () => {
    const { s, bridge } = await started([pipeline("p")]);
    bridge.on("pipelines_save", (a: Record<string, unknown>) => ({
      ...(a.workflow as object),
      nodes: [],
      name: "from the back end",
      problems: ["Pick an account."],
      missingAccess: [{ accountId: "acc", provider: "google", email: "a@b.c", scopes: ["s"] }],
      needsOllama: "Start Ollama.",
      nodeAccounts: { "p-a": "acc" },
      enabled: true,
      updatedAt: 99,
    }));
    bridge.on("pipelines_watched_apps", [{ app: "x" }]);
    typeInto(s, "p", "a");
    await vi.advanceTimersByTimeAsync(500);
    const w = s().workflows[0];
    expect(w).toMatchObject({
      problems: ["Pick an account."],
      missingAccess: [{ accountId: "acc" }],
      needsOllama: "Start Ollama.",
      nodeAccounts: { "p-a": "acc" },
      enabled: true,
      updatedAt: 99,
      name: "Pipeline p",
    });
    expect(w.nodes).toHaveLength(2);
    // A saved pipeline that is on re-reads the watched apps.
    expect(s().watched).toEqual([{ app: "x" }]);
  });
});

describe("reloading after pipelines_changed", () => {
  async function listening(list: WorkflowSummary[], label = "main") {
    const env = await started(list, undefined, label);
    env.s().subscribe();
    await vi.advanceTimersByTimeAsync(0);
    const lists = () => env.bridge.callsOf("pipelines_list").length;
    return { ...env, lists, before: lists() };
  }

  it.each([
    ["an event from this window", ["main"], 0],
    ["one event from another window", ["pipeline-p"], 1],
    ["five events within 150 ms", ["a", "b", "c", "d", "e"], 1],
  ])("%s: reads counted", async (_what, labels, reads) => {
    const { bridge, lists, before } = await listening([pipeline("p")]);
    for (const from of labels) {
      bridge.send("pipelines_changed", from);
      await vi.advanceTimersByTimeAsync(30);
    }
    await vi.advanceTimersByTimeAsync(150);
    expect(lists() - before).toBe(reads);
  });

  it("keeps the local graph of a pipeline with a pending save and takes only enabled", async () => {
    const { s, bridge } = await listening([pipeline("p")]);
    typeInto(s, "p", "local");
    bridge.on("pipelines_list", [pipeline("p", { enabled: true, name: "renamed elsewhere", nodes: [] })]);
    bridge.send("pipelines_changed", "pipeline-p");
    await vi.advanceTimersByTimeAsync(150);
    const w = s().workflows[0];
    expect(w.enabled).toBe(true);
    expect(w.name).toBe("Pipeline p");
    expect(w.nodes[0].config).toEqual({ text: "local" });
  });

  // The listing is read before the edit reaches the disk: it holds p as it
  // was, which must not replace what the user just chose.
  it.each([
    ["its save is still on its way", ["edit", "save sent", "listing asked", "listing answered", "save answered"]],
    ["its save was on its way when the listing was asked", ["edit", "save sent", "listing asked", "save answered", "listing answered"]],
    ["it was made after the listing was asked, and saved before that answered", ["listing asked", "edit", "save sent", "save answered", "listing answered"]],
  ])("keeps an edit when %s, and takes the next listing", async (_what, steps) => {
    const { s, bridge } = await listening([pipeline("p")]);
    const stale = [pipeline("p")];
    let answerSave = () => {};
    let answerList = () => {};
    bridge.on("pipelines_save", (a: Record<string, unknown>) => new Promise((resolve) => (answerSave = () => resolve(saveAnswer(a)))));
    bridge.on("pipelines_list", () => new Promise((resolve) => (answerList = () => resolve(stale))));
    const step: Record<string, () => unknown> = {
      edit: () => typeInto(s, "p", "chosen"),
      "save sent": () => vi.advanceTimersByTimeAsync(500),
      "save answered": () => answerSave(),
      "listing asked": () => {
        bridge.send("pipelines_changed", "pipeline-q");
        return vi.advanceTimersByTimeAsync(150);
      },
      "listing answered": () => answerList(),
    };
    for (const name of steps) {
      await step[name]();
      await vi.advanceTimersByTimeAsync(0);
    }
    expect(bridge.callsOf("pipelines_save")).toHaveLength(1);
    expect(s().workflows[0].nodes[0].config).toEqual({ text: "chosen" });
    // Asked for once the edit is on disk, the listing is taken as it stands.
    const now = s().workflows[0];
    bridge.on("pipelines_list", [{ ...now, name: "renamed elsewhere" }]);
    bridge.send("pipelines_changed", "pipeline-q");
    await vi.advanceTimersByTimeAsync(150);
    expect(s().workflows[0].name).toBe("renamed elsewhere");
  });

  it("forgets the undo history of a pipeline whose graph changed elsewhere, and prunes the selection", async () => {
    const { s, bridge, store } = await listening([pipeline("p"), pipeline("q")]);
    typeInto(s, "p", "one");
    typeInto(s, "q", "two");
    await vi.advanceTimersByTimeAsync(500);
    s().setSelection(["p-a", "p-b"]);
    const tick = s().undoTick;
    const p = s().workflows[0];
    const q = s().workflows[1];
    bridge.on("pipelines_list", [{ ...p, nodes: [p.nodes[1]] }, q]);
    bridge.send("pipelines_changed", "pipeline-p");
    await vi.advanceTimersByTimeAsync(150);
    expect(s().canUndo("p")).toBe(false);
    expect(s().canUndo("q")).toBe(true);
    expect(store.keep.histories.has("p")).toBe(false);
    expect(s().selection).toEqual(["p-b"]);
    expect(s().selectedNodeId).toBeNull();
    expect(s().undoTick).toBe(tick + 1);
  });

  it("keeps the undo history when another window's change leaves this pipeline as this window saved it", async () => {
    const { s, bridge } = await listening([pipeline("p"), pipeline("q")]);
    const frame: Node = { id: "g", kind: "group", typeId: "core.group", position: { x: 0, y: 0 }, config: { title: "Group", width: 300, height: 200 }, parent: null };
    s().edit("p", (w) => ({ ...w, nodes: [frame, ...w.nodes] }));
    await vi.advanceTimersByTimeAsync(500);
    // The back end's listing: members in its own order, settings sorted, no empty parent.
    const listed = (w: WorkflowSummary) => ({
      ...w,
      nodes: w.nodes.map(({ parent, config, ...n }) => ({ ...n, config: Object.fromEntries(Object.entries(config ?? {}).sort()), ...(parent ? { parent } : {}) })),
    });
    bridge.on("pipelines_list", [listed(s().workflows[0]), { ...pipeline("q"), name: "renamed elsewhere" }]);
    bridge.send("pipelines_changed", "pipeline-q");
    await vi.advanceTimersByTimeAsync(150);
    expect(s().workflows[1].name).toBe("renamed elsewhere");
    expect(s().canUndo("p")).toBe(true);
    s().undo("p");
    expect(s().workflows[0].nodes.map((n) => n.id)).toEqual(["p-a", "p-b"]);
  });

  it("moves to the first pipeline when the shown one is gone, unless the window shows one pipeline", async () => {
    for (const [label, search, shown] of [
      ["main", "", "q"],
      ["pipeline-p", "?pipeline=p", "p"],
    ]) {
      const env = await started([pipeline("p"), pipeline("q")], undefined, label, search);
      await env.s().select("p");
      env.s().subscribe();
      env.bridge.on("pipelines_list", [pipeline("q")]);
      env.bridge.send("pipelines_changed", "other");
      await vi.advanceTimersByTimeAsync(150);
      expect(env.s().currentId).toBe(shown);
    }
  });
});

describe("the registry", () => {
  const kinds = { categories: [], types: [{ typeId: "local.file.move" }] };

  it.each([
    ["a main window with pipelines", [pipeline("p")], "", true],
    ["a pipeline's own window", [pipeline("p")], "?pipeline=p", true],
    ["a main window with none", [], "", false],
  ])("%s: read with the list when one is drawn", async (_what, list, search, drawn) => {
    const bridge = mockBridge("main").on("pipelines_registry", kinds).on("pipelines_list", list).on("pipelines_latest_runs", []);
    const store = createPipelineStore({ bridge, search });
    const firstLoaded: unknown[] = [];
    store.subscribe((now, before) => {
      if (now.loaded && !before.loaded) firstLoaded.push(now.registry);
    });
    await store.getState().load();
    // The list is drawn with its steps' kinds, never without them first.
    expect(firstLoaded).toEqual([drawn ? kinds : null]);
    expect(bridge.callsOf("pipelines_registry")).toHaveLength(drawn ? 1 : 0);
  });

  it.each([
    ["a pipeline made", (s: State) => void s.create("New")],
    ["another window's pipeline", (_s: State, b: MockBridge) => {
      b.on("pipelines_list", [pipeline("p")]);
      b.send("pipelines_changed", "other");
    }],
    ["a template's draft", (s: State) => void s.openTemplate("t")],
    ["a view that reads it", (s: State) => void s.needRegistry()],
  ])("is asked for once with %s", async (_what, act) => {
    const { s, bridge } = await started([], (b) => {
      b.on("pipelines_registry", kinds);
      b.on("pipelines_create", pipeline("n"));
      b.on("pipelines_template_draft", { graph: { nodes: [], edges: [] } });
    });
    s().subscribe();
    expect(bridge.callsOf("pipelines_registry")).toHaveLength(0);
    act(s(), bridge);
    await vi.advanceTimersByTimeAsync(150);
    expect(s().registry).toEqual(kinds);
    expect(bridge.callsOf("pipelines_registry")).toHaveLength(1);
  });

  it("is not asked for again by every change of the store while it is refused", async () => {
    const { s, bridge } = await started([pipeline("p")], (b) => b.fail("pipelines_registry", "not yet"));
    s().subscribe();
    const asked = bridge.callsOf("pipelines_registry").length;
    for (let i = 0; i < 5; i++) {
      bridge.send("pipelines_approvals", [{ id: `a${i}` }]);
      await vi.advanceTimersByTimeAsync(10);
    }
    expect(s().approvals).toEqual([{ id: "a4" }]);
    expect(bridge.callsOf("pipelines_registry")).toHaveLength(asked);
  });

  it("is asked for again after a refusal", async () => {
    const { s, bridge } = await started([], (b) => b.fail("pipelines_registry", "not yet"));
    await expect(s().needRegistry()).rejects.toBe("not yet");
    bridge.on("pipelines_registry", kinds);
    await expect(s().needRegistry()).resolves.toEqual(kinds);
    expect(s().registry).toEqual(kinds);
    expect(bridge.callsOf("pipelines_registry")).toHaveLength(2);
  });
});

describe("a first read the store refused", () => {
  const closed = "Pipelines are unavailable: no database";

  it("is done again whole at the next change, and its sentence goes", async () => {
    const { s, bridge } = await started([], (b) => {
      b.fail("pipelines_list", closed);
      b.fail("pipelines_latest_runs", closed);
    });
    s().subscribe();
    expect(s().error).toBe(closed);
    expect(s().workflows).toEqual([]);
    bridge.on("pipelines_list", [pipeline("p"), pipeline("q")]);
    bridge.on("pipelines_latest_runs", [{ id: "r1", workflowId: "q", startedAt: 5, status: "ok" }]);
    bridge.on("pipelines_run", null);
    bridge.send("pipelines_changed", "start");
    await vi.advanceTimersByTimeAsync(150);
    expect(s().workflows.map((w) => w.id)).toEqual(["p", "q"]);
    expect(s().currentId).toBe("p");
    expect(Object.keys(s().lastRuns)).toEqual(["q"]);
    expect(s().error).toBeNull();
    // Once read, a change reloads the list alone again; the registry came
    // with the first list that held pipelines.
    bridge.send("pipelines_changed", "start");
    await vi.advanceTimersByTimeAsync(150);
    expect(bridge.callsOf("pipelines_registry")).toHaveLength(1);
    expect(bridge.callsOf("pipelines_list")).toHaveLength(3);
  });

  it("while the keyring is asked for the key, says what it waits for instead of the refusal", async () => {
    const waiting = "Pipelines are unavailable: waiting for the keyring";
    const { s, bridge } = await started([], (b) => {
      b.fail("pipelines_list", waiting);
      b.fail("pipelines_latest_runs", waiting);
      b.on("pipelines_keyring", "asking");
    });
    s().subscribe();
    expect(s()).toMatchObject({ keyring: "asking", error: null, loaded: true });
    // The user answered the keyring's window: the store opens.
    bridge.on("pipelines_list", [pipeline("p")]);
    bridge.on("pipelines_latest_runs", []);
    bridge.on("pipelines_run", null);
    bridge.on("pipelines_keyring", null);
    bridge.send("pipelines_changed", "start");
    await vi.advanceTimersByTimeAsync(150);
    expect(s()).toMatchObject({ keyring: null, error: null });
    expect(s().workflows.map((w) => w.id)).toEqual(["p"]);
  });

  it.each([
    { keyring: "noKey", refused: false, shown: { keyring: "noKey", error: null } },
    { keyring: null, refused: true, shown: { keyring: null, error: closed } },
    { keyring: "noKey", refused: true, shown: { keyring: "noKey", error: closed } },
  ])("with the keyring $keyring and the list refused $refused: $shown", async ({ keyring, refused, shown }) => {
    const { s } = await started([], (b) => {
      if (refused) b.fail("pipelines_list", closed);
      b.on("pipelines_keyring", keyring);
    });
    expect(s()).toMatchObject(shown);
  });

  it("keeps a sentence another action left, and says the store's again when it still refuses", async () => {
    const { s, bridge, store } = await started([], (b) => b.fail("pipelines_list", closed));
    s().subscribe();
    store.setState({ error: "Couldn't save: disk full" });
    bridge.send("pipelines_changed", "start");
    await vi.advanceTimersByTimeAsync(150);
    expect(s().error).toBe(closed);
    bridge.on("pipelines_list", []);
    store.setState({ error: "Couldn't save: disk full" });
    bridge.send("pipelines_changed", "start");
    await vi.advanceTimersByTimeAsync(150);
    expect(s().error).toBe("Couldn't save: disk full");
  });
});

describe("undo", () => {
  it("keeps at most 100 steps: the 101st edit drops the oldest", async () => {
    const { s } = await started([pipeline("p")]);
    for (let i = 1; i <= 101; i++) s().edit("p", (w) => ({ ...w, name: `name ${i}` }));
    for (let i = 0; i < 101; i++) s().undo("p");
    // The original name is gone for good; undo stops at the first edit.
    expect(s().workflows[0].name).toBe("name 1");
    expect(s().canUndo("p")).toBe(false);
  });

  it("redoes what was undone, and a new edit clears the redo list", async () => {
    const { s } = await started([pipeline("p")]);
    s().rename("p", "one");
    await vi.advanceTimersByTimeAsync(2000);
    s().rename("p", "two");
    s().undo("p");
    expect(s().workflows[0].name).toBe("one");
    s().redo("p");
    expect(s().workflows[0].name).toBe("two");
    s().undo("p");
    s().rename("p", "three");
    expect(s().canRedo("p")).toBe(false);
  });

  it("an edit that changes nothing records nothing", async () => {
    const { s } = await started([pipeline("p")]);
    s().edit("p", (w) => ({ ...w }));
    expect(s().canUndo("p")).toBe(false);
  });

  it("schedules a save, closes the picker and prunes the selection", async () => {
    const { s, bridge } = await started([pipeline("p")]);
    s().edit("p", (w) => ({ ...w, nodes: [...w.nodes, node("added")] }));
    await vi.advanceTimersByTimeAsync(500);
    s().setSelection(["added"]);
    s().openPicker({ stage: "next", nodeId: "added" });
    s().setSelection(["added"]);
    s().undo("p");
    expect(s().picker).toBeNull();
    expect(s().selection).toEqual([]);
    await vi.advanceTimersByTimeAsync(500);
    const saves = bridge.callsOf("pipelines_save");
    expect(saves).toHaveLength(2);
    expect((saves[1].workflow as WorkflowSummary).nodes.map((n) => n.id)).toEqual(["p-a", "p-b"]);
  });
});

describe("node selection and the picker", () => {
  it.each([
    ["“Done, edit settings” after a step was added", { stage: "next", nodeId: "p-a" }, "p-a"],
    ["a step left without its account", { stage: "pick", at: { x: 0, y: 0 } }, "p-b"],
    ["a new account chosen in the sends-through list", { stage: "link", nodeId: "p-a", at: null }, "p-b"],
  ] as const)("%s closes the picker and shows that step", async (_what, picker, chosen) => {
    const { s } = await started([pipeline("p")]);
    s().openPicker(picker);
    s().selectNode(chosen);
    expect(s().picker).toBeNull();
    expect({ selectedNodeId: s().selectedNodeId, selection: s().selection }).toEqual({ selectedNodeId: chosen, selection: [chosen] });
  });

  it("clearing the selection leaves an open picker open", async () => {
    const { s } = await started([pipeline("p")]);
    s().openPicker({ stage: "pick", at: null });
    s().selectNode(null);
    expect(s().picker).toEqual({ stage: "pick", at: null });
  });
});

describe("reordering", () => {
  const five = ["a", "b", "c", "d", "e"].map((id) => pipeline(id));
  it.each([
    ["the third to slot 0", "c", 0, ["c", "a", "b", "d", "e"]],
    ["the first to slot 3", "a", 3, ["b", "c", "a", "d", "e"]],
    ["the second to the end", "b", 5, ["a", "c", "d", "e", "b"]],
    ["the last past the end", "e", 9, ["a", "b", "c", "d", "e"]],
  ])("moves %s", async (_what, id, slot, order) => {
    const { s, bridge } = await started(five, (b) => b.on("pipelines_reorder", null));
    await s().reorder(id, slot);
    expect(s().workflows.map((w) => w.id)).toEqual(order);
    expect(bridge.callsOf("pipelines_reorder")).toEqual([{ ids: order }]);
  });

  it("restores the order when the back end refuses it", async () => {
    const { s } = await started(five, (b) => b.fail("pipelines_reorder", "The database is busy."));
    await s().reorder("c", 0);
    expect(s().workflows.map((w) => w.id)).toEqual(["a", "b", "c", "d", "e"]);
    expect(s().error).toBe("Couldn't move it: The database is busy.");
  });
});

describe("switching on and off", () => {
  const line = (isNew: boolean) => ({ class: "sendsOut", text: "Sends e-mail", keys: [], new: isNew, sensitive: false });

  it.each([
    ["on with a new permission line", true, [line(false), line(true)], true, false],
    ["on with only known lines", true, [line(false)], false, true],
    ["off", false, [line(true)], false, true],
  ])("switching %s", async (_what, enabled, lines, reviews, switched) => {
    const { s, bridge } = await started([pipeline("p", { enabled: !enabled })], (b) => {
      b.on("pipelines_permissions", lines);
      b.on("pipelines_set_enabled", (a: Record<string, unknown>) => pipeline("p", { enabled: a.enabled as boolean }));
    });
    await s().setEnabled("p", enabled);
    expect(s().review !== null).toBe(reviews);
    expect(bridge.callsOf("pipelines_set_enabled").length > 0).toBe(switched);
    expect(s().workflows[0].enabled).toBe(switched ? enabled : !enabled);
    if (!enabled) expect(bridge.callsOf("pipelines_permissions")).toHaveLength(0);
  });

  it("accepting the review switches on with accept: true", async () => {
    const { s, bridge } = await started([pipeline("p")], (b) => {
      b.on("pipelines_permissions", [line(true)]);
      b.on("pipelines_set_enabled", () => pipeline("p", { enabled: true }));
    });
    await s().setEnabled("p", true);
    expect(s().review).toEqual({ workflowId: "p", lines: [line(true)], busy: false });
    await s().acceptReview();
    expect(bridge.callsOf("pipelines_set_enabled")).toEqual([{ id: "p", enabled: true, accept: true }]);
    expect(s().review).toBeNull();
    expect(s().workflows[0].enabled).toBe(true);
  });

  it("a failure shows that pipeline with the sentence", async () => {
    const { s } = await started([pipeline("p"), pipeline("q", { problems: ["Pick an account."] })], (b) =>
      b.fail("pipelines_set_enabled", "Review what this pipeline may do first."),
    );
    await s().setEnabled("q", true);
    expect(s().currentId).toBe("q");
    expect(s().error).toBe("Review what this pipeline may do first.");
  });
});

describe("step clipboard", () => {
  function grouped(): WorkflowSummary {
    return pipeline("p", {
      nodes: [
        node("g", { kind: "group", typeId: "core.group", position: { x: 100, y: 100 }, config: { width: 600, height: 400 } }),
        node("c1", { parent: "g", position: { x: 40, y: 80 } }),
        node("c2", { parent: "g", position: { x: 300, y: 80 } }),
        node("t", { position: { x: 900, y: 100 } }),
        node("e", { kind: "empty", typeId: "core.empty", position: { x: 900, y: 400 } }),
      ],
      edges: [
        { id: "e1", fromNode: "c1", fromPort: "out", toNode: "c2", toPort: "in" },
        { id: "e2", fromNode: "c2", fromPort: "out", toNode: "t", toPort: "in" },
      ],
    });
  }

  it("copying a group takes its children; paste renews ids, keeps children relative and puts groups first", async () => {
    const { s } = await started([grouped()]);
    s().setSelection(["g", "e"]);
    s().copy();
    s().paste({ x: 1000, y: 1000 });
    const w = s().workflows[0];
    expect(w.nodes).toHaveLength(8);
    const pasted = w.nodes.filter((n) => s().selection.includes(n.id));
    expect(pasted).toHaveLength(3);
    const olds = new Set(["g", "c1", "c2", "t", "e"]);
    expect(pasted.every((n) => !olds.has(n.id))).toBe(true);
    const group = pasted.find((n) => n.kind === "group")!;
    expect(w.nodes[0]).toBe(group);
    expect(group.position).toEqual({ x: 1000, y: 1000 });
    const children = pasted.filter((n) => n.parent === group.id).map((n) => n.position);
    expect(children).toEqual([{ x: 40, y: 80 }, { x: 300, y: 80 }]);
    const newEdges = w.edges.slice(2);
    expect(newEdges).toHaveLength(1);
    expect(newEdges[0].id).not.toBe("e1");
    expect(new Set([newEdges[0].fromNode, newEdges[0].toNode])).toEqual(
      new Set(pasted.filter((n) => n.parent === group.id).map((n) => n.id)),
    );
  });

  it("a child copied without its group lands at its absolute place, 40 further when pasted off the canvas", async () => {
    const { s } = await started([grouped()]);
    s().setSelection(["c2", "t"]);
    s().copy();
    s().paste(null);
    const pasted = s().workflows[0].nodes.filter((n) => s().selection.includes(n.id));
    expect(pasted.map((n) => [n.parent ?? null, n.position])).toEqual([
      [null, { x: 440, y: 220 }],
      [null, { x: 940, y: 140 }],
    ]);
    expect(s().workflows[0].edges).toHaveLength(3);
  });

  it("cut removes the selection and clears it; duplicate leaves the clipboard as it was", async () => {
    const { s } = await started([grouped()]);
    s().setSelection(["t"]);
    s().cut();
    expect(s().workflows[0].nodes.map((n) => n.id)).toEqual(["g", "c1", "c2", "e"]);
    expect(s().workflows[0].edges.map((e) => e.id)).toEqual(["e1"]);
    expect(s().selection).toEqual([]);
    s().setSelection(["c1"]);
    s().duplicateSelection();
    expect(s().workflows[0].nodes).toHaveLength(5);
    s().paste({ x: 0, y: 0 });
    // The cut step is still on the clipboard.
    const last = s().workflows[0].nodes.at(-1)!;
    expect(last.typeId).toBe("local.file.move");
    expect(last.position).toEqual({ x: 0, y: 0 });
    expect(s().workflows[0].nodes).toHaveLength(6);
  });

  it("a group with a pasted child grows to hold it", async () => {
    const { s } = await started([grouped()]);
    s().edit("p", (w) => ({ ...w, nodes: [...w.nodes, node("far", { parent: "g", position: { x: 900, y: -30 } })] }));
    const g = s().workflows[0].nodes.find((n) => n.id === "g")!;
    expect(g.position).toEqual({ x: 100, y: 2 });
    expect(g.config).toEqual({ width: 900 + 220 + 32, height: 400 + 98 });
    expect(s().workflows[0].nodes.find((n) => n.id === "c1")!.position).toEqual({ x: 40, y: 178 });
  });
});

describe("account actions", () => {
  const account = (extra = {}) => ({
    id: "acc",
    provider: "google",
    displayName: "Ann's bot",
    email: "ann@example.com",
    scopes: [],
    ownClient: false,
    ...extra,
  });

  it.each([
    ["an OAuth account", "addAccount", ["google"], "ann@example.com is connected."],
    ["a checked account", "checkAccount", ["acc"], "ann@example.com is connected."],
    ["a Slack account", "addSlackAccount", ["x", "y"], "Ann's bot is connected."],
    ["a bot", "addBotAccount", ["telegram", "t"], "Ann's bot is connected."],
    ["a webhook", "addDiscordWebhook", ["https://discord.test/x"], "Ann's bot is connected."],
    ["AWS keys", "awsAddKeys", ["k", "s", false], "Ann's bot is connected."],
  ] as const)("%s is noted", async (_what, action, args, note) => {
    const { s, store } = await started([pipeline("p")], (b) => {
      for (const cmd of ["pipelines_add_account", "pipelines_check_account", "pipelines_add_slack_account", "pipelines_add_bot_account", "pipelines_add_discord_webhook", "pipelines_aws_add_keys"] as const)
        b.on(cmd, account({ scopes: ["new"] }));
    });
    store.setState({ accounts: [account(), account({ id: "other" })], accountsError: "old", revokeFailed: { id: "x", message: "y" } });
    await (s()[action] as (...a: unknown[]) => Promise<unknown>)(...args);
    expect(s().accountNote).toBe(note);
    expect(s().accountsError).toBeNull();
    expect(s().revokeFailed).toBeNull();
    expect(s().accounts.map((a) => [a.id, a.scopes])).toEqual([["acc", ["new"]], ["other", []]]);
  });

  it.each([
    ["REVOKE_FAILED: Google didn't answer.", { revokeFailed: { id: "acc", message: "Google didn't answer." }, accountsError: null }],
    ["The account is in use.", { revokeFailed: null, accountsError: "The account is in use." }],
  ])("removing an account that fails with %j", async (sentence, shown) => {
    const { s, store } = await started([pipeline("p")], (b) => b.fail("pipelines_remove_account", sentence));
    store.setState({ accounts: [account()] });
    await s().removeAccount("acc", false);
    expect(s()).toMatchObject(shown);
    expect(s().accounts).toHaveLength(1);
  });

  it("removing an account drops it and shows the answer's note", async () => {
    const { s, store, bridge } = await started([pipeline("p")], (b) => b.on("pipelines_remove_account", { note: "Removed." }));
    store.setState({ accounts: [account()] });
    await s().removeAccount("acc", true);
    expect(bridge.callsOf("pipelines_remove_account")).toEqual([{ id: "acc", force: true }]);
    expect(s().accounts).toEqual([]);
    expect(s().accountNote).toBe("Removed.");
  });

  it.each([
    ["no sign-in progress shown", null, "the port is taken"],
    ["a sign-in still waiting", "waiting", "the port is taken"],
    ["a sign-in that already reported its failure", "failed", null],
  ])("an OAuth failure with %s", async (_what, state, shown) => {
    const { s, store } = await started([pipeline("p")], (b) => b.fail("pipelines_add_account", "the port is taken"));
    if (state) store.setState({ signIn: { provider: "google", reconnect: null, state, message: null } });
    expect(await s().addAccount("google")).toBeNull();
    expect(s().accountsError).toBe(shown);
  });

  it("linking a Telegram phone ends with its note; commands not built yet show the back end's sentence", async () => {
    const { s } = await started([pipeline("p")], (b) => b.on("pipelines_telegram_link_confirm", null));
    await s().telegramLinkConfirm("acc");
    expect(s().accountNote).toBe("Linked. Your phone got a message from the bot.");
    await s().addMailAccount({ email: "a@b.c" }, "pw");
    expect(s().accountsError).toBe(NOT_AVAILABLE);
  });
});

describe("picking Google Drive files", () => {
  const registry = {
    categories: [],
    types: [
      { typeId: "drive.one", configSchema: { properties: { files: { type: "array", maxItems: 1 } } } },
      { typeId: "drive.three", configSchema: { properties: { files: { type: "array", maxItems: 3 } } } },
    ],
  };
  const file = (id: string) => ({ id, name: `File ${id}` });
  const withStep = (typeId: string, files: unknown[]) =>
    pipeline("p", { nodes: [node("step", { typeId, config: { files } })] });

  it.each([
    ["a one-file step takes the new choice", "drive.one", ["a"], ["b", "c"], ["c"]],
    ["a one-file step keeps its file when nothing was chosen", "drive.one", ["a"], [], ["a"]],
    ["earlier files stay before the new ones", "drive.three", ["a", "b"], ["c"], ["a", "b", "c"]],
    ["a file chosen again moves to the end", "drive.three", ["a", "b"], ["a"], ["b", "a"]],
    ["only the last files up to the maximum are kept", "drive.three", ["a", "b", "c"], ["d", "e"], ["c", "d", "e"]],
  ])("%s", async (_what, typeId, held, chosen, after) => {
    const { s, store } = await started([withStep(typeId, held.map(file))], (b) =>
      b.on("pipelines_pick_drive_files", { files: chosen.map(file), unreadable: 0, signInSoon: false }),
    );
    store.setState({ registry: registry as never });
    await s().pickDriveFiles("step", "acc", ["application/pdf"]);
    expect((s().workflows[0].nodes[0].config!.files as { id: string }[]).map((f) => f.id)).toEqual(after);
    expect(s().pick).toEqual({ nodeId: "step", busy: false, note: null, error: null });
  });

  it.each([
    [{ unreadable: 2 }, "2 of the chosen files can’t be read with this account’s sign-in, so they weren’t added."],
    [
      { signInSoon: true, picksSinceSignIn: 90 },
      "Files have been chosen 90 times since this account last signed in. Google keeps only 100 of these; sign it in again soon (Accounts → Sign in again).",
    ],
  ])("notes %j", async (answer, note) => {
    const { s } = await started([withStep("drive.three", [])], (b) =>
      b.on("pipelines_pick_drive_files", { files: [], ...answer }),
    );
    await s().pickDriveFiles("step", "acc", []);
    expect(s().pick?.note).toBe(note);
  });

  it.each([
    ["sign-in cancelled", null],
    ["The pick was cancelled in the browser.", null],
    ["Drive is not reachable.", "Drive is not reachable."],
  ])("a failure %j", async (sentence, error) => {
    const { s } = await started([withStep("drive.three", [])], (b) => b.fail("pipelines_pick_drive_files", sentence));
    await s().pickDriveFiles("step", "acc", []);
    expect(s().pick && s().pick!.error).toBe(error);
  });
});

describe("late answers", () => {
  it("a run read for a pipeline no longer shown is dropped", async () => {
    let answer!: (run: unknown) => void;
    const run = { id: "r1", workflowId: "p", triggerNodeId: "p-a", startedAt: 5, finishedAt: 6, status: "succeeded" };
    const { s } = await started([pipeline("p"), pipeline("q")], (b) =>
      b.on("pipelines_run", () => new Promise((r) => (answer = r))).on("pipelines_undo_list", []),
    );
    const opening = s().openRunDetails(run as never);
    await s().select("q");
    answer({ ...run, steps: [{ nodeId: "p-a" }] });
    await opening;
    expect(s().openRun).toBeNull();
  });

  it("a latest run whose pipeline ran again meanwhile is not applied", async () => {
    let answer!: (run: unknown) => void;
    const run = { id: "r1", workflowId: "p", triggerNodeId: "p-a", startedAt: 5, finishedAt: 6, status: "succeeded" };
    const bridge = mockBridge("main");
    bridge.on("pipelines_registry", { categories: [], types: [] }).on("pipelines_list", [pipeline("p")]);
    bridge.on("pipelines_latest_runs", [run, { ...run, id: "r0", startedAt: 1 }]);
    bridge.on("pipelines_run", () => new Promise((r) => (answer = r)));
    const store = createPipelineStore({ bridge });
    store.getState().subscribe();
    const loading = store.getState().load();
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getState().lastRuns.p.id).toBe("r1");
    bridge.send("pipelines_run", { ...run, id: "r2", startedAt: 9, steps: [] });
    answer({ ...run, steps: [{ nodeId: "p-a" }] });
    await loading;
    expect(store.getState().lastRuns.p).toMatchObject({ id: "r2", steps: [] });
  });

  it("a test result for a node or pipeline no longer tested is dropped", async () => {
    const answers: ((v: unknown) => void)[] = [];
    const { s } = await started([pipeline("p"), pipeline("q")], (b) =>
      b.on("pipelines_test_node", () => new Promise((r) => answers.push(r))),
    );
    const first = s().testNode("p-a", {}, false);
    await vi.advanceTimersByTimeAsync(0);
    const second = s().testNode("p-b", {}, false);
    await vi.advanceTimersByTimeAsync(0);
    answers[0]({ output: "stale" });
    await first;
    expect(s().test).toMatchObject({ nodeId: "p-b", busy: true, result: null });
    await s().select("q");
    answers[1]({ output: "late" });
    await second;
    expect(s().test).toBeNull();
  });
});

describe("subscriptions", () => {
  it("start every listener and the reads, and end them all", async () => {
    const { s, bridge } = await started([pipeline("p")], (b) => {
      b.on("pipelines_accounts", [{ id: "a" }]).on("pipelines_providers", []).on("pipelines_web_credentials", []);
      b.on("pipelines_email_lists", []).fail("pipelines_mcp_servers", "MCP is off.");
    });
    const stop = s().subscribe();
    await vi.advanceTimersByTimeAsync(0);
    const events = ["pipelines_run", "pipelines_changed", "pipelines_approvals", "pipelines_accounts", "pipelines_signin", "pipelines_feeds", "pipelines_trigger_health", "pipelines_feed_labels", "pipelines_mcp"];
    expect(events.map((e) => bridge.listeners(e))).toEqual(events.map(() => 1));
    expect(s().accounts).toEqual([{ id: "a" }]);
    expect(s().accountsError).toBe("MCP is off.");
    bridge.send("pipelines_feeds", [1]);
    bridge.send("pipelines_feeds", [2]);
    await vi.advanceTimersByTimeAsync(20);
    expect(s().feeds).toEqual([2]);
    await vi.advanceTimersByTimeAsync(600_000);
    expect(s().clock).toBe(1_000_000 + 600_000);
    stop();
    await vi.advanceTimersByTimeAsync(0);
    expect(events.map((e) => bridge.listeners(e))).toEqual(events.map(() => 0));
  });

  it("a hidden page applies the runs and trigger health that came meanwhile when it shows, the newest of each", async () => {
    let visible = false;
    const changes = new Set<() => void>();
    const visibility = { visible: () => visible, onChange: (fn: () => void) => (changes.add(fn), () => changes.delete(fn)) };
    const bridge = mockBridge("main");
    bridge.on("pipelines_registry", { categories: [], types: [] }).on("pipelines_list", [pipeline("p"), pipeline("q")]);
    bridge.on("pipelines_latest_runs", []);
    const store = createPipelineStore({ bridge, visibility });
    await store.getState().load();
    const stop = store.getState().subscribe();
    const run = { id: "r1", workflowId: "p", triggerNodeId: "p-a", startedAt: 5, status: "running" };
    bridge.send("pipelines_run", run);
    bridge.send("pipelines_run", { ...run, id: "r0", startedAt: 1, status: "failed" });
    bridge.send("pipelines_run", { ...run, id: "q1", workflowId: "q", startedAt: 6 });
    bridge.send("pipelines_run", { ...run, status: "succeeded", finishedAt: 7 });
    bridge.send("pipelines_trigger_health", [{ workflowId: "p", nodeId: "p-a", error: "first" }]);
    bridge.send("pipelines_trigger_health", [{ workflowId: "p", nodeId: "p-a", error: "second" }]);
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getState().lastRuns).toEqual({});
    expect(store.getState().triggerHealth).toEqual({});
    visible = true;
    for (const changed of changes) changed();
    expect(store.getState().lastRuns).toMatchObject({ p: { id: "r1", status: "succeeded" }, q: { id: "q1" } });
    expect(Object.values(store.getState().triggerHealth)).toMatchObject([{ error: "second" }]);
    bridge.send("pipelines_run", { ...run, id: "r2", startedAt: 9 });
    expect(store.getState().lastRuns.p.id).toBe("r2");
    stop();
    expect(changes.size).toBe(0);
  });

  it("a page hidden for many runs applies them once it holds more than it keeps back", async () => {
    const visibility = { visible: () => false, onChange: () => () => {} };
    const bridge = mockBridge("main");
    bridge.on("pipelines_registry", { categories: [], types: [] }).on("pipelines_list", [pipeline("p")]);
    bridge.on("pipelines_latest_runs", []);
    const store = createPipelineStore({ bridge, visibility });
    await store.getState().load();
    const stop = store.getState().subscribe();
    const run = (i: number) => ({ id: `r${i}`, workflowId: "p", triggerNodeId: "p-a", startedAt: i, status: "succeeded" });
    for (let i = 1; i <= MOST_HELD; i++) bridge.send("pipelines_run", run(i));
    expect(store.getState().lastRuns).toEqual({});
    bridge.send("pipelines_run", run(MOST_HELD + 1));
    expect(store.getState().lastRuns.p.id).toBe(`r${MOST_HELD + 1}`);
    stop();
  });

  it("the main window tells whether the Approvals panel is open", async () => {
    const { createAppViewStore } = await import("./appView");
    const appView = createAppViewStore(null, () => 1000);
    const bridge = mockBridge("main");
    bridge.on("pipelines_approvals_panel", null);
    const store = createPipelineStore({ bridge, appView });
    store.getState().subscribe();
    store.getState().openSide("approvals");
    appView.getState().setView("processes");
    store.getState().openSide("accounts");
    expect(bridge.callsOf("pipelines_approvals_panel")).toEqual([{ open: false }, { open: true }, { open: false }]);
  });
});
