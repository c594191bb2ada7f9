// An edge: a curve with a small arrowhead at its middle, and the run pulses
// travelling along it.
import { BaseEdge, getBezierPath, type EdgeProps } from "@xyflow/react";
import { createContext, useContext, useEffect, useMemo, useRef } from "react";

import { arrowOnCurve } from "./canvasModel";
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

// The feed's loop sets the group's circles itself: a React render of the
// edge each frame cost many times the frame's own paint.
function Pulses({ edgeId, path }: { edgeId: string; path: React.RefObject<SVGPathElement | null> }) {
  const feed = useContext(PulseContext);
  const group = useRef<SVGGElement>(null);
  useEffect(() => {
    if (!feed || !path.current || !group.current) return;
    return feed.track(edgeId, { curve: path.current, dots: group.current });
  }, [feed, edgeId, path]);
  return <g ref={group} />;
}
