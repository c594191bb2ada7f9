// The pipeline list: search, items with their meta line and switch, drag to
// reorder or out into a window of its own, the item menu and the activity feed.
import { useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from "react";

import * as bridge from "../bridge";
import { isMenuKey } from "../contextMenu";
import type { WorkflowSummary } from "../types/pipelines";
import { kindOf, searchPipeline } from "../graph/catalogue";
import { stepSummary } from "../graph/summary";
import { usePageClock } from "../pageClock";
import { useAppView } from "../stores/appView";
import { pipelineStore, usePipelines } from "../stores/pipelines";
import { ApprovalsButton, ApprovalsPrefsError } from "../approvals/ApprovalsButton";
import { openGallery } from "../planner/galleryOpen";
import { consoleStore, useConsole } from "../runs/consoleStore";
import { dropSlot, outsideWindow, showsSearch, startsDrag } from "./listDrag";
import { ACTIVITY_MAX, ACTIVITY_MS, feedButtonText, itemFeeds, metaLine, RunStarts, type Activity } from "./meta";
import { PaneEdge, paneStyle } from "./PaneEdge";
import { openBuilder } from "../planner/openBuilder";
import { Switch } from "./Switch";

const SEARCH_MAX = 100;

interface Drag {
  id: string;
  pointerId: number;
  startX: number;
  startY: number;
  grabX: number;
  grabY: number;
  width: number;
  height: number;
  started: boolean;
  outside: boolean;
  slot: number | null;
  clientX: number;
  clientY: number;
}

export function Sidebar() {
  const workflows = usePipelines((s) => s.workflows);
  const registry = usePipelines((s) => s.registry);
  const currentId = usePipelines((s) => s.currentId);
  const lastRuns = usePipelines((s) => s.lastRuns);
  const cleared = useConsole((s) => s.cleared);
  const accounts = usePipelines((s) => s.accounts);
  const feeds = usePipelines((s) => s.feeds);
  const width = useAppView((s) => s.paneWidths.pipelinesList);
  const [query, setQuery] = useState("");
  const [menu, setMenu] = useState<{ id: string; x: number; y: number } | null>(null);
  const [drag, setDragState] = useState<Drag | null>(null);
  // Pointer events can come faster than renders; the handlers read the ref so
  // a second move or the release never sees a drag one render old.
  const dragNow = useRef<Drag | null>(null);
  const setDrag = (d: Drag | null) => {
    dragNow.current = d;
    setDragState(d);
  };
  const [ghostShown, setGhostShown] = useState(false);
  const listRef = useRef<HTMLUListElement>(null);
  const store = () => pipelineStore().getState();
  const activity = useActivity();
  usePageClock(30_000);
  useEffect(() => bridge.subscription(bridge.listen("pipelines_ghost_shown", () => setGhostShown(true))), []);

  const searching = showsSearch(workflows.length) && query.trim() !== "";
  const matches = new Map<string, string[]>();
  if (searching && registry)
    for (const w of workflows) {
      const hit = searchPipeline(registry, w, query, (n) => stepSummary(kindOf(registry, n.typeId), n));
      if (hit) matches.set(w.id, hit.name ? [] : hit.steps);
    }
  const shown = searching ? workflows.filter((w) => matches.has(w.id)) : workflows;
  const needsRelogin = accounts.filter((a) => a.status === "needsRelogin").length;

  const middles = () =>
    Array.from(listRef.current?.querySelectorAll<HTMLElement>("[data-item]") ?? []).map((el) => {
      const r = el.getBoundingClientRect();
      return r.top + r.height / 2;
    });

  const press = (e: PointerEvent<HTMLLIElement>, w: WorkflowSummary) => {
    if (e.button !== 0 || searching) return;
    if ((e.target as HTMLElement).closest("button")) return;
    const r = e.currentTarget.getBoundingClientRect();
    e.currentTarget.setPointerCapture(e.pointerId);
    setDrag({
      id: w.id,
      pointerId: e.pointerId,
      startX: e.clientX,
      startY: e.clientY,
      grabX: e.clientX - r.left,
      grabY: e.clientY - r.top,
      width: r.width,
      height: r.height,
      started: false,
      outside: false,
      slot: null,
      clientX: e.clientX,
      clientY: e.clientY,
    });
  };

  const move = (e: PointerEvent<HTMLLIElement>, w: WorkflowSummary) => {
    const drag = dragNow.current;
    if (!drag || drag.pointerId !== e.pointerId) return;
    const outside = outsideWindow(e.clientX, e.clientY, window.innerWidth, window.innerHeight);
    const x = Math.round(e.screenX - drag.grabX);
    const y = Math.round(e.screenY - drag.grabY);
    let started = drag.started;
    if (!started && startsDrag(e.clientX - drag.startX, e.clientY - drag.startY)) {
      started = true;
      setGhostShown(false);
      const run = lastRuns[w.id];
      const item = { name: w.name, meta: metaLine(registry, w, run, consoleStore().getState().cleared[w.id] ?? null, Date.now()), enabled: w.enabled, current: w.id === currentId };
      void bridge.invoke("pipelines_ghost_show", { item, x, y, width: Math.round(drag.width), height: Math.round(drag.height) }).catch(() => {});
    } else if (started) void bridge.invoke("pipelines_ghost_move", { x, y, outside }).catch(() => {});
    setDrag({ ...drag, started, outside, slot: started && !outside ? dropSlot(e.clientY, middles()) : null, clientX: e.clientX, clientY: e.clientY });
  };

  const release = (e: PointerEvent<HTMLLIElement>, cancelled: boolean) => {
    const d = dragNow.current;
    if (!d || d.pointerId !== e.pointerId) return;
    setDrag(null);
    if (!d.started) {
      if (!cancelled && d.id !== currentId) void store().select(d.id);
      return;
    }
    void bridge.invoke("pipelines_ghost_hide").catch(() => {});
    if (cancelled) return;
    if (d.outside) void store().openWindow(d.id, Math.round(e.screenX), Math.round(e.screenY));
    else if (d.slot !== null) void store().reorder(d.id, d.slot);
  };

  const itemKey = (e: KeyboardEvent<HTMLLIElement>, w: WorkflowSummary, i: number) => {
    if (e.altKey && (e.key === "ArrowUp" || e.key === "ArrowDown")) {
      e.preventDefault();
      if (searching) return;
      void store().reorder(w.id, e.key === "ArrowUp" ? Math.max(0, i - 1) : i + 2);
    } else if (isMenuKey(e)) {
      e.preventDefault();
      const r = e.currentTarget.getBoundingClientRect();
      setMenu({ id: w.id, x: r.left + 20, y: r.bottom });
    } else if (e.key === "Enter") void store().select(w.id);
  };

  return (
    <aside className="pl-sidebar" style={paneStyle("pipelinesList", width)} data-pane="pipelinesList">
      <div className="pl-side-head">
        <h2>Pipelines</h2>
        <div className="pl-side-head-buttons">
          <button type="button" title="Open a pipeline file someone shared, or one you exported" onClick={() => void store().importOpen()}>
            Import…
          </button>
          <button type="button" className="pl-primary" title="New pipeline" onClick={() => void store().create()}>
            + New
          </button>
        </div>
      </div>
      <div className="pl-side-tools">
        <button type="button" onClick={openGallery}>From a template</button>
        <button type="button" onClick={() => openBuilder()}>Create with AI</button>
        <ApprovalsButton />
        <button
          type="button"
          title={needsRelogin ? "An account needs you to sign in again" : "Signed-in accounts"}
          onClick={() => store().openSide(store().side === "accounts" ? null : "accounts")}
        >
          Accounts{needsRelogin > 0 && <span className="pl-count">{needsRelogin}</span>}
        </button>
        <button type="button" title="Lists of people send steps can email" onClick={() => store().openSide(store().side === "lists" ? null : "lists")}>
          Email lists
        </button>
      </div>
      <ApprovalsPrefsError />
      {showsSearch(workflows.length) && (
        <input
          className="pl-search"
          type="search"
          placeholder="Search pipelines and steps…"
          maxLength={SEARCH_MAX}
          title="Finds pipelines by name, or by a step in them, such as “new email”"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Escape" && query !== "") {
              e.preventDefault();
              setQuery("");
            }
          }}
        />
      )}
      <ul className="pl-list" ref={listRef}>
        {shown.map((w, i) => (
          <li
            key={w.id}
            data-item={w.id}
            tabIndex={0}
            className={`pl-item${w.id === currentId ? " current" : ""}${drag?.started && drag.id === w.id ? " dragging" : ""}${drag?.slot === i && drag.id !== w.id ? " drop-before" : ""}`}
            title={searching ? "Clear the search to drag it to a new place" : undefined}
            onPointerDown={(e) => press(e, w)}
            onPointerMove={(e) => move(e, w)}
            onPointerUp={(e) => release(e, false)}
            onPointerCancel={(e) => release(e, true)}
            onKeyDown={(e) => itemKey(e, w, i)}
            onContextMenu={(e) => {
              e.preventDefault();
              setMenu({ id: w.id, x: e.clientX, y: e.clientY });
            }}
          >
            <div className="pl-item-text">
              {itemFeeds(feeds, w).map((f) => (
                <button
                  key={f.key.kind === "step" ? `${f.key.workflowId}:${f.key.nodeId}` : `@${f.key.feedId}`}
                  type="button"
                  className="pl-item-feed"
                  title={f.title}
                  onPointerDown={(e) => e.stopPropagation()}
                  onClick={(e) => {
                    e.stopPropagation();
                    void store().feedOpen(f.key);
                  }}
                >
                  {feedButtonText(f)}
                </button>
              ))}
              <span className="pl-item-name" title={w.name}>{w.name}</span>
              <span className="pl-item-meta">{metaLine(registry, w, lastRuns[w.id], cleared[w.id] ?? null, Date.now())}</span>
              {(matches.get(w.id)?.length ?? 0) > 0 && <span className="pl-item-has">Has: {matches.get(w.id)!.join(", ")}</span>}
            </div>
            <Switch on={w.enabled} onChange={(on) => void store().setEnabled(w.id, on)} />
          </li>
        ))}
        {drag?.started && drag.slot === shown.length && <li className="pl-drop-end" />}
      </ul>
      {searching && shown.length === 0 && <p className="pl-none">No pipeline has “<bdi>{query}</bdi>” in its name or steps.</p>}
      {drag?.started && !ghostShown && (
        <div className="pl-page-ghost" style={{ left: drag.clientX - drag.grabX, top: drag.clientY - drag.grabY, width: drag.width }}>
          {drag.outside ? "Let go to open it in a new window" : workflows.find((w) => w.id === drag.id)?.name}
        </div>
      )}
      {menu && <ItemMenu menu={menu} onClose={() => setMenu(null)} />}
      <ul className="pl-activity">
        {activity.map((a) => (
          <li key={a.id}>
            <strong>
              <bdi>{a.pipeline}</bdi>
            </strong>{" "}
            {a.label}
          </li>
        ))}
      </ul>
      <PaneEdge pane="pipelinesList" side="right" />
    </aside>
  );
}

