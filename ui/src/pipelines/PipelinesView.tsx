// The Pipelines view: the list, the chosen pipeline's header, its canvas and
// the right side. The canvas library loads only once a pipeline is shown.
import { lazy, Suspense } from "react";

import { AskSlot } from "../ask/AskSlot";
import { Sheets } from "../drafts/Sheets";
import { ConsoleDock, useConsoleFeed } from "../runs/ConsoleDock";
import { route } from "../route";
import { usePipelines } from "../stores/pipelines";
import { usePipelineStoreLife } from "../stores/pipelineLife";
import { FirstRun } from "./FirstRun";
import { Header } from "./Header";
import { KeyringWaiting, NoHistoryKey } from "./Keyring";
import { Sidebar } from "./Sidebar";
import { RightSide } from "./Slots";
import "./pipelines.css";

const Canvas = lazy(() => import("./Canvas"));
const ChangeReview = lazy(() => import("../drafts/ChangeReview").then((m) => ({ default: m.ChangeReview })));
const ChangeSaved = lazy(() => import("../drafts/ChangeReview").then((m) => ({ default: m.ChangeSaved })));

export default function PipelinesView() {
  usePipelineStoreLife();
  useConsoleFeed();
  const loaded = usePipelines((s) => s.loaded);
  const count = usePipelines((s) => s.workflows.length);
  const current = usePipelines((s) => s.workflows.find((w) => w.id === s.currentId) ?? null);
  const single = route(window.location.search) === "pipeline";
  const reviewing = usePipelines((s) => s.change !== null && s.change.workflowId === s.currentId);
  const saved = usePipelines((s) => s.changed !== null && s.changed.workflowId === s.currentId);
  const waiting = usePipelines((s) => s.keyring === "asking" && s.workflows.length === 0);

  if (waiting)
    return (
      <div className="pl-view">
        <KeyringWaiting />
      </div>
    );
  if (!loaded) return <div className="pl-view pl-loading">Loading…</div>;
  if (single && !current)
    return <div className="pl-view pl-loading">This pipeline was deleted. You can close this window.</div>;
  return (
    <div className="pl-view" data-view="pipelines">
      {!single && <Sidebar />}
      <section className="pl-main">
        <NoHistoryKey />
        {count === 0 || !current ? (
          <FirstRun />
        ) : (
          <>
            <Header workflow={current} />
            <div className="pl-stage">
              <Suspense fallback={<div className="pl-canvas-wait" />}>
                {reviewing ? <ChangeReview workflowId={current.id} /> : <Canvas key={current.id} workflowId={current.id} />}
                {saved && !reviewing && <ChangeSaved workflowId={current.id} />}
              </Suspense>
            </div>
            <ConsoleDock w={current} />
          </>
        )}
        <Sheets />
      </section>
      <RightSide withPipeline={current !== null && count > 0} />
      <AskSlot topic="pipelines" />
    </div>
  );
}
