// The Work Queue of the local AI: which runs may move, what cancelling says,
// and which answer wins when the first event beats the first answer.
export interface QueueStep {
  name: string;
  state: string;
}

export interface QueueRun {
  runId: string;
  workflowId: string;
  pipeline: string;
  working: boolean;
  holding: boolean;
  startedAt: number;
  trigger: string;
  steps: QueueStep[];
}

export interface QueueView {
  you: { working: boolean; label: string }[];
  runs: QueueRun[];
}

export const EMPTY_QUEUE: QueueView = { you: [], runs: [] };

// Runs of one pipeline keep their order, and a holding head stays put.
export function canMove(runs: QueueRun[], index: number, up: boolean): boolean {
  const first = runs[0]?.holding ? 1 : 0;
  const other = up ? index - 1 : index + 1;
  if (index < first || other < first || other >= runs.length) return false;
  return runs[other].workflowId !== runs[index].workflowId;
}

export function cancelText(run: QueueRun): string {
  const tail = "Run history will show it as Cancelled. The pipeline stays switched on for its next trigger.";
  const working = run.steps.findIndex((s) => s.state === "working");
  const next = run.steps.find((s) => s.state === "next");
  if (run.working && working >= 0) {
    const rest = next ? `${next.name} and the rest of this run` : "the rest of this run";
    return `The ${run.steps[working].name} answer stops now, and ${rest} won't happen. ${tail}`;
  }
  const upcoming = next ?? run.steps.find((s) => s.state !== "done") ?? run.steps[0];
  const name = upcoming ? upcoming.name : "its next step";
  return `It's taken out of the line before ${name} starts, and the rest of this run won't happen. ${tail}`;
}

export interface PanelState {
  view: QueueView;
  open: boolean;
  confirming: string | null;
}

// A new view keeps a confirmation only for a run still queued and closes an emptied panel.
export function withView(state: PanelState, view: QueueView): PanelState {
  const confirming = state.confirming !== null && view.runs.some((r) => r.runId === state.confirming) ? state.confirming : null;
  const empty = view.you.length === 0 && view.runs.length === 0;
  return { view, open: empty ? false : state.open, confirming };
}

// The first event wins over a slower first answer.
export class FirstWins {
  private heard = false;
  event(): void {
    this.heard = true;
  }
  answerCounts(): boolean {
    return !this.heard;
  }
}
