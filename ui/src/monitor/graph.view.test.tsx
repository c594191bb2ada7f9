// @vitest-environment happy-dom
// The machine graph drawn by React from live samples. WebKit keeps its display
// clock running for a third of a second after a text node's data changes, a
// picture's width, height or viewBox attribute does, or a picture is added, so
// a sample's new values must reach the page as new text nodes and styles, and
// pipes that start or stop moving or lose their label are hidden, not removed.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, expect, it } from "vitest";

import { mockBridge } from "../testing/mockBridge";
import { appViewStore } from "../stores/appView";
import type { AppSample, Snapshot } from "./model";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const bridge = mockBridge("main");
Object.defineProperty(window, "vantrel", { value: bridge, configurable: true });
const { liveMonitor } = await import("./fixtures/liveMonitor");
const { default: MachineGraph } = await import("./MachineGraph");

const app = (id: string, cpuPercent: number): AppSample => ({
  id,
  name: id,
  isSelf: false,
  processCount: 2,
  cpuPercent,
  memoryBytes: 1e8,
  diskReadBps: 0,
  diskWriteBps: 0,
  netRxBps: 0,
  netTxBps: 0,
});
const sample = (t: number, cpu: Record<string, number>): Snapshot => ({
  timestampMs: t,
  cpu: { usagePercent: 80, unattributedPercent: 0, logicalCores: 4 },
  memory: { usedBytes: 1e9, totalBytes: 4e9, swapUsedBytes: 0 },
  disk: { readBps: 0, writeBps: 0 },
  network: { rxBps: 0, txBps: 0, perApp: { state: "ok" } },
  processCount: 4,
  apps: Object.entries(cpu).map(([id, percent]) => app(id, percent)),
  details: {},
});

const { sendTick } = liveMonitor(bridge);

let root: Root | null = null;
let host: HTMLDivElement;
const tick = async (t: number, cpu: Record<string, number>) => {
  await act(async () => sendTick(sample(t, cpu)));
  await act(async () => void (await new Promise((r) => setTimeout(r, 5))));
};

afterEach(async () => {
  await act(async () => root?.unmount());
  host?.remove();
  root = null;
});

it("shows each sample's values as new text, moves and sizes moving pipes by style, and keeps their pictures", async () => {
  await tick(1000, { zoom: 40, slack: 20 });
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root!.render(<MachineGraph openMenu={() => {}} />));
  await tick(2000, { zoom: 40, slack: 20 });
  const zoom = () => host.querySelector('[data-node="app:zoom"]');
  const before = zoom()?.textContent;
  expect(host.querySelectorAll("svg[data-moving]").length).toBeGreaterThan(0);

  const changes: string[] = [];
  const watch = new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === "characterData") changes.push(`text "${r.target.nodeValue}"`);
      else if (r.type === "childList") {
        for (const n of [...r.addedNodes, ...r.removedNodes]) if (n instanceof SVGElement) changes.push(`${n.tagName} added or removed`);
      }
      else if (r.attributeName && ["width", "height", "viewBox", "d"].includes(r.attributeName)) {
        changes.push(`${(r.target as Element).tagName} ${r.attributeName}`);
      }
    }
  });
  watch.observe(host, { subtree: true, characterData: true, attributes: true, childList: true });
  // zoom's CPU pipe slows to a stop and loses its label over these samples.
  for (const t of [3000, 4000, 5000]) await tick(t, { zoom: 0.1, slack: 79 });
  watch.disconnect();

  expect(zoom()?.textContent).not.toBe(before);
  expect(host.querySelector('[data-pipe="cpu->app:zoom"][data-moving]')).toBeNull();
  expect(host.querySelector('[data-pipe="cpu->app:slack"][data-moving]')).not.toBeNull();
  expect(changes).toEqual([]);
  for (const svg of host.querySelectorAll<SVGSVGElement>("svg[data-moving]")) {
    expect(svg.getAttribute("viewBox")).toBeNull();
    expect(svg.style.width).toMatch(/px$/);
  }
});

it("leaves a box whose texts stay the same untouched by a sample, and it still answers the latest graph", async () => {
  await tick(1000, { zoom: 40, slack: 20 });
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  const menus: unknown[] = [];
  await act(async () => root!.render(<MachineGraph openMenu={(m) => menus.push(m)} />));
  await tick(2000, { zoom: 40, slack: 20 });
  await tick(3000, { zoom: 40, slack: 20 });
  const slack = () => host.querySelector<HTMLElement>('[data-node="app:slack"]')!;
  const zoom = () => host.querySelector('[data-node="app:zoom"]');
  const before = zoom()?.textContent;

  const changes: string[] = [];
  const watch = new MutationObserver((records) => {
    for (const r of records) changes.push(`${r.type} ${r.attributeName ?? ""} in ${(r.target as Element).className ?? r.target.nodeName}`);
  });
  watch.observe(slack(), { subtree: true, characterData: true, attributes: true, childList: true });
  // In the box whose texts change, only the texts do.
  const zoomWrites: string[] = [];
  const watchZoom = new MutationObserver((records) => {
    for (const r of records) if (r.type === "attributes") zoomWrites.push(`${r.attributeName} of ${(r.target as Element).tagName}`);
  });
  watchZoom.observe(zoom()!, { subtree: true, attributes: true });
  for (const t of [4000, 5000]) await tick(t, { zoom: 5, slack: 20 });
  watch.disconnect();
  watchZoom.disconnect();

  expect(zoom()?.textContent).not.toBe(before);
  expect(changes).toEqual([]);
  expect(zoomWrites).toEqual([]);
  // What the kept boxes show is what a graph drawn afresh from this sample shows.
  const fresh = document.createElement("div");
  document.body.append(fresh);
  const freshRoot = createRoot(fresh);
  await act(async () => freshRoot.render(<MachineGraph openMenu={() => {}} />));
  const boxes = (el: HTMLElement) => [...el.querySelectorAll("[data-node]")].map((b) => new XMLSerializer().serializeToString(b));
  expect(boxes(host)).toEqual(boxes(fresh));
  await act(async () => freshRoot.unmount());
  fresh.remove();
  await act(async () => slack().dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 5, clientY: 5 })));
  expect(menus).toEqual([expect.objectContaining({ subject: expect.objectContaining({ kind: "app", app: "slack" }) })]);
  await act(async () => slack().click());
  expect(appViewStore().getState().selectedNodeId).toBe("app:slack");
});
