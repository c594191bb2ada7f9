// Making a pipeline from what This computer shows: the new pipeline joins the
// list, opens in the Pipelines view with its trigger selected.
import { invoke } from "../bridge";
import { appViewStore } from "../stores/appView";
import { errorText, pipelineStore } from "../stores/pipelines";
import type { WorkflowSummary } from "../types/pipelines";

// None when made, else the sentence to show.
export async function makeFromMachine(target: Record<string, string>): Promise<string | null> {
  let made: WorkflowSummary;
  try {
    made = await invoke<WorkflowSummary>("pipelines_from_machine", { target });
  } catch (error) {
    return errorText(error);
  }
  const store = pipelineStore();
  // This window hears of no change of its own: a first read of the list still
  // on its way would leave the new pipeline out, so it joins after that read.
  await store.getState().load();
  store.setState((s) => ({ workflows: [...s.workflows.filter((w) => w.id !== made.id), made] }));
  appViewStore().getState().setView("pipelines");
  await store.getState().select(made.id);
  const trigger = (made.nodes ?? []).find((n) => !(made.edges ?? []).some((e) => e.toNode === n.id));
  if (trigger) store.getState().selectNode(trigger.id);
  void store.getState().readWatchedApps();
  return null;
}

export function openPipeline(id: string): void {
  appViewStore().getState().setView("pipelines");
  void pipelineStore().getState().select(id);
}
