// @vitest-environment happy-dom
// An app's panel drawn by React from live samples: one sample without the app
// (a process ending just before the next starts) leaves the panel as it is;
// the app is gone once no kept sample lists it.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, expect, it } from "vitest";

import { mockBridge } from "../../testing/mockBridge";
import type { AppSample, Snapshot } from "../model";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const bridge = mockBridge("main");
Object.defineProperty(window, "vantrel", { value: bridge, configurable: true });
bridge.on("pipelines_suggestions", ({ app }: Record<string, unknown>) => ({
  on: true,
  list: [{ id: "busy", name: `When ${app} is busy`, seen: `${app} stayed busy.`, target: { kind: "app", app } }],
}));
const { liveMonitor } = await import("../fixtures/liveMonitor");
const { default: AppPanel } = await import("./AppPanel");

const app = (id: string): AppSample => ({
  id,
  name: id,
  isSelf: false,
  processCount: 1,
  cpuPercent: 90,
  memoryBytes: 1e6,
  diskReadBps: 0,
  diskWriteBps: 0,
  netRxBps: 0,
  netTxBps: 0,
});
const sample = (t: number, ids: string[]): Snapshot => ({
  timestampMs: t,
  cpu: { usagePercent: 50, unattributedPercent: 0, logicalCores: 4 },
  memory: { usedBytes: 1e9, totalBytes: 4e9, swapUsedBytes: 0 },
  disk: { readBps: 0, writeBps: 0 },
  network: { rxBps: 0, txBps: 0, perApp: { state: "ok" } },
  processCount: ids.length,
  apps: ids.map(app),
  details: {},
});

const { sendTick } = liveMonitor(bridge);

let root: Root | null = null;
let host: HTMLDivElement;
const turn = () => act(async () => void (await new Promise((r) => setTimeout(r, 5))));
const tick = async (t: number, ids: string[]) => {
  await act(async () => sendTick(sample(t, ids)));
  await turn();
};

afterEach(async () => {
  await act(async () => root?.unmount());
  host?.remove();
  root = null;
});

it("stays the app's panel through a sample without it, and turns gone once no kept sample has it", async () => {
  await tick(1000, ["zoom", "slack"]);
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root!.render(<AppPanel id="app:zoom" />));
  await turn();
  const row = host.querySelector(".suggestion");
  expect(row?.textContent).toContain("zoom stayed busy.");

  await tick(2000, ["slack"]);
  expect(host.textContent).not.toContain("This is no longer running.");
  expect(host.querySelector(".panel-title")?.textContent).toBe("zoom");
  // The same row, not one drawn anew.
  expect(host.querySelector(".suggestion")).toBe(row);

  await tick(3000, ["slack"]);
  expect(host.querySelector(".suggestion")).toBe(row);
  await tick(4000, ["slack"]);
  expect(host.textContent).toContain("This is no longer running.");
  expect(host.querySelector(".suggestion")).toBeNull();
});
