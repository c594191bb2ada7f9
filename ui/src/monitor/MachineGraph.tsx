import { Fragment, memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent, type RefObject } from "react";

import { invoke } from "../bridge";
import { isMenuKey } from "../contextMenu";
import { formatSize } from "../format";
import { rovingStep, tabStop } from "../roving";
import { sameValue } from "../runs/madeUp";
import { appViewStore, useAppView } from "../stores/appView";
import { usePipelines } from "../stores/pipelines";
import { pageTimers, PipeLoop } from "./animation";
import { fitAfterShrink, MIN_ZOOM, type Box, type Viewport } from "./fit";
import { curve, shownBox } from "./curves";
import { HEIGHT, layout, WIDTH, type Point } from "./layout";
import { positions, savePositions } from "./positions";
import { highlightedPipes, RESOURCES, type AppNode, type Pipe, type ResourceNode, type TreeNode } from "./model";
import { useDescribe } from "./details/describe";
import { useMonitor } from "./store";
import { gpuFace, watchersOf, type MenuRequest } from "./faces";

const MAX_ZOOM = 2;
const INLET = [0.2, 0.4, 0.6, 0.8];

const loop = new PipeLoop({
  ...pageTimers,
  visible: () => document.visibilityState === "visible",
  reducedMotion: () => window.matchMedia?.("(prefers-reduced-motion: reduce)").matches === true,
});
if (typeof document !== "undefined") {
  document.addEventListener("visibilitychange", () => loop.wake());
  window.matchMedia?.("(prefers-reduced-motion: reduce)").addEventListener?.("change", () => loop.wake());
}
export const pipeLoop = loop;

// Text that changes with the samples goes in as a new text node rather than by
// changing the shown one's data: WebKit runs its display clock for a third of
// a second after a text node's data changes, not after a node is replaced.
function Fresh({ text }: { text: string }) {
  return <Fragment key={text}>{text}</Fragment>;
}

// Pipes and labels keep their elements while they come and go, and are hidden
// instead: WebKit runs that clock after a new picture is added too, and pipes
// start and stop moving, and labels show and hide, with most samples.
const hiddenUnless = (shown: boolean) => (shown ? undefined : { display: "none" });

function PipeLabel({ label, at }: { label: string | null; at: Point }) {
  return (
    <text
      x={at.x}
      y={at.y}
      textAnchor="end"
      dominantBaseline="middle"
      className="pipe-label"
      style={hiddenUnless(label !== null && label !== "")}
    >
      <Fresh text={label ?? ""} />
    </text>
  );
}

const pipeClass = (pipe: Pipe, highlighted: boolean) =>
  `pipe pipe-${pipe.resource}${highlighted ? " highlighted" : ""}${pipe.warn ? " warn" : ""}`;

// A pipe that stands still, drawn with the others in one picture.
function StillPipe({ pipe, d, width, highlighted, label, labelAt, hidden }: {
  pipe: Pipe;
  d: string;
  width: number;
  highlighted: boolean;
  label: string | null;
  labelAt: Point;
  hidden: boolean;
}) {
  return (
    <g className={pipeClass(pipe, highlighted)} data-pipe={pipe.id} style={hiddenUnless(!hidden)}>
      <path
        d={d}
        fill="none"
        strokeWidth={width}
        strokeDasharray={pipe.dashed ? "9.6 6.4" : undefined}
        strokeLinecap={pipe.dashed ? "butt" : "round"}
      />
      <PipeLabel label={label} at={labelAt} />
    </g>
  );
}

// A moving pipe is a picture of its own, just its size: each step of its
// dashes then redraws that small picture only, not every pipe of the graph.
// Its size and place are styles, not the picture's width, height and viewBox:
// WebKit runs its display clock for a third of a second after any of those
// attributes changes, and a pipe's width changes with most samples.
function MovingPipe({ pipe, s, t, width, highlighted, from, to, moving }: {
  pipe: Pipe;
  s: Point;
  t: Point;
  width: number;
  highlighted: boolean;
  from: Box;
  to: Box;
  moving: boolean;
}) {
  const ref = useRef<SVGPathElement>(null);
  useEffect(() => {
    if (!ref.current || !moving) return;
    return loop.register(pipe.id, ref.current, pipe.speed);
  }, [pipe.id, pipe.speed, moving]);
  const box = shownBox(s, t, width, from, to);
  return (
    <svg
      className={`${pipeClass(pipe, highlighted)} moving-pipe`}
      data-pipe={pipe.id}
      data-moving={moving ? "" : undefined}
      style={{ left: box.x, top: box.y, width: box.w, height: box.h, ...hiddenUnless(moving) }}
    >
      <path
        ref={ref}
        d={curve(s, t)}
        style={{ transform: `translate(${-box.x}px, ${-box.y}px)` }}
        fill="none"
        strokeWidth={width}
        strokeDasharray={pipe.dashed ? "9.6 6.4" : undefined}
        strokeLinecap={pipe.dashed ? "butt" : "round"}
      />
    </svg>
  );
}

