// The pieces every detail panel is made of: the heading with its actions,
// the figures, the processes table, the make-a-pipeline block, and what a
// panel says when its node is gone or history has no detail.
import { memo, useRef, useState, type PointerEvent as ReactPointerEvent, type ReactNode } from "react";

import { formatPercent, formatRate, formatSize } from "../../format";
import { appViewStore, useAppView, type Metric } from "../../stores/appView";
import { menuOptions, type Subject } from "../faces";
import { LockMark } from "../MachineGraph";
import { makeFromMachine, openPipeline } from "../makePipeline";
import type { ProcessSample } from "../model";
import { useMonitor } from "../store";
import { keepOrder, processRows } from "./panels";

export const rate = (bps: number) => (bps < 1 ? "—" : formatRate(bps));

// A side panel's left edge: dragging left widens it, a double-click gives it its first width.
export function ResizeEdge({ width, resize, reset }: { width(): number; resize(width: number): void; reset(): void }) {
  const press = (e: ReactPointerEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    const startX = e.clientX;
    const startWidth = width();
    const move = (ev: PointerEvent) => resize(startWidth + (startX - ev.clientX));
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };
  return (
    <div
      className="resize-edge"
      role="separator"
      aria-orientation="vertical"
      aria-label="Resize panel"
      title="Drag to resize"
      onPointerDown={press}
      onDoubleClick={reset}
    />
  );
}

// A panel's heading without actions.
export function Title({ text }: { text: string }) {
  return (
    <header className="panel-heading">
      <h2>
        <span className="panel-title">{text}</span>
      </h2>
    </header>
  );
}

const LOCK_TIP = "This node is locked on the graph. Remove it to let it disappear again when it's quiet or gone.";

function forget(id: string) {
  const view = appViewStore().getState();
  view.select(null);
  view.forgetPlaced(id);
}

export function RemoveFromGraph({ id }: { id: string }) {
  return (
    <button className="remove-from-graph" title={LOCK_TIP} onClick={() => forget(id)}>
      <span className="lock">
        <LockMark />
      </span>{" "}
      Remove from graph
    </button>
  );
}

export function Heading({ id, title, extra, gone = false }: { id: string; title: ReactNode; extra?: ReactNode; gone?: boolean }) {
  const placed = useAppView((s) => s.placed[id] !== undefined);
  const pinned = useAppView((s) => s.pinned.includes(id));
  const onGraph = useMonitor((s) => s.graph?.appNodes.some((n) => n.id === id) || s.tree.nodes.some((n) => n.id === id)) && !gone;
  return (
    <header className="panel-heading">
      <h2>
        <span className="panel-title">{title}</span>
        {extra}
      </h2>
      <div className="panel-actions">
        {onGraph && (
          <label className="keep-expanded" title="Keep this node expanded even when it isn't selected">
            <input type="checkbox" checked={pinned} onChange={(e) => appViewStore().getState().setPinned(id, e.target.checked)} />{" "}
            Keep expanded
          </label>
        )}
        {placed && <RemoveFromGraph id={id} />}
      </div>
    </header>
  );
}

export interface Figure {
  metric?: Metric;
  label: string;
  value: string;
  warn?: boolean;
  // A long value, on a row of its own.
  wide?: boolean;
}

export function Figures({ rows }: { rows: Figure[] }) {
  const filters = useAppView((s) => s.panelFilters);
  const shown = rows.filter((r) => !r.metric || filters[r.metric]);
  if (shown.length === 0) return null;
  return (
    <dl className="figures">
      {shown.map((r) => (
        <div key={r.label} className={`figure${r.warn ? " warn" : ""}${r.wide ? " wide" : ""}`}>
          <dt>{r.label}</dt>
          <dd>{r.value}</dd>
        </div>
      ))}
    </dl>
  );
}

export interface Usage {
  cpu: number;
  memory: number;
  disk: number;
  net: number;
}

export function usageOf(processes: ProcessSample[]): Usage {
  return {
    cpu: processes.reduce((t, p) => t + p.cpuPercent, 0),
    memory: processes.reduce((t, p) => t + p.memoryBytes, 0),
    disk: processes.reduce((t, p) => t + p.diskReadBps + p.diskWriteBps, 0),
    net: processes.reduce((t, p) => t + p.netRxBps + p.netTxBps, 0),
  };
}

export function usageFigures(u: Usage, perAppOk: boolean, count: number | null): Figure[] {
  return [
    { metric: "cpu", label: "CPU", value: formatPercent(u.cpu), warn: u.cpu >= 50 },
    { metric: "memory", label: "Memory", value: formatSize(u.memory) },
    { metric: "disk", label: "Disk", value: rate(u.disk) },
    { metric: "network", label: "Network", value: perAppOk ? rate(u.net) : "n/a" },
    ...(count === null ? [] : [{ label: "Processes", value: String(count) }]),
  ];
}