function ItemMenu({ menu, onClose }: { menu: { id: string; x: number; y: number }; onClose: () => void }) {
  const w = usePipelines((s) => s.workflows.find((x) => x.id === menu.id));
  const store = () => pipelineStore().getState();
  useEffect(() => {
    const close = (e: Event) => {
      if (!(e.target as HTMLElement).closest?.(".pl-menu")) onClose();
    };
    const key = (e: globalThis.KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("pointerdown", close);
    window.addEventListener("keydown", key);
    return () => {
      window.removeEventListener("pointerdown", close);
      window.removeEventListener("keydown", key);
    };
  }, [onClose]);
  if (!w) return null;
  return (
    <div className="pl-menu" role="menu" aria-label={`${w.name}: actions`} style={{ left: menu.x, top: menu.y }}>
      <button
        type="button"
        role="menuitem"
        title="A switched-off copy, just below this one"
        onClick={() => {
          onClose();
          void store().duplicate(w.id);
        }}
      >
        Duplicate
      </button>
      <button
        type="button"
        role="menuitem"
        onClick={() => {
          onClose();
          void store()
            .select(w.id)
            .then(() => store().askDelete(w.id));
        }}
      >
        Delete
      </button>
    </div>
  );
}

// The newest run starts, each shown for a moment.
function useActivity(): Activity[] {
  const [items, setItems] = useState<Activity[]>([]);
  useEffect(() => {
    let next = 1;
    const store = pipelineStore();
    const starts = new RunStarts(Object.values(store.getState().lastRuns));
    return store.subscribe((s, before) => {
      if (s.lastRuns === before.lastRuns) return;
      for (const { run, carrying } of starts.take(Object.values(s.lastRuns))) {
        const w = s.workflows.find((x) => x.id === run.workflowId);
        const trigger = w?.nodes.find((n) => n.id === run.triggerNodeId);
        const kindName = s.registry && trigger ? kindOf(s.registry, trigger.typeId)?.name : undefined;
        const item = { id: next++, pipeline: w?.name ?? "A pipeline", label: carrying ? "Carrying on" : (kindName ?? "Started") };
        setItems((list) => [item, ...list].slice(0, ACTIVITY_MAX));
        setTimeout(() => setItems((list) => list.filter((x) => x.id !== item.id)), ACTIVITY_MS);
      }
    });
  }, []);
  return items;
}
