import { describe, expect, it } from "vitest";

import { nextOffset, PipeLoop } from "./animation";
import { curve, curveBox, shownBox } from "./curves";
import { gpuFace, menuOptions, watchersOf } from "./faces";
import { frozenRows } from "./list";
import type { AppSample } from "./model";

function fakeHost(over: { visible?: boolean; reduced?: boolean } = {}) {
  const timers: { at: number; run: () => void }[] = [];
  const host = { visible: over.visible ?? true, reduced: over.reduced ?? false, now: 1000 };
  const loop = new PipeLoop({
    now: () => host.now,
    after: (ms, run) => timers.push({ at: host.now + ms, run }),
    cancel: (handle) => void (timers[(handle as number) - 1].at = Infinity),
    visible: () => host.visible,
    reducedMotion: () => host.reduced,
  });
  const el = { attrs: {} as Record<string, string>, setAttribute(k: string, v: string) { this.attrs[k] = v; } };
  // The clock moves on to `now`, firing each timer due by then at its time,
  // or all of them only at `now` when the page was too busy for them.
  const advance = (now: number, late = false) => {
    for (let due = timers.find((t) => t.at <= now); due; due = timers.find((t) => t.at <= now)) {
      host.now = late ? now : due.at;
      due.at = Infinity;
      due.run();
    }
    host.now = now;
  };
  const waiting = () => timers.filter((t) => t.at < Infinity).length;
  return { host, loop, el: el as unknown as SVGElement & { attrs: Record<string, string> }, advance, waiting };
}

describe("pipe animation", () => {
  it.each([
    { offset: 0, speed: 40, ms: 100, next: -4 },
    { offset: -15, speed: 40, ms: 100, next: -3 },
    { offset: 0, speed: 40, ms: 1000, next: -10 },
    { offset: 0, speed: 7.777, ms: 100, next: -0.78 },
  ])("moves $speed px/s for $ms ms from $offset to $next", ({ offset, speed, ms, next }) => {
    expect(nextOffset(offset, speed, ms)).toBeCloseTo(next, 6);
  });

  it("steps every 50 ms on one timer only while something moves, unpaused, visible and without reduced motion", () => {
    const t = fakeHost();
    expect(t.loop.running).toBe(false);
    const off = t.loop.register("p", t.el, 40);
    const other = { ...t.el, attrs: {} as Record<string, string> };
    t.loop.register("q", other as unknown as SVGElement, 20);
    expect(t.loop.running).toBe(true);
    expect(t.waiting()).toBe(1);
    t.advance(1030);
    expect(t.el.attrs["stroke-dashoffset"]).toBeUndefined();
    t.advance(1050);
    expect(t.el.attrs["stroke-dashoffset"]).toBe("-2.00");
    expect(other.attrs["stroke-dashoffset"]).toBe("-1.00");
    t.advance(1100);
    expect(t.el.attrs["stroke-dashoffset"]).toBe("-4.00");
    expect(t.waiting()).toBe(1);
    t.loop.setPaused(true);
    expect(t.loop.running).toBe(false);
    expect(t.waiting()).toBe(0);
    t.advance(5000);
    expect(t.el.attrs["stroke-dashoffset"]).toBe("-4.00");
    // Restarted, the clock counts from the wake, not from the pause.
    t.loop.setPaused(false);
    t.advance(5050);
    expect(t.el.attrs["stroke-dashoffset"]).toBe("-6.00");
    off();
    t.loop.register("q", other as unknown as SVGElement, 20)();
    expect(t.loop.running).toBe(false);
    expect(t.waiting()).toBe(0);
  });

  it("steps by the time that passed when a timer comes late", () => {
    const t = fakeHost();
    t.loop.register("p", t.el, 40);
    t.advance(1150, true);
    expect(t.el.attrs["stroke-dashoffset"]).toBe("-6.00");
  });

  it.each([{ visible: false }, { reduced: true }])("stays still when %o", (over) => {
    const t = fakeHost(over);
    t.loop.register("p", t.el, 40);
    expect(t.loop.running).toBe(false);
  });

  // A moving pipe's own picture must hold its whole stroke, also when it bends back.
  it.each([
    { s: { x: 210, y: 50 }, t: { x: 560, y: 300 }, width: 12, box: { x: 202, y: 42, w: 366, h: 266 } },
    { s: { x: 210, y: 300 }, t: { x: 560, y: 50 }, width: 1, box: { x: 207, y: 47, w: 356, h: 256 } },
    { s: { x: 600, y: 10 }, t: { x: 500, y: 10 }, width: 4, box: { x: 433, y: 6, w: 234, h: 8 } },
  ])("boxes the curve from $s.x,$s.y to $t.x,$t.y at width $width", ({ s, t, width, box }) => {
    const got = curveBox(s, t, width);
    expect(got).toEqual(box);
    // Points along the curve, widened by half the stroke, stay inside.
    const [, c1, c2] = curve(s, t).split(/[MC ]/).filter(Boolean).map((p) => p.split(",").map(Number));
    for (let i = 0; i <= 20; i++) {
      const u = i / 20;
      const x = (1 - u) ** 3 * s.x + 3 * (1 - u) ** 2 * u * c1[0] + 3 * (1 - u) * u ** 2 * c2[0] + u ** 3 * t.x;
      const y = (1 - u) ** 3 * s.y + 3 * (1 - u) ** 2 * u * c1[1] + 3 * (1 - u) * u ** 2 * c2[1] + u ** 3 * t.y;
      expect(x - width / 2).toBeGreaterThanOrEqual(got.x);
      expect(x + width / 2).toBeLessThanOrEqual(got.x + got.w);
      expect(y - width / 2).toBeGreaterThanOrEqual(got.y);
      expect(y + width / 2).toBeLessThanOrEqual(got.y + got.h);
    }
  });
});

