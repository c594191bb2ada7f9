// @vitest-environment happy-dom
// The List view's tables sort live; while the keyboard is on a row, or on a
// menu opened from one, that table keeps its rows so the focus stays put.
import { act, useEffect, useRef, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect, it } from "vitest";

import { giveFocusBack } from "../focus";
import { mockBridge } from "../testing/mockBridge";
import type { MenuRequest } from "./faces";
import type { AppSample, Snapshot } from "./model";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

Object.defineProperty(window, "vantrel", { value: mockBridge("main"), configurable: true });
const { default: ListView } = await import("./ListView");
const { default: ContextMenu } = await import("./ContextMenu");

const app = (id: string, cpuPercent: number): AppSample => ({
  id,
  name: id,
  isSelf: false,
  processCount: 1,
  cpuPercent,
  memoryBytes: 1e6,
  diskReadBps: 0,
  diskWriteBps: 0,
  netRxBps: 0,
  netTxBps: 0,
});
// Apps come sorted by CPU, as the sampler sends them.
const sample = (cpu: Record<string, number>): Snapshot => ({
  timestampMs: 1,
  cpu: { usagePercent: 50, unattributedPercent: 0, logicalCores: 2 },
  memory: { usedBytes: 1e9, totalBytes: 4e9, swapUsedBytes: 0 },
  disk: { readBps: 0, writeBps: 0 },
  network: { rxBps: 0, txBps: 0, perApp: { state: "ok" } },
  processCount: 16,
  apps: Object.entries(cpu)
    .map(([id, percent]) => app(id, percent))
    .sort((a, b) => b.cpuPercent - a.cpuPercent),
  details: {},
});
// a0 … a15, a0 busiest: a15 is the one left out of the top 15.
const first = Object.fromEntries(Array.from({ length: 16 }, (_, i) => [`a${i}`, 16 - i]));
// a14 falls to the bottom and a1 overtakes a0.
const later = { ...first, a14: 0, a1: 99 };

let root: Root;
let host: HTMLDivElement;
let outside: HTMLButtonElement;
const menus: MenuRequest[] = [];
let closeMenu = () => {};
// As the row menu does: it takes the keyboard, and gives it back to what opened it as it closes.
function StandInMenu() {
  const opener = useRef(document.activeElement);
  const item = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    item.current?.focus();
    return () => giveFocusBack(opener.current);
  }, []);
  return <button ref={item} role="menuitem" />;
}
// As the Computer view holds it: the menu opens in the same update as the row asks.
function Host({ cpu, realMenu = false }: { cpu: Record<string, number>; realMenu?: boolean }) {
  const [open, setOpen] = useState<MenuRequest | null>(null);
  closeMenu = () => setOpen(null);
  return (
    <>
      <ListView
        sample={sample(cpu)}
        past={false}
        openMenu={(r) => {
          menus.push(r);
          setOpen(r);
        }}
        menuOpen={open !== null}
      />
      {open && (realMenu ? <ContextMenu request={open} close={closeMenu} /> : <StandInMenu />)}
    </>
  );
}
const draw = (cpu: Record<string, number>, realMenu = false) => act(async () => root.render(<Host cpu={cpu} realMenu={realMenu} />));
const cpuRows = () => [...host.querySelectorAll<HTMLElement>('[aria-label="Top 15 by CPU"] tr[data-app]')].map((r) => r.dataset.app);
const row = (id: string) => host.querySelector<HTMLElement>(`[aria-label="Top 15 by CPU"] tr[data-app="${id}"]`)!;

beforeEach(() => {
  host = document.createElement("div");
  outside = document.createElement("button");
  document.body.append(host, outside);
  root = createRoot(host);
  menus.length = 0;
});
afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
  outside.remove();
});

it("keeps a table's rows while the keyboard is on one, and sorts again once it leaves", async () => {
  await draw(first);
  const focused = row("a14");
  await act(async () => focused.focus());
  await draw(later);
  expect(cpuRows()).toEqual(Object.keys(first).slice(0, 15));
  expect(document.activeElement).toBe(focused);
  expect(focused.isConnected).toBe(true);

  await act(async () => outside.focus());
  await draw(later);
  expect(cpuRows().slice(0, 2)).toEqual(["a1", "a0"]);
  expect(cpuRows()).not.toContain("a14");
});

it("keeps the rows while a row's menu is open, so Escape finds its row again", async () => {
  await draw(first);
  await act(async () => row("a14").focus());
  await act(async () => {
    row("a14").dispatchEvent(new KeyboardEvent("keydown", { key: "F10", shiftKey: true, bubbles: true }));
  });
  expect(menus).toHaveLength(1);
  expect(document.activeElement?.getAttribute("role")).toBe("menuitem");
  const opener = row("a14");
  await draw(later);
  expect(cpuRows()).toEqual(Object.keys(first).slice(0, 15));

  // Escape: the row is still drawn to take the keyboard back, and keeps the table held.
  await act(async () => closeMenu());
  expect(document.activeElement).toBe(opener);
  await act(() => new Promise((done) => requestAnimationFrame(done)));
  await draw(later);
  expect(cpuRows()).toContain("a14");
  expect(document.activeElement).toBe(opener);

  await act(async () => outside.focus());
  await draw(later);
  expect(cpuRows()).not.toContain("a14");
});

// An app that quits leaves its row; the keyboard goes to the row that moved
// up into its place, never to the page.
it("gives the keyboard to the row in its place when the focused row's app quits", async () => {
  await draw(first);
  await act(async () => row("a3").focus());
  const { a3: _gone, ...without } = first;
  await draw(without);
  expect(cpuRows()).not.toContain("a3");
  expect(document.activeElement).toBe(row("a4"));
});

it("gives the keyboard to the row in its place when the app of a row's menu quits before Escape", async () => {
  await draw(first, true);
  await act(async () => row("a3").focus());
  await act(async () => {
    row("a3").dispatchEvent(new KeyboardEvent("keydown", { key: "F10", shiftKey: true, bubbles: true }));
  });
  expect(host.ownerDocument.querySelector(".context-menu")).not.toBeNull();
  const { a3: _gone, ...without } = first;
  await draw(without, true);
  expect(cpuRows()).not.toContain("a3");

  await act(async () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
  expect(host.ownerDocument.querySelector(".context-menu")).toBeNull();
  expect(document.activeElement).toBe(row("a4"));
});
