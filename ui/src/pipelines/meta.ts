// The list item's meta line and the sidebar's activity feed.
import type { FeedItem, RunSummary, WorkflowSummary, Registry } from "../types/pipelines";
import { kindOf } from "../graph/catalogue";
import { stepSummary } from "../graph/summary";
import { formatStamp } from "../format";
import { RUN_LABEL } from "../runs/history";

// The list says "waiting" where the history says what for.
const STATUS_LABEL: Record<string, string> = { ...RUN_LABEL, waiting: "Waiting" };
const CLEARED_BY_CONSOLE = new Set(["failed", "rejected", "expired", "interrupted"]);

export function metaLine(cat: Registry | null, w: WorkflowSummary, run: RunSummary | undefined, consoleClearedAt: number | null, now: number): string {
  const trigger = w.nodes.find((n) => n.kind === "trigger");
  const k = cat && trigger ? kindOf(cat, trigger.typeId) : undefined;
  const summary = trigger ? stepSummary(k, trigger) : "";
  const head = summary || k?.name || "No trigger yet";
  if (!run) return head;
  const ended = run.finishedAt ?? run.startedAt;
  if (CLEARED_BY_CONSOLE.has(run.status) && consoleClearedAt !== null && ended < consoleClearedAt) return head;
  const when = formatStamp(run.startedAt, now);
  const last = run.status === "succeeded" ? `ran ${when}` : `${(STATUS_LABEL[run.status] ?? run.status).toLowerCase()} ${when}`;
  return `${head} · ${last}`;
}

export const ACTIVITY_MAX = 4;
export const ACTIVITY_MS = 2400;
export interface Activity {
  id: number;
  pipeline: string;
  label: string;
}

// How many runs the activity feed remembers besides each pipeline's latest.
export const RUNS_REMEMBERED = 1000;

// Which of the pipelines' latest runs just started, or carry on after waiting.
// Runs no pipeline shows as its latest are forgotten, the longest unseen
// first, once more than RUNS_REMEMBERED of them are held; a waiting one is
// kept.
export class RunStarts {
  private seen = new Map<string, string>();

  constructor(latest: RunSummary[]) {
    for (const run of latest) this.seen.set(run.id, run.status);
  }

  take(latest: RunSummary[]): { run: RunSummary; carrying: boolean }[] {
    const out: { run: RunSummary; carrying: boolean }[] = [];
    for (const run of latest) {
      const was = this.seen.get(run.id);
      this.seen.delete(run.id);
      this.seen.set(run.id, run.status);
      const carrying = was === "waiting" && run.status === "running";
      if ((was === undefined && run.status === "running") || carrying) out.push({ run, carrying });
    }
    for (const [id, status] of this.seen) {
      if (this.seen.size <= latest.length + RUNS_REMEMBERED) break;
      // A waiting run may carry on after newer runs of its pipeline.
      if (status !== "waiting") this.seen.delete(id);
    }
    return out;
  }

  get size() {
    return this.seen.size;
  }
}


function isFeedItem(f: unknown): f is FeedItem {
  const x = f as FeedItem | null;
  if (!x || typeof x !== "object" || !x.key || typeof x.title !== "string" || typeof x.unseen !== "number") return false;
  return x.key.kind === "step" ? typeof x.key.workflowId === "string" : x.key.kind === "named" && typeof x.key.feedId === "string";
}

// The feeds a list item offers to open: those of its own steps and the named
// feeds its feed steps write to, while they hold unseen entries, by title.
export function itemFeeds(feeds: unknown[], w: Pick<WorkflowSummary, "id" | "nodes">): FeedItem[] {
  const named = new Set(
    w.nodes.filter((n) => n.typeId === "local.notify.feed" && typeof n.config?.feed === "string" && n.config.feed).map((n) => String(n.config?.feed)),
  );
  return feeds
    .filter(isFeedItem)
    .filter((f) => f.unseen > 0 && (f.key.kind === "step" ? f.key.workflowId === w.id : named.has(f.key.feedId)))
    .sort((a, b) => (a.title < b.title ? -1 : a.title > b.title ? 1 : 0));
}

export const feedButtonText = (f: FeedItem) => `Open window · ${f.unseen} new`;