describe("a moving pipe's picture", () => {
  // Past the borders of the nodes it joins, and away from their rounded
  // corners, a pipe lies under their opaque faces.
  const resource = { x: 0, y: 0, w: 210, h: 100 };
  const app = { x: 560, y: 270, w: 262, h: 60 };
  it.each([
    { what: "both ends clear", s: { x: 210, y: 50 }, t: { x: 560, y: 294 }, width: 12, from: resource, to: app, x: 204, right: 566 },
    { what: "a thin pipe already inside the margins", s: { x: 210.4, y: 50 }, t: { x: 559.6, y: 300 }, width: 1, from: resource, to: app, x: 207, right: 563 },
    { what: "the end near a corner", s: { x: 210, y: 50 }, t: { x: 560, y: 282 }, width: 12, from: resource, to: app, x: 204, right: 568 },
    { what: "the start near a corner", s: { x: 210, y: 6 }, t: { x: 560, y: 300 }, width: 4, from: resource, to: app, x: 206, right: 564 },
    { what: "no nodes known", s: { x: 210, y: 50 }, t: { x: 560, y: 300 }, width: 12, from: undefined, to: undefined, x: 202, right: 568 },
    { what: "a pipe bending back", s: { x: 600, y: 10 }, t: { x: 500, y: 10 }, width: 4, from: resource, to: app, x: 433, right: 667 },
  ])("$what spans $x to $right", ({ s, t, width, from, to, x, right }) => {
    const full = curveBox(s, t, width);
    const got = shownBox(s, t, width, from, to);
    expect([got.x, got.x + got.w]).toEqual([x, right]);
    expect([got.y, got.h]).toEqual([full.y, full.h]);
  });
});

