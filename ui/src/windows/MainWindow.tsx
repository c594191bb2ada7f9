import { lazy, Suspense, useEffect, useState } from "react";

import { invoke, listen, subscription } from "../bridge";
import { usePipelineStoreLife } from "../stores/pipelineLife";

const PipelinesView = lazy(() => import("../pipelines/PipelinesView"));

interface AppInfo {
  version: string;
  os: string;
  arch: string;
}

export default function MainWindow() {
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  usePipelineStoreLife();

  useEffect(() => {
    const load = () =>
      invoke<AppInfo>("app_info").then(
        (answer) => {
          setInfo(answer);
          setError(null);
        },
        (failure: unknown) => setError(String(failure)),
      );
    void load();
    // Shown again from the background: read afresh.
    return subscription(listen("background_shown", () => void load()));
  }, []);

  return (
    <main className="window" data-window="main">
      <h1>Vantrel</h1>
      {info && (
        <p className="app-info">
          {info.version} · {info.os} · {info.arch}
        </p>
      )}
      {error && <p className="error">{error}</p>}
      <div className="window-view">
        <Suspense fallback={null}>
          <PipelinesView />
        </Suspense>
      </div>
    </main>
  );
}
