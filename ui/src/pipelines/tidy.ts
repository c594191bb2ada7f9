// Tidy up: flow steps in columns left to right, account chains above them,
// notes and frames in one row below.
import type { Graph, Node, Position, Registry } from "../types/pipelines";
import { familyOf, isSetup, kindOf } from "../graph/catalogue";
import { frameSize } from "../graph/groups";

export const COLUMN = 300;
export const ROW = 140;
export const SETUP_ROOM = 440;
export const OTHERS_GAP = 60;
const NOTE_WIDTH = 200;
const FLOW = new Set(["trigger", "action", "ai", "logic", "approval"]);
const SETUP_ROW: Record<string, number> = { provider: 0, account: 1, service: 2 };

export const isFlow = (n: Node) => FLOW.has(n.kind);

// Nodes that can reach themselves along the given edges.
function inCycles(ids: string[], next: Map<string, string[]>): Set<string> {
  const cyclic = new Set<string>();
  for (const start of ids) {
    const seen = new Set<string>();
    const queue = [...(next.get(start) ?? [])];
    while (queue.length) {
      const at = queue.shift()!;
      if (at === start) {
        cyclic.add(start);
        break;
      }
      if (seen.has(at)) continue;
      seen.add(at);
      queue.push(...(next.get(at) ?? []));
    }
  }
  return cyclic;
}

// The new top-level positions, by node id; nodes inside frames don't move.
export function tidyPositions(cat: Registry, graph: Graph): Map<string, Position> {
  const top = graph.nodes.filter((n) => !n.parent && n.kind !== "empty");
  const flow = top.filter(isFlow);
  const flowIds = new Set(flow.map((n) => n.id));
  const preds = new Map<string, string[]>(flow.map((n) => [n.id, []]));
  const next = new Map<string, string[]>(flow.map((n) => [n.id, []]));
  for (const e of graph.edges)
    if (flowIds.has(e.fromNode) && flowIds.has(e.toNode)) {
      preds.get(e.toNode)!.push(e.fromNode);
      next.get(e.fromNode)!.push(e.toNode);
    }

  // 1. Columns; a step on a cycle counts 0.
  const cyclic = inCycles([...flowIds], next);
  const column = new Map<string, number>();
  const columnOf = (id: string): number => {
    const known = column.get(id);
    if (known !== undefined) return known;
    const c = cyclic.has(id) || preds.get(id)!.length === 0 ? 0 : 1 + Math.max(...preds.get(id)!.map(columnOf));
    column.set(id, c);
    return c;
  };
  for (const n of flow) columnOf(n.id);

  // 2. Rows, column by column.
  const row = new Map<string, number>();
  const lastColumn = Math.max(-1, ...column.values());
  for (let c = 0; c <= lastColumn; c++) {
    const members = flow.filter((n) => column.get(n.id) === c).sort((a, b) => a.position.y - b.position.y);
    const mean = (n: Node) => {
      const placed = preds.get(n.id)!.filter((p) => row.has(p)).map((p) => row.get(p)!);
      return placed.length ? placed.reduce((s, r) => s + r, 0) / placed.length : null;
    };
    const order =
      c === 0
        ? members.map((n) => ({ n, m: null as number | null }))
        : members
            .map((n) => ({ n, m: mean(n) }))
            .sort((a, b) => (a.m === null ? 1 : 0) - (b.m === null ? 1 : 0) || (a.m ?? 0) - (b.m ?? 0));
    let free = 0;
    for (const { n, m } of order) {
      const r = m === null ? free : Math.max(free, Math.round(m));
      row.set(n.id, r);
      free = r + 1;
    }
  }

  // 3. Account chains, each under the account it belongs to.
  const setup = top.filter((n) => isSetup(kindOf(cat, n.typeId)));
  const byId = new Map(graph.nodes.map((n) => [n.id, n]));
  const ownerOf = (n: Node): string => {
    if (n.kind === "account") return n.id;
    const linked =
      n.kind === "provider"
        ? graph.edges.find((e) => e.fromNode === n.id && byId.get(e.toNode)?.kind === "account")?.toNode
        : graph.edges.find((e) => e.toNode === n.id && byId.get(e.fromNode)?.kind === "account")?.fromNode;
    return linked ?? n.id;
  };
  const groups = new Map<string, Node[]>();
  for (const n of setup) {
    const owner = ownerOf(n);
    groups.set(owner, [...(groups.get(owner) ?? []), n]);
  }
  const wanted = (members: Node[]) => {
    const ids = new Set(members.map((m) => m.id));
    const fed = graph.edges.filter((e) => ids.has(e.fromNode) && flowIds.has(e.toNode)).map((e) => column.get(e.toNode)!);
    if (fed.length) return Math.min(...fed);
    const family = members.map((m) => kindOf(cat, m.typeId)).find(Boolean);
    const same = flow.filter((f) => {
      const k = kindOf(cat, f.typeId);
      return k && family && familyOf(k) === familyOf(family);
    });
    return same.length ? Math.min(...same.map((f) => column.get(f.id)!)) : 0;
  };
  const taken = new Set<number>();
  const positions = new Map<string, Position>();
  const ordered = [...groups.values()].map((members) => ({ members, want: wanted(members) })).sort((a, b) => a.want - b.want);
  for (const { members, want } of ordered) {
    let c = want;
    while (taken.has(c)) c++;
    taken.add(c);
    for (const m of members) positions.set(m.id, { x: c * COLUMN, y: (SETUP_ROW[m.kind] ?? 0) * ROW });
  }

  // 4. Flow steps, lower when chains sit above them.
  const drop = setup.length ? SETUP_ROOM : 0;
  for (const n of flow) positions.set(n.id, { x: column.get(n.id)! * COLUMN, y: drop + row.get(n.id)! * ROW });

  // 5. Everything else in one row below.
  const rows = Math.max(-1, ...row.values()) + 1;
  const y = drop + rows * ROW + OTHERS_GAP;
  let x = 0;
  for (const n of top.filter((t) => !positions.has(t.id)).sort((a, b) => a.position.x - b.position.x)) {
    positions.set(n.id, { x, y });
    x += (n.kind === "group" ? frameSize(n).width : NOTE_WIDTH) + OTHERS_GAP;
  }
  return positions;
}

export function tidyUp<G extends Graph>(cat: Registry, graph: G): G {
  const positions = tidyPositions(cat, graph);
  return { ...graph, nodes: graph.nodes.map((n) => (positions.has(n.id) ? { ...n, position: positions.get(n.id)! } : n)) };
}
