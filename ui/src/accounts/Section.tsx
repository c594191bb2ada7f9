// One provider's section of the Accounts panel: its head (folding, with the
// account count), its accounts (Google's by address), and its ways in.
import { Suspense } from "react";

import type { Account } from "../types/pipelines";
import { AccountCard } from "./AccountCard";
import { NEEDS_SIGN_IN } from "./cards";
import { openGoogleGuide } from "./focus";
import { byAddress, rowName } from "./google";
import { AwsForm, BotForm, MailForm, OwnClientForm, SlackForm, TokenForm, WebhookForm } from "./lazyForms";
import { OAuthButton, SignInProgress } from "./OAuthSignIn";
import { GOOGLE_GMAIL_MODIFY, usesOwnApp, waysIn, type ProviderEntry, type Way } from "./providers";
import { addAccountLabel } from "./words";

// A row not signed in says what its client is for; a signed-in one what its
// sign-in may do now, which a grant can widen (sending mail through the
// user's own client, say).
export const BUILTIN_ROW = "Vantrel’s client — Calendar, Drive, Sheets, Docs, sending mail";
export const OWN_ROW = "Your Google client — reading Gmail";
export const BUILTIN_CLIENT = "Vantrel’s client";
export const OWN_CLIENT = "Your Google client";
export const EARLIER_ROW = "An earlier Google client: no longer used";

export const noClientYet = (name: string) => `To add an account, enter your own ${name} OAuth client below first.`;

export function oauthLabel(p: ProviderEntry) {
  return usesOwnApp(p) ? `Sign in with your own ${p.name} app` : addAccountLabel(p.name);
}

// A way in, drawn; `null` for the ones the caller leaves out.
export function WayIn({ way, p, onAdded, oauth }: { way: Way; p: ProviderEntry; onAdded?(a: Account): void; oauth?: { label: string; scopes: string[] | null } }) {
  switch (way) {
    case "slack":
      return <SlackForm p={p} onAdded={onAdded} />;
    case "bot":
      return <BotForm p={p} onAdded={onAdded} />;
    case "webhook":
      return <WebhookForm p={p} onAdded={onAdded} />;
    case "token":
      return <TokenForm p={p} onAdded={onAdded} />;
    case "aws":
      return <AwsForm p={p} onAdded={onAdded} />;
    case "mail":
      return <MailForm p={p} onAdded={onAdded} />;
    case "oauth":
      return (
        <div className="ac-buttons" data-way="oauth">
          <OAuthButton p={p} label={oauth?.label ?? oauthLabel(p)} scopes={oauth?.scopes ?? null} onAdded={onAdded} primary />
        </div>
      );
    case "noClient":
      return <p className="st-hint">{noClientYet(p.name)}</p>;
    case "ownClient":
      return <OwnClientForm p={p} />;
  }
}

// Without a client of Vantrel's own in this build the user's client signs in
// for everything, and there is no row of Vantrel's to sign in to.
function GoogleRows({ p, accounts }: { p: ProviderEntry; accounts: Account[] }) {
  const builtin = p.clientSource === "builtin";
  return (
    <>
      {byAddress(accounts).map((at) => (
        <div key={at.key} className="ac-address" data-address={at.email}>
          <h4>{at.email}</h4>
          {at.builtin ? (
            <>
              <p className="ac-row-name">{rowName(BUILTIN_CLIENT, at.builtin)}</p>
              <AccountCard account={at.builtin} p={p} />
            </>
          ) : (
            builtin && (
              <>
                <p className="ac-row-name">{BUILTIN_ROW}</p>
                <p className="st-hint">Not signed in</p>
              </>
            )
          )}
          <p className="ac-row-name">{at.own ? rowName(OWN_CLIENT, at.own) : builtin ? OWN_ROW : OWN_CLIENT}</p>
          {at.own ? (
            <AccountCard account={at.own} p={p} />
          ) : (
            <div className="ac-buttons">
              <span className="st-hint">Not signed in</span>
              {p.ownClientId ? (
                <OAuthButton p={p} label="Sign in with your Google client" scopes={[GOOGLE_GMAIL_MODIFY]} usable />
              ) : (
                <button type="button" onClick={openGoogleGuide}>
                  Set up your own Google client
                </button>
              )}
            </div>
          )}
          {at.earlier.length > 0 && <p className="ac-row-name">{EARLIER_ROW}</p>}
          {at.earlier.map((a) => (
            <AccountCard key={a.id} account={a} p={p} earlier />
          ))}
        </div>
      ))}
    </>
  );
}

export function ProviderSection({ p, accounts, open, onToggle }: { p: ProviderEntry; accounts: Account[]; open: boolean; onToggle(): void }) {
  const again = accounts.filter((a) => a.status === "needsRelogin").length;
  return (
    <section className="ac-section" data-provider={p.id}>
      <button type="button" className="ac-head" aria-expanded={open} onClick={onToggle}>
        <span className="ac-fold" aria-hidden>
          {open ? "▾" : "▸"}
        </span>
        <span className="ac-title">{p.name}</span>
        {again > 0 ? (
          <span className="ac-count pl-warn" title={NEEDS_SIGN_IN}>
            {again}
          </span>
        ) : (
          accounts.length > 0 && <span className="ac-count">{accounts.length}</span>
        )}
      </button>
      {open && (
        <div className="ac-body">
          {accounts.length === 0 ? (
            <p className="st-hint">{`No ${p.name} accounts yet.`}</p>
          ) : p.id === "google" ? (
            <GoogleRows p={p} accounts={accounts} />
          ) : (
            accounts.map((a) => <AccountCard key={a.id} account={a} p={p} />)
          )}
          <SignInProgress p={p} />
          <Suspense fallback={<p className="pl-muted">Loading…</p>}>
            {waysIn(p).map((way) => (
              <WayIn key={way} way={way} p={p} />
            ))}
          </Suspense>
        </div>
      )}
    </section>
  );
}
