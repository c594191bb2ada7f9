import { lazy, Suspense, useEffect, useRef, useState } from "react";

import { actions } from "../actions/store";
import { asideItems } from "../aiApps/model";
import { aiApps, useAiApps } from "../aiApps/store";
import { listenForOpenAsk } from "../ask/open";
import { ask, useAsk } from "../ask/store";
import { invoke, listen, subscription } from "../bridge";
import { OnScreenReporter } from "../main/onScreen";
import {
  announced,
  bannerVersion,
  megabytes,
  needsConsent,
  progressed,
  updateStore,
  useUpdates,
  type UpdateStatus,
} from "../main/updates";
import { EMPTY_QUEUE, FirstWins, withView, type PanelState, type QueueView } from "../main/workQueue";
import { createDescriber, setDescriber } from "../monitor/details/describe";
import { createMonitor, setMonitor, useMonitor } from "../monitor/store";
import { usePageVisible } from "../pageClock";
import { localStorageOrNull } from "../storage";
import { appViewStore, useAppView } from "../stores/appView";
import { AUTOMATION_KEY, exposeForAutomation, usePipelineStoreLife } from "../stores/pipelineLife";
import { usePipelines } from "../stores/pipelines";
import { tabKeys, tabStop } from "../tabs";
import "../main/shell.css";

interface AppInfo {
  version: string;
  os: string;
  arch: string;
}

// Each view is its own chunk; the stored one is asked for at once.
const loadPipelines = () => import("../pipelines/PipelinesView");
const loadComputer = () => import("../monitor/ComputerView");
const PipelinesView = lazy(loadPipelines);
const ComputerView = lazy(loadComputer);
const WorkQueuePanel = lazy(() => import("../main/WorkQueuePanel"));
const SettingsDialog = lazy(() => import("../main/SettingsDialog"));
const AboutDialog = lazy(() => import("../main/AboutDialog"));
const UpdateConsent = lazy(() => import("../main/UpdateConsent"));
const RequestsAside = lazy(() => import("../aiApps/Aside"));

// The aside's chunk loads with the first request waiting.
function Requests() {
  const waiting = useAiApps((s) => asideItems(s.status, s.proposals, Date.now()).length > 0);
  const [shown, setShown] = useState(false);
  useEffect(() => {
    if (waiting) setShown(true);
  }, [waiting]);
  return shown ? (
    <Suspense fallback={null}>
      <RequestsAside />
    </Suspense>
  ) : null;
}

type Section = "updates" | "suggestions" | "background" | "sounds";

const onPayload = (event: string, handler: (payload: unknown) => void) =>
  subscription(listen(event, (m) => handler(m.payload)));

let started = false;

