// The overview map, loaded the first time a pipeline is big enough for it.
import { MiniMap } from "@xyflow/react";

export default function OverviewMap() {
  return (
    <MiniMap
      position="bottom-left"
      pannable
      zoomable
      ariaLabel="Overview of this pipeline"
      title="Overview of this pipeline"
      style={{ width: 150, height: 100 }}
      nodeColor={(n) => (n.type === "frame" ? "rgba(0, 215, 255, 0.12)" : "#1e4466")}
      maskColor="rgba(6, 18, 31, 0.7)"
    />
  );
}
