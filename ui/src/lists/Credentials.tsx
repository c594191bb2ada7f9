// The Accounts panel's web credentials: keys and tokens HTTP request steps
// send to the one site each is for, and the form that adds or edits one.
import { useEffect, useState } from "react";

import { openProviderSection } from "../accounts/focus";
import { store, TextField } from "../accounts/parts";
import { usePipelines } from "../stores/pipelines";
import { FormEnd, ListRow } from "./parts";

const LABEL_MAX = 80;
const URL_MAX = 2_000;
const NAME_MAX = 100;
const SECRET_MAX = 8_192;

export const CREDENTIALS_INTRO =
  "API keys and tokens for HTTP Request steps. Each is kept in the system keyring and only sent to the one site it’s for. They’re not website logins: Vantrel doesn’t sign in to sites.";

type Kind = "bearer" | "header" | "query" | "basic";
export interface WebCredential {
  id: string;
  label: string;
  origin: string;
  kind: Kind;
  name: string | null;
  username: string | null;
}

const KINDS: [Kind, string][] = [
  ["bearer", "Bearer token (Authorization: Bearer …)"],
  ["header", "API key in a header"],
  ["query", "API key in the address (?name=…)"],
  ["basic", "Username + API key or app password (Basic)"],
];
const KIND_WORDS: Record<Kind, string> = { bearer: "Bearer token", header: "Header", query: "In the address", basic: "Basic" };

// What a new credential's form starts with when another view asks for one.
export interface CredentialPrefill {
  url: string;
  kind: string;
  name: string;
}

let asked: CredentialPrefill | null = null;

// Opens the Accounts panel on a new web credential, filled in.
export function openCredentialForm(prefill: CredentialPrefill): void {
  asked = prefill;
  openProviderSection(CREDENTIALS_PLACE);
}

export const CREDENTIALS_PLACE = "webCredentials";

const kindOf = (kind: string | undefined): Kind | undefined => KINDS.find(([k]) => k === kind)?.[0];

function CredentialForm({ editing, prefill, onDone }: { editing: WebCredential | null; prefill?: CredentialPrefill | null; onDone(): void }) {
  const startKind = editing?.kind ?? kindOf(prefill?.kind) ?? "bearer";
  const startName = editing?.name ?? prefill?.name ?? "";
  const [label, setLabel] = useState(editing?.label ?? "");
  const [url, setUrl] = useState(editing?.origin ?? prefill?.url ?? "");
  const [kind, setKind] = useState<Kind>(startKind);
  const [header, setHeader] = useState(startKind === "header" && startName ? startName : "Authorization");
  const [param, setParam] = useState(startKind === "query" ? startName : "");
  const [username, setUsername] = useState(editing?.username ?? "");
  const [secret, setSecret] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const keep = editing ? " (leave empty to keep the current one)" : "";

  const save = async () => {
    setBusy(true);
    const name = kind === "header" ? header : kind === "query" ? param : null;
    const failed = await store().saveWebCredential(editing?.id ?? null, {
      label,
      url,
      kind,
      name,
      username: kind === "basic" ? username : null,
      secret,
    });
    setBusy(false);
    setSecret("");
    setError(failed);
    if (!failed) onDone();
  };
  return (
    <div className="ac-form li-add" data-form="credential">
      <TextField label="Name (optional)" value={label} max={LABEL_MAX} placeholder="Weather API" onChange={setLabel} />
      <TextField label="Site it’s for" value={url} max={URL_MAX} placeholder="https://api.weather.example/v1" onChange={setUrl} />
      <p className="st-hint">Only this site (scheme, host and port) ever gets the key.</p>
      <fieldset className="li-kinds">
        <legend className="st-label">How the site wants it</legend>
        {KINDS.map(([k, words]) => (
          <label key={k} className="ac-check">
            <input type="radio" name="credential-kind" checked={kind === k} onChange={() => setKind(k)} />
            {words}
          </label>
        ))}
      </fieldset>
      {kind === "header" && <TextField label="Header name" value={header} max={NAME_MAX} placeholder="X-API-Key" onChange={setHeader} />}
      {kind === "query" && <TextField label="Parameter name" value={param} max={NAME_MAX} placeholder="api_key" onChange={setParam} />}
      {kind === "basic" && <TextField label="Username" value={username} max={NAME_MAX} onChange={setUsername} />}
      <TextField label={`${kind === "basic" ? "API key or app password" : "Key or token"}${keep}`} value={secret} max={SECRET_MAX} secret onChange={setSecret} onEnter={() => void save()} />
      <FormEnd error={error} busy={busy} label={editing ? "Save" : "Add credential"} onSave={() => void save()} onCancel={onDone} />
    </div>
  );
}

function CredentialRow({ c, onEdit }: { c: WebCredential; onEdit(): void }) {
  return (
    <ListRow
      mark={{ "data-credential": c.id }}
      name={c.label}
      line={`${c.origin} · ${KIND_WORDS[c.kind]}${c.kind === "basic" && c.username ? ` · ${c.username}` : ""}`}
      removeLabel="Remove"
      ask="Remove from Vantrel and the keyring"
      onEdit={onEdit}
      remove={() => store().removeWebCredential(c.id)}
    />
  );
}

export function CredentialsSection() {
  const credentials = usePipelines((s) => s.webCredentials) as WebCredential[];
  // The credential being edited, or "new", or nothing.
  const [form, setForm] = useState<string | null>(null);
  const [prefill, setPrefill] = useState<CredentialPrefill | null>(null);
  const editing = credentials.find((c) => c.id === form) ?? null;
  useEffect(() => {
    const take = () => {
      if (!asked) return;
      setPrefill(asked);
      asked = null;
      setForm("new");
    };
    take();
    window.addEventListener("vantrel-account-section", take);
    return () => window.removeEventListener("vantrel-account-section", take);
  }, []);
  const done = () => {
    setForm(null);
    setPrefill(null);
  };
  return (
    <div className="ac-body" data-list="webCredentials">
      <p className="st-hint">{CREDENTIALS_INTRO}</p>
      {credentials.map((c) =>
        form === c.id ? <CredentialForm key={c.id} editing={c} onDone={() => setForm(null)} /> : <CredentialRow key={c.id} c={c} onEdit={() => setForm(c.id)} />,
      )}
      {form === "new" ? (
        <CredentialForm key={prefill ? JSON.stringify(prefill) : "new"} editing={null} prefill={prefill} onDone={done} />
      ) : (
        editing === null && (
          <div className="ac-buttons">
            <button type="button" onClick={() => setForm("new")}>
              Add a web credential
            </button>
          </div>
        )
      )}
    </div>
  );
}
