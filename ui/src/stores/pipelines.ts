// The pipeline store: every pipelines view of the page reads it and changes
// the back end only through its actions.
import { createStore, type StoreApi } from "zustand/vanilla";
import { useEffect } from "react";
import { useStore } from "zustand";

import * as bridge from "../bridge";
import { errorText, type Bridge, type EventMessage, type Unlisten } from "../bridge";
import type { CommandName } from "../commands.gen";
import { deleteNodes, absolutePosition } from "../graph/remove";
import { growGroups } from "../graph/groups";
import { route } from "../route";
import type { Account, PermissionLine, Position, Registry, RunSummary, TriggerHealth, WorkflowSummary } from "../types/pipelines";
import { randomId } from "../types/pipelines";
import { placeRun } from "../runs/history";
import { appViewStore, type AppViewState } from "./appView";
import { Keep, RELOAD_MS, SAVE_MS, systemClock, sameSnapshot, sameSteps, type Clock, type Snapshot } from "./pipelineKeep";
import { commandActions, type CommandActions } from "./pipelineCommands";
import type { CoreActions, KeyringWait, PipelineData, StoreContext } from "./pipelineContext";
import { plannerActions, type PlannerActions } from "./pipelinePlanner";

export type { CoreActions, DrivePickState, KeyringWait, Picker, PipelineData, Review, Side, Test } from "./pipelineContext";

export type PipelineState = PipelineData & CoreActions & CommandActions & PlannerActions;

export type PipelineBridge = Pick<Bridge, "label" | "invoke" | "listen">;

export interface PipelineDeps {
  bridge: PipelineBridge;
  clock?: Clock;
  // The address's query; decides the main window and a single pipeline's id.
  search?: string;
  appView?: StoreApi<AppViewState> | null;
  // Runs a function once in the next animation frame.
  frame?: (fn: () => void) => void;
  // Whether the window's page is on screen, and a call each time that
  // changes; without it the page counts as always on screen.
  visibility?: { visible(): boolean; onChange(fn: () => void): () => void };
}

// What a hidden page holds back at most before it applies it anyway.
export const MOST_HELD = 1000;

export const SWITCHED_OFF = "Switched off: this pipeline now does something new. Switch it on to review it.";
export const CLOCK_MS = 600_000;

// The back end's sentence, or the text form of anything else.
export { errorText };

const snapshotOf = (w: WorkflowSummary): Snapshot => ({ name: w.name, nodes: w.nodes, edges: w.edges });

const workflowOf = (w: WorkflowSummary) => ({
  id: w.id,
  name: w.name,
  enabled: w.enabled,
  nodes: w.nodes,
  edges: w.edges,
  createdAt: w.createdAt,
  updatedAt: w.updatedAt,
});

function initial(now: number): PipelineData {
  return {
    registry: null,
    workflows: [],
    loaded: false,
    keyring: null,
    currentId: null,
    confirmDelete: null,
    selectedNodeId: null,
    selection: [],
    picker: null,
    lastRuns: {},
    feeds: [],
    error: null,
    side: null,
    runs: [],
    runsFor: null,
    runsMore: false,
    openRun: null,
    approvals: [],
    test: null,
    accounts: [],
    providers: [],
    webCredentials: [],
    emailLists: [],
    feedLabels: { feeds: [], tags: [] },
    feedLabelsLoaded: false,
    signIn: null,
    revokeFailed: null,
    accountNote: null,
    accountsError: null,
    clock: now,
    triggerHealth: {},
    pick: null,
    templates: [],
    plan: null,
    mcpServers: [],
    undoTick: 0,
    miniMap: true,
    guideFor: null,
    draft: null,
    exporting: null,
    watched: [],
    undoable: [],
    undoNote: null,
    review: null,
    change: null,
    changed: null,
  };
}