describe("faces", () => {
  const hw = (gpus: object[], extra: object = {}) => ({ memoryBytes: 16 * 2 ** 30, gpuMemoryLimitBytes: null, gpuNote: null, gpus, ...extra });
  it.each([
    { hardware: null, value: "—", sub: "Detecting…" },
    { hardware: hw([]), value: "—", sub: "No GPU found" },
    { hardware: hw([], { gpuNote: "lspci isn't installed" }), value: "—", sub: "lspci isn't installed" },
    {
      hardware: hw([{ name: "Intel UHD", kind: "integrated", cores: null, memoryBytes: null, usableForAi: false }]),
      value: "CPU only",
      sub: "Intel UHD · not used for AI",
    },
    {
      hardware: hw([
        { name: "Small", kind: "discrete", cores: null, memoryBytes: 2 * 2 ** 30, usableForAi: true },
        { name: "RTX", kind: "discrete", cores: null, memoryBytes: 8 * 2 ** 30, usableForAi: true },
      ]),
      value: "8.00 GB",
      sub: "RTX · VRAM",
    },
    {
      hardware: hw([{ name: "Unified", kind: "unified", cores: 10, memoryBytes: null, usableForAi: true }], { gpuMemoryLimitBytes: 12 * 2 ** 30 }),
      value: "12.0 GB",
      sub: "Unified · 10 cores · of 16.0 GB shared",
    },
  ])("the GPU node reads $value / $sub", ({ hardware, value, sub }) => {
    expect(gpuFace(hardware)).toMatchObject({ value, sub });
  });

  it("finds watchers by name, one per pipeline", () => {
    const watched = [
      { app: "firefox", pipelineId: "w1", pipelineName: "Busy browser" },
      { app: "Firefox", pipelineId: "w1", pipelineName: "Busy browser" },
      { app: "fox", pipelineId: "w2", pipelineName: "Foxes" },
      { app: "chrome", pipelineId: "w3", pipelineName: "Chrome" },
    ];
    expect(watchersOf("Firefox ESR", watched).map((w) => w.pipelineId)).toEqual(["w1", "w2"]);
  });

  it("offers the four app triggers with the trimmed name, and one per machine subject", () => {
    expect(menuOptions({ kind: "app", app: " yes ", watchers: [] }).map((o) => [o.label, o.target])).toEqual([
      ["When yes is busy", { kind: "app", app: "yes" }],
      ["When yes quits", { kind: "appQuit", app: "yes" }],
      ["When yes opens", { kind: "appOpened", app: "yes" }],
      ["When yes talks to somewhere new", { kind: "newPlace", what: "either", app: "yes" }],
    ]);
    expect(menuOptions({ kind: "network" })).toEqual([{ label: "When the network is busy", target: { kind: "network" } }]);
  });

  it.each([
    [{ country: "Germany", owner: "Hetzner" }, ["When yes talks to a new country", "When yes talks to a new network owner"]],
    [{ country: null, owner: "Hetzner" }, ["When yes talks to a new network owner"]],
    [{ country: "Germany", owner: null }, ["When yes talks to a new country"]],
    [{ country: null, owner: null }, []],
  ])("offers a connection's triggers for what is known of it: %j", (known, labels) => {
    const options = menuOptions({ kind: "connection", app: " yes ", ...known });
    expect(options.map((o) => o.label)).toEqual(labels);
    expect(options.every((o) => o.target.kind === "newPlace" && o.target.app === "yes")).toBe(true);
  });
});

describe("frozen list tables", () => {
  const a = (id: string, cpu: number) => ({ id, cpuPercent: cpu }) as AppSample;
  it("keeps the captured rows with live values; gone ones drop out, ones that left the top stay", () => {
    const first = frozenRows([a("x", 9), a("y", 5)], [a("x", 9), a("y", 5)], true, []);
    expect(first.ids).toEqual(["x", "y"]);
    const later = frozenRows([a("z", 99)], [a("z", 99), a("y", 1)], true, first.ids);
    expect(later.rows.map((r) => [r.id, r.cpuPercent])).toEqual([["y", 1]]);
    expect(frozenRows([a("z", 99)], [a("z", 99)], false, later.ids).rows.map((r) => r.id)).toEqual(["z"]);
  });
});
