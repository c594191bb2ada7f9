// The account of an account node on the canvas: one choice per address that
// suits the steps below it, the chosen account's card, and the provider's
// ways to add one, which put the new account on the node.
import { Suspense, useId } from "react";

import { clientSuits } from "../graph/accounts";
import { downstreamOf, familyOf, isSetup, kindOf } from "../graph/catalogue";
import { editNode } from "../settings/common";
import { usePipelines, useRegistry } from "../stores/pipelines";
import type { Account, Node, NodeType, WorkflowSummary } from "../types/pipelines";
import { AccountCard } from "./AccountCard";
import { openProviderSection } from "./focus";
import { byAddress } from "./google";
import { SignInProgress } from "./OAuthSignIn";
import { entriesOf, usesOwnApp, waysIn, type ProviderEntry, type Way } from "./providers";
import { OWN_ROW, WayIn } from "./Section";
import { addAccountLabel, article } from "./words";

export const SIGNED_OUT = "The account this node used was signed out. Choose another.";
const PASTED: Way[] = ["slack", "bot", "webhook", "token", "aws", "mail"];

// The nodes below an account node.
const nodesBelow = (w: WorkflowSummary, node: Node) =>
  [...downstreamOf(w, node.id)].map((id) => w.nodes.find((n) => n.id === id)).filter((n): n is Node => Boolean(n));

function oauthChoice(p: ProviderEntry, others: boolean, scopes: string[]) {
  if (p.id === "google" && p.ownClientId) return { label: "Sign in with your Google client", scopes };
  if (others) return { label: `Add another ${p.name} account`, scopes };
  return { label: usesOwnApp(p) ? `Sign in with your own ${p.name} app` : addAccountLabel(p.name), scopes };
}

export default function AccountChooser({ w, node, k }: { w: WorkflowSummary; node: Node; k: NodeType }) {
  const accounts = usePipelines((s) => s.accounts);
  const providers = usePipelines((s) => s.providers);
  const registry = useRegistry();
  const id = useId();
  const family = familyOf(k);
  const p = entriesOf(providers).find((e) => e.id === family);
  const below = nodesBelow(w, node)
    .map((n) => (registry ? kindOf(registry, n.typeId) : undefined))
    .filter((t): t is NodeType => Boolean(t) && !isSetup(t));
  const mine = accounts.filter((a) => a.provider === family);
  const suiting = mine.filter((a) => below.every((t) => clientSuits(t, a, accounts)));
  const options = new Map<string, Account>();
  for (const a of suiting) if (!options.has(a.addressKey ?? a.id)) options.set(a.addressKey ?? a.id, a);
  const chosen = node.accountRef ? (accounts.find((a) => a.id === node.accountRef) ?? null) : null;
  const gone = Boolean(node.accountRef) && chosen === null;
  const scopes = [...new Set(below.flatMap((t) => t.scopes ?? []))];
  const readsGmail = family === "google" && below.some((t) => t.needsOwnClient);
  const ownSignIn = chosen ? byAddress(mine).find((at) => at.key === (chosen.addressKey ?? chosen.id))?.own : null;
  const put = (accountId: string | null) => editNode(node.id, "account", (n) => ({ ...n, accountRef: accountId }));
  const added = (a: Account) => put(a.id);
  const ways = p ? waysIn(p) : [];

  return (
    <section className="st-slot ac-chooser" data-slot="account-chooser">
      <div className="st-field">
        <label className="st-label" htmlFor={id}>
          Account
        </label>
        <select id={id} className="st-input" value={chosen ? chosen.id : ""} onChange={(e) => put(e.target.value || null)}>
          <option value="">Choose an account…</option>
          {chosen && !options.has(chosen.addressKey ?? chosen.id) && <option value={chosen.id}>{chosen.email || chosen.displayName}</option>}
          {[...options.values()].map((a) => (
            <option key={a.id} value={a.id}>
              {a.email || a.displayName}
            </option>
          ))}
        </select>
      </div>
      {readsGmail && chosen && <p className="st-hint">{`${OWN_ROW}: ${ownSignIn ? ownSignIn.email : "Not signed in"}`}</p>}
      {gone && <p className="st-hint pl-warn">{SIGNED_OUT}</p>}
      {chosen && <AccountCard account={chosen} p={p} />}
      {p && (
        <>
          <SignInProgress p={p} />
          <Suspense fallback={<p className="pl-muted">Loading…</p>}>
            {ways
              .filter((way) => (chosen ? false : PASTED.includes(way)))
              .map((way) => (
                <WayIn key={way} way={way} p={p} onAdded={added} />
              ))}
            {ways.includes("oauth") && p.clientSource !== null && <WayIn way="oauth" p={p} onAdded={added} oauth={oauthChoice(p, options.size > 0, scopes)} />}
          </Suspense>
          {p.oauth && p.clientSource === null && (
            <p className="st-hint">
              {`Set up ${article(p.name)} ${p.name} OAuth client in `}
              <button type="button" className="pl-link" onClick={() => openProviderSection(p.id)}>
                Accounts
              </button>
              {" first."}
            </p>
          )}
        </>
      )}
    </section>
  );
}