export function createPipelineStore(deps: PipelineDeps): StoreApi<PipelineState> & { keep: Keep } {
  const clock = deps.clock ?? systemClock;
  const keep = new Keep(clock);
  const query = new URLSearchParams(deps.search ?? "");
  const kind = route(deps.search ?? "");
  const single = kind === "pipeline" ? query.get("pipeline") : null;
  const label = deps.bridge.label;
  const frame = deps.frame ?? ((fn: () => void) => clock.setTimeout(fn, 16));
  const call = <T,>(cmd: CommandName, args: Record<string, unknown> = {}) =>
    deps.bridge.invoke(cmd, args) as Promise<T>;

  // Some 0.9 MB of text and twice that once parsed: asked for when a
  // pipeline, a draft or a plan is on show, not by a first view with none.
  let registryAsked: Promise<Registry> | null = null;
  const needRegistry = () =>
    (registryAsked ??= call<Registry>("pipelines_registry").then(
      (registry) => {
        store.setState({ registry });
        return registry;
      },
      (error: unknown) => {
        registryAsked = null;
        throw error;
      },
    ));

  // Whether the store's opening waits for the keyring, as the back end says now.
  const askKeyring = () =>
    call<KeyringWait>("pipelines_keyring").then(
      (keyring) => {
        store.setState({ keyring: keyring ?? null });
        return keyring ?? null;
      },
      () => store.getState().keyring,
    );

  const store = createStore<PipelineState>()((set, get) => {
    const ctx: StoreContext<CommandActions & PlannerActions> = { get, set, call, needRegistry, keep, label, appView: deps.appView ?? null };
    const find = (id: string | null) => get().workflows.find((w) => w.id === id);
    const replace = (id: string, change: (w: WorkflowSummary) => WorkflowSummary) =>
      set((s) => ({ workflows: s.workflows.map((w) => (w.id === id ? change(w) : w)) }));
    const readWatched = () =>
      call<unknown[]>("pipelines_watched_apps").then(
        (watched) => set({ watched }),
        () => {},
      );
    const prune = () =>
      set((s) => {
        const w = s.workflows.find((x) => x.id === s.currentId);
        const ids = new Set(w?.nodes.map((n) => n.id) ?? []);
        const selection = s.selection.filter((id) => ids.has(id));
        const selectedNodeId = s.selectedNodeId && ids.has(s.selectedNodeId) ? s.selectedNodeId : null;
        return selection.length === s.selection.length && selectedNodeId === s.selectedNodeId
          ? {}
          : { selection, selectedNodeId };
      });

    const loadLastRunSteps = async (workflowId: string | null) => {
      const run = workflowId ? get().lastRuns[workflowId] : undefined;
      if (!run || run.steps) return;
      try {
        const full = await call<RunSummary | null>("pipelines_run", { id: run.id });
        // Applies only while it is still that pipeline's latest.
        if (!full || get().lastRuns[run.workflowId]?.id !== run.id) return;
        set((s) => ({ lastRuns: { ...s.lastRuns, [run.workflowId]: { ...s.lastRuns[run.workflowId], ...full } } }));
      } catch {
        // The summary stays; its steps come with the next run event.
      }
    };

    // Typing waits for a pause. A step or wire added or taken away is sent at
    // once: the header's problems come from the save's answer, and would
    // still speak of the graph before it while the user goes on.
    const scheduleSave = (id: string, atOnce = false) => {
      keep.changed(id);
      if (keep.pending && keep.pending.id !== id) void flushSave();
      if (keep.pending) clock.clearTimeout(keep.pending.timer);
      keep.pending = { id, timer: clock.setTimeout(() => void flushSave(), SAVE_MS) };
      if (atOnce) void flushSave();
    };

    // Saves sent and not answered yet: a flush is done once they are too, as
    // their answers still change what the page shows.
    const inFlight = new Set<Promise<void>>();
    const flushSave = async () => {
      const pending = keep.pending;
      if (pending) {
        const save = sendSave(pending);
        inFlight.add(save);
        await save.finally(() => inFlight.delete(save));
      }
      await Promise.all(inFlight);
    };

    const sendSave = async (pending: { id: string; timer: unknown }) => {
      clock.clearTimeout(pending.timer);
      keep.pending = null;
      const w = find(pending.id);
      if (!w) return;
      // A sentence set while the save is on its way (a refused wire) is newer
      // than the save: its answer leaves it.
      const shown = get().error;
      keep.saving.set(pending.id, (keep.saving.get(pending.id) ?? 0) + 1);
      try {
        const answer = await call<Partial<WorkflowSummary>>("pipelines_save", { workflow: workflowOf(w) });
        replace(pending.id, (held) => ({
          ...held,
          problems: answer.problems ?? held.problems,
          missingAccess: answer.missingAccess ?? held.missingAccess,
          needsOllama: answer.needsOllama !== undefined ? answer.needsOllama : held.needsOllama,
          nodeAccounts: answer.nodeAccounts ?? held.nodeAccounts,
          enabled: answer.enabled ?? held.enabled,
          updatedAt: answer.updatedAt ?? held.updatedAt,
        }));
        keep.unsaved.delete(pending.id);
        if (answer.switchedOffForReview) set({ error: SWITCHED_OFF });
        else if (get().currentId === pending.id && get().error === shown) set({ error: null });
        if (answer.enabled) void readWatched();
      } catch (error) {
        keep.unsaved.add(pending.id);
        set({ error: `Couldn't save: ${errorText(error)}` });
      } finally {
        const left = (keep.saving.get(pending.id) ?? 1) - 1;
        if (left > 0) keep.saving.set(pending.id, left);
        else keep.saving.delete(pending.id);
        keep.changed(pending.id);
      }
    };

    const reload = async () => {
      const asked = keep.changes;
      let listed: WorkflowSummary[];
      try {
        listed = await call<WorkflowSummary[]>("pipelines_list");
      } catch {
        return;
      }
      const held = new Map(get().workflows.map((w) => [w.id, w]));
      const workflows = listed.map((w) => {
        const local = held.get(w.id);
        if (local && keep.editedSince(w.id, asked)) return { ...local, enabled: w.enabled };
        if (local && !sameSnapshot(snapshotOf(local), snapshotOf(w))) keep.forget(w.id);
        return w;
      });
      set((s) => {
        const stays = s.currentId !== null && (single !== null || workflows.some((w) => w.id === s.currentId));
        return {
          workflows,
          currentId: stays ? s.currentId : (workflows[0]?.id ?? null),
          undoTick: s.undoTick + 1,
        };
      });
      prune();
    };

    const refreshProblems = async () => {
      let listed: WorkflowSummary[];
      try {
        listed = await call<WorkflowSummary[]>("pipelines_list");
      } catch {
        return;
      }
      const by = new Map(listed.map((w) => [w.id, w]));
      set((s) => ({
        workflows: s.workflows.map((w) => {
          const l = by.get(w.id);
          return l
            ? { ...w, problems: l.problems, missingAccess: l.missingAccess, needsOllama: l.needsOllama, nodeAccounts: l.nodeAccounts }
            : w;
        }),
      }));
    };

    const applySnapshot = (id: string, back: boolean) => {
      const w = find(id);
      if (!w) return;
      const to = keep.step(id, snapshotOf(w), back);
      if (!to) return;
      replace(id, (held) => ({ ...held, name: to.name, nodes: to.nodes, edges: to.edges }));
      set((s) => ({
        undoTick: s.undoTick + 1,
        picker: null,
        plan: s.plan && s.plan.workflowId === id && s.plan.stage === "placed" ? null : s.plan,
        changed: s.changed && s.changed.workflowId === id && keep.changedBefore && sameSnapshot(to, keep.changedBefore) ? null : s.changed,
      }));
      prune();
      scheduleSave(id, !sameSteps(w, to));
    };

    const paste = (at: Position | null) => {
      const clip = keep.clipboard;
      const id = get().currentId;
      if (!clip || clip.nodes.length === 0 || !id || !find(id)) return;
      const ids = new Map(clip.nodes.map((n) => [n.id, randomId()]));
      const top = clip.nodes.filter((n) => !n.parent || !ids.has(n.parent));
      const left = Math.min(...top.map((n) => n.position.x));
      const upper = Math.min(...top.map((n) => n.position.y));
      const dx = at ? at.x - left : 40;
      const dy = at ? at.y - upper : 40;
      const nodes = structuredClone(clip.nodes).map((n) => {
        const inside = n.parent && ids.has(n.parent);
        return {
          ...n,
          id: ids.get(n.id)!,
          parent: inside ? ids.get(n.parent!)! : null,
          position: inside ? n.position : { x: n.position.x + dx, y: n.position.y + dy },
        };
      });
      const edges = structuredClone(clip.edges).map((e) => ({
        ...e,
        id: randomId(),
        fromNode: ids.get(e.fromNode)!,
        toNode: ids.get(e.toNode)!,
      }));
      const groups = nodes.filter((n) => n.kind === "group");
      const rest = nodes.filter((n) => n.kind !== "group");
      get().edit(id, (w) => {
        const oldGroups = w.nodes.filter((n) => n.kind === "group");
        const oldRest = w.nodes.filter((n) => n.kind !== "group");
        return { ...w, nodes: [...groups, ...oldGroups, ...oldRest, ...rest], edges: [...w.edges, ...edges] };
      });
      get().setSelection(nodes.map((n) => n.id));
    };

    const copy = () => {
      const { currentId, selection } = get();
      const w = find(currentId);
      if (!w || selection.length === 0) return;
      const chosen = new Set(selection);
      for (const n of w.nodes) if (n.parent && chosen.has(n.parent)) chosen.add(n.id);
      const nodes = w.nodes
        .filter((n) => chosen.has(n.id) && n.kind !== "empty")
        .map((n) => (n.parent && !chosen.has(n.parent) ? { ...n, parent: null, position: absolutePosition(w.nodes, n) } : n));
      const kept = new Set(nodes.map((n) => n.id));
      const edges = w.edges.filter((e) => kept.has(e.fromNode) && kept.has(e.toNode));
      keep.clipboard = structuredClone({ nodes, edges });
    };

    return {
      ...initial(clock.now()),
      ...commandActions(ctx),
      ...plannerActions(ctx),

      needRegistry,
      // Once a page.
      load: () =>
        (keep.loading ??= (async () => {
          // Answered while the store still opens, which a keyring's prompt can
          // hold up for as long as the user takes: the view says so meanwhile.
          void askKeyring();
          // A pipeline's own window always draws one.
          const asked = single !== null ? needRegistry() : null;
          const [workflows, latest] = await Promise.allSettled([
            call<WorkflowSummary[]>("pipelines_list"),
            call<RunSummary[]>("pipelines_latest_runs"),
          ]);
          const drawn = asked ?? (workflows.status === "fulfilled" && (workflows.value ?? []).length > 0 ? needRegistry() : null);
          const registry = drawn ? (await Promise.allSettled([drawn]))[0] : null;
          const failed = [registry, workflows, latest].find((r) => r?.status === "rejected");
          const before = keep.loadError;
          keep.loadError = failed ? errorText((failed as PromiseRejectedResult).reason) : null;
          // A store held up by the keyring is no failure to show: the view says what it waits for.
          const shown = (await askKeyring()) === "asking" ? null : keep.loadError;
          const lastRuns: Record<string, RunSummary> = {};
          if (latest.status === "fulfilled") {
            for (const run of latest.value ?? []) {
              const held = lastRuns[run.workflowId];
              if (!held || run.startedAt > held.startedAt) lastRuns[run.workflowId] = run;
            }
          }
          set((s) => {
            const list = workflows.status === "fulfilled" ? (workflows.value ?? []) : s.workflows;
            return {
              registry: registry?.status === "fulfilled" ? registry.value : s.registry,
              workflows: list,
              lastRuns: { ...lastRuns, ...s.lastRuns },
              currentId: s.currentId ?? single ?? list[0]?.id ?? null,
              loaded: true,
              error: shown ?? (s.error === before ? null : s.error),
            };
          });
          await loadLastRunSteps(get().currentId);
        })()),

      subscribe: () => {
        const offs: Promise<Unlisten>[] = [];
        const on = <T,>(event: string, handler: (payload: T) => void) =>
          offs.push(deps.bridge.listen<T>(event, (m: EventMessage<T>) => handler(m.payload)));
        let feedsLatest: unknown[] | null = null;

        const applyRun = (run: RunSummary) =>
          set((s) => {
            const held = s.lastRuns[run.workflowId];
            const patch: Partial<PipelineData> = {};
            if (!held || held.id === run.id || run.startedAt >= held.startedAt)
              patch.lastRuns = { ...s.lastRuns, [run.workflowId]: run };
            if (s.runsFor === run.workflowId) patch.runs = placeRun(s.runs, run);
            if (s.openRun?.id === run.id) patch.openRun = run;
            return patch;
          });
        // A hidden page draws nothing: the newest record of each run and
        // the newest trigger health wait, and are applied in the order they
        // came once the page shows.
        // A page hidden for days holds a record per run: past MOST_HELD they
        // are applied at once, one redraw for that many runs.
        const visibility = deps.visibility;
        const held = new Map<string, () => void>();
        const applyHeld = () => {
          const waiting = [...held.values()];
          held.clear();
          for (const apply of waiting) apply();
        };
        const whenShown = (key: string, apply: () => void) => {
          if (!visibility || visibility.visible()) return apply();
          held.delete(key);
          held.set(key, apply);
          if (held.size > MOST_HELD) applyHeld();
        };
        on<RunSummary>("pipelines_run", (run) => whenShown(`run ${run.id}`, () => applyRun(run)));
        const stopVisibility =
          visibility?.onChange(() => {
            if (visibility.visible()) applyHeld();
          }) ?? (() => {});
        on<string>("pipelines_changed", (from) => {
          if (from === label) return;
          if (keep.reloadTimer !== null) clock.clearTimeout(keep.reloadTimer);
          keep.reloadTimer = clock.setTimeout(() => {
            keep.reloadTimer = null;
            // A first read that failed (the store was still opening) is done again whole.
            if (keep.loadError !== null) {
              keep.loading = null;
              void get().load();
            } else {
              void reload();
            }
          }, RELOAD_MS);
        });
        on<unknown[]>("pipelines_approvals", (approvals) => set({ approvals }));
        on<Account[]>("pipelines_accounts", (accounts) => {
          set({ accounts, clock: clock.now() });
          void refreshProblems();
        });
        on<PipelineData["signIn"]>("pipelines_signin", (signIn) => set({ signIn }));
        on<unknown[]>("pipelines_feeds", (feeds) => {
          const waiting = feedsLatest !== null;
          feedsLatest = feeds;
          if (waiting) return;
          frame(() => {
            const latest = feedsLatest;
            feedsLatest = null;
            if (latest) set({ feeds: latest });
          });
        });
        on<TriggerHealth[]>("pipelines_trigger_health", (list) =>
          whenShown("health", () => set({ triggerHealth: healthByKey(list) })),
        );
        on<PipelineData["feedLabels"]>("pipelines_feed_labels", (feedLabels) =>
          set({ feedLabels, feedLabelsLoaded: true }),
        );
        on<unknown>("pipelines_mcp", () => {
          void get()
            .readMcpServers()
            .then(() => refreshProblems());
        });

        const quiet = <T,>(cmd: CommandName, apply: (value: T) => void) =>
          call<T>(cmd).then(apply, () => {});
        void quiet<unknown[]>("pipelines_feeds", (feeds) => set({ feeds }));
        void quiet<PipelineData["feedLabels"]>("pipelines_feed_labels", (feedLabels) =>
          set({ feedLabels, feedLabelsLoaded: true }),
        );
        void quiet<TriggerHealth[]>("pipelines_trigger_health", (list) => set({ triggerHealth: healthByKey(list) }));
        void get().readAccounts();
        void get().readMcpServers();
        void readWatched();
        void quiet<unknown[]>("pipelines_approvals", (approvals) => set({ approvals }));

        const timer = clock.setInterval(() => set({ clock: clock.now() }), CLOCK_MS);

        let stopPanel = () => {};
        if (kind === "main" && deps.appView) {
          const appView = deps.appView;
          const isOpen = () => appView.getState().view === "pipelines" && get().side === "approvals";
          let open = isOpen();
          const tell = () => void call("pipelines_approvals_panel", { open }).catch(() => {});
          tell();
          let view = appView.getState().view;
          const check = () => {
            // Leaving the Pipelines view sends the pending save.
            if (view === "pipelines" && appView.getState().view !== "pipelines") void flushSave();
            view = appView.getState().view;
            const now = isOpen();
            if (now === open) return;
            open = now;
            tell();
          };
          const a = appView.subscribe(check);
          const b = store.subscribe(check);
          stopPanel = () => {
            a();
            b();
          };
        }

        return () => {
          for (const off of offs) bridge.subscription(off)();
          clock.clearInterval(timer);
          keep.stopTimers();
          stopPanel();
          stopVisibility();
        };
      },

      select: async (id) => {
        await flushSave();
        const { change } = get();
        if (change && change.workflowId && change.workflowId !== id) {
          void call("ai_apps_close_change", { id: change.id }).catch(() => {});
          set({ change: null });
        }
        set((s) => ({
          currentId: id,
          confirmDelete: null,
          selectedNodeId: null,
          selection: [],
          picker: null,
          error: null,
          test: null,
          openRun: null,
          side: s.side === "approvals" || s.side === "accounts" || s.side === "lists" ? s.side : null,
        }));
        // Its edits that didn't save are tried again, so that it says so again.
        if (keep.unsaved.has(id)) {
          scheduleSave(id);
          await flushSave();
        }
        await loadLastRunSteps(id);
      },

      create: async (name, openPicker = true) => {
        try {
          const made = await call<WorkflowSummary>("pipelines_create", {
            name: name ?? `Pipeline ${get().workflows.length + 1}`,
          });
          set((s) => ({ workflows: [...s.workflows, made] }));
          await get().select(made.id);
          if (openPicker) set({ picker: { stage: "pick", at: { x: 0, y: 0 } } });
          return made.id;
        } catch (error) {
          set({ error: errorText(error) });
          return null;
        }
      },

      duplicate: async (id) => {
        await flushSave();
        try {
          const copy = await call<WorkflowSummary>("pipelines_duplicate", { id });
          set((s) => {
            const list = s.workflows.filter((w) => w.id !== copy.id);
            const at = list.findIndex((w) => w.id === id);
            list.splice(at < 0 ? list.length : at + 1, 0, copy);
            return { workflows: list };
          });
          await get().select(copy.id);
        } catch (error) {
          set({ error: errorText(error) });
        }
      },

      askDelete: (confirmDelete) => set({ confirmDelete }),

      remove: async (id) => {
        if (keep.pending?.id === id) {
          clock.clearTimeout(keep.pending.timer);
          keep.pending = null;
        }
        try {
          await call("pipelines_delete", { id });
        } catch (error) {
          set({ error: errorText(error), confirmDelete: null });
          return;
        }
        keep.forget(id);
        keep.unsaved.delete(id);
        set((s) => {
          const workflows = s.workflows.filter((w) => w.id !== id);
          const { [id]: _gone, ...lastRuns } = s.lastRuns;
          const wasCurrent = s.currentId === id;
          return {
            workflows,
            lastRuns,
            currentId: wasCurrent ? (workflows[0]?.id ?? null) : s.currentId,
            confirmDelete: null,
            selectedNodeId: null,
            selection: [],
            picker: null,
            error: null,
            openRun: null,
            test: null,
            ...(s.runsFor === id ? { runs: [], runsFor: null, runsMore: false } : {}),
          };
        });
        void readWatched();
      },

      edit: (id, change, key = null) => {
        const w = find(id);
        if (!w) return;
        const next = growGroups(w, change(w));
        if (next === w) return;
        const recorded = keep.record(id, snapshotOf(w), snapshotOf(next), key);
        // One change of the state: every view's selectors run once per change.
        set((s) => ({
          workflows: s.workflows.map((x) => (x.id === id ? next : x)),
          undoTick: recorded ? s.undoTick + 1 : s.undoTick,
        }));
        scheduleSave(id, !sameSteps(w, next));
      },

      rename: (id, name) => get().edit(id, (w) => ({ ...w, name }), `name:${id}`),

      flushSave,
      reload,
      refreshProblems,

      reorder: async (id, slot) => {
        const before = get().workflows;
        const from = before.findIndex((w) => w.id === id);
        if (from < 0) return;
        const to = Math.max(0, Math.min(before.length - 1, slot > from ? slot - 1 : slot));
        const list = before.slice();
        const [moved] = list.splice(from, 1);
        list.splice(to, 0, moved);
        set({ workflows: list });
        try {
          await call("pipelines_reorder", { ids: list.map((w) => w.id) });
        } catch (error) {
          set({ workflows: before, error: `Couldn't move it: ${errorText(error)}` });
        }
      },

      undo: (id) => applySnapshot(id, true),
      redo: (id) => applySnapshot(id, false),
      canUndo: (id) => (keep.histories.get(id)?.past.length ?? 0) > 0,
      canRedo: (id) => (keep.histories.get(id)?.future.length ?? 0) > 0,

      setEnabled: async (id, enabled) => {
        await flushSave();
        try {
          const w = find(id);
          if (enabled && w && w.problems.length === 0) {
            const lines = await call<PermissionLine[]>("pipelines_permissions", { id });
            if (lines.some((l) => l.new)) {
              set({ review: { workflowId: id, lines, busy: false } });
              return;
            }
          }
          const summary = await call<WorkflowSummary>("pipelines_set_enabled", { id, enabled });
          replace(id, (held) => ({ ...held, ...summary }));
          set({ error: null });
          void readWatched();
          void refreshProblems();
        } catch (error) {
          if (get().currentId !== id) await get().select(id);
          set({ error: errorText(error) });
        }
      },

      acceptReview: async () => {
        const review = get().review;
        if (!review) return;
        set({ review: { ...review, busy: true } });
        const id = review.workflowId;
        try {
          const summary = await call<WorkflowSummary>("pipelines_set_enabled", { id, enabled: true, accept: true });
          replace(id, (held) => ({ ...held, ...summary }));
          set({ review: null, error: null });
          void readWatched();
          void refreshProblems();
        } catch (error) {
          set({ review: null });
          if (get().currentId !== id) await get().select(id);
          set({ error: errorText(error) });
        }
      },

      closeReview: () => set({ review: null }),

      // A node chosen for its settings ends any picker open over it.
      selectNode: (id) =>
        set((s) => ({
          selectedNodeId: id,
          selection: id ? [id] : [],
          side: id ? null : s.side,
          picker: id ? null : s.picker,
          test: id && s.test?.nodeId === id ? s.test : null,
        })),

      setSelection: (ids) => {
        const s = get();
        const same = ids.length === s.selection.length && ids.every((id) => s.selection.includes(id));
        if (same) return;
        const one = ids.length === 1 ? ids[0] : null;
        set({ selection: ids, picker: null, selectedNodeId: one, ...(one ? { side: null } : {}) });
      },

      openPicker: (picker) => set({ picker, selection: [], selectedNodeId: null }),
      closePicker: () => set({ picker: null }),

      openSide: (side) => {
        // Site discovery stays open beside a panel: its key is added there.
        const picker = get().picker;
        const keeps = picker?.stage === "pick" && picker.discover !== undefined;
        set({ side, selectedNodeId: side ? null : get().selectedNodeId, picker: side && !keeps ? null : picker });
        if (side === "history") void get().loadRuns(get().currentId);
        if (side === "lists") void get().readEmailLists();
      },

      copy,
      cut: () => {
        const { currentId, selection } = get();
        if (!currentId || selection.length === 0) return;
        copy();
        get().edit(currentId, (w) => deleteNodes(w, selection));
        set({ selection: [], selectedNodeId: null });
      },
      paste,
      duplicateSelection: () => {
        const held = keep.clipboard;
        copy();
        paste(null);
        keep.clipboard = held;
      },
      hasClipboard: () => (keep.clipboard?.nodes.length ?? 0) > 0,

      pickDriveFiles: async (nodeId, accountId, mimeTypes) => {
        const id = get().currentId;
        set({ pick: { nodeId, busy: true, note: null, error: null } });
        try {
          const answer = await call<DrivePick>("pipelines_pick_drive_files", { accountId, mimeTypes });
          if (id) get().edit(id, (w) => mergePicked(w, get().registry, nodeId, answer.files ?? []));
          const notes: string[] = [];
          if ((answer.unreadable ?? 0) > 0)
            notes.push(
              `${answer.unreadable} of the chosen files can’t be read with this account’s sign-in, so they weren’t added.`,
            );
          if (answer.signInSoon)
            notes.push(
              `Files have been chosen ${answer.picksSinceSignIn ?? 0} times since this account last signed in. Google keeps only 100 of these; sign it in again soon (Accounts → Sign in again).`,
            );
          set({ pick: { nodeId, busy: false, note: notes.length ? notes.join(" ") : null, error: null } });
        } catch (error) {
          const text = errorText(error);
          if (text === "sign-in cancelled" || text.includes("cancelled in the browser")) set({ pick: null });
          else set({ pick: { nodeId, busy: false, note: null, error: text } });
        }
      },

      setMiniMap: (miniMap) => set({ miniMap }),
      setGuideFor: (guideFor) => set({ guideFor }),
      clearError: () => set({ error: null }),
    };
  });
  // Pipelines that come later (made, imported, another window's) are drawn
  // too. Asked for as the first arrive, not on every change: a refused read
  // is asked again by the views that draw it.
  store.subscribe((now, before) => {
    if (now.workflows.length > 0 && before.workflows.length === 0 && now.registry === null) {
      needRegistry().catch(() => {});
    }
  });
  return Object.assign(store, { keep });
}

