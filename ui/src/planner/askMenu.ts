// The "Ask AI" menu's items: each label with the full question it sends to
// Ask about this pipeline.
import type { RunSummary, WorkflowSummary } from "../types/pipelines";

export type MenuItem = { label: string; question: string } | { label: string; action: "build" | "more" };

export const MORE_QUESTIONS: [string, (name: string) => string][] = [
  ["When does it start, and how often?", (n) => `When does the “${n}” pipeline start, and how often?`],
  ["Walk me through each step", (n) => `Walk me through each step of the “${n}” pipeline, in order.`],
  ["What will it send or change?", (n) => `What will the “${n}” pipeline send or change, and does it ask me first?`],
  ["Which accounts does it use?", (n) => `Which accounts does the “${n}” pipeline use?`],
  ["How do I test it safely?", (n) => `How do I test the “${n}” pipeline safely before switching it on?`],
  ["Could it hit limits or cost money?", (n) => `Could the “${n}” pipeline hit rate limits or cost money?`],
  ["How could it be more reliable?", (n) => `How could the “${n}” pipeline be more reliable?`],
];

export function menuItems(w: WorkflowSummary, lastRun: RunSummary | undefined): MenuItem[] {
  if (w.nodes.every((n) => n.kind === "empty")) return [{ label: "Create this pipeline with AI", action: "build" }];
  const n = w.name;
  const items: MenuItem[] = [{ label: "What does this pipeline do?", question: `What does the “${n}” pipeline do?` }];
  if (w.looped) items.push({ label: "Why was it switched off?", question: `Why was the “${n}” pipeline switched off?` });
  else if (w.problems.length > 0) items.push({ label: "Why can't it run yet?", question: `Why can't the “${n}” pipeline run yet?` });
  if (lastRun?.status === "failed")
    items.push({ label: "Why did the last run fail?", question: `Why did the last run of the “${n}” pipeline fail?` });
  items.push(
    { label: "What could I add to it?", question: `What could I add to the “${n}” pipeline?` },
    { label: "Add steps with AI", action: "build" },
    { label: "Ask something else…", action: "more" },
  );
  return items;
}
