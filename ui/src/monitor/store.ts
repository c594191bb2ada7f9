// The monitor's page-side state: live samples (kept aside while paused), the
// machine graph and tree built from them, the detail requests, and the
// history timeline with its cursor on a past moment.
import { createStore, type StoreApi } from "zustand/vanilla";
import { useStore } from "zustand";

import type { AppViewState } from "../stores/appView";
import {
  assignSlots,
  averageProcesses,
  buildGraph,
  buildTree,
  detailApps,
  expandedIds,
  highlightedPipes,
  pickMoving,
  smooth,
  type Graph,
  type ProcessSample,
  type Slots,
  type Snapshot,
  type TabSample,
  type Tree,
} from "./model";
import {
  clampCursor,
  needsMoment,
  PastRequests,
  rangeMs,
  readRange,
  TIMELINE_KEY,
  type Point,
  type RangeId,
} from "./timeline";

export interface HistoryInfo {
  available: boolean;
  error?: string | null;
  startMs?: number | null;
  sizeBytes?: number | null;
  retentionDays?: number | null;
  rowIntervalMs?: number | null;
}

export interface MonitorState {
  snapshot: Snapshot | null;
  error: string | null;
  history: Snapshot[];
  slots: Slots;
  pastSlots: Slots | null;
  graph: Graph | null;
  processes: Record<string, ProcessSample[]>;
  tabs: Record<string, TabSample[]>;
  connections: Record<string, unknown>;
  tree: Tree;
  past: Snapshot | null;
  moving: string[];
  ticks: number;
  info: HistoryInfo | null;
  windowId: RangeId;
  endMs: number;
  timeline: Point[];
  background: [number, number][];
  cursorMs: number | null;
  noData: boolean;
  timelineError: string | null;
  hardware: Record<string, unknown> | null;
}

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
type Listen = (event: string, handler: (payload: unknown) => void) => () => void;

export interface MonitorDeps {
  invoke: Invoke;
  listen: Listen;
  appView: StoreApi<AppViewState>;
  storage: Pick<Storage, "getItem" | "setItem"> | null;
  now: () => number;
  // Whether the page is on screen. Reading the newest sample asks a paused
  // sampler for numbers for a minute; a page started hidden (at login) reads
  // it once it is first shown instead. Without it the page counts as shown.
  visibility?: { visible(): boolean; onceVisible(run: () => void): () => void };
}

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

export interface Monitor {
  store: StoreApi<MonitorState>;
  start(): () => void;
  startHistory(): () => void;
  moveCursor(t: number): void;
  backToLive(): void;
  chooseRange(id: RangeId): void;
  setRetention(days: number): Promise<void>;
  shown(): Snapshot | null;
}

