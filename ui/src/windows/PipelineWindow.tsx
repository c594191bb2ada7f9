import { lazy, Suspense } from "react";

import { usePipelineStoreLife } from "../stores/pipelineLife";

const PipelinesView = lazy(() => import("../pipelines/PipelinesView"));

// One pipeline's own window: the pipelines view without its list.
export default function PipelineWindow() {
  usePipelineStoreLife();
  return (
    <main className="window window-fill" data-window="pipeline">
      <Suspense fallback={null}>
        <PipelinesView />
      </Suspense>
    </main>
  );
}
