// The view's right side, by the store's `side`: the selected step's settings
// (loaded on the first selection) or a side panel.
import { lazy, Suspense } from "react";

import { useAppView } from "../stores/appView";
import { usePipelines } from "../stores/pipelines";
import { PaneEdge, paneStyle } from "./PaneEdge";

const SettingsColumn = lazy(() => import("../settings/SettingsColumn"));
const AccountsPanel = lazy(() => import("../accounts/AccountsPanel"));
const HistoryPanel = lazy(() => import("../runs/HistoryPanel"));
const ApprovalsPanel = lazy(() => import("../approvals/ApprovalsPanel"));
const EmailListsPanel = lazy(() => import("../lists/EmailListsPanel"));

// The side panels that aren't about one pipeline's runs.
function Panel({ side }: { side: "accounts" | "lists" }) {
  return <Suspense fallback={<p className="pl-muted">Loading…</p>}>{side === "accounts" ? <AccountsPanel /> : <EmailListsPanel />}</Suspense>;
}

export function RightSide({ withPipeline }: { withPipeline: boolean }) {
  const side = usePipelines((s) => s.side);
  const w = usePipelines((s) => (withPipeline ? (s.workflows.find((x) => x.id === s.currentId) ?? null) : null));
  const node = usePipelines((s) => (w && s.selectedNodeId ? (w.nodes.find((n) => n.id === s.selectedNodeId) ?? null) : null));
  const width = useAppView((s) => s.paneWidths.nodeSettings);
  // Without a pipeline only the panels that aren't about one open.
  const panel = side && (withPipeline || side !== "history") ? side : null;
  if (!panel && !(w && node)) return null;
  return (
    <aside className="pl-settings" style={paneStyle("nodeSettings", width)} data-pane="nodeSettings">
      <PaneEdge pane="nodeSettings" side="left" />
      {panel === "history" || panel === "approvals" ? (
        <Suspense fallback={<p className="pl-muted">Loading…</p>}>
          {panel === "history" ? <HistoryPanel w={w!} /> : <ApprovalsPanel />}
        </Suspense>
      ) : panel ? (
        <Panel side={panel} />
      ) : (
        <Suspense fallback={<p className="pl-muted">Loading…</p>}>
          <SettingsColumn key={node!.id} w={w!} node={node!} />
        </Suspense>
      )}
    </aside>
  );
}
