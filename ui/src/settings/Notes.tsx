// The notes of the settings column: price, own Google client, trigger health,
// poll cost and missing access.
import { lazy, Suspense, useState } from "react";

import { kindOf } from "../graph/catalogue";
import { switchToEmailVersion } from "../graph/emailVersion";
import { providerName } from "../pipelines/access";
import { countdownText } from "../pipelines/countdown";
import { Prices } from "../pipelines/Prices";
import { pipelineStore, usePipelines, useRegistry } from "../stores/pipelines";
import type { MissingAccess, Node, NodeType, WorkflowSummary } from "../types/pipelines";
import { text, useResolvedAccount } from "./common";
import { pollCostNote, type PollCost } from "./pollCost";

const BannerSignIn = lazy(() => import("../accounts/BannerSignIn"));

const store = () => pipelineStore().getState();
const GMAIL_MODIFY = "https://www.googleapis.com/auth/gmail.modify";

export function PriceBox({ k }: { k: NodeType }) {
  const cost = k.cost;
  if (!cost) return null;
  return (
    <section className="st-note st-price" data-piece="price">
      <h4>This step costs money</h4>
      <Prices cost={cost} />
      <p>{`Billed by ${cost.billedBy}. Vantrel itself charges nothing for it.`}</p>
      {cost.note && <p className="st-hint">{cost.note}</p>}
    </section>
  );
}

export function OwnClientNote({ w, node, k }: { w: WorkflowSummary; node: Node; k: NodeType }) {
  const providers = usePipelines((s) => s.providers) as { id?: string; ownClientId?: string | null }[];
  const registry = useRegistry();
  const accounts = usePipelines((s) => s.accounts);
  const { account } = useResolvedAccount(w, node);
  if (!k.needsOwnClient) return null;
  const clientSet = Boolean(providers.find((p) => p.id === "google")?.ownClientId);
  const signedInWithIt = account?.ownClient === true && account.status !== "needsRelogin";
  if (clientSet && signedInWithIt) return null;
  const useEmail = () => {
    const id = store().currentId;
    if (id && registry) store().edit(id, (g) => switchToEmailVersion(registry, g, node.id, accounts));
  };
  return (
    <section className="st-note pl-warn" data-piece="own-client">
      <p>Reading Gmail needs your own Google client. Set it up and sign in through it, or use the email-account version.</p>
      <div className="st-actions">
        {k.emailVersion && registry && kindOf(registry, k.emailVersion) && (
          <button type="button" onClick={useEmail}>
            Use the email-account version
          </button>
        )}
        {clientSet ? (
          <button type="button" onClick={() => void store().addAccount("google", null, [GMAIL_MODIFY])}>
            Sign in with your Google client
          </button>
        ) : (
          <button
            type="button"
            onClick={() => {
              store().setGuideFor("google");
              store().openSide("accounts");
            }}
          >
            Set up your own Google client
          </button>
        )}
      </div>
    </section>
  );
}

const hhmm = (ms: number) => {
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
};

export function TriggerHealthNote({ w, node }: { w: WorkflowSummary; node: Node }) {
  const health = usePipelines((s) => s.triggerHealth[`${w.id}/${node.id}`]);
  const now = usePipelines((s) => s.clock);
  if (!health) return null;
  const at = Math.max(now, Date.now());
  if (health.retryAt && health.retryAt > at)
    return (
      <p className="st-note pl-warn" data-piece="health">
        {`${health.error || "The service asked Vantrel to slow down."} Vantrel waits as asked; next check in ${countdownText(health.retryAt - at)}. Nothing is lost.`}
      </p>
    );
  if (health.error)
    return (
      <p className="st-note pl-warn" data-piece="health">
        {`Last check failed: ${health.error} (failing since ${hhmm(health.failingSince ?? health.checkedAt)}). It keeps trying on schedule; nothing is lost.`}
      </p>
    );
  return null;
}

export function PollCostNote({ k, config }: { k: NodeType; config: Record<string, unknown> }) {
  const cost = k.pollCost as PollCost | null | undefined;
  const every = Number(text(config.every ?? k.defaultConfig?.every));
  if (!cost || !Number.isFinite(every) || text(config.every ?? k.defaultConfig?.every) === "") return null;
  const files = Array.isArray(config.files) ? config.files.length : 1;
  return (
    <p className="st-hint st-poll" data-piece="poll-cost">
      {pollCostNote(cost, every, files)}
    </p>
  );
}

export function AccessBanners({ w, node }: { w: WorkflowSummary; node: Node }) {
  const providers = usePipelines((s) => s.providers);
  const [asked, setAsked] = useState<string | null>(null);
  const accountId = w.nodeAccounts?.[node.id] ?? node.accountRef;
  const missing = w.missingAccess.filter((m) => m.accountId === accountId);
  const allow = (m: MissingAccess) => {
    setAsked(m.provider);
    void import("../accounts/allow").then((a) => a.allowMissing(m, w.id));
  };
  return (
    <>
      {missing.map((m) => (
        <p key={m.accountId} className="st-note pl-warn" data-piece="access">
          {`This step needs access its ${providerName(m.provider, providers)} account hasn’t given yet.`}{" "}
          <button type="button" onClick={() => allow(m)}>
            {`Allow in ${providerName(m.provider, providers)}`}
          </button>
        </p>
      ))}
      {asked && (
        <Suspense fallback={null}>
          <BannerSignIn provider={asked} />
        </Suspense>
      )}
    </>
  );
}