interface Props {
  openMenu(request: MenuRequest): void;
}

// What a box does when pressed, clicked or opened, by the box's id. The boxes
// keep one ref to them for good; it holds the graph's latest render's.
interface BoxActs {
  press(e: ReactPointerEvent, id: string): void;
  appClick(id: string): void;
  appMenu(e: React.MouseEvent, id: string): void;
  appWatchers(id: string, x: number, y: number): void;
  treeClick(id: string): void;
  treeMenu(e: React.MouseEvent, id: string): void;
}

// A box is drawn again only when what it shows changes: each sample builds
// the graph anew, and most boxes show the same texts as before. The numbers
// behind the texts (and a tree node's processes) aren't shown on the box.
const shownOf = (node: AppNode | TreeNode) => {
  const { values: _values, ...rest } = node;
  if ("processes" in rest) return { ...rest, processes: null };
  return rest;
};
const sameBox = <P extends { node: AppNode | TreeNode },>(a: P, b: P) =>
  (Object.keys(a) as (keyof P)[]).every((k) => (k === "node" ? sameValue(shownOf(a.node), shownOf(b.node)) : sameValue(a[k], b[k])));

export default function MachineGraph({ openMenu }: Props) {
  const graph = useMonitor((s) => s.graph);
  const tree = useMonitor((s) => s.tree);
  const moving = useMonitor((s) => s.moving);
  const past = useMonitor((s) => s.past);
  const cursor = useMonitor((s) => s.cursorMs);
  const noData = useMonitor((s) => s.noData);
  const hardware = useMonitor((s) => s.hardware);
  const selected = useAppView((s) => s.selectedNodeId);
  const placed = useAppView((s) => s.placed);
  const pinned = useAppView((s) => s.pinned);
  const paused = useAppView((s) => s.paused);
  const watched = usePipelines((s) => s.watched) as { app: string; pipelineId: string; pipelineName: string }[];
  const canvas = useRef<HTMLDivElement>(null);
  const controls = useRef<HTMLDivElement>(null);
  const [view, setView] = useState<Viewport>({ x: 40, y: 260, zoom: 0.8 });
  const [current, setCurrent] = useState<Record<string, Point>>({});
  const [dragging, setDragging] = useState<Set<string>>(new Set());
  const [resetTick, setResetTick] = useState(0);
  const fitted = useRef(false);
  const shrunkAt = useRef(0);
  const acts = useRef<BoxActs | null>(null);
  // The box that is the graph's one Tab stop: the last one the keyboard was on.
  const [stop, setStop] = useState<string | null>(null);

  useEffect(() => loop.setPaused(paused), [paused]);

  const pos = useMemo(
    () => (graph ? layout(graph, tree, positions(), current, dragging) : {}),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [graph, tree, current, dragging, resetTick],
  );

  const boxes = useMemo(() => {
    const out: Record<string, Box> = {};
    if (!graph) return out;
    for (const r of graph.resources) out[r.id] = { ...pos[r.id], w: WIDTH.resource, h: HEIGHT.resource };
    for (const n of graph.appNodes) out[n.id] = { ...pos[n.id], w: WIDTH.app, h: HEIGHT.app };
    for (const n of tree.nodes) if (pos[n.id]) out[n.id] = { ...pos[n.id], w: WIDTH.tree, h: HEIGHT.tree };
    if (graph.cloud && pos["ai:cloud"]) out["ai:cloud"] = { ...pos["ai:cloud"], w: WIDTH.tree, h: HEIGHT.tree };
    return out;
  }, [graph, tree, pos]);

  const fitAll = () => {
    const el = canvas.current;
    const all = Object.values(boxes);
    if (!el || all.length === 0) return;
    const minX = Math.min(...all.map((b) => b.x));
    const minY = Math.min(...all.map((b) => b.y));
    const maxX = Math.max(...all.map((b) => b.x + b.w));
    const maxY = Math.max(...all.map((b) => b.y + b.h));
    const w = el.clientWidth;
    const h = el.clientHeight;
    const zoom = Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, Math.min(w / ((maxX - minX) * 1.24), h / ((maxY - minY) * 1.24))));
    setView({ zoom, x: (w - (maxX - minX) * zoom) / 2 - minX * zoom, y: (h - (maxY - minY) * zoom) / 2 - minY * zoom });
  };

  useLayoutEffect(() => {
    if (!fitted.current && Object.keys(boxes).length > 0) {
      fitted.current = true;
      fitAll();
    }
  });

  // After the canvas narrows, keep nodes clear of the controls for 1.5 s.
  const boxesNow = useRef(boxes);
  boxesNow.current = boxes;
  const adjust = () => {
    const el = canvas.current;
    if (!el || Date.now() - shrunkAt.current > 1500) return;
    const origin = el.getBoundingClientRect();
    const obstacles = [el.parentElement?.parentElement?.querySelector(".control-bar"), controls.current]
      .filter((o): o is HTMLElement => o instanceof HTMLElement)
      .map((o) => {
        const r = o.getBoundingClientRect();
        return { x: r.left - origin.left, y: r.top - origin.top, w: r.width, h: r.height };
      });
    const size = { width: el.clientWidth, height: el.clientHeight };
    setView((v) => fitAfterShrink(size, Object.values(boxesNow.current), v, obstacles) ?? v);
  };
  useEffect(() => {
    const el = canvas.current;
    if (!el) return;
    let width = el.clientWidth;
    const watch = new ResizeObserver(() => {
      if (el.clientWidth < width) shrunkAt.current = Date.now();
      width = el.clientWidth;
      adjust();
    });
    watch.observe(el);
    return () => watch.disconnect();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(adjust, [boxes]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    const reset = () => {
      setCurrent({});
      setResetTick((t) => t + 1);
      setTimeout(fitAll, 1100);
    };
    window.addEventListener("vantrel-reset-layout", reset);
    return () => window.removeEventListener("vantrel-reset-layout", reset);
  });

  if (!graph) return null;
  const highlighted = highlightedPipes([...graph.edges, ...tree.edges], selected);
  const movingSet = new Set(moving);
  const parentOf = new Map(tree.nodes.map((n) => [n.id, n]));
  const expandedParents = new Set(tree.nodes.map((n) => n.parent));
  const appOf = (id: string) => graph.appNodes.find((n) => n.id === id.split("/")[0]);

  const inlet = (id: string, resource: string): Point => {
    const b = boxes[id];
    return { x: b.x, y: b.y + b.h * INLET[RESOURCES.indexOf(resource as never)] };
  };
  const outlet = (pipe: Pipe): Point => {
    const b = boxes[pipe.source];
    if (pipe.source.startsWith("res:")) return { x: b.x + b.w, y: b.y + b.h / 2 };
    return { x: b.x + b.w, y: b.y + b.h * INLET[RESOURCES.indexOf(pipe.resource)] };
  };

  const click = (id: string, kind: "app" | "tree" | "other" | "resource" | "cloud", label: string, treeKind?: string) => {
    const view = appViewStore().getState();
    if ((kind === "app" || kind === "tree") && !view.placed[id]) view.markPlaced({ [id]: { label, kind: treeKind ?? "app" } });
    view.select(view.selectedNodeId === id ? null : id);
  };

  // Dragging a box, or the canvas when the press is on the background.
  const press = (e: ReactPointerEvent, id: string | null) => {
    if (e.button !== 0) return;
    e.stopPropagation();
    const start = { x: e.clientX, y: e.clientY };
    const origin = id ? pos[id] : null;
    const startView = view;
    let moved = false;
    const move = (ev: PointerEvent) => {
      const dx = ev.clientX - start.x;
      const dy = ev.clientY - start.y;
      if (!moved && Math.hypot(dx, dy) < 4) return;
      if (!moved && id) setDragging(new Set([id]));
      moved = true;
      if (id && origin) setCurrent((c) => ({ ...c, [id]: { x: origin.x + dx / view.zoom, y: origin.y + dy / view.zoom } }));
      else setView({ ...startView, x: startView.x + dx, y: startView.y + dy });
    };
    const up = (ev: PointerEvent) => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      if (!moved) {
        if (!id) appViewStore().getState().select(null);
        return;
      }
      setDragging(new Set());
      if (id && origin) {
        const at = { x: origin.x + (ev.clientX - start.x) / view.zoom, y: origin.y + (ev.clientY - start.y) / view.zoom };
        savePositions({ [id]: at });
        setCurrent((c) => ({ ...c, [id]: at }));
        const node = parentOf.get(id);
        const app = graph.appNodes.find((n) => n.id === id && n.kind === "app");
        if (node) appViewStore().getState().markPlaced({ [id]: { label: node.label, kind: node.kind } });
        else if (app) appViewStore().getState().markPlaced({ [id]: { label: app.name, kind: "app" } });
      }
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  const wheel = (e: React.WheelEvent) => {
    const el = canvas.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    const px = e.clientX - r.left;
    const py = e.clientY - r.top;
    setView((v) => {
      const zoom = Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, v.zoom * (e.deltaY < 0 ? 1.1 : 1 / 1.1)));
      return { zoom, x: px - ((px - v.x) / v.zoom) * zoom, y: py - ((py - v.y) / v.zoom) * zoom };
    });
  };
  const zoomBy = (f: number) => {
    const el = canvas.current;
    const cx = (el?.clientWidth ?? 0) / 2;
    const cy = (el?.clientHeight ?? 0) / 2;
    setView((v) => {
      const zoom = Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, v.zoom * f));
      return { zoom, x: cx - ((cx - v.x) / v.zoom) * zoom, y: cy - ((cy - v.y) / v.zoom) * zoom };
    });
  };

  const menu = (e: React.MouseEvent, subject: MenuRequest["subject"]) => {
    e.preventDefault();
    e.stopPropagation();
    if (cursor !== null) return;
    const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
    const keyboard = e.clientX === 0 && e.clientY === 0;
    openMenu({ x: keyboard ? box.left + 12 : e.clientX, y: keyboard ? box.bottom : e.clientY, subject, watchersOnly: false });
  };

  // The boxes in the order the arrow keys go through them.
  const order = [
    ...graph.resources.map((r) => r.id),
    ...graph.appNodes.map((n) => n.id),
    ...tree.nodes.filter((n) => pos[n.id]).map((n) => n.id),
    ...(graph.cloud && pos["ai:cloud"] ? ["ai:cloud"] : []),
  ];
  const stopId = stop !== null && order.includes(stop) ? stop : selected !== null && order.includes(selected) ? selected : order[0];
  // A box the keyboard goes to outside the view is brought to its middle.
  const reveal = (id: string) => {
    const b = boxes[id];
    const el = canvas.current;
    if (!b || !el) return;
    const x = view.x + b.x * view.zoom;
    const y = view.y + b.y * view.zoom;
    if (x >= 0 && y >= 0 && x + b.w * view.zoom <= el.clientWidth && y + b.h * view.zoom <= el.clientHeight) return;
    setView({ ...view, x: el.clientWidth / 2 - (b.x + b.w / 2) * view.zoom, y: el.clientHeight / 2 - (b.y + b.h / 2) * view.zoom });
  };
  // Keys on a box itself (its own controls keep theirs): Enter is a click,
  // the menu key a right click, the arrows go to the box before or after.
  const boxKeys = (e: React.KeyboardEvent) => {
    const box = e.target as HTMLElement;
    const id = box.dataset.node;
    if (!id || !box.classList.contains("node")) return;
    if (e.key === "Enter") {
      e.preventDefault();
      box.click();
    } else if (isMenuKey(e)) {
      e.preventDefault();
      // Without a place of its own: the menu opens at the box.
      box.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true }));
    } else {
      const to = rovingStep(e.key, order.indexOf(id), order.length, "both");
      if (to === null) return;
      e.preventDefault();
      setStop(order[to]);
      canvas.current?.querySelector<HTMLElement>(`[data-node="${CSS.escape(order[to])}"]`)?.focus({ preventScroll: true });
      reveal(order[to]);
    }
  };
  const boxFocused = (e: React.FocusEvent) => {
    const id = (e.target as HTMLElement).dataset.node;
    if (id && (e.target as HTMLElement).classList.contains("node")) setStop(id);
  };

  const appNode = (id: string) => graph.appNodes.find((n) => n.id === id);
  acts.current = {
    press,
    appClick: (id) => {
      const n = appNode(id);
      if (!n) return;
      if (n.kind === "app" && !n.notRecorded) click(n.id, "app", n.name);
      else if (n.kind !== "app") click(n.id, "other", n.name);
    },
    appMenu: (e, id) => {
      const n = appNode(id);
      if (n && n.kind === "app" && !n.killed && !n.isSelf) menu(e, { kind: "app", app: n.name, watchers: watchersOf(n.name, watched) });
      else e.preventDefault();
    },
    appWatchers: (id, x, y) => {
      const n = appNode(id);
      if (n) openMenu({ x, y, subject: { kind: "app", app: n.name, watchers: watchersOf(n.name, watched) }, watchersOnly: true });
    },
    treeClick: (id) => {
      const n = parentOf.get(id);
      if (n) click(n.id, "tree", n.label, n.kind);
    },
    treeMenu: (e, id) => {
      const app = appOf(id);
      if (app && !app.killed && !app.isSelf) menu(e, { kind: "app", app: app.name, watchers: watchersOf(app.name, watched) });
      else e.preventDefault();
    },
  };

  const drawn = [...graph.edges, ...tree.edges]
    .filter((p) => boxes[p.source] && boxes[p.target])
    .map((pipe) => {
      const s = outlet(pipe);
      const t = inlet(pipe.target, pipe.resource);
      const hl = highlighted.has(pipe.id);
      return {
        pipe,
        s,
        t,
        hl,
        moving: movingSet.has(pipe.id),
        // Only dashed pipes move; the others never need a picture of their own.
        canMove: pipe.dashed || movingSet.has(pipe.id),
        width: hl ? Math.max(1.5, pipe.width) : pipe.width,
        label: pipe.label && (hl || pipe.share >= 0.05) ? pipe.label : null,
        labelAt: { x: t.x - 10, y: t.y },
      };
    });
  const badge = cursor === null ? null : noData ? "Nothing was recorded at this moment" : past ? `${new Date(past.timestampMs).toLocaleTimeString(undefined, { hour12: false })} · 10 s average · process detail isn't recorded` : "Loading…";
  const gpu = gpuFace(hardware);

  return (
    <div className="graph-area">
      {badge && <div className="past-badge">{badge}</div>}
      <div
        ref={canvas}
        className="graph-canvas"
        onPointerDown={(e) => press(e, null)}
        onWheel={wheel}
        onContextMenu={(e) => e.preventDefault()}
      >
        <div
          className="graph-layer"
          style={{ transform: `translate(${view.x}px, ${view.y}px) scale(${view.zoom})`, backgroundPosition: "0 0" }}
          onKeyDown={boxKeys}
          onFocus={boxFocused}
        >
          <svg className="pipes" width="1" height="1">
            {drawn.map((p) => (
              <StillPipe
                key={p.pipe.id}
                pipe={p.pipe}
                d={curve(p.s, p.t)}
                width={p.width}
                highlighted={p.hl}
                label={p.label}
                labelAt={p.labelAt}
                hidden={p.moving}
              />
            ))}
            {graph.cloud && boxes["ai:cloud"] && boxes[graph.cloud.selfNode] && (
              <g className={`pipe cloud-link${selected === "ai:cloud" || selected === graph.cloud.selfNode ? " highlighted" : ""}`}>
                {(() => {
                  const a = boxes[graph.cloud.selfNode];
                  const b = boxes["ai:cloud"];
                  const s = { x: a.x + a.w, y: a.y + a.h / 2 };
                  const t = { x: b.x, y: b.y + b.h / 2 };
                  return (
                    <>
                      <path d={curve(s, t)} fill="none" strokeWidth={2} strokeDasharray="6 4" />
                      <text x={(s.x + t.x) / 2} y={(s.y + t.y) / 2 - 6} textAnchor="middle" className="pipe-label">
                        {graph.cloud.linkLabel}
                      </text>
                    </>
                  );
                })()}
              </g>
            )}
          </svg>
          {drawn.map((p) =>
            p.canMove ? (
              <MovingPipe
                key={p.pipe.id}
                pipe={p.pipe}
                s={p.s}
                t={p.t}
                width={p.width}
                highlighted={p.hl}
                from={boxes[p.pipe.source]}
                to={boxes[p.pipe.target]}
                moving={p.moving}
              />
            ) : null,
          )}
          <svg className="pipes" width="1" height="1">
            {drawn.map((p) => (p.canMove ? <PipeLabel key={p.pipe.id} label={p.moving ? p.label : null} at={p.labelAt} /> : null))}
          </svg>
          {graph.resources.map((r) => {
            const face: ResourceNode = r.id === "res:gpu" ? { ...r, ...gpu } : r;
            const subject = ({ "res:cpu": "cpu", "res:memory": "memory", "res:disk": "disk", "res:internet": "network" } as const)[
              r.id as "res:cpu"
            ];
            return (
              <div
                key={r.id}
                className={`node resource${face.warn ? " warn" : ""}${selected === r.id ? " selected" : ""}`}
                data-node={r.id}
                role="group"
                aria-label={face.label}
                tabIndex={tabStop(r.id === stopId)}
                style={{ left: pos[r.id].x, top: pos[r.id].y, width: WIDTH.resource, height: HEIGHT.resource }}
                onPointerDown={(e) => press(e, r.id)}
                onClick={() => click(r.id, "resource", r.label)}
                onContextMenu={(e) => (subject ? menu(e, { kind: subject }) : e.preventDefault())}
              >
                <div className="node-face">
                  <div className="node-label">{face.label}</div>
                  <div className="node-value">
                    <Fresh text={face.value} />
                  </div>
                  {face.ratio !== null && (
                    <div className="meter">
                      <span style={{ width: `${Math.round(face.ratio * 100)}%` }} />
                    </div>
                  )}
                  <div className="node-sub">
                    <Fresh text={face.sub} />
                  </div>
                  {face.note && <div className="node-note">{face.note}</div>}
                </div>
              </div>
            );
          })}
          {graph.appNodes.map((n) => (
            <AppBox
              key={n.id}
              node={n}
              at={pos[n.id]}
              selected={selected === n.id}
              placed={placed[n.id] !== undefined}
              pinned={pinned.includes(n.id)}
              expanded={expandedParents.has(n.id)}
              watchers={watchersOf(n.name, watched)}
              reachable={n.id === stopId}
              acts={acts}
            />
          ))}
          {tree.nodes.map((n) =>
            pos[n.id] ? (
              <TreeBox
                key={n.id}
                node={n}
                at={pos[n.id]}
                selected={selected === n.id}
                placed={placed[n.id] !== undefined}
                pinned={pinned.includes(n.id)}
                reachable={n.id === stopId}
                acts={acts}
              />
            ) : null,
          )}
          {graph.cloud && pos["ai:cloud"] && (
            <div
              className={`node tree-node cloud${selected === "ai:cloud" ? " selected" : ""}`}
              data-node="ai:cloud"
              role="group"
              aria-label="Cloud AI"
              tabIndex={tabStop(stopId === "ai:cloud")}
              style={{ left: pos["ai:cloud"].x, top: pos["ai:cloud"].y, width: WIDTH.tree }}
              onPointerDown={(e) => press(e, "ai:cloud")}
              onClick={() => click("ai:cloud", "cloud", "Cloud AI")}
            >
              <div className="node-face">
                <div className="node-label">
                  Cloud AI <span className="muted">this session</span>
                </div>
                {graph.cloud.rows.map((row) => (
                  <div key={row.label} className="node-sub">
                    {row.label} · {row.detail}
                  </div>
                ))}
              </div>
            </div>
          )}
        </div>
        <div ref={controls} className="zoom-controls" onPointerDown={(e) => e.stopPropagation()}>
          <button aria-label="Zoom in" onClick={() => zoomBy(1.2)}>
            +
          </button>
          <button aria-label="Zoom out" onClick={() => zoomBy(1 / 1.2)}>
            −
          </button>
          <button aria-label="Fit view" onClick={fitAll}>
            ⤢
          </button>
        </div>
      </div>
    </div>
  );
}