export function createMonitor(deps: MonitorDeps): Monitor {
  const { invoke, appView } = deps;
  const store = createStore<MonitorState>()(() => ({
    snapshot: null,
    error: null,
    history: [],
    slots: [],
    pastSlots: null,
    graph: null,
    processes: {},
    tabs: {},
    connections: {},
    tree: { nodes: [], edges: [], orders: {} },
    past: null,
    moving: [],
    ticks: 0,
    info: null,
    windowId: readRange(deps.storage?.getItem(TIMELINE_KEY) ?? null),
    endMs: deps.now(),
    timeline: [],
    background: [],
    cursorMs: null,
    noData: false,
    timelineError: null,
    hardware: null,
  }));
  const get = store.getState;
  const set = store.setState;
  let aside: Snapshot | null = null;
  let sentDetails: string | null = null;

  const mustShow = () => {
    const view = appView.getState();
    const apps = new Set<string>();
    for (const id of Object.keys(view.placed)) {
      if (id.startsWith("app:") && !id.includes("/")) apps.add(id.slice(4));
    }
    const selected = view.selectedNodeId;
    const present = new Set((get().past ?? get().history[get().history.length - 1])?.apps.map((a) => a.id) ?? []);
    if (selected?.startsWith("app:")) {
      const app = selected.slice(4).split("/")[0];
      if (present.has(app)) apps.add(app);
    }
    return [...apps];
  };

  const expanded = () => {
    const view = appView.getState();
    return expandedIds(view.pinned, view.selectedNodeId, Object.keys(view.placed));
  };

  const recomputeMoving = () => {
    const s = get();
    const edges = [...(s.graph?.edges ?? []), ...s.tree.edges];
    const moving = pickMoving(edges, highlightedPipes(edges, appView.getState().selectedNodeId), new Set(s.moving));
    const same = moving.length === s.moving.length && moving.every((id) => s.moving.includes(id));
    if (!same) set({ moving });
  };

  const rebuildTree = () => {
    const s = get();
    if (!s.graph || s.past) return;
    const view = appView.getState();
    const tree = buildTree(s.graph, s.processes, s.tabs, expanded(), view.placed, s.tree.orders, view.frozen);
    set({ tree });
    recomputeMoving();
  };

  const rebuildLive = () => {
    const s = get();
    if (s.history.length === 0 || s.past) return;
    const graph = buildGraph(smooth(s.history), s.slots, mustShow());
    set({ graph });
    rebuildTree();
  };

  const sendDetails = () => {
    const apps = detailApps(expanded());
    const key = JSON.stringify(apps);
    if (key === sentDetails) return;
    sentDetails = key;
    invoke<Record<string, ProcessSample[]>>("set_detail_apps", { appIds: apps }).then(
      (answer) => {
        const s = get();
        const newest = s.history[s.history.length - 1];
        if (!newest) return;
        const merged = { ...newest, details: { ...(newest.details ?? {}), ...(answer ?? {}) } };
        const history = [...s.history.slice(0, -1), merged];
        set({ history, processes: averageProcesses(history) });
        rebuildTree();
      },
      () => {
        sentDetails = null;
      },
    );
  };

  const showLive = (sample: Snapshot) => {
    const s = get();
    const history = [...s.history, sample].slice(-3);
    const smoothed = smooth(history);
    const slots = assignSlots(s.slots, smoothed.apps, appView.getState().frozen);
    set({ snapshot: sample, history, slots, ticks: s.ticks + 1 });
    if (get().past || get().cursorMs !== null) return;
    set({
      graph: buildGraph(smoothed, slots, mustShow()),
      processes: averageProcesses(history),
      tabs: sample.tabs ?? {},
      connections: sample.connections ?? {},
    });
    rebuildTree();
  };

  // --- history
  const rowInterval = () => get().info?.rowIntervalMs ?? null;
  let refreshStamp = 0;
  const refresh = () => {
    if (get().cursorMs !== null) return;
    const endMs = deps.now();
    set({ endMs });
    const stamp = ++refreshStamp;
    const range = rangeMs(get().windowId);
    invoke<{ points: Point[]; background: [number, number][] }>("history_timeline", {
      fromMs: endMs - range,
      toMs: endMs,
      points: 400,
    }).then(
      (answer) => {
        if (stamp !== refreshStamp || get().endMs !== endMs) return;
        set({ timeline: answer.points ?? [], background: answer.background ?? [] });
      },
      (error: unknown) => set({ timelineError: message(error) }),
    );
    invoke<HistoryInfo>("history_info").then(
      (info) => set({ info }),
      (error: unknown) => set({ timelineError: message(error) }),
    );
  };

  const past = new PastRequests<Snapshot | null>(
    (tsMs) => invoke<Snapshot | null>("history_at", { tsMs: Math.round(tsMs) }),
    (_ts, answer) => {
      const s = get();
      if (s.cursorMs === null) return;
      const pastSlots = s.pastSlots ?? s.slots;
      if (!answer) {
        set({ past: null, noData: true, pastSlots });
        return;
      }
      const smoothed = smooth([answer]);
      const slots = assignSlots(pastSlots, smoothed.apps, false);
      set({
        past: answer,
        noData: false,
        pastSlots: slots,
        graph: buildGraph(smoothed, slots, mustShow(), { past: true, rest: answer.rest ?? null }),
        tree: { nodes: [], edges: [], orders: s.tree.orders },
      });
      recomputeMoving();
    },
    (error) => set({ timelineError: message(error) }),
  );

  const moveCursor = (t: number) => {
    const s = get();
    const cursorMs = clampCursor(t, s.endMs, rangeMs(s.windowId));
    const had = s.cursorMs !== null;
    set({ cursorMs });
    if (needsMoment(had, s.past?.timestampMs ?? null, cursorMs, rowInterval())) past.request(cursorMs);
  };

  const backToLive = () => {
    past.drop();
    set({ cursorMs: null, noData: false, past: null, pastSlots: null });
    const history = get().history;
    if (history.length > 0) {
      set({ processes: averageProcesses(history) });
      rebuildLive();
    }
    refresh();
  };

  const chooseRange = (windowId: RangeId) => {
    set({ windowId });
    try {
      deps.storage?.setItem(TIMELINE_KEY, JSON.stringify({ windowId }));
    } catch {
      // kept for this page only
    }
    const s = get();
    const start = s.endMs - rangeMs(windowId);
    if (s.cursorMs !== null && s.cursorMs < start) {
      set({ cursorMs: start });
      past.request(start);
    }
    if (s.cursorMs === null) refresh();
    else {
      const range = rangeMs(windowId);
      invoke<{ points: Point[]; background: [number, number][] }>("history_timeline", {
        fromMs: s.endMs - range,
        toMs: s.endMs,
        points: 400,
      }).then(
        (answer) => set({ timeline: answer.points ?? [], background: answer.background ?? [] }),
        (error: unknown) => set({ timelineError: message(error) }),
      );
    }
  };

  const setRetention = async (days: number) => {
    try {
      const info = await invoke<HistoryInfo>("set_history_retention", { days });
      set({ info });
    } catch (error) {
      set({ timelineError: message(error) });
      return;
    }
    // The size shrinks once old moments are deleted.
    setTimeout(() => {
      invoke<HistoryInfo>("history_info").then(
        (info) => set({ info }),
        (error: unknown) => set({ timelineError: message(error) }),
      );
    }, 1500);
  };

  const startHistory = () => {
    refresh();
    const timer = setInterval(refresh, 10_000);
    return () => clearInterval(timer);
  };

  const start = () => {
    let gotTick = false;
    const readLatest = () =>
      invoke<Snapshot | null>("latest_snapshot").then(
        (sample) => {
          if (!gotTick && sample) showLive(sample);
        },
        (error: unknown) => set({ error: message(error) }),
      );
    let offVisible = () => {};
    if (!deps.visibility || deps.visibility.visible()) void readLatest();
    else offVisible = deps.visibility.onceVisible(() => void readLatest());
    const offTick = deps.listen("stats_tick", (payload) => {
      gotTick = true;
      const sample = payload as Snapshot;
      if (appView.getState().paused && get().snapshot) {
        aside = sample;
        return;
      }
      showLive(sample);
    });
    const offShown = deps.listen("background_shown", () => {
      if (appView.getState().paused) return;
      invoke<Snapshot | null>("latest_snapshot").then(
        (sample) => sample && showLive(sample),
        (error: unknown) => set({ error: message(error) }),
      );
    });
    invoke<Record<string, unknown>>("hardware_info").then(
      (hardware) => set({ hardware }),
      () => {},
    );
    const offView = appView.subscribe((now, before) => {
      if (before.paused && !now.paused && aside) {
        const sample = aside;
        aside = null;
        showLive(sample);
      }
      const graphInputs = now.placed !== before.placed || now.selectedNodeId !== before.selectedNodeId;
      const treeInputs = graphInputs || now.pinned !== before.pinned || now.frozen !== before.frozen;
      if (graphInputs) rebuildLive();
      if (treeInputs) {
        sendDetails();
        if (!graphInputs) rebuildTree();
      }
    });
    sendDetails();
    return () => {
      offVisible();
      offTick();
      offShown();
      offView();
    };
  };

  return {
    store,
    start,
    startHistory,
    moveCursor,
    backToLive,
    chooseRange,
    setRetention,
    shown: () => get().past ?? (get().cursorMs === null ? get().snapshot : null),
  };
}

let shared: Monitor | null = null;

export function setMonitor(monitor: Monitor): void {
  shared = monitor;
}

export function monitor(): Monitor {
  if (!shared) throw new Error("The monitor was not started.");
  return shared;
}

export const useMonitor = <T,>(selector: (s: MonitorState) => T) => useStore(monitor().store, selector);
