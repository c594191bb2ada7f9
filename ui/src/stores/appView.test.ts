import { describe, expect, it } from "vitest";

import { createAppViewStore, KEYS } from "./appView";

const memory = (entries: Record<string, string> = {}) => {
  const items = new Map(Object.entries(entries));
  return {
    items,
    getItem: (k: string) => items.get(k) ?? null,
    setItem: (k: string, v: string) => void items.set(k, v),
  };
};

describe("app view store", () => {
  it("starts from storage and falls back on anything malformed", () => {
    const store = createAppViewStore(
      memory({
        [KEYS.view]: '{"view":"processes"}',
        [KEYS.paused]: '{"paused":"yes"}',
        [KEYS.pinned]: '["a",2]',
        [KEYS.placed]: "[1]",
        [KEYS.panel]: '{"width":450,"filters":{"disk":false}}',
        [KEYS.panes]: '{"ask":100,"pipelinesList":"wide","nodeSettings":500}',
        [KEYS.accountSections]: "not json",
      }),
      () => 1000,
    ).getState();
    expect(store.view).toBe("processes");
    expect(store.paused).toBe(false);
    expect(store.pinned).toEqual([]);
    expect(store.placed).toEqual({});
    expect(store.panelWidth).toBe(450);
    expect(store.panelFilters).toEqual({ cpu: true, memory: true, disk: false, network: true });
    expect(store.paneWidths).toEqual({ pipelinesList: 240, ask: 300, nodeSettings: 500 });
    expect(store.accountSections).toEqual({});
    expect(createAppViewStore(null, () => 1000).getState().view).toBe("pipelines");
  });

  it.each([
    ["ask", 100, 300],
    ["ask", 5000, 600],
    ["pipelinesList", 250.4, 250],
    ["pipelinesList", 900, 400],
    ["nodeSettings", 10, 260],
  ] as const)("pane %s set to %d on a 1000-pixel window is %d", (pane, width, expected) => {
    const storage = memory();
    const store = createAppViewStore(storage, () => 1000);
    store.getState().setPaneWidth(pane, width);
    expect(store.getState().paneWidths[pane]).toBe(expected);
    expect(JSON.parse(storage.items.get(KEYS.panes)!)[pane]).toBe(expected);
  });

  it("clamps the panel width to 300 and 70% of the window", () => {
    const storage = memory();
    const store = createAppViewStore(storage, () => 1000);
    store.getState().setPanelWidth(250);
    expect(store.getState().panelWidth).toBe(300);
    store.getState().setPanelWidth(900);
    expect(store.getState().panelWidth).toBe(700);
    store.getState().setPanelFilter("network", false);
    expect(JSON.parse(storage.items.get(KEYS.panel)!)).toEqual({
      width: 700,
      filters: { cpu: true, memory: true, disk: true, network: false },
    });
    const narrow = createAppViewStore(memory(), () => 200);
    narrow.getState().setPanelWidth(500);
    expect(narrow.getState().panelWidth).toBe(300);
  });

  it("pins and forgets placed nodes with their children", () => {
    const storage = memory();
    const store = createAppViewStore(storage, () => 1000);
    store.getState().setPinned("a", true);
    store.getState().setPinned("b", true);
    store.getState().setPinned("a", true);
    expect(store.getState().pinned).toEqual(["b", "a"]);
    store.getState().setPinned("b", false);
    expect(JSON.parse(storage.items.get(KEYS.pinned)!)).toEqual(["a"]);

    const node = { label: "x", kind: "app" };
    store.getState().markPlaced({ app: node, "app/1": node, "app/1/2": node, apple: node, other: node });
    store.getState().forgetPlaced("app");
    expect(Object.keys(store.getState().placed).sort()).toEqual(["apple", "other"]);
    store.getState().forgetPlaced(["apple", "other"]);
    expect(JSON.parse(storage.items.get(KEYS.placed)!)).toEqual({});
  });

  it("keeps the view and pause in storage, and a failing storage does not throw", () => {
    const storage = memory();
    const store = createAppViewStore(storage, () => 1000);
    store.getState().setView("processes");
    store.getState().setPaused(true);
    expect(storage.items.get(KEYS.view)).toBe('{"view":"processes"}');
    expect(storage.items.get(KEYS.paused)).toBe('{"paused":true}');

    const broken = createAppViewStore(
      {
        getItem: () => null,
        setItem: () => {
          throw new Error("full");
        },
      },
      () => 1000,
    );
    expect(() => broken.getState().setView("processes")).not.toThrow();
    expect(broken.getState().view).toBe("processes");
  });
});
