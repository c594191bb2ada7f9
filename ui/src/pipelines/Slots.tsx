// Places the side panels, console and sheets fill later. The settings column
// names the selected step's kind for now.
import { useAppView } from "../stores/appView";
import { usePipelines } from "../stores/pipelines";
import { kindOf } from "../graph/catalogue";
import { PaneEdge, paneStyle } from "./PaneEdge";

export function SettingsColumn() {
  const name = usePipelines((s) => {
    const w = s.workflows.find((x) => x.id === s.currentId);
    const node = w?.nodes.find((n) => n.id === s.selectedNodeId);
    if (!node || !s.registry) return null;
    return kindOf(s.registry, node.typeId)?.name ?? `Unknown type ${node.typeId}`;
  });
  const width = useAppView((s) => s.paneWidths.nodeSettings);
  if (name === null) return null;
  return (
    <aside className="pl-settings" style={paneStyle("nodeSettings", width)} data-pane="nodeSettings">
      <PaneEdge pane="nodeSettings" side="left" />
      <h2 className="pl-settings-kind">{name}</h2>
    </aside>
  );
}

