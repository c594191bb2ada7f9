// What the pipeline store keeps beside its observable state: the pending save,
// the undo histories, the step clipboard, the reload timer and the planner's
// generation. None of it is shown, so none of it re-renders anything.
import type { Edge, Node } from "../types/pipelines";

export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

// Looked up at each call so that tests' fake timers take effect.
export const systemClock: Clock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (h) => globalThis.clearInterval(h as ReturnType<typeof setInterval>),
};

export interface Snapshot {
  name: string;
  nodes: Node[];
  edges: Edge[];
}

export interface History {
  past: Snapshot[];
  future: Snapshot[];
  at: number;
  key: string | null;
}

export interface Clip {
  nodes: Node[];
  edges: Edge[];
}

export const UNDO_LIMIT = 100;
export const COALESCE_MS = 1500;
export const SAVE_MS = 500;
export const RELOAD_MS = 150;

// Equal as JSON text would be once both were written the back end's way:
// members in sorted order and a null member left out, as it leaves out a
// node's empty `parent` that the page's own nodes say as null.
const present = (o: Record<string, unknown>) => Object.keys(o).filter((k) => o[k] !== null && o[k] !== undefined);
function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) || Array.isArray(b))
    return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((x, i) => sameValue(x, b[i]));
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  const keys = present(x);
  return keys.length === present(y).length && keys.every((k) => sameValue(x[k], y[k]));
}

// Compared element by element: an edit replaces only the elements it
// changes, so the rest are the same objects and need no further look.
const sameList = <T,>(a: T[], b: T[]) => a === b || (a.length === b.length && a.every((x, i) => sameValue(x, b[i])));

export const sameSnapshot = (a: Snapshot, b: Snapshot) =>
  a.name === b.name && sameList(a.nodes, b.nodes) && sameList(a.edges, b.edges);

// The same steps of the same kinds and the same wires: what stops a pipeline
// from running is mostly said of these, the rest of its settings aside.
export const sameSteps = (a: Pick<Snapshot, "nodes" | "edges">, b: Pick<Snapshot, "nodes" | "edges">) =>
  a.nodes.length === b.nodes.length &&
  a.nodes.every((n, i) => n.id === b.nodes[i].id && n.typeId === b.nodes[i].typeId) &&
  sameList(a.edges, b.edges);

export class Keep {
  pending: { id: string; timer: unknown } | null = null;
  // Pipelines whose last save failed: the page holds edits the disk lacks.
  unsaved = new Set<string>();
  // Edits and saves' ends counted, each pipeline's last one by that count,
  // and its saves on their way.
  changes = 0;
  changedAt = new Map<string, number>();
  saving = new Map<string, number>();
  histories = new Map<string, History>();
  clipboard: Clip | null = null;
  reloadTimer: unknown = null;
  planGeneration = 0;
  changedBefore: Snapshot | null = null;
  loading: Promise<void> | null = null;
  // What the first read failed with, until a later one succeeds.
  loadError: string | null = null;

  constructor(readonly clock: Clock) {}

  history(id: string): History {
    let h = this.histories.get(id);
    if (!h) {
      h = { past: [], future: [], at: 0, key: null };
      this.histories.set(id, h);
    }
    return h;
  }

  // Records the state before an edit; answers whether the history changed.
  // Pipelines in the state are replaced, never changed in place, so the
  // history holds them as they are: copying a large one on every keystroke
  // would cost more than the rest of the edit.
  record(id: string, before: Snapshot, after: Snapshot, key: string | null): boolean {
    if (sameSnapshot(before, after)) return false;
    const h = this.history(id);
    const now = this.clock.now();
    const joins = key !== null && key === h.key && now - h.at < COALESCE_MS && h.past.length > 0;
    if (!joins) {
      h.past.push(before);
      if (h.past.length > UNDO_LIMIT) h.past.splice(0, h.past.length - UNDO_LIMIT);
    }
    h.future = [];
    h.key = key;
    h.at = now;
    return true;
  }

  // Moves one step back (or forward); answers the snapshot to apply.
  step(id: string, current: Snapshot, back: boolean): Snapshot | null {
    const h = this.histories.get(id);
    const from = back ? h?.past : h?.future;
    if (!h || !from || from.length === 0) return null;
    const to = from.pop()!;
    (back ? h.future : h.past).push(current);
    h.key = null;
    return to;
  }

  changed(id: string): void {
    this.changedAt.set(id, ++this.changes);
  }

  // Whether a listing asked for when `asked` changes had been counted may
  // lack this page's edits of `id`: one still waits to be saved, is being
  // saved, failed to be, or was made or saved after the listing was asked
  // for (the back end may have read the pipeline before that save).
  editedSince(id: string, asked: number): boolean {
    return (
      this.pending?.id === id || this.unsaved.has(id) || (this.saving.get(id) ?? 0) > 0 || (this.changedAt.get(id) ?? 0) > asked
    );
  }

  forget(id: string): void {
    this.histories.delete(id);
  }

  stopTimers(): void {
    if (this.pending) this.clock.clearTimeout(this.pending.timer);
    if (this.reloadTimer !== null) this.clock.clearTimeout(this.reloadTimer);
    this.reloadTimer = null;
  }
}
