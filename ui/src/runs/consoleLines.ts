// The run console's lines: merging what events and reads bring, the words
// and times they show, the text they copy as, selecting them, and when the
// console opens by itself.
import type { RunSummary, WorkflowSummary } from "../types/pipelines";
import { isBad } from "./history";

export type Level = "info" | "ok" | "wait" | "approval" | "stall" | "error";

export interface ConsoleLine {
  seq: number;
  workflowId: string;
  at: number;
  level: Level;
  text: string;
  nodeId?: string;
  runId?: string;
}

export const MOST_LINES = 1000;
export const TAG: Record<Level, string> = {
  info: "INFO",
  ok: "OK",
  wait: "WAIT",
  approval: "APPROVAL",
  stall: "SLOW",
  error: "ERROR",
};

export const tagOf = (level: string) => TAG[level as Level] ?? level.toUpperCase();

// Merged by `seq` without duplicates, in order, the newest 1,000 kept. Lines
// from before the user cleared the console stay away.
export function mergeLines(held: ConsoleLine[], incoming: ConsoleLine[], clearedAt: number | null = null): ConsoleLine[] {
  // A line from an event comes alone and newer than all held: it is added at
  // the end, without building and sorting the whole list again for each line.
  const newer = held.length === 0 || incoming.length === 0 || incoming[0].seq > held[held.length - 1].seq;
  if (newer && ascending(held) && ascending(incoming)) {
    const kept = clearedAt === null ? incoming : incoming.filter((line) => line.at >= clearedAt);
    const merged = kept.length === 0 ? held : held.concat(kept);
    return merged.length > MOST_LINES ? merged.slice(merged.length - MOST_LINES) : merged;
  }
  const bySeq = new Map<number, ConsoleLine>();
  for (const line of held) bySeq.set(line.seq, line);
  for (const line of incoming) if (clearedAt === null || line.at >= clearedAt) bySeq.set(line.seq, line);
  const merged = [...bySeq.values()].sort((a, b) => a.seq - b.seq);
  return merged.length > MOST_LINES ? merged.slice(merged.length - MOST_LINES) : merged;
}

function ascending(lines: ConsoleLine[]): boolean {
  for (let i = 1; i < lines.length; i++) if (lines[i - 1].seq >= lines[i].seq) return false;
  return true;
}

const two = (n: number) => String(n).padStart(2, "0");

// hours:minutes:seconds.milliseconds, local time.
export function clockText(at: number): string {
  const d = new Date(at);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, "0")}`;
}

// One line per console line: the time, the tag padded to 8, the text.
export function copyText(lines: ConsoleLine[]): string {
  return lines.map((l) => `${clockText(l.at)}  ${tagOf(l.level).padEnd(8)}  ${l.text}`).join("\n");
}

export const copiedText = (n: number) => (n === 1 ? "Copied 1 line" : `Copied ${n} lines`);

export interface Selection {
  chosen: Set<number>;
  anchor: number | null;
}

export const NO_SELECTION: Selection = { chosen: new Set(), anchor: null };

// A click selects one line; Shift selects from the anchor to it; Ctrl adds
// or takes away one line. `order` is the seq of every line shown, in order.
export function clickLine(sel: Selection, seq: number, keys: { shift: boolean; ctrl: boolean }, order: number[]): Selection {
  if (keys.shift && sel.anchor !== null && order.includes(sel.anchor)) {
    const a = order.indexOf(sel.anchor);
    const b = order.indexOf(seq);
    const [from, to] = a <= b ? [a, b] : [b, a];
    return { chosen: new Set(order.slice(from, to + 1)), anchor: sel.anchor };
  }
  if (keys.ctrl) {
    const chosen = new Set(sel.chosen);
    if (chosen.has(seq)) chosen.delete(seq);
    else chosen.add(seq);
    return { chosen, anchor: seq };
  }
  return { chosen: new Set([seq]), anchor: seq };
}

export const selectAll = (order: number[]): Selection => ({ chosen: new Set(order), anchor: order[0] ?? null });

// The lines the selection holds now, in order; gone lines drop out.
export const selectedLines = (lines: ConsoleLine[], sel: Selection) => lines.filter((l) => sel.chosen.has(l.seq));

export const HEIGHT = 220;
export const HEIGHT_MIN = 90;

// At least 90 px, at most 70% of the window (never under 90).
export function clampHeight(height: number, windowHeight: number): number {
  const most = Math.max(HEIGHT_MIN, Math.floor(windowHeight * 0.7));
  return Math.round(Math.min(most, Math.max(HEIGHT_MIN, height)));
}

export function storedHeight(text: string | null): number {
  const n = text === null ? NaN : Number(text);
  return Number.isFinite(n) && n > 0 ? n : HEIGHT;
}

// An error line of the pipeline on show opens the console.
export const opensOnLine = (line: ConsoleLine, currentId: string | null) => line.level === "error" && line.workflowId === currentId;

// After the first read: news since the user last closed or cleared it for
// this pipeline (never: `closedAt` null) opens it. News is a latest run that
// ended bad, a newest line that is an error, or a pipeline that is on with
// problems or was switched off for looping (time 0).
export function opensAfterRead(
  w: Pick<WorkflowSummary, "enabled" | "problems" | "looped">,
  lastRun: Pick<RunSummary, "status" | "startedAt" | "finishedAt"> | undefined,
  lines: ConsoleLine[],
  closedAt: number | null,
): boolean {
  const news = (at: number) => closedAt === null || at > closedAt;
  if (lastRun && isBad(lastRun.status) && news(lastRun.finishedAt ?? lastRun.startedAt)) return true;
  const newest = lines[lines.length - 1];
  if (newest && newest.level === "error" && news(newest.at)) return true;
  if ((w.enabled && w.problems.length > 0) || w.looped) return news(0);
  return false;
}

// What "Check issues with AI" asks.
export function checkQuestion(w: Pick<WorkflowSummary, "name" | "enabled" | "problems" | "looped">, hasLines: boolean): string {
  if (!w.looped && w.problems.length === 0)
    return "Check this pipeline's console and recent runs for problems: what went wrong or looks slow, why, and how do I fix it?";
  const head = w.looped
    ? `Why did Vantrel switch the “${w.name}” pipeline off, and how do I fix it?`
    : `Why can't the “${w.name}” pipeline run yet, and how do I fix it?`;
  return hasLines ? `${head} Also check its console and recent runs for other problems.` : head;
}

export const STATUS = "Click a line · Shift-click for a range · Ctrl+C to copy";
export const EMPTY_ON = "Waiting for the pipeline's next check. Each check, wait, run and step shows here.";
export const EMPTY_OFF = "This pipeline is off. Switch it on, or use Run now, to see what it does here.";