// Everything the main window subscribes to, once per page.
function startShell(host: Window, hooks: { openSettings(s: Section): void; openAbout(): void; queue(v: QueueView): void }) {
  if (started) return;
  started = true;
  const appView = appViewStore();
  const mon = createMonitor({
    invoke: (cmd, args) => invoke(cmd as never, args),
    listen: onPayload,
    appView,
    storage: localStorageOrNull(),
    now: () => Date.now(),
    visibility: {
      visible: () => document.visibilityState === "visible",
      onceVisible: (run) => {
        const changed = () => {
          if (document.visibilityState !== "visible") return;
          document.removeEventListener("visibilitychange", changed);
          run();
        };
        document.addEventListener("visibilitychange", changed);
        return () => document.removeEventListener("visibilitychange", changed);
      },
    },
  });
  setMonitor(mon);
  const describer = createDescriber((cmd, args) => invoke(cmd as never, args));
  setDescriber(describer);
  invoke<string[]>("ai_unknown_keys").then(
    (keys) => describer.mergeUnknown(Array.isArray(keys) ? keys : []),
    () => {},
  );
  // Beside the pipeline store, which its own start exposed.
  const exposed = (host as unknown as Record<string, Record<string, unknown> | undefined>)[AUTOMATION_KEY];
  exposeForAutomation(host, {
    ...exposed,
    appView,
    monitor: mon.store,
    describe: describer.store,
    updates: updateStore(),
    ask: ask().store,
    actions: actions().store,
    aiApps: aiApps().store,
  });
  // Panels that send the user to Ask open it through the window's event.
  const stops: (() => void)[] = [mon.start(), ask().start(), listenForOpenAsk(host)];
  ask().setAfterAnswer((turnId) => void actions().suggest(ask().store.getState().turns, turnId));
  stops.push(ask().onCleared((gone) => actions().forgetWith(gone)));
  stops.push(aiApps().start());

  const reporter = new OnScreenReporter((on) => invoke("background_set_on_screen", { on }));
  const report = () => reporter.update(appView.getState().view, host.document.visibilityState === "visible");
  report();
  stops.push(appView.subscribe((now, before) => now.view !== before.view && report()));
  host.document.addEventListener("visibilitychange", report);

  stops.push(onPayload("background_open_settings", () => hooks.openSettings("background")));
  stops.push(onPayload("show-about", () => hooks.openAbout()));

  const updates = updateStore();
  invoke<UpdateStatus>("updates_status").then(
    (status) => updates.setState({ status }),
    (error: unknown) => updates.setState({ error: String(error) }),
  );
  stops.push(onPayload("updates-changed", (status) => updates.setState((s) => announced(s, status as UpdateStatus))));
  stops.push(
    onPayload("updates-progress", (p) =>
      updates.setState((s) => progressed(s, p as { downloaded: number; total: number | null })),
    ),
  );

  const first = new FirstWins();
  invoke<QueueView>("ai_queue").then(
    (view) => first.answerCounts() && hooks.queue(view),
    () => {},
  );
  stops.push(
    onPayload("ai_queue_changed", (view) => {
      first.event();
      hooks.queue(view as QueueView);
    }),
  );

  host.addEventListener(
    "pagehide",
    () => {
      host.document.removeEventListener("visibilitychange", report);
      for (const stop of stops) stop();
    },
    { once: true },
  );
}

function LiveIndicator() {
  const view = useAppView((s) => s.view);
  const paused = useAppView((s) => s.paused);
  // Only whether a sample came: a new one every second is no reason to draw again.
  const sampled = useMonitor((s) => s.snapshot !== null);
  const cursor = useMonitor((s) => s.cursorMs);
  const word = cursor !== null ? "history" : sampled ? (paused ? "paused" : "live") : "starting…";
  const lit = sampled && !paused && cursor === null;
  return (
    <span className="live" data-live={word} style={{ visibility: view === "processes" ? "visible" : "hidden" }}>
      <span className={lit ? "live-dot lit" : "live-dot"} aria-hidden="true" />
      {word}
    </span>
  );
}

function UpdateBanner() {
  const state = useUpdates((s) => s);
  const version = bannerVersion(state);
  const [asking, setAsking] = useState(false);
  if (!version) return null;
  const found = state.status?.found;
  const install = () => {
    updateStore().setState({ progress: { downloaded: 0, total: null }, error: null });
    invoke("updates_install").catch((error: unknown) => updateStore().setState({ progress: null, error: String(error) }));
  };
  return (
    <div className="update-banner" role="status">
      <strong>Vantrel {version} is available.</strong>
      {found?.notes && <span className="update-notes">{found.notes}</span>}
      {state.progress ? (
        <span>
          {state.status?.installing ? "Downloading and installing… " : ""}
          {megabytes(state.progress)}
        </span>
      ) : asking ? (
        <>
          <span>
            Install it now? Vantrel downloads it, checks its signature, replaces this version and restarts. Running
            pipeline steps are interrupted.
          </span>
          <button onClick={install}>Install and restart</button>
          <button onClick={() => setAsking(false)}>Not now</button>
        </>
      ) : (
        <>
          <button onClick={() => setAsking(true)}>Install…</button>
          <button onClick={() => updateStore().setState({ later: [...state.later, version] })}>Later</button>
        </>
      )}
      {state.error && <span className="error">{state.error}</span>}
    </div>
  );
}

export default function MainWindow() {
  usePipelineStoreLife();
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [settings, setSettings] = useState<Section | null>(null);
  const [about, setAbout] = useState(false);
  const [queue, setQueue] = useState<PanelState>({ view: EMPTY_QUEUE, open: false, confirming: null });
  const queueButton = useRef<HTMLButtonElement>(null);
  const [ready, setReady] = useState(started);

  useEffect(() => {
    startShell(window, {
      openSettings: (section) => setSettings(section),
      openAbout: () => setAbout(true),
      queue: (view) => setQueue((s) => withView(s, view)),
    });
    setReady(true);
    const load = () =>
      invoke<AppInfo>("app_info").then(
        (answer) => setInfo(answer),
        () => {},
      );
    void load();
    return subscription(listen("background_shown", () => void load()));
  }, []);

  if (!ready) return null;
  return (
    <Shell
      info={info}
      openAbout={() => setAbout(true)}
      settings={settings}
      setSettings={setSettings}
      about={about}
      closeAbout={() => setAbout(false)}
      queue={queue}
      setQueue={setQueue}
      queueButton={queueButton}
    />
  );
}

