// The chosen pipeline's name, switch, actions and problem lines.
import { lazy, Suspense, useState } from "react";

import * as bridge from "../bridge";
import type { MissingAccess, WorkflowSummary } from "../types/pipelines";
import { accessBanner } from "./access";
import { errorText, pipelineStore, usePipelines } from "../stores/pipelines";
import { Switch } from "./Switch";

const BannerSignIn = lazy(() => import("../accounts/BannerSignIn"));

const NAME_MAX = 120;
const WINDOW_OFFSET = 80;

export function Header({ workflow: w }: { workflow: WorkflowSummary }) {
  const error = usePipelines((s) => s.error);
  const confirming = usePipelines((s) => s.confirmDelete === w.id);
  const accounts = usePipelines((s) => s.accounts);
  const accountsError = usePipelines((s) => s.accountsError);
  const store = () => pipelineStore().getState();
  const problems = w.problems.filter((p) => p !== w.needsOllama && p !== w.looped);
  const newWindow = () => void store().openWindow(w.id, window.screenX + WINDOW_OFFSET, window.screenY + WINDOW_OFFSET);
  return (
    <header className="pl-header">
      <div className="pl-header-row">
        <input
          className="pl-name"
          aria-label="Pipeline name"
          value={w.name}
          maxLength={NAME_MAX}
          onChange={(e) => store().rename(w.id, e.target.value)}
        />
        <Switch on={w.enabled} label onChange={(on) => void store().setEnabled(w.id, on)} />
        <button type="button" title="Every run of this pipeline, step by step" onClick={() => store().openSide(store().side === "history" ? null : "history")}>
          History
        </button>
        <button type="button" title="Open this pipeline in a window of its own (or drag it out of the list)" onClick={newWindow}>
          New window
        </button>
        <button type="button" title="Save this pipeline as a file to keep or share. Accounts and keys are left out." onClick={() => void store().openExport(w.id)}>
          Export…
        </button>
        <button
          type="button"
          title="Run this pipeline once now, even while it's off. A folder watcher uses the newest file in its folder; a clipboard trigger uses what's copied now."
          onClick={() => void store().runNow(w.id)}
        >
          Run now
        </button>
        {confirming ? (
          <>
            <button type="button" className="pl-danger" onClick={() => void store().remove(w.id)}>
              Delete “<bdi>{w.name}</bdi>”
            </button>
            <button type="button" onClick={() => store().askDelete(null)}>
              Cancel
            </button>
          </>
        ) : (
          <button type="button" onClick={() => store().askDelete(w.id)}>
            Delete
          </button>
        )}
      </div>
      {error && <p className="pl-line error" data-line="error">{error}</p>}
      {w.needsOllama && <p className="pl-line pl-warn">{w.needsOllama}</p>}
      {w.looped && <p className="pl-line pl-warn">{w.looped}</p>}
      {problems.length > 0 && (
        <p className="pl-line pl-warn" data-line="problems">
          {(w.enabled ? "Needs attention: " : "To turn it on: ") + problems.join(" ")}
        </p>
      )}
      {w.missingAccess.map((m) => (
        <AccessLine key={m.accountId} m={m} workflowId={w.id} email={accounts.find((a) => a.id === m.accountId)?.email ?? m.email} />
      ))}
      {w.missingAccess.length > 0 && accountsError && <p className="pl-line error">{accountsError}</p>}
    </header>
  );
}

// One account's missing permissions, with the way to grant them.
function AccessLine({ m, email, workflowId }: { m: MissingAccess; email: string; workflowId: string }) {
  const providers = usePipelines((s) => s.providers);
  const [asked, setAsked] = useState(false);
  const store = () => pipelineStore().getState();
  const b = accessBanner(m, email, providers);
  const allow = () => {
    setAsked(true);
    void import("../accounts/allow").then((a) => a.allowMissing(m, workflowId));
  };
  const openSlackApp = () =>
    void bridge
      .invoke("pipelines_open_provider_page", { provider: "slack", page: "permissions", project: null })
      .catch((e) => pipelineStore().setState({ error: errorText(e) }));
  return (
    <>
      <p className="pl-line pl-warn pl-access" data-access={m.accountId}>
        {b.offers === "signIn" && (
          <button type="button" title={b.title} onClick={allow}>
            {b.allow}
          </button>
        )}{" "}
        {b.text}{" "}
        {b.offers === "slack" && (
          <>
            <button type="button" title={b.title} onClick={openSlackApp}>
              {b.allow}
            </button>{" "}
            <button type="button" onClick={() => void store().checkAccount(m.accountId)}>
              Check
            </button>
          </>
        )}
        {b.offers === "accounts" && (
          <button type="button" onClick={() => store().openSide("accounts")}>
            Open Accounts
          </button>
        )}
      </p>
      {asked && (
        <Suspense fallback={null}>
          <BannerSignIn provider={m.provider} />
        </Suspense>
      )}
    </>
  );
}
