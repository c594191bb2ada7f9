// Opens site discovery in the picker. Until discovery is in the program, the
// ready plan's button says so where the user looks.
import { NOT_YET } from "../notYet";
import { pipelineStore } from "../stores/pipelines";

export function openSiteDiscovery(_site?: string): void {
  pipelineStore().setState({ error: NOT_YET });
}