function healthByKey(list: TriggerHealth[]): Record<string, TriggerHealth> {
  return Object.fromEntries((list ?? []).map((h) => [`${h.workflowId}/${h.nodeId}`, h]));
}

interface DriveFile {
  id: string;
  name?: string;
  [more: string]: unknown;
}

interface DrivePick {
  files?: DriveFile[];
  unreadable?: number;
  signInSoon?: boolean;
  picksSinceSignIn?: number;
}

// The picked files go into the step's `files` setting: a one-file step takes
// the new choice; others keep earlier files not chosen again, then the new,
// the last `maxItems` of them.
export function mergePicked(
  w: WorkflowSummary,
  registry: Registry | null,
  nodeId: string,
  picked: DriveFile[],
): WorkflowSummary {
  const node = w.nodes.find((n) => n.id === nodeId);
  if (!node) return w;
  const kind = registry?.types.find((t) => t.typeId === node.typeId);
  const schema = (kind?.configSchema?.properties as Record<string, Record<string, unknown>> | undefined)?.files;
  const most = typeof schema?.maxItems === "number" ? schema.maxItems : Infinity;
  const held = Array.isArray(node.config?.files) ? (node.config!.files as DriveFile[]) : [];
  let files: DriveFile[];
  if (most === 1) {
    if (picked.length === 0) return w;
    files = [picked[picked.length - 1]];
  } else {
    const chosen = new Set(picked.map((f) => f.id));
    files = [...held.filter((f) => !chosen.has(f.id)), ...picked];
    if (files.length > most) files = files.slice(files.length - most);
  }
  return {
    ...w,
    nodes: w.nodes.map((n) => (n.id === nodeId ? { ...n, config: { ...(n.config ?? {}), files } } : n)),
  };
}

