import { useEffect } from "react";
import { useShallow } from "zustand/react/shallow";

import { formatSize, formatTimeOfDay } from "../format";
import { tabKeys, tabStop } from "../tabs";
import { monitor, useMonitor } from "./store";
import { chart, CHART_HEIGHT, CHART_WIDTH, RANGES, rangeMs, RETENTION_DAYS } from "./timeline";

const clock = (ms: number) => new Date(ms).toLocaleTimeString(undefined, { hour12: false });
function age(ms: number): string {
  const s = Math.round(ms / 1000);
  if (s < 60) return `${s} s ago`;
  if (s < 3600) return `${Math.round(s / 60)} min ago`;
  if (s < 86400) return `${Math.round(s / 3600)} h ago`;
  return `${Math.round(s / 86400)} days ago`;
}

export default function Timeline() {
  const m = monitor();
  // Only what the footer shows: a sample each second needn't redraw it.
  const s = useMonitor(
    useShallow((x) => ({
      info: x.info,
      windowId: x.windowId,
      endMs: x.endMs,
      cursorMs: x.cursorMs,
      noData: x.noData,
      timeline: x.timeline,
      background: x.background,
      timelineError: x.timelineError,
    })),
  );
  useEffect(() => m.startHistory(), [m]);
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape" && m.store.getState().cursorMs !== null) m.backToLive();
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, [m]);
  const info = s.info;
  if (info && !info.available)
    return (
      <footer className="timeline">
        <strong>History unavailable</strong> {info.error || "The history database couldn't be opened."}
      </footer>
    );
  const range = rangeMs(s.windowId);
  const start = s.endMs - range;
  const looking = s.cursorMs !== null;
  const geometry = chart(s.timeline, s.background, start, s.endMs, info?.rowIntervalMs ?? 10_000);
  const value = s.cursorMs ?? s.endMs;
  const retention = info?.retentionDays ?? 7;
  const release = () => {
    const now = m.store.getState();
    if (now.cursorMs !== null && now.cursorMs >= now.endMs) m.backToLive();
  };
  return (
    <footer className="timeline">
      <button
        className={looking ? "live-button" : "live-button lit"}
        disabled={!looking}
        title={looking ? "Back to live (Esc)" : "Showing live data"}
        onClick={() => m.backToLive()}
      >
        Live
      </button>
      <div role="tablist" aria-label="Timeline range" className="tabs" onKeyDown={tabKeys}>
        {RANGES.map((r) => (
          <button key={r.id} role="tab" aria-selected={s.windowId === r.id} tabIndex={tabStop(s.windowId === r.id)} onClick={() => m.chooseRange(r.id)}>
            {r.label}
          </button>
        ))}
      </div>
      <div className="track">
        <div className="chart-box">
          <svg viewBox={`0 0 ${CHART_WIDTH} ${CHART_HEIGHT}`} preserveAspectRatio="none" className="chart">
            {geometry.pauses.map((p, i) => (
              <g key={i}>
                <title>This computer wasn't on screen, so it was paused</title>
                <rect x={p.x} y={0} width={p.width} height={CHART_HEIGHT} className="pause-span" />
              </g>
            ))}
            {geometry.cpu.map((d, i) => (
              <path key={`c${i}`} d={d} className="cpu-area" />
            ))}
            {geometry.memory.map((d, i) => (
              <path key={`m${i}`} d={d} className="memory-line" vectorEffect="non-scaling-stroke" />
            ))}
            {looking && (
              <line
                x1={((value - start) / range) * CHART_WIDTH}
                x2={((value - start) / range) * CHART_WIDTH}
                y1={0}
                y2={CHART_HEIGHT}
                className="cursor-line"
                vectorEffect="non-scaling-stroke"
              />
            )}
          </svg>
          {geometry.pauses
            .filter((p) => p.labelled)
            .map((p, i) => (
              <span key={i} className="pause-label" style={{ left: `${p.x / 10}%`, width: `${p.width / 10}%` }}>
                Paused
              </span>
            ))}
          {s.timeline.length === 0 && <span className="chart-empty">Nothing recorded in this range yet</span>}
          <input
            type="range"
            aria-label="Moment"
            min={start}
            max={s.endMs}
            step={1000}
            value={value}
            aria-valuetext={looking ? clock(value) : "Live"}
            onChange={(e) => m.moveCursor(Number(e.target.value))}
            onPointerUp={release}
            onKeyUp={release}
          />
        </div>
        <div className="track-legend">
          <span>{formatTimeOfDay(start)}</span>
          <span>
            <span className="legend-cpu">CPU</span> <span className="legend-memory">Memory</span>
          </span>
          <span>{looking ? formatTimeOfDay(s.endMs) : "now"}</span>
        </div>
      </div>
      <div className="readout">
        {looking ? (
          <>
            <strong>{clock(value)}</strong>
            <span className="muted">{s.noData ? "Nothing recorded then" : age(s.endMs - value)}</span>
          </>
        ) : (
          <>
            <strong>Live</strong>
            <span className="muted">{info?.startMs ? `recorded since ${clock(info.startMs)}` : "recording…"}</span>
          </>
        )}
      </div>
      <label
        className="keep-days"
        title={`History is stored only on this computer${info?.sizeBytes ? `: ${formatSize(info.sizeBytes)} now.` : "."} Older moments are deleted automatically.`}
      >
        Keep{" "}
        <select value={retention} onChange={(e) => void m.setRetention(Number(e.target.value))}>
          {RETENTION_DAYS.map((d) => (
            <option key={d} value={d}>
              {d} {d === 1 ? "day" : "days"}
            </option>
          ))}
        </select>
      </label>
      {s.timelineError && (
        <span className="error" title={s.timelineError}>
          History error
        </span>
      )}
    </footer>
  );
}
