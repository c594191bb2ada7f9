// Opens the guided builder in the Ask panel: for one pipeline (adding into
// it) or, with none, for whichever the builder's target rule picks.
import { ask } from "../ask/store";
import { appViewStore } from "../stores/appView";

export function openBuilder(into: string | null = null): void {
  appViewStore().getState().setView("pipelines");
  ask().store.setState({ helper: true, helperInto: into });
  ask().open();
}