// Four values, each marked with its resource's colour; the tooltips name them.
function Chips({ texts }: { texts: AppNode["texts"] }) {
  const chip = (resource: string, title: string, text: string) => (
    <span className={`chip chip-${resource}`} title={title}>
      <span className="chip-text">
        <Fresh text={text || "–"} />
      </span>
    </span>
  );
  return (
    <div className="chips">
      {chip("internet", "Internet (down + up)", texts.internet)}
      {chip("cpu", "CPU", texts.cpu)}
      {chip("memory", "Memory", texts.memory)}
      {chip("disk", "Disk (read + write)", texts.disk)}
    </div>
  );
}

// Kept as it is while its box's texts change: React sets a checkbox's type
// and name again whenever it draws it.
// Named by its box: a list of them reads "Keep Firefox expanded", not ten alike.
export const keepExpandedName = (name: string) => `Keep ${name} expanded`;

const KeepExpanded = memo(function KeepExpanded({ id, name, pinned, reachable }: { id: string; name: string; pinned: boolean; reachable: boolean }) {
  return (
    <label className="keep" title="Keep this node expanded even when it isn't selected" onClick={(e) => e.stopPropagation()} onPointerDown={(e) => e.stopPropagation()}>
      <input
        type="checkbox"
        aria-label={keepExpandedName(name)}
        tabIndex={tabStop(reachable)}
        checked={pinned}
        onChange={(e) => appViewStore().getState().setPinned(id, e.target.checked)}
      />
    </label>
  );
});

