// The app view store: what the main window shows and how its panes are laid
// out, shared by the main window and the pipelines view, kept in local storage.
import { createStore, type StoreApi } from "zustand/vanilla";
import { useStore } from "zustand";

import { localStorageOrNull } from "../storage";

export type View = "pipelines" | "processes";
export type Metric = "cpu" | "memory" | "disk" | "network";
export type Pane = "pipelinesList" | "ask" | "nodeSettings";

export interface Placed {
  label: string;
  kind: string;
}

export interface AppViewState {
  view: View;
  processesMode: "tree" | "list";
  frozen: boolean;
  paused: boolean;
  selectedNodeId: string | null;
  pinned: string[];
  placed: Record<string, Placed>;
  panelWidth: number;
  panelFilters: Record<Metric, boolean>;
  paneWidths: Record<Pane, number>;
  accountSections: Record<string, boolean>;

  setView(view: View): void;
  setProcessesMode(mode: "tree" | "list"): void;
  setFrozen(frozen: boolean): void;
  setPaused(paused: boolean): void;
  select(id: string | null): void;
  setPinned(id: string, pinned: boolean): void;
  setPanelWidth(width: number): void;
  setPaneWidth(pane: Pane, width: number): void;
  setPanelFilter(metric: Metric, on: boolean): void;
  markPlaced(nodes: Record<string, Placed>): void;
  forgetPlaced(ids: string | string[]): void;
  clearPlaced(): void;
  setAccountSection(section: string, open: boolean): void;
}

export const KEYS = {
  view: "vantrel.view.v1",
  paused: "vantrel.processesPaused.v1",
  pinned: "vantrel.pinned.v1",
  placed: "vantrel.placed.v1",
  panel: "vantrel.panel.v1",
  panes: "vantrel.panes.v1",
  accountSections: "vantrel.accountSections.v1",
} as const;

const PANEL_MIN = 300;
const PANEL_SHARE = 0.7;
export const PANES: Record<Pane, { initial: number; min: number; share: number }> = {
  pipelinesList: { initial: 240, min: 180, share: 0.4 },
  ask: { initial: 400, min: 300, share: 0.6 },
  nodeSettings: { initial: 320, min: 260, share: 0.6 },
};

type KeyValueStorage = Pick<Storage, "getItem" | "setItem">;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function read(storage: KeyValueStorage | null, key: string): unknown {
  try {
    const text = storage?.getItem(key);
    return text == null ? undefined : JSON.parse(text);
  } catch {
    return undefined;
  }
}

function write(storage: KeyValueStorage | null, key: string, value: unknown): void {
  try {
    storage?.setItem(key, JSON.stringify(value));
  } catch {
    // A full or missing storage keeps the value for this window only.
  }
}

export function createAppViewStore(
  storage: KeyValueStorage | null,
  windowWidth: () => number,
): StoreApi<AppViewState> {
  const storedView = read(storage, KEYS.view);
  const storedPaused = read(storage, KEYS.paused);
  const storedPinned = read(storage, KEYS.pinned);
  const storedPlaced = read(storage, KEYS.placed);
  const storedPanel = read(storage, KEYS.panel);
  const storedPanes = read(storage, KEYS.panes);
  const storedSections = read(storage, KEYS.accountSections);

  const panel = isObject(storedPanel) ? storedPanel : {};
  const filters: Record<Metric, boolean> = { cpu: true, memory: true, disk: true, network: true };
  if (isObject(panel.filters)) {
    for (const metric of Object.keys(filters) as Metric[]) {
      if (typeof panel.filters[metric] === "boolean") filters[metric] = panel.filters[metric] as boolean;
    }
  }
  const panes: Record<Pane, number> = {
    pipelinesList: PANES.pipelinesList.initial,
    ask: PANES.ask.initial,
    nodeSettings: PANES.nodeSettings.initial,
  };
  if (isObject(storedPanes)) {
    for (const pane of Object.keys(panes) as Pane[]) {
      const width = storedPanes[pane];
      if (typeof width === "number" && Number.isFinite(width)) panes[pane] = Math.max(PANES[pane].min, width);
    }
  }

  return createStore<AppViewState>()((set, get) => {
    const savePanel = () => write(storage, KEYS.panel, { width: get().panelWidth, filters: get().panelFilters });
    return {
      view: isObject(storedView) && storedView.view === "processes" ? "processes" : "pipelines",
      processesMode: "tree",
      frozen: false,
      paused: isObject(storedPaused) && storedPaused.paused === true,
      selectedNodeId: null,
      pinned: Array.isArray(storedPinned) && storedPinned.every((id) => typeof id === "string") ? storedPinned : [],
      placed: isObject(storedPlaced) ? (storedPlaced as Record<string, Placed>) : {},
      panelWidth: typeof panel.width === "number" && Number.isFinite(panel.width) ? panel.width : 380,
      panelFilters: filters,
      paneWidths: panes,
      accountSections: isObject(storedSections) ? (storedSections as Record<string, boolean>) : {},

      setView: (view) => {
        set({ view });
        write(storage, KEYS.view, { view });
      },
      setProcessesMode: (processesMode) => set({ processesMode }),
      setFrozen: (frozen) => set({ frozen }),
      setPaused: (paused) => {
        set({ paused });
        write(storage, KEYS.paused, { paused });
      },
      select: (selectedNodeId) => set({ selectedNodeId }),
      setPinned: (id, on) => {
        const pinned = get().pinned.filter((p) => p !== id);
        if (on) pinned.push(id);
        set({ pinned });
        write(storage, KEYS.pinned, pinned);
      },
      setPanelWidth: (width) => {
        const most = Math.max(PANEL_MIN, Math.round(PANEL_SHARE * windowWidth()));
        set({ panelWidth: Math.min(most, Math.max(PANEL_MIN, Math.round(width))) });
        savePanel();
      },
      setPaneWidth: (pane, width) => {
        const { min, share } = PANES[pane];
        const most = Math.max(min, Math.round(share * windowWidth()));
        const paneWidths = { ...get().paneWidths, [pane]: Math.round(Math.min(most, Math.max(min, width))) };
        set({ paneWidths });
        write(storage, KEYS.panes, paneWidths);
      },
      setPanelFilter: (metric, on) => {
        set({ panelFilters: { ...get().panelFilters, [metric]: on } });
        savePanel();
      },
      markPlaced: (nodes) => {
        const placed = { ...get().placed, ...nodes };
        set({ placed });
        write(storage, KEYS.placed, placed);
      },
      forgetPlaced: (ids) => {
        const gone = Array.isArray(ids) ? ids : [ids];
        const placed = Object.fromEntries(
          Object.entries(get().placed).filter(([id]) => !gone.some((g) => id === g || id.startsWith(`${g}/`))),
        );
        set({ placed });
        write(storage, KEYS.placed, placed);
      },
      clearPlaced: () => {
        set({ placed: {} });
        write(storage, KEYS.placed, {});
      },
      setAccountSection: (section, open) => {
        const accountSections = { ...get().accountSections, [section]: open };
        set({ accountSections });
        write(storage, KEYS.accountSections, accountSections);
      },
    };
  });
}

let shared: StoreApi<AppViewState> | null = null;

// The window's one app view store, made on first use (after the storage migration).
export function appViewStore(): StoreApi<AppViewState> {
  shared ??= createAppViewStore(localStorageOrNull(), () => (typeof window === "undefined" ? 0 : window.innerWidth));
  return shared;
}

export function useAppView<T>(selector: (state: AppViewState) => T): T {
  return useStore(appViewStore(), selector);
}
