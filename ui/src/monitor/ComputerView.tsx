import { lazy, Suspense, useState } from "react";

import { AskSlot } from "../ask/AskSlot";
import { appViewStore, useAppView } from "../stores/appView";
import { tabKeys, tabStop } from "../tabs";
import { panelFor } from "./details/panels";
import type { MenuRequest } from "./faces";
import MachineGraph from "./MachineGraph";
import { savePositions } from "./positions";
import { monitor, useMonitor } from "./store";
import "./computer.css";

const ListView = lazy(() => import("./ListView"));
const Timeline = lazy(() => import("./Timeline"));
const ContextMenu = lazy(() => import("./ContextMenu"));
// Loaded when a node is first selected.
const DetailPanel = lazy(() => import("./details/DetailPanel"));

function ControlBar() {
  const mode = useAppView((s) => s.processesMode);
  const paused = useAppView((s) => s.paused);
  const frozen = useAppView((s) => s.frozen);
  const placed = useAppView((s) => s.placed);
  const graph = useMonitor((s) => s.graph);
  const tree = useMonitor((s) => s.tree);
  const view = appViewStore().getState();
  const killed = [
    ...(graph?.appNodes.filter((n) => n.killed && placed[n.id]).map((n) => n.id) ?? []),
    ...tree.nodes.filter((n) => n.killed && placed[n.id]).map((n) => n.id),
  ];
  const clean = () => {
    const sel = appViewStore().getState().selectedNodeId;
    if (sel && killed.some((id) => sel === id || sel.startsWith(`${id}/`))) view.select(null);
    view.forgetPlaced(killed);
  };
  return (
    <div className="control-bar">
      <div role="tablist" aria-label="Processes layout" className="tabs" onKeyDown={tabKeys}>
        <button role="tab" aria-selected={mode === "tree"} tabIndex={tabStop(mode === "tree")} onClick={() => view.setProcessesMode("tree")}>
          Tree
        </button>
        <button role="tab" aria-selected={mode === "list"} tabIndex={tabStop(mode === "list")} onClick={() => view.setProcessesMode("list")}>
          List
        </button>
      </div>
      <button
        aria-pressed={paused}
        onClick={() => view.setPaused(!paused)}
        title={
          paused
            ? "Paused: showing the last sample. Untick to see live values again."
            : "Stop the graph and list updating. Pipelines and history keep running."
        }
      >
        {paused ? "Paused" : "Pause"}
      </button>
      <button
        aria-pressed={frozen}
        onClick={() => view.setFrozen(!frozen)}
        title="Keep the current order so rows don't move while you click them. Values keep updating."
      >
        Freeze order
      </button>
      {mode === "tree" && (
        <>
          <button
            title="Put every box back in its default place and forget placed and killed boxes"
            onClick={() => {
              savePositions(null);
              view.clearPlaced();
              window.dispatchEvent(new Event("vantrel-reset-layout"));
            }}
          >
            Reset layout
          </button>
          <button
            disabled={killed.length === 0}
            title={killed.length ? "Remove the boxes of processes that have exited" : "No exited processes on the graph"}
            onClick={clean}
          >
            Clean graph
          </button>
        </>
      )}
    </div>
  );
}

export default function ComputerView() {
  const snapshot = useMonitor((s) => s.snapshot);
  const cursor = useMonitor((s) => s.cursorMs);
  const past = useMonitor((s) => s.past);
  const noData = useMonitor((s) => s.noData);
  const graph = useMonitor((s) => s.graph);
  const mode = useAppView((s) => s.processesMode);
  const selected = useAppView((s) => s.selectedNodeId);
  const panelWidth = useAppView((s) => s.panelWidth);
  const [menu, setMenu] = useState<MenuRequest | null>(null);
  if (!snapshot) return <p className="first-sample">Collecting the first sample…</p>;
  const shown = monitor().shown();
  return (
    <section className="computer" aria-label="This computer" data-sample={snapshot.timestampMs}>
      <div className="computer-main">
        <div className="processes">
          <ControlBar />
          {mode === "tree" ? (
            graph ? <MachineGraph openMenu={setMenu} /> : <p className="loading">Loading…</p>
          ) : cursor !== null && noData ? (
            <p className="loading">Nothing was recorded at this moment.</p>
          ) : shown ? (
            <Suspense fallback={<p className="loading">Loading…</p>}>
              <ListView sample={shown} past={past !== null} openMenu={setMenu} menuOpen={menu !== null} />
            </Suspense>
          ) : (
            <p className="loading">Loading…</p>
          )}
        </div>
        {selected && panelFor(selected) && (
          <Suspense
            fallback={
              <aside className="detail-panel" aria-label="Details" style={{ width: panelWidth }}>
                <p className="loading">Loading…</p>
              </aside>
            }
          >
            <DetailPanel id={selected} />
          </Suspense>
        )}
        <AskSlot topic="machine" />
      </div>
      <Suspense fallback={<div className="timeline placeholder" />}>
        <Timeline />
      </Suspense>
      {menu && (
        <Suspense fallback={null}>
          <ContextMenu request={menu} close={() => setMenu(null)} />
        </Suspense>
      )}
    </section>
  );
}