export function FreezeToggle() {
  const frozen = useAppView((s) => s.frozen);
  return (
    <button
      className="freeze"
      aria-pressed={frozen}
      title="Keep the current order so rows don't move while you click them. Values keep updating."
      onClick={() => appViewStore().getState().setFrozen(!frozen)}
    >
      Freeze
    </button>
  );
}

// Rows of a table that keep their order while frozen.
export function useKeptOrder<T>(live: T[], id: (row: T) => string): T[] {
  const frozen = useAppView((s) => s.frozen);
  const order = useRef<string[] | null>(null);
  const kept = keepOrder(live, id, frozen, order.current);
  order.current = kept.order;
  return kept.rows;
}

export function ProcessesTable({ processes, perAppOk }: { processes: ProcessSample[]; perAppOk: boolean }) {
  const filters = useAppView((s) => s.panelFilters);
  const rows = useKeptOrder(processRows(processes), (r) => r.id);
  return (
    <section className="panel-section" aria-label="Processes">
      <div className="section-head">
        <h3>Processes</h3>
        <FreezeToggle />
      </div>
      <table className="panel-table figure-table">
        <thead>
          <tr>
            <th>Name</th>
            {filters.cpu && <th className="fig-cpu">CPU</th>}
            {filters.memory && <th className="fig-memory">Memory</th>}
            {filters.disk && <th className="fig-rate">Disk</th>}
            {filters.network && perAppOk && <th className="fig-rate">Net</th>}
          </tr>
        </thead>
        <tbody>
          {rows.map(({ process: p }) => (
            <tr key={p.pid} data-pid={p.pid} title={`PID ${p.pid}${p.exe ? ` · ${p.exe}` : ""}`}>
              <td className="name">{p.name}</td>
              {filters.cpu && <td className={p.cpuPercent >= 50 ? "warn" : undefined}>{formatPercent(p.cpuPercent)}</td>}
              {filters.memory && <td>{formatSize(p.memoryBytes)}</td>}
              {filters.disk && <td>{rate(p.diskReadBps + p.diskWriteBps)}</td>}
              {filters.network && perAppOk && <td>{rate(p.netRxBps + p.netTxBps)}</td>}
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}

function MakePipelineBlock({ subject }: { subject: Subject }) {
  const [open, setOpen] = useState(false);
  const [making, setMaking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const options = menuOptions(subject);
  const watchers = subject.kind === "app" ? subject.watchers : [];
  if (options.length === 0) return null;
  const make = async (target: Record<string, string>) => {
    setMaking(true);
    setError(null);
    const failed = await makeFromMachine(target);
    setMaking(false);
    setError(failed);
    if (!failed) setOpen(false);
  };
  const single = options.length === 1;
  return (
    <div className="make-pipeline">
      {watchers.length > 0 && (
        <p>
          Watched by{" "}
          {watchers.map((w, i) => (
            <span key={w.pipelineId}>
              {i > 0 && ", "}
              <button className="link" onClick={() => openPipeline(w.pipelineId)}>
                {w.pipelineName}
              </button>
            </span>
          ))}
          .
        </p>
      )}
      <button
        disabled={making}
        aria-expanded={single ? undefined : open}
        onClick={() => (single ? void make(options[0].target) : setOpen(!open))}
      >
        {making ? "Making…" : `Make a pipeline from this${single ? "" : open ? " ▴" : " ▾"}`}
      </button>
      {open && !single && (
        <div className="make-options" role="group" aria-label="Make a pipeline from this">
          {options.map((o) => (
            <button key={o.label} disabled={making} onClick={() => void make(o.target)}>
              {o.label}
            </button>
          ))}
        </div>
      )}
      {error && <p className="error">{error}</p>}
    </div>
  );
}

export const MakePipeline = memo(MakePipelineBlock, (a, b) => JSON.stringify(a.subject) === JSON.stringify(b.subject));

export function GonePanel({ id, fallback }: { id: string; fallback: string }) {
  const placed = useAppView((s) => s.placed[id]);
  return (
    <>
      <Heading id={id} title={placed?.label ?? fallback} extra={<span className="tag danger">Killed</span>} gone />
      <p>
        {placed
          ? "This was running when you placed it here. It stays in this spot until you remove it."
          : "This is no longer running."}
      </p>
    </>
  );
}

export function PastFallback({ id, fallback, app }: { id: string; fallback: string; app: boolean }) {
  const placed = useAppView((s) => s.placed[id]);
  return (
    <>
      <header className="panel-heading">
        <h2>
          <span className="panel-title">{placed?.label ?? fallback}</span>
        </h2>
      </header>
      <p>
        {app
          ? "History keeps the 20 heaviest apps of each moment and adds the rest to Other. This app wasn't among them then, or wasn't running."
          : "History keeps app totals, not individual processes. Go back to live to see them."}
      </p>
    </>
  );
}