let shared: (StoreApi<PipelineState> & { keep: Keep }) | null = null;

// The window's one pipeline store, made on first use.
export function pipelineStore() {
  shared ??= createPipelineStore({
    bridge: {
      get label() {
        return bridge.windowLabel();
      },
      invoke: (cmd: string, args?: unknown) => bridge.invoke(cmd as CommandName, (args ?? {}) as Record<string, unknown>),
      listen: <T,>(event: string, handler: (m: EventMessage<T>) => void) => bridge.listen<T>(event, handler),
    },
    search: typeof window === "undefined" ? "" : window.location.search,
    appView: appViewStore(),
    frame: typeof requestAnimationFrame === "function" ? (fn) => requestAnimationFrame(fn) : undefined,
    visibility:
      typeof document === "undefined"
        ? undefined
        : {
            visible: () => document.visibilityState === "visible",
            onChange: (fn) => {
              document.addEventListener("visibilitychange", fn);
              return () => document.removeEventListener("visibilitychange", fn);
            },
          },
  });
  return shared;
}

export function usePipelines<T>(selector: (state: PipelineState) => T): T {
  return useStore(pipelineStore(), selector);
}

// The registry for a view that reads it, asked for when the view shows.
export function useRegistry(): Registry | null {
  const registry = usePipelines((s) => s.registry);
  useEffect(() => {
    if (registry === null) pipelineStore().getState().needRegistry().catch(() => {});
  }, [registry]);
  return registry;
}