function RemoveButton({ id, reachable }: { id: string; reachable: boolean }) {
  return (
    <button
      className="remove"
      tabIndex={tabStop(reachable)}
      aria-label="Remove node"
      title="Remove this node from the graph"
      onPointerDown={(e) => e.stopPropagation()}
      onClick={(e) => {
        e.stopPropagation();
        const view = appViewStore().getState();
        const sel = view.selectedNodeId;
        if (sel && (sel === id || sel.startsWith(`${id}/`))) view.select(null);
        view.forgetPlaced(id);
      }}
    >
      ×
    </button>
  );
}

const LOCK_TIP = "Locked: stays on the graph. Use Remove from graph in its panel to unlock.";

export function LockMark() {
  return (
    <svg width="9" height="11" viewBox="0 0 9 11" aria-hidden="true">
      <path d="M2 5V3.5a2.5 2.5 0 0 1 5 0V5" fill="none" stroke="currentColor" strokeWidth="1.3" />
      <rect x="0.5" y="5" width="8" height="5.5" rx="1" fill="currentColor" />
    </svg>
  );
}

function Lock() {
  return (
    <span className="lock" title={LOCK_TIP}>
      <LockMark />
    </span>
  );
}

const AppBox = memo(function AppBox(p: {
  node: AppNode;
  at: Point;
  selected: boolean;
  placed: boolean;
  pinned: boolean;
  expanded: boolean;
  watchers: { pipelineId: string; pipelineName: string }[];
  // The graph's Tab stop: its own controls are in the Tab order only then.
  reachable: boolean;
  acts: RefObject<BoxActs | null>;
}) {
  const n = p.node;
  const plain = n.kind === "app" && !n.isSelf && !n.killed;
  const reach = tabStop(p.reachable);
  const unknown = useDescribe((s) => plain && s.unknown[`app:${n.id.slice(4)}`] === true);
  return (
    <div
      className={`node app kind-${n.kind}${n.warn ? " warn" : ""}${p.selected ? " selected" : ""}${n.killed ? " killed" : ""}`}
      data-node={n.id}
      role="group"
      aria-label={n.name}
      tabIndex={reach}
      style={{
        left: p.at.x,
        top: p.at.y,
        width: WIDTH.app,
        height: n.kind === "ollama" ? undefined : HEIGHT.app,
        minHeight: HEIGHT.app,
      }}
      onPointerDown={(e) => p.acts.current?.press(e, n.id)}
      onClick={() => p.acts.current?.appClick(n.id)}
      onContextMenu={(e) => p.acts.current?.appMenu(e, n.id)}
    >
      <div className="node-face">
        <div className="node-head">
          {n.kind === "app" && p.placed && <Lock />}
          {plain && n.critical && (
            <span className="tag warn" title="System-critical: the operating system needs this process. Ending it can freeze the computer, log you out or restart it.">
              Critical
            </span>
          )}
          {plain && p.watchers.length > 0 && (
            <button
              className="tag watched"
              tabIndex={reach}
              title={`Watched by: ${p.watchers.map((w) => w.pipelineName).join(", ")}`}
              onPointerDown={(e) => e.stopPropagation()}
              onClick={(e) => {
                e.stopPropagation();
                const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
                p.acts.current?.appWatchers(n.id, r.left, r.bottom + 4);
              }}
            >
              Watched
            </button>
          )}
          {plain && !n.aiRuntime && n.trust === "invalid" && (
            <span className="tag danger" title="It differs from the file its package installed: the program may have been modified.">
              Changed file
            </span>
          )}
          {plain && !n.aiRuntime && n.trust !== "invalid" && unknown && (
            <span
              className="tag"
              title={`The local AI didn't recognise this program.${n.trust === "unverified" ? " It also isn't from an installed package." : ""} Click it for details.`}
            >
              Unknown
            </span>
          )}
          {plain && !n.aiRuntime && n.trust === "unverified" && !unknown && (
            <span className="tag" title="Not from an installed package. Common for self-built tools and apps installed by hand. Click it for details.">
              Unverified
            </span>
          )}
          <span className="node-name" title={n.name}>
            <Fresh text={n.name} />
          </span>
          {n.isSelf && <span className="tag">this app</span>}
          {n.notRecorded ? (
            <span className="tag" title="History keeps only the top apps of each moment. This one wasn't among them, or wasn't running.">
              Not recorded
            </span>
          ) : n.killed ? (
            <>
              <span className="tag danger" title="This was running when you placed it here">
                Killed
              </span>
              <RemoveButton id={n.id} reachable={p.reachable} />
            </>
          ) : (
            <>
              {n.kind === "app" && n.processCount > 1 && (
                <span className="muted small">
                  <Fresh text={`${n.processCount} procs`} />
                </span>
              )}
              {n.kind === "app" && <KeepExpanded id={n.id} name={n.name} pinned={p.pinned} reachable={p.reachable} />}
            </>
          )}
        </div>
        {n.kind === "ollama" && n.models && <OllamaFace offline={n.offline === true} models={n.models} reachable={p.reachable} />}
        <Chips texts={n.texts} />
        {p.expanded && <span className="outlets" aria-hidden="true" />}
      </div>
    </div>
  );
}, sameBox);