interface ShellProps {
  info: AppInfo | null;
  openAbout(): void;
  settings: Section | null;
  setSettings(s: Section | null): void;
  about: boolean;
  closeAbout(): void;
  queue: PanelState;
  setQueue(change: (s: PanelState) => PanelState): void;
  queueButton: React.RefObject<HTMLButtonElement | null>;
}

function Shell(p: ShellProps) {
  const view = useAppView((s) => s.view);
  const setView = useAppView((s) => s.setView);
  const approvals = usePipelines((s) => s.approvals.length);
  const monitorError = useMonitor((s) => s.error);
  const consent = useUpdates(needsConsent);
  const askOpen = useAsk((s) => s.open);
  usePageVisible();
  const entries = p.queue.view.you.length + p.queue.view.runs.length;
  const runs = p.queue.view.runs.length;

  useEffect(() => {
    void (view === "pipelines" ? loadPipelines() : loadComputer());
  }, [view]);

  return (
    <main className="window main-window" data-window="main">
      <header className="top-bar">
        <span className="brand">
          <span className="brand-mark" aria-hidden="true" />
          Vantrel
        </span>
        <div className="toolbar">
          {entries > 0 ? (
            <button
              ref={p.queueButton}
              className="queue-button"
              title="What the local AI is working on, and what waits for it"
              aria-expanded={p.queue.open}
              onClick={() => p.setQueue((s) => ({ ...s, open: !s.open }))}
            >
              Work Queue
              {runs > 0 && <span className="badge">{runs}</span>}
            </button>
          ) : (
            <span className="queue-button placeholder" aria-hidden="true">
              Work Queue
            </span>
          )}
          <div role="tablist" aria-label="View" className="tabs" onKeyDown={tabKeys}>
            <button
              role="tab"
              aria-selected={view === "pipelines"}
              tabIndex={tabStop(view === "pipelines")}
              onClick={() => setView("pipelines")}
              title={approvals > 0 ? `${approvals} waiting for your approval` : undefined}
            >
              Pipelines
              {approvals > 0 && <span className="badge">{approvals}</span>}
            </button>
            <button role="tab" aria-selected={view === "processes"} tabIndex={tabStop(view === "processes")} onClick={() => setView("processes")}>
              This computer
            </button>
          </div>
          <button
            aria-pressed={askOpen}
            onClick={() => (askOpen ? ask().close() : ask().open({ scope: null }))}
            title={
              view === "pipelines"
                ? "Ask a local AI about your pipelines, or have it help create one"
                : "Ask a local AI about what your computer is doing"
            }
          >
            Ask
          </button>
          <button onClick={() => p.setSettings("updates")} title="Updates, suggestions, background and sounds">
            Settings
          </button>
        </div>
        <div className="top-right">
          {p.info && (
            <button className="version app-info" title="About Vantrel" onClick={p.openAbout}>
              v{p.info.version} · {p.info.os}/{p.info.arch}
            </button>
          )}
          <LiveIndicator />
        </div>
      </header>
      <UpdateBanner />
      {monitorError && <p className="backend-error error">Backend error: {monitorError}</p>}
      <div className="view">
        <Suspense fallback={<p className="loading">Loading…</p>}>
          {view === "pipelines" ? <PipelinesView /> : <ComputerView />}
        </Suspense>
      </div>
      <Suspense fallback={null}>
        {p.queue.open && <WorkQueuePanel state={p.queue} setState={p.setQueue} anchor={p.queueButton} />}
        {p.about && <AboutDialog close={p.closeAbout} />}
        {p.settings && <SettingsDialog section={p.settings} choose={p.setSettings} close={() => p.setSettings(null)} />}
        {consent && <UpdateConsent />}
      </Suspense>
      <Requests />
    </main>
  );
}

