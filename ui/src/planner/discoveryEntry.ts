// Opening the picker's site discovery from elsewhere on the page, such as a
// planned step no node can do, with the site's address filled in.
import { pipelineStore } from "../stores/pipelines";

export function openSiteDiscovery(site?: string): void {
  pipelineStore().getState().openPicker({ stage: "pick", at: null, discover: site ?? "" });
}
