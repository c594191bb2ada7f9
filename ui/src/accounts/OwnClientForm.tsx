// The user's own OAuth client for a provider: which client sign-ins use, and
// the form for its ID and secret (for Google inside the set-up guide).
import { lazy, Suspense, useState } from "react";

import { usePipelines } from "../stores/pipelines";
import { ClientFields } from "./ClientFields";
import { Box, ErrorLine, HelpText, PageButton, store } from "./parts";
import type { ProviderEntry } from "./providers";

const GoogleGuide = lazy(() => import("./GoogleGuide"));

export const KEEP_WITH_CLIENT = "Accounts keep working only with the client they signed in with. After changing it, sign them in again.";

// Which client new sign-ins use; null when the provider's help says it instead.
export function clientLine(p: ProviderEntry): string | null {
  if (p.clientSource === "own") return "Sign-ins use your own OAuth client.";
  if (p.clientSource === "builtin")
    return p.id === "google"
      ? "Sign-ins use Vantrel’s OAuth client for everything except reading Gmail, which goes through your own client once you set it up."
      : "Sign-ins use Vantrel’s OAuth client. You can use your own instead.";
  return null;
}

export default function OwnClientForm({ p }: { p: ProviderEntry }) {
  const guide = usePipelines((s) => s.guideFor === p.id);
  const [open, setOpen] = useState(p.clientSource === null && !p.tokenSignIn);
  const [error, setError] = useState<string | null>(null);
  const line = clientLine(p);
  const shown = open || guide;
  const toggle = () => {
    if (shown && guide) store().setGuideFor(null);
    setOpen(!shown);
  };
  return (
    <Box way="ownClient">
      {line ? <p className="st-hint">{line}</p> : <HelpText text={p.clientHelp} />}
      <div className="ac-buttons">
        <button type="button" aria-expanded={shown} onClick={toggle}>
          {shown ? "Hide" : "Your own OAuth client"}
        </button>
      </div>
      {shown && (
        <div className="ac-client" data-own-client={p.id}>
          {p.id === "google" ? (
            <Suspense fallback={<p className="pl-muted">Loading…</p>}>
              <GoogleGuide p={p} />
            </Suspense>
          ) : (
            <>
              {line && <HelpText text={p.clientHelp} />}
              <div className="ac-buttons">
                <PageButton provider={p.id} page="console" onError={setError}>
                  {`Open ${p.name}’s developer console`}
                </PageButton>
              </div>
              <ErrorLine text={error} />
              <ClientFields p={p} />
            </>
          )}
          <p className="st-hint">{KEEP_WITH_CLIENT}</p>
        </div>
      )}
    </Box>
  );
}
