import { StrictMode, type ComponentType } from "react";
import { createRoot } from "react-dom/client";

import { suppressContextMenu } from "./contextMenu";
import { route, type WindowKind } from "./route";
import { migrateStorage } from "./storage";
import "./theme.css";

export { route } from "./route";

// Each window loads only its own module.
const windows: Record<WindowKind, () => Promise<{ default: ComponentType }>> = {
  ghost: () => import("./windows/DragGhost"),
  feed: () => import("./windows/FeedWindow"),
  approvals: () => import("./windows/ApprovalsWindow"),
  pipeline: () => import("./windows/PipelineWindow"),
  main: () => import("./windows/MainWindow"),
};

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

async function start(): Promise<void> {
  const local = storage();
  if (local) migrateStorage(local);
  suppressContextMenu(document);
  const { default: View } = await windows[route(window.location.search)]();
  const root = document.getElementById("root");
  if (!root) return;
  createRoot(root).render(
    <StrictMode>
      <View />
    </StrictMode>,
  );
}

void start();
