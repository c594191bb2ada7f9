// The main window's copy of the update status, its progress and error, and
// which found versions the user put off until the page reloads.
import { createStore, type StoreApi } from "zustand/vanilla";
import { useStore } from "zustand";

import { invoke } from "../bridge";

export interface UpdateStatus {
  unavailable?: string | null;
  consent?: boolean | null;
  endpoint?: string;
  sends?: string[];
  currentVersion?: string;
  lastCheck?: number | null;
  checking?: boolean;
  lastError?: string | null;
  installing?: boolean;
  found?: { version: string; date?: string | null; notes?: string | null } | null;
}

export interface UpdateState {
  status: UpdateStatus | null;
  progress: { downloaded: number; total: number | null } | null;
  error: string | null;
  later: string[];
}

export function createUpdateStore(): StoreApi<UpdateState> {
  return createStore<UpdateState>()(() => ({ status: null, progress: null, error: null, later: [] }));
}

// Asked only while updates work and the user was never asked.
export const needsConsent = (s: UpdateState) =>
  s.status !== null && !s.status.unavailable && (s.status.consent === null || s.status.consent === undefined);

export const bannerVersion = (s: UpdateState) => {
  const found = s.status?.found;
  return found && !s.later.includes(found.version) ? found.version : null;
};

// A download under 0.1 MB reads in kB: "0.0 of 0.0 MB" would say nothing.
export function megabytes(progress: { downloaded: number; total: number | null }): string {
  const { downloaded, total } = progress;
  if ((total ?? downloaded) < 100_000) {
    const kb = (n: number) => `${n > 0 ? Math.max(1, Math.round(n / 1000)) : 0} kB`;
    return total ? `${kb(downloaded)} of ${kb(total)}` : kb(downloaded);
  }
  const mb = (n: number) => (n / 1_000_000).toFixed(1);
  return total ? `${mb(downloaded)} of ${mb(total)} MB` : `${mb(downloaded)} MB`;
}

// Progress of the install this page asked for. Once that install has
// answered, which cleared the progress, a late event of its download (the
// page may take events after the answer) changes nothing.
export function progressed(
  s: UpdateState,
  progress: { downloaded: number; total: number | null },
): Partial<UpdateState> {
  return s.progress === null ? s : { progress };
}

// A status the back end announced, in place of the page's copy. It clears the
// error only once what the error was about has moved on: a check that ended
// since, another version found, another answer to the question. An install
// announces the status as it starts and again as it fails, and those can reach
// the page after the install's own answer: its reason stays on the banner.
export function announced(s: UpdateState, status: UpdateStatus): Pick<UpdateState, "status" | "error"> {
  const before = s.status;
  const movedOn =
    before === null ||
    status.lastCheck !== before.lastCheck ||
    status.lastError !== before.lastError ||
    status.found?.version !== before.found?.version ||
    status.consent !== before.consent;
  return { status, error: movedOn ? null : s.error };
}

let shared: StoreApi<UpdateState> | null = null;
export const updateStore = () => (shared ??= createUpdateStore());
export const useUpdates = <T,>(selector: (s: UpdateState) => T) => useStore(updateStore(), selector);

export function setConsent(on: boolean): void {
  invoke<UpdateStatus>("updates_set_consent", { on }).then(
    (status) => updateStore().setState({ status, error: null }),
    (error: unknown) => updateStore().setState({ error: String(error) }),
  );
}
