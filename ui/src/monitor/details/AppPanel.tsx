// An app's panel: what it is, what it uses, its processes and tabs, whom it
// talks to, and the way to end it.
import { usePipelines } from "../../stores/pipelines";
import { watchersOf, type Watcher } from "../faces";
import { lastSeen } from "../model";
import { useMonitor } from "../store";
import ConnectionsSection from "./ConnectionsSection";
import Describe from "./Describe";
import { describeSubject, SELF_APP_ID } from "./describe";
import KillSection from "./KillSection";
import { Figures, GonePanel, Heading, MakePipeline, PastFallback, ProcessesTable, usageFigures, usageOf } from "./pieces";
import TabsSection from "./TabsSection";
import Suggestions from "../../planner/Suggestions";

export default function AppPanel({ id }: { id: string }) {
  const appId = id.slice(4);
  const past = useMonitor((s) => s.cursorMs !== null);
  const app = useMonitor((s) =>
    s.past ? s.past.apps.find((a) => a.id === appId) : s.cursorMs === null ? lastSeen(s.history, appId)?.app : undefined,
  );
  const node = useMonitor((s) => s.graph?.appNodes.find((n) => n.id === id));
  const processes = useMonitor(
    (s) => s.processes[appId] ?? (s.past || s.cursorMs !== null ? undefined : lastSeen(s.history, appId)?.sample.details?.[appId]),
  );
  const perAppOk = useMonitor((s) => s.graph?.totals.perApp === "ok");
  const tabCount = useMonitor((s) => s.tabs[appId]?.length ?? 0);
  const hasTabNodes = useMonitor((s) => s.tree.nodes.some((n) => n.id.startsWith(`${id}/tab:`)));
  const watched = usePipelines((s) => s.watched) as Watcher[];

  if (!app) return past ? <PastFallback id={id} fallback={appId} app /> : <GonePanel id={id} fallback={appId} />;
  const self = app.isSelf || appId === SELF_APP_ID;
  const live = !past;
  const known = live && processes !== undefined;
  const usage = known
    ? usageOf(processes)
    : node
      ? { cpu: node.values.cpu, memory: node.values.memory, disk: node.values.disk, net: node.values.internet }
      : { cpu: app.cpuPercent, memory: app.memoryBytes, disk: app.diskReadBps + app.diskWriteBps, net: app.netRxBps + app.netTxBps };

  return (
    <>
      <Heading id={id} title={app.name} extra={self ? <span className="tag">this app</span> : undefined} />
      <Describe
        subject={describeSubject("app", appId, app.name, [])}
        processes={known ? processes : null}
        self={self}
        live={live}
      />
      <Figures rows={usageFigures(usage, perAppOk, known ? processes.length : app.processCount)} />
      {live && !self && (
        <>
          <MakePipeline subject={{ kind: "app", app: app.name, watchers: watchersOf(app.name, watched) }} />
          <Suggestions app={app.name} />
        </>
      )}
      {live && (appId === "google chrome" || tabCount > 0) && <TabsSection appId={appId} hasTabNodes={hasTabNodes} />}
      {past ? (
        <p className="muted">
          History keeps app totals (10 s averages), not individual processes. Go back to live to see this app's processes.
        </p>
      ) : known ? (
        <ProcessesTable processes={processes} perAppOk={perAppOk} />
      ) : (
        <p className="muted">Loading processes…</p>
      )}
      {live && !self && <KillSection subject={{ appId, label: app.name, pids: [] }} app />}
      {live && <ConnectionsSection appId={appId} appName={app.name} self={self} />}
    </>
  );
}