// The local AI's models, and how long an idle model stays in memory.
function OllamaFace({ offline, models, reachable }: { offline: boolean; models: { name: string; memory: number }[]; reachable: boolean }) {
  const [error, setError] = useState<string | null>(null);
  const stop = (e: React.SyntheticEvent) => e.stopPropagation();
  return (
    <>
      <div className="node-sub">
        {offline
          ? "Offline · pipelines that use it are off"
          : models.length
            ? models.map((m) => `${m.name} ${formatSize(m.memory)}`).join(" · ")
            : "No model loaded"}
      </div>
      {!offline && (
        <label className="node-sub" title="Ollama frees a model's memory after it's idle this long" onClick={stop} onPointerDown={stop}>
          Unload when idle for{" "}
          <select
            defaultValue="5"
            tabIndex={tabStop(reachable)}
            onChange={(e) =>
              void invoke("ai_set_keep_alive", { minutes: Number(e.target.value) }).then(
                () => setError(null),
                (err: unknown) => setError(String(err)),
              )
            }
          >
            {[2, 5, 10].map((m) => (
              <option key={m} value={m}>
                {m} min
              </option>
            ))}
          </select>
        </label>
      )}
      {error && <div className="node-note error">{error}</div>}
    </>
  );
}

const TreeBox = memo(function TreeBox(p: {
  node: TreeNode;
  at: Point;
  selected: boolean;
  placed: boolean;
  pinned: boolean;
  reachable: boolean;
  acts: RefObject<BoxActs | null>;
}) {
  const n = p.node;
  const tip = n.kind === "tab" && n.site ? `${n.label}\n${n.site}` : n.label;
  return (
    <div
      className={`node tree-node kind-${n.kind}${n.warn ? " warn" : ""}${p.selected ? " selected" : ""}${n.killed ? " killed" : ""}`}
      data-node={n.id}
      role="group"
      aria-label={n.label}
      tabIndex={tabStop(p.reachable)}
      style={{ left: p.at.x, top: p.at.y, width: WIDTH.tree, height: HEIGHT.tree }}
      onPointerDown={(e) => p.acts.current?.press(e, n.id)}
      onClick={() => p.acts.current?.treeClick(n.id)}
      onContextMenu={(e) => p.acts.current?.treeMenu(e, n.id)}
    >
      <div className="node-face">
        <div className="node-head">
          {p.placed && <Lock />}
          {!n.killed && n.flags.map((f) => <span key={f} className="tag">{f}</span>)}
          {!n.killed && n.estimated && (
            <span className="tag" title={`Shares a process with ${n.sharedWith} other tab${n.sharedWith === 1 ? "" : "s"}: numbers are an even split (estimated)`}>
              ≈ Shared
            </span>
          )}
          <span className="node-name" title={tip}>
            <Fresh text={n.label} />
          </span>
          {(n.kind === "group" || n.kind === "tabs") && <span className="muted small">×{n.count}</span>}
          {n.kind === "process" && n.pid !== null && <span className="muted small">PID {n.pid}</span>}
          {n.killed ? (
            <>
              <span className="tag danger" title={n.kind === "tab" ? "This tab was open when you placed it here" : "This was running when you placed it here"}>
                {n.kind === "tab" ? "Closed" : "Killed"}
              </span>
              <RemoveButton id={n.id} reachable={p.reachable} />
            </>
          ) : (
            (n.kind === "group" || n.kind === "tabs") && <KeepExpanded id={n.id} name={n.label} pinned={p.pinned} reachable={p.reachable} />
          )}
        </div>
        {!n.killed && <Chips texts={n.texts} />}
      </div>
    </div>
  );
}, sameBox);
