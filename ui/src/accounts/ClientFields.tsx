// The ID and secret of the user's own OAuth client for a provider: the form
// of the own-client box, and of the Google guide's fifth step.
import { useState } from "react";

import { ErrorLine, store, TextField } from "./parts";
import type { ProviderEntry } from "./providers";

const ID_MAX = 200;
const SECRET_MAX = 500;
const SECRET_SAVED = "Saved in the keyring. Type to replace.";

export function ClientFields({ p }: { p: ProviderEntry }) {
  const [clientId, setClientId] = useState(p.ownClientId ?? "");
  const [secret, setSecret] = useState("");
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const save = async (id: string, done: string) => {
    setBusy(true);
    setNote(null);
    const failed = await store().setOAuthClient(p.id, id, id === "" || secret === "" ? null : secret);
    setSecret("");
    setBusy(false);
    setError(failed);
    if (failed) return;
    setNote(done);
    if (id === "") setClientId("");
  };
  return (
    <div className="ac-client-fields">
      <TextField label="Client ID" value={clientId} max={ID_MAX} onChange={setClientId} />
      <TextField
        label={`Client secret${p.secretRequired ? "" : " (optional)"}`}
        value={secret}
        max={SECRET_MAX}
        secret
        placeholder={p.ownClientHasSecret ? SECRET_SAVED : undefined}
        onChange={setSecret}
        onEnter={() => void save(clientId, "Saved.")}
      />
      <ErrorLine text={error} />
      {note && <p className="st-hint ac-flash">{note}</p>}
      <div className="ac-buttons">
        <button type="button" className="pl-primary" disabled={busy || clientId.trim() === ""} onClick={() => void save(clientId, "Saved.")}>
          Save
        </button>
        {p.ownClientId && (
          <button type="button" disabled={busy} onClick={() => void save("", "Removed.")}>
            Remove my client
          </button>
        )}
      </div>
    </div>
  );
}
