// The pipeline store's life in a window: loaded and subscribed once when the
// window's page starts, its listeners ended and its pending save sent when
// the page goes.
import { useEffect } from "react";

import { appViewStore } from "./appView";
import { pipelineStore } from "./pipelines";

export const AUTOMATION_KEY = "__vantrelStores";

interface Host {
  navigator?: { webdriver?: boolean };
}

// End-to-end tests read the stores while WebKit runs under automation; the
// page otherwise exposes nothing.
export function exposeForAutomation(host: Host, stores: Record<string, unknown>): boolean {
  if (host.navigator?.webdriver !== true) return false;
  Object.defineProperty(host, AUTOMATION_KEY, { value: Object.freeze({ ...stores }), configurable: true });
  return true;
}

let started = false;

export function startPipelineStore(host: Window): void {
  if (started) return;
  started = true;
  const appView = appViewStore();
  const store = pipelineStore();
  void store.getState().load();
  const stop = store.getState().subscribe();
  exposeForAutomation(host, { pipelines: store, appView });
  host.addEventListener(
    "pagehide",
    () => {
      void store.getState().flushSave();
      stop();
    },
    { once: true },
  );
}

export function usePipelineStoreLife(): void {
  useEffect(() => startPipelineStore(window), []);
}
