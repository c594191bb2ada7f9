import { usePipelineStoreLife } from "../stores/pipelineLife";

// Its own views come with the part of the program that fills this window.
export default function PipelineWindow() {
  usePipelineStoreLife();
  return <main className="window" data-window="pipeline" />;
}
