// A draft's graph drawn read-only: steps as boxes (in their diff colours
// when the draft marks them, else as ghosts), edges as curves, an edge from
// a provider leaving from the border handle nearest its target.
import type { Graph, Node, Registry } from "../types/pipelines";
import { kindOf, nodeName } from "../graph/catalogue";
import { frameSize } from "../graph/groups";
import { absolutePosition } from "../graph/remove";
import { handlePoint, inputPoint, nearestProviderHandle, PROVIDER_HANDLES } from "../pipelines/handles";

const WIDTH = 200;
const HEIGHT = 90;
const PAD = 30;
const STATES = new Set(["added", "removed", "changed"]);

type Box = { x: number; y: number; width: number; height: number };

// `unmarked`: how a step without a diff state is drawn, as a ghost of what
// is to come or as a step that stays.
export function DraftPreview({ graph, cat, unmarked = "ghost" }: { graph: Graph; cat: Registry | null; unmarked?: "ghost" | "same" }) {
  const drawn = graph.nodes.filter((n) => n.kind !== "empty");
  if (drawn.length === 0) return null;
  const boxes = new Map<string, Box>(
    drawn.map((n) => [n.id, { ...absolutePosition(graph.nodes, n), ...(n.kind === "group" ? frameSize(n) : { width: WIDTH, height: HEIGHT }) }]),
  );
  const all = [...boxes.values()];
  const left = Math.min(...all.map((b) => b.x)) - PAD;
  const top = Math.min(...all.map((b) => b.y)) - PAD;
  const right = Math.max(...all.map((b) => b.x + b.width)) + PAD;
  const bottom = Math.max(...all.map((b) => b.y + b.height)) + PAD;
  const byId = new Map(drawn.map((n) => [n.id, n]));
  return (
    // Never drawn larger than the canvas draws it.
    <svg
      className="dr-preview"
      viewBox={`${left} ${top} ${right - left} ${bottom - top}`}
      style={{ maxWidth: right - left }}
      role="img"
      aria-label="The pipeline's steps"
    >
      {drawn
        .filter((n) => n.kind === "group")
        .map((n) => {
          const b = boxes.get(n.id)!;
          return <rect key={n.id} className="dr-frame" x={b.x} y={b.y} width={b.width} height={b.height} rx={10} />;
        })}
      {graph.edges.map((e) => {
        const from = byId.get(e.fromNode);
        const a = boxes.get(e.fromNode);
        const b = boxes.get(e.toNode);
        if (!from || !a || !b) return null;
        const end = inputPoint(b, e.toPort);
        const start = startOf(cat, from, a, end);
        const bend = Math.max(40, Math.abs(end.x - start.x) / 2);
        const d = `M ${start.x} ${start.y} C ${start.x + bend} ${start.y} ${end.x - bend} ${end.y} ${end.x} ${end.y}`;
        return <path key={e.id} className={`dr-edge${stateOf(e) ? ` s-${stateOf(e)}` : ""}`} d={d} />;
      })}
      {drawn
        .filter((n) => n.kind !== "group")
        .map((n) => {
          const b = boxes.get(n.id)!;
          const state = stateOf(n);
          return (
            <g key={n.id} className={`dr-node ${state ? `s-${state}` : unmarked}`} data-preview-node={n.id} data-state={state ?? unmarked}>
              <rect x={b.x} y={b.y} width={b.width} height={b.height} rx={8} />
              <text x={b.x + 12} y={b.y + 34}>
                {n.kind === "note" ? noteText(n) : cat ? nodeName(cat, n) : n.typeId}
              </text>
            </g>
          );
        })}
    </svg>
  );
}

// A step's start: its right middle, or a provider's nearest border handle.
function startOf(cat: Registry | null, from: Node, box: Box, target: { x: number; y: number }) {
  if (cat && kindOf(cat, from.typeId)?.kind === "provider") {
    const id = nearestProviderHandle(box, target);
    return handlePoint(box, PROVIDER_HANDLES.find((h) => h.id === id)!);
  }
  return handlePoint(box, { side: "right", at: 0.5 });
}

const stateOf = (x: object) => {
  const s = (x as { state?: unknown }).state;
  return typeof s === "string" && STATES.has(s) ? s : null;
};

const noteText = (n: Node) => {
  const t = typeof n.config?.text === "string" ? n.config.text : "";
  return t.length > 24 ? `${t.slice(0, 24)}…` : t || "Note";
};
