// A selected frame's resize handles, loaded on first use.
import { NodeResizer } from "@xyflow/react";

import { pipelineStore } from "../stores/pipelines";
import { MIN_FRAME, resizeFrame } from "./frames";

export default function FrameResizer({ id }: { id: string }) {
  return (
    <NodeResizer
      minWidth={MIN_FRAME.width}
      minHeight={MIN_FRAME.height}
      onResizeEnd={(_, p) => {
        const s = pipelineStore().getState();
        if (!s.currentId) return;
        s.edit(s.currentId, (g) => resizeFrame(g, id, { x: Math.round(p.x), y: Math.round(p.y) }, p));
      }}
    />
  );
}
