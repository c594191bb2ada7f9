// The ghost layer of the canvas: a ready plan's nodes and edges drawn over
// the pipeline, read-only (they can't be selected, moved or wired), and the
// "Building..." mark while the local AI plans.
import { getViewportForBounds, useReactFlow, useStore, ViewportPortal } from "@xyflow/react";
import { useEffect } from "react";

import type { Node, Registry } from "../types/pipelines";
import { kindOf } from "../graph/catalogue";
import { absolutePosition } from "../graph/remove";
import { stepSummary } from "../graph/summary";
import type { Plan } from "../planner/stages";
import { usePipelines } from "../stores/pipelines";
import { ICONS } from "./icons";
import type { ViewMoves } from "./viewMoves";

// The size a ghost is drawn at: edges run between these boxes.
const GHOST = { width: 200, height: 64 };
const FIT = { padding: 0.25, minZoom: 0.2, maxZoom: 1 };
const FIT_MS = 300;

const paneSize = (s: { width: number; height: number }) => `${s.width}x${s.height}`;

export function GhostLayer({ workflowId, cat, moves }: { workflowId: string; cat: Registry; moves: ViewMoves }) {
  const plan = usePipelines((s) => (s.plan?.workflowId === workflowId && s.plan.stage === "ready" ? s.plan.plan : null));
  const held = usePipelines((s) => s.workflows.find((w) => w.id === workflowId)?.nodes);
  const generation = usePipelines((s) => s.plan?.generation ?? 0);
  const flow = useReactFlow();
  const size = useStore(paneSize);
  useEffect(() => {
    if (!plan || plan.nodes.length === 0) return;
    const [width, height] = size.split("x").map(Number);
    if (!width || !height) return;
    const boxes = plan.nodes.map((n) => absolutePosition(plan.nodes, n));
    const left = Math.min(...boxes.map((p) => p.x));
    const top = Math.min(...boxes.map((p) => p.y));
    const right = Math.max(...boxes.map((p) => p.x + GHOST.width));
    const bottom = Math.max(...boxes.map((p) => p.y + GHOST.height));
    const view = getViewportForBounds({ x: left, y: top, width: right - left, height: bottom - top }, width, height, FIT.minZoom, FIT.maxZoom, FIT.padding);
    moves.now(FIT_MS, () => flow.setViewport(view, { duration: FIT_MS }));
    // Fitted once for each plan the planner answers, not for each answer the builder edits in.
  }, [generation, plan !== null, size]);
  if (!plan) return null;
  return (
    <ViewportPortal>
      <div className="pl-ghosts" data-layer="ghosts" aria-label="Planned steps, not added yet">
        <GhostEdges plan={plan} held={held ?? []} />
        {plan.nodes.map((n) => (
          <Ghost key={n.id} node={n} plan={plan} cat={cat} />
        ))}
      </div>
    </ViewportPortal>
  );
}

function Ghost({ node, plan, cat }: { node: Node; plan: Plan; cat: Registry }) {
  const k = kindOf(cat, node.typeId);
  const at = absolutePosition(plan.nodes, node);
  const note = node.kind === "note" ? String(node.config?.text ?? "") : "";
  const summary = k && !note ? stepSummary(k, node) : "";
  return (
    <div
      className={`pl-ghost kind-${node.kind}`}
      data-ghost={node.id}
      data-type={node.typeId}
      style={{ transform: `translate(${at.x}px, ${at.y}px)`, width: GHOST.width, minHeight: GHOST.height }}
    >
      <div className="pl-node-head">
        <span className="pl-icon" aria-hidden>
          {ICONS[k?.icon ?? ""] ?? "▸"}
        </span>
        <span>{node.kind === "note" ? "Note" : node.kind}</span>
      </div>
      <div className="pl-node-name">{k ? k.name : node.typeId}</div>
      {note && <div className="pl-node-summary">{note}</div>}
      {summary && <div className="pl-node-summary">{summary}</div>}
    </div>
  );
}

// Between planned steps, and from the pipeline's own steps they join.
function GhostEdges({ plan, held }: { plan: Plan; held: Node[] }) {
  const at = new Map([
    ...held.map((n) => [n.id, absolutePosition(held, n)] as const),
    ...plan.nodes.map((n) => [n.id, absolutePosition(plan.nodes, n)] as const),
  ]);
  return (
    <svg className="pl-ghost-edges" aria-hidden>
      {plan.edges.map((e) => {
        const a = at.get(e.fromNode);
        const b = at.get(e.toNode);
        if (!a || !b) return null;
        // One above the other (an account chain): bottom to top; else side to side.
        if (Math.abs(b.x - a.x) < GHOST.width) {
          const down = b.y >= a.y;
          const x1 = a.x + GHOST.width / 2;
          const y1 = down ? a.y + GHOST.height : a.y;
          const x2 = b.x + GHOST.width / 2;
          const y2 = down ? b.y : b.y + GHOST.height;
          const bend = Math.max(30, Math.abs(y2 - y1) / 2) * (down ? 1 : -1);
          return <path key={e.id} d={`M ${x1} ${y1} C ${x1} ${y1 + bend}, ${x2} ${y2 - bend}, ${x2} ${y2}`} />;
        }
        const x1 = a.x + GHOST.width;
        const y1 = a.y + GHOST.height / 2;
        const x2 = b.x;
        const y2 = b.y + GHOST.height / 2;
        const bend = Math.max(40, Math.abs(x2 - x1) / 2);
        return <path key={e.id} d={`M ${x1} ${y1} C ${x1 + bend} ${y1}, ${x2 - bend} ${y2}, ${x2} ${y2}`} />;
      })}
    </svg>
  );
}

// Shown on the canvas while the local AI plans.
export function Building() {
  return (
    <div className="pl-building" role="status">
      <span>Building...</span>
      <span className="pl-building-dashes" aria-hidden>
        <i />
        <i />
        <i />
      </span>
    </div>
  );
}
