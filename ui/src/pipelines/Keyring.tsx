// What the keyring's part in opening the pipelines means for the user: the
// run-history key is kept there, and asking for it may wait on the keyring's
// own window; without it, runs go on and keep none of their steps' data.
import { usePipelines } from "../stores/pipelines";

export const WAITING_FOR_KEYRING = "Waiting for the keyring";
export const WAITING_WHY =
  "Vantrel keeps the key to your run history in the system keyring. Answer the keyring's window (it may ask for a password) and your pipelines open.";
export const NO_HISTORY_KEY =
  "The keyring didn't give Vantrel its key, so runs don't save what their steps read and wrote. Your pipelines still run.";

export function KeyringWaiting() {
  return (
    <div className="pl-first-run" data-panel="keyring" role="status">
      <h2>{WAITING_FOR_KEYRING}</h2>
      <p>{WAITING_WHY}</p>
    </div>
  );
}

export function NoHistoryKey() {
  const shown = usePipelines((s) => s.keyring === "noKey");
  return shown ? (
    <p className="pl-line pl-warn pl-keyring" data-line="keyring">
      {NO_HISTORY_KEY}
    </p>
  ) : null;
}
