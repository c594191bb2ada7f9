// Setting up the user's own Google client, step by step, each step with the
// Google Cloud page it needs; the client's fields sit in its fifth step.
import { useState } from "react";

import { GOOGLE_GMAIL_MODIFY, type ProviderEntry } from "./providers";
import { OAuthButton } from "./OAuthSignIn";
import { ClientFields } from "./ClientFields";
import { ErrorLine, PageButton } from "./parts";

type Audience = "personal" | "work";

export default function GoogleGuide({ p }: { p: ProviderEntry }) {
  const [audience, setAudience] = useState<Audience | null>(null);
  const [error, setError] = useState<string | null>(null);
  const page = (name: string, label: string) => (
    <PageButton provider="google" page={name} project={p.ownClientProject} onError={setError}>
      {label}
    </PageButton>
  );
  return (
    <div className="ac-guide" data-guide="google">
      <p className="st-label">Personal Gmail or a work/school account?</p>
      <div className="ac-buttons" role="radiogroup">
        <button type="button" role="radio" aria-checked={audience === "personal"} className={audience === "personal" ? "pl-primary" : undefined} onClick={() => setAudience("personal")}>
          Personal Gmail
        </button>
        <button type="button" role="radio" aria-checked={audience === "work"} className={audience === "work" ? "pl-primary" : undefined} onClick={() => setAudience("work")}>
          Work or school
        </button>
      </div>
      {audience && (
        <ol className="ac-steps">
          <li>
            {page("projectCreate", "Create a project")} in Google Cloud Console. Any name will do.
          </li>
          <li>
            <strong>Set up the consent screen</strong> (Google Auth Platform). Under Branding, give the app a name and your support email.{" "}
            {page("branding", "Open Branding")}
          </li>
          <li>
            {audience === "work" ? (
              <>
                <strong>Internal</strong>. Only people in your organisation can sign in, with no 7-day limit, no warning and no review.
              </>
            ) : (
              <>
                <strong>External</strong>, then <strong>Publish app</strong> (“In production”). No review is needed for personal use, and the sign-in then lasts until you revoke it.
                <span className="st-hint ac-block">
                  When you sign in, Google will show “Google hasn’t verified this app” once: click Advanced → Go to (your app). If you leave the app in Testing, you’ll have to sign in again every 7 days.
                </span>
              </>
            )}{" "}
            {page("audience", "Open Audience")}
          </li>
          <li>
            {page("gmailApi", "Turn on the Gmail API")} in your project. Only reading Gmail goes through your own client; Vantrel’s client handles everything else, so this is the only API to turn on.
          </li>
          <li>
            <strong>Create an OAuth client</strong> of type “Desktop app” (leave “Use this client for an AI-powered agent” off). Paste its client ID and secret here and save them.{" "}
            {page("clientCreate", "Create a client")}
            <ClientFields p={p} />
          </li>
          <li>
            <strong>Sign in</strong> to check it works.{" "}
            <OAuthButton p={p} label="Sign in with your client" scopes={[GOOGLE_GMAIL_MODIFY]} usable={p.ownClientId !== null} />
          </li>
        </ol>
      )}
      <ErrorLine text={error} />
    </div>
  );
}
