import { useEffect, useLayoutEffect, useRef, useState } from "react";

import { isMenuKey } from "../contextMenu";

import { focusLost, inPlaceOf } from "../focus";
import { formatPercent, formatRate, formatSize } from "../format";
import { useAppView } from "../stores/appView";
import { usePipelines } from "../stores/pipelines";
import { watchersOf, type MenuRequest, type Watcher } from "./faces";
import type { AppSample, Snapshot } from "./model";
import { frozenRows } from "./list";
import { rovingStep, tabStop } from "../roving";

type Table = "cpu" | "memory" | "network";
const net = (a: AppSample) => a.netRxBps + a.netTxBps;
const VALUE: Record<Table, (a: AppSample) => number> = { cpu: (a) => a.cpuPercent, memory: (a) => a.memoryBytes, network: net };
const TITLE: Record<Table, string> = { cpu: "Top 15 by CPU", memory: "Top 15 by memory", network: "Top 15 by network" };

function Rows({
  table,
  apps,
  perApp,
  watched,
  openMenu,
  keyboard,
}: {
  table: Table;
  apps: AppSample[];
  perApp: boolean;
  watched: Watcher[];
  openMenu(r: MenuRequest): void;
  // The keyboard came onto the table's rows (true) or left them (false).
  keyboard(inside: boolean): void;
}) {
  const most = Math.max(1e-9, ...apps.map(VALUE[table]));
  // A table is one Tab stop: ↑ and ↓ go through its rows, the menu key opens a row's menu.
  const [stop, setStop] = useState<string | null>(null);
  const stopId = stop !== null && apps.some((a) => a.id === stop) ? stop : apps[0]?.id;
  // The row with the keyboard as this draw starts: if its app left, the row
  // that takes its place takes the keyboard, not the page.
  const body = useRef<HTMLTableSectionElement>(null);
  const standIn = useRef<(() => HTMLElement | null) | null>(null);
  const keyed = document.activeElement?.closest("tr[data-app]") ?? null;
  standIn.current = keyed && body.current?.contains(keyed) ? inPlaceOf(keyed) : null;
  useLayoutEffect(() => {
    if (standIn.current && focusLost()) standIn.current()?.focus();
  });
  const rowKeys = (e: React.KeyboardEvent<HTMLTableRowElement>, a: AppSample, watchers: Watcher[]) => {
    if (isMenuKey(e)) {
      e.preventDefault();
      const r = e.currentTarget.getBoundingClientRect();
      if (!a.isSelf) openMenu({ x: r.left + 12, y: r.bottom, subject: { kind: "app", app: a.name, watchers }, watchersOnly: false });
      return;
    }
    const rows = [...(e.currentTarget.parentElement?.querySelectorAll<HTMLElement>("tr[data-app]") ?? [])];
    const to = rovingStep(e.key, rows.indexOf(e.currentTarget), rows.length, "down");
    if (to === null) return;
    e.preventDefault();
    rows[to].focus();
  };
  return (
    <section
      className="top-table"
      aria-label={TITLE[table]}
      onFocus={(e) => keyboard(e.target.closest("tr[data-app]") !== null)}
      onBlur={(e) => !e.currentTarget.contains(e.relatedTarget as Node | null) && keyboard(false)}
    >
      <h3>{TITLE[table]}</h3>
      <table>
        <thead>
          <tr>
            <th>App</th>
            <th className="col-cpu">CPU</th>
            <th className="col-memory">Memory</th>
            {perApp && <th className="col-net">Net</th>}
            <th className="col-procs">Procs</th>
          </tr>
        </thead>
        <tbody ref={body}>
          {apps.map((a) => {
            const watchers = watchersOf(a.name, watched);
            return (
              <tr
                key={a.id}
                data-app={a.id}
                tabIndex={tabStop(a.id === stopId)}
                onFocus={() => setStop(a.id)}
                onKeyDown={(e) => rowKeys(e, a, watchers)}
                onContextMenu={(e) => {
                  e.preventDefault();
                  if (!a.isSelf) openMenu({ x: e.clientX, y: e.clientY, subject: { kind: "app", app: a.name, watchers }, watchersOnly: false });
                }}
              >
                <td className="name-cell">
                  <div className="row-head">
                    <span className="row-name" title={a.name}>
                      {a.name}
                    </span>
                    {a.isSelf ? (
                      <span className="tag">this app</span>
                    ) : (
                      watchers.length > 0 && (
                        <button
                          className="tag watched"
                          title={`Watched by: ${watchers.map((w) => w.pipelineName).join(", ")}`}
                          onClick={(e) => {
                            const r = e.currentTarget.getBoundingClientRect();
                            openMenu({ x: r.left, y: r.bottom + 4, subject: { kind: "app", app: a.name, watchers }, watchersOnly: true });
                          }}
                        >
                          Watched
                        </button>
                      )
                    )}
                  </div>
                  <div className="meter">
                    <span style={{ width: `${Math.round((VALUE[table](a) / most) * 100)}%` }} />
                  </div>
                </td>
                <td className={a.cpuPercent >= 50 ? "warn" : undefined}>{formatPercent(a.cpuPercent)}</td>
                <td>{formatSize(a.memoryBytes)}</td>
                {perApp && <td>{formatRate(net(a))}</td>}
                <td>{a.processCount}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </section>
  );
}

export default function ListView({
  sample,
  openMenu,
  menuOpen,
}: {
  sample: Snapshot;
  past: boolean;
  openMenu(r: MenuRequest): void;
  menuOpen: boolean;
}) {
  const frozen = useAppView((s) => s.frozen);
  const watched = usePipelines((s) => s.watched) as Watcher[];
  const captured = useRef<Record<Table, string[]>>({ cpu: [], memory: [], network: [] });
  // A table holds its order while the keyboard is on its rows or on a menu
  // opened from one: a row that moved or left the top would take the focus
  // with it, and the menu's Escape would have no row to go back to.
  const [keyboardIn, setKeyboardIn] = useState<Table | null>(null);
  const [menuFrom, setMenuFrom] = useState<Table | null>(null);
  // Held until the frame after the menu closes, by when its row has the keyboard again.
  useEffect(() => {
    if (menuOpen || menuFrom === null) return;
    const frame = requestAnimationFrame(() => setMenuFrom(null));
    return () => cancelAnimationFrame(frame);
  }, [menuOpen, menuFrom]);
  const held = (table: Table) => keyboardIn === table || menuFrom === table;
  const perApp = sample.network.perApp?.state === "ok";
  const top = (table: Table): AppSample[] => {
    const live =
      table === "cpu" ? sample.apps.slice(0, 15) : [...sample.apps].sort((a, b) => VALUE[table](b) - VALUE[table](a)).slice(0, 15);
    const { rows, ids } = frozenRows(live, sample.apps, frozen || held(table), captured.current[table]);
    captured.current[table] = ids;
    return rows;
  };
  const cpu = sample.cpu;
  const mem = sample.memory;
  const ratio = mem.totalBytes > 0 ? mem.usedBytes / mem.totalBytes : 0;
  return (
    <div className="list-view">
      <div className="totals">
        <div className={`card${cpu.usagePercent >= 85 ? " warn" : ""}`}>
          <h3>CPU</h3>
          <div className="node-value">{formatPercent(cpu.usagePercent)}</div>
          <div className="meter">
            <span style={{ width: `${Math.min(100, cpu.usagePercent)}%` }} />
          </div>
          <div className="node-sub">
            {cpu.logicalCores} cores · {formatPercent(cpu.unattributedPercent)} system/unattributed
          </div>
        </div>
        <div className={`card${ratio >= 0.9 ? " warn" : ""}`}>
          <h3>Memory</h3>
          <div className="node-value">{formatSize(mem.usedBytes)}</div>
          <div className="meter">
            <span style={{ width: `${Math.round(ratio * 100)}%` }} />
          </div>
          <div className="node-sub">
            of {formatSize(mem.totalBytes)}
            {mem.swapUsedBytes > 0 && ` · ${formatSize(mem.swapUsedBytes)} swap`}
          </div>
        </div>
        <div className="card">
          <h3>Processes</h3>
          <div className="node-value">{sample.processCount}</div>
          <div className="node-sub">{sample.apps.length} apps</div>
        </div>
      </div>
      <div className="tables">
        {(["cpu", "memory", ...(perApp ? (["network"] as const) : [])] as const).map((table) => (
          <Rows
            key={table}
            table={table}
            apps={top(table)}
            perApp={perApp}
            watched={watched}
            openMenu={(r) => {
              setMenuFrom(table);
              openMenu(r);
            }}
            keyboard={(inside) => setKeyboardIn((was) => (inside ? table : was === table ? null : was))}
          />
        ))}
        {!perApp && <p className="muted">Per-app network not available on this OS yet.</p>}
      </div>
    </div>
  );
}
