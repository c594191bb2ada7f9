// First: React's scheduler looks for setImmediate when it loads.
import "./immediate";
import { StrictMode, type ComponentType } from "react";
import { createRoot } from "react-dom/client";

import { suppressContextMenu } from "./contextMenu";
import { route, type WindowKind } from "./route";
import { localStorageOrNull, migrateStorage } from "./storage";
import "./theme.css";

// Each window loads only its own module.
const windows: Record<WindowKind, () => Promise<{ default: ComponentType }>> = {
  ghost: () => import("./windows/DragGhost"),
  feed: () => import("./windows/FeedWindow"),
  approvals: () => import("./windows/ApprovalsWindow"),
  pipeline: () => import("./windows/PipelineWindow"),
  main: () => import("./windows/MainWindow"),
};

async function start(): Promise<void> {
  const local = localStorageOrNull();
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
