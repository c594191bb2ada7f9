// An edge: a curve with a small arrowhead at its middle, and the run pulses
// travelling along it.
import { BaseEdge, getBezierPath, type EdgeProps } from "@xyflow/react";
import { createContext, useContext, useEffect, useMemo, useRef, useState } from "react";

import { arrowOnCurve } from "./canvasModel";
import { pulseFrame } from "./pulses";
import type { PulseFeed } from "./pulseFeed";

export const PulseContext = createContext<PulseFeed | null>(null);

export function CurveEdge(props: EdgeProps) {
  const [path] = getBezierPath(props);
  const via = (props.data as { via?: boolean } | undefined)?.via === true;
  const ref = useRef<SVGPathElement>(null);
  const arrow = useMemo(() => arrowOnCurve(path), [path]);
  return (
    <>
      <BaseEdge id={props.id} path={path} className={via ? "pl-edge-via" : "pl-edge"} interactionWidth={16} />
      <path ref={ref} d={path} fill="none" stroke="none" />
      {arrow && (
        <path
          className={`pl-arrow${props.selected ? " selected" : ""}`}
          d="M -5 -4 L 5 0 L -5 4 z"
          transform={`translate(${arrow.x} ${arrow.y}) rotate(${arrow.angle})`}
        />
      )}
      <Pulses edgeId={props.id} path={ref} />
    </>
  );
}

function Pulses({ edgeId, path }: { edgeId: string; path: React.RefObject<SVGPathElement | null> }) {
  const feed = useContext(PulseContext);
  const [dots, setDots] = useState<{ x: number; y: number; opacity: number }[]>([]);
  useEffect(() => {
    if (!feed) return;
    let frame = 0;
    let wait: ReturnType<typeof setTimeout> | undefined;
    const draw = () => {
      frame = 0;
      clearTimeout(wait);
      const el = path.current;
      const pulses = feed.forEdge(edgeId);
      const now = feed.clock();
      const next: { x: number; y: number; opacity: number }[] = [];
      let soonest = Infinity;
      for (const p of pulses) {
        const f = pulseFrame(p, now);
        if (p.start > now) soonest = Math.min(soonest, p.start);
        if (!f || !el) continue;
        const pt = el.getPointAtLength(el.getTotalLength() * f.along);
        next.push({ x: pt.x, y: pt.y, opacity: f.opacity });
      }
      setDots((before) => (before.length === 0 && next.length === 0 ? before : next));
      // A long run's pulses queue up along its chain: an edge whose pulse
      // starts later sleeps until then rather than drawing nothing each frame.
      if (next.length) frame = requestAnimationFrame(draw);
      else if (soonest < Infinity) wait = setTimeout(start, soonest - now);
    };
    const start = () => {
      if (!frame) frame = requestAnimationFrame(draw);
    };
    const stop = feed.subscribe(start);
    return () => {
      stop();
      clearTimeout(wait);
      if (frame) cancelAnimationFrame(frame);
    };
  }, [feed, edgeId, path]);
  return (
    <>
      {dots.map((d, i) => (
        <circle key={i} className="pl-pulse" r={5} cx={d.x} cy={d.y} opacity={d.opacity} />
      ))}
    </>
  );
}
