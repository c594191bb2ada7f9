// The texts of waits and checks on a node, ticking every second.
import type { StepLog, TriggerHealth } from "../types/pipelines";
import { formatTimeOfDay } from "../format";

export function countdownText(leftMs: number): string {
  const s = Math.ceil(leftMs / 1000);
  if (s <= 0) return "now";
  if (s < 60) return `${s} s`;
  const m = Math.floor(s / 60);
  const r = s % 60;
  return r === 0 ? `${m} min` : `${m} min ${String(r).padStart(2, "0")} s`;
}

export interface Timing {
  text: string;
  title: string | null;
}

export function timingLine(step: Pick<StepLog, "status" | "retryAt"> | undefined, health: TriggerHealth | undefined, now: number): Timing | null {
  if (step && step.status === "waiting" && step.retryAt)
    return { text: `Asked to wait: retrying in ${countdownText(step.retryAt - now)}`, title: null };
  if (health?.retryAt) return { text: `Asked to slow down: next check in ${countdownText(health.retryAt - now)}`, title: null };
  if (health?.error) {
    const since = health.failingSince ?? health.checkedAt;
    return {
      text: "Last check failed",
      title: `Last check failed: ${health.error} (failing since ${formatTimeOfDay(since)}).`,
    };
  }
  return null;
}
