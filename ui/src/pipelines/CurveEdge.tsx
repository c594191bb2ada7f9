// An edge: a curve with a small arrowhead at its middle, and the run pulses
// travelling along it.
import { BaseEdge, getBezierPath, type EdgeProps } from "@xyflow/react";
import { createContext, useContext, useEffect, useMemo, useRef } from "react";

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

// The dots are set on the group's own circles each frame, not through React
// state: a state change per frame would have React schedule a render each
// frame, and WebKit hands the scheduler's channel messages over through its
// network process.
function Pulses({ edgeId, path }: { edgeId: string; path: React.RefObject<SVGPathElement | null> }) {
  const feed = useContext(PulseContext);
  const group = useRef<SVGGElement>(null);
  useEffect(() => {
    const g = group.current;
    if (!feed || !g) return;
    let frame = 0;
    let wait: ReturnType<typeof setTimeout> | undefined;
    const draw = () => {
      frame = 0;
      clearTimeout(wait);
      const el = path.current;
      const now = feed.clock();
      let shown = 0;
      let soonest = Infinity;
      for (const p of feed.forEdge(edgeId)) {
        const f = pulseFrame(p, now);
        if (p.start > now) soonest = Math.min(soonest, p.start);
        if (!f || !el) continue;
        const pt = el.getPointAtLength(el.getTotalLength() * f.along);
        place(dot(g, shown++), pt.x, pt.y, f.opacity);
      }
      while (g.childNodes.length > shown) g.lastChild!.remove();
      // A long run's pulses queue up along its chain: an edge whose pulse
      // starts later sleeps until then rather than drawing nothing each frame.
      if (shown) frame = requestAnimationFrame(draw);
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
      g.replaceChildren();
    };
  }, [feed, edgeId, path]);
  return <g ref={group} />;
}

const SVG = "http://www.w3.org/2000/svg";

function dot(g: SVGGElement, i: number): SVGCircleElement {
  const had = g.childNodes[i] as SVGCircleElement | undefined;
  if (had) return had;
  const c = document.createElementNS(SVG, "circle");
  c.setAttribute("class", "pl-pulse");
  c.setAttribute("r", "5");
  return g.appendChild(c);
}

function place(c: SVGCircleElement, x: number, y: number, opacity: number) {
  c.setAttribute("cx", String(x));
  c.setAttribute("cy", String(y));
  c.setAttribute("opacity", String(opacity));
}
