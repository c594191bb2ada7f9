// The overview map, loaded the first time a pipeline is big enough for it.
import { MiniMap, MiniMapNode, useStore, type MiniMapNodeProps, type ReactFlowState } from "@xyflow/react";
import { memo, useRef } from "react";

// Whether a node, or a frame holding it, is being dragged right now.
export function movedByDrag(s: ReactFlowState, id: string): boolean {
  for (let n = s.nodeLookup.get(id), depth = 0; n && depth < 64; n = n.parentId ? s.nodeLookup.get(n.parentId) : undefined, depth++)
    if (n.dragging) return true;
  return false;
}

// A node of the map keeps its place while it is dragged and catches up when
// the drag ends. WebKit without compositing repaints the bounding box of all
// that changed in a frame: a map rect moving in the corner each frame made
// that box span from the dragged node to the corner, repainting a quarter of
// the canvas every frame.
const HeldNode = memo(function HeldNode(props: MiniMapNodeProps) {
  const dragged = useStore((s) => movedByDrag(s, props.id));
  const held = useRef({ x: props.x, y: props.y });
  if (!dragged) held.current = { x: props.x, y: props.y };
  return <MiniMapNode {...props} x={held.current.x} y={held.current.y} />;
});

const colourOf = (n: { type?: string }) => (n.type === "frame" ? "rgba(0, 215, 255, 0.12)" : "#1e4466");

// Made once: a new colour function would redraw every node of the map.
export default memo(function OverviewMap() {
  return (
    <MiniMap
      position="bottom-left"
      pannable
      zoomable
      ariaLabel="Overview of this pipeline"
      title="Overview of this pipeline"
      style={{ width: 150, height: 100 }}
      nodeColor={colourOf}
      maskColor="rgba(6, 18, 31, 0.7)"
      nodeComponent={HeldNode}
    />
  );
});
