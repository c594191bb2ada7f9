// Settings with lists of their own: e-mail lists, web credentials, Drive
// files, the translation language and the voice.
import { useState } from "react";

import { peopleCount } from "../lists/words";
import { pipelineStore, usePipelines } from "../stores/pipelines";
import { ask, descriptionOf, editConfig, fieldId, Hint, onChoice, Row, schemaOf, text, useAnswer, useResolvedAccount, Warn, type FieldProps } from "./common";
import { fieldLabel } from "./dispatch";

const store = () => pipelineStore().getState();

interface EmailList {
  id: string;
  name: string;
  addresses?: unknown[];
}

export function EmailListField(p: FieldProps) {
  const lists = usePipelines((s) => s.emailLists) as EmailList[];
  const id = fieldId(p.node.id, p.name);
  const stored = text(p.config[p.name]);
  const savedName = text(p.config[`${p.name}Name`]);
  const deleted = stored !== "" && !lists.some((l) => l.id === stored);
  const choose = (value: string) =>
    editConfig(p.node.id, p.name, (c) => ({ ...c, [p.name]: value, [`${p.name}Name`]: lists.find((l) => l.id === value)?.name ?? "" }));
  return (
    <Row label={fieldLabel(p.k, p.name)} htmlFor={id}>
      <select id={id} className="st-input" value={stored} {...onChoice(choose)}>
        <option value="">Choose a list…</option>
        {deleted && <option value={stored}>{`${savedName || stored} (deleted)`}</option>}
        {lists.map((l) => (
          <option key={l.id} value={l.id}>{`${l.name} (${peopleCount(l.addresses?.length ?? 0)})`}</option>
        ))}
      </select>
      {deleted && <Warn>That list was deleted. Choose another.</Warn>}
      {lists.length === 0 && <Hint>No email lists yet.</Hint>}
      <button type="button" className="pl-link" onClick={() => store().openSide("lists")}>
        {lists.length === 0 ? "Make an email list" : "Manage email lists"}
      </button>
      <Hint>{descriptionOf(p.k, p.name)}</Hint>
    </Row>
  );
}

interface Credential {
  id: string;
  label: string;
  origin: string;
}

export const KEYRING_HINT = "Keys stay in the system keyring and are only sent to their own site.";

const bareOrigin = (origin: string) => origin.replace(/^[a-z][a-z0-9+.-]*:\/\//i, "");

function originOf(url: string): string | null {
  if (url.includes("{{")) return null;
  try {
    const u = new URL(url);
    return u.origin === "null" ? null : u.origin;
  } catch {
    return null;
  }
}

export function WebCredentialField(p: FieldProps) {
  const credentials = usePipelines((s) => s.webCredentials) as Credential[];
  const id = fieldId(p.node.id, p.name);
  const stored = text(p.config[p.name]);
  const chosen = credentials.find((c) => c.id === stored);
  const removed = stored !== "" && !chosen;
  const origin = originOf(text(p.config.url));
  const refused = chosen && origin !== null && origin !== chosen.origin;
  return (
    <Row label="Credential (optional)" htmlFor={id}>
      <select id={id} className="st-input" value={removed ? "" : stored} {...onChoice((v) => editConfig(p.node.id, p.name, (c) => ({ ...c, [p.name]: v })))}>
        <option value="">None</option>
        {credentials.map((c) => (
          <option key={c.id} value={c.id}>{`${c.label} (${bareOrigin(c.origin)})`}</option>
        ))}
      </select>
      {removed && <Warn>That credential was removed. Choose another.</Warn>}
      {refused && <Warn>{`This credential is only sent to ${chosen.origin}, so this request would be refused.`}</Warn>}
      <p className="st-hint">
        {descriptionOf(p.k, p.name) || KEYRING_HINT}{" "}
        <button type="button" className="pl-link" onClick={() => store().openSide("accounts")}>
          Manage web credentials
        </button>
      </p>
    </Row>
  );
}

interface DriveFile {
  id: string;
  name?: string;
}

export function DriveFilesField(p: FieldProps) {
  const s = schemaOf(p.k, p.name);
  const most = typeof s.maxItems === "number" ? s.maxItems : 25;
  const files = (Array.isArray(p.config[p.name]) ? p.config[p.name] : []) as DriveFile[];
  const pick = usePipelines((st) => (st.pick?.nodeId === p.node.id ? st.pick : null));
  const missing = p.w.missingAccess.some((m) => m.accountId === p.w.nodeAccounts?.[p.node.id]);
  const account = useResolvedAccount(p.w, p.node);
  const one = most === 1;
  const button = one
    ? files.length ? "Choose another file in Google…" : "Choose the file in Google…"
    : files.length ? "Choose more files in Google…" : "Choose files in Google…";
  const full = !one && files.length >= most;
  const mimeTypes = text(s.pickMimeTypes).split(",").map((m) => m.trim()).filter(Boolean);
  const remove = (fileId: string) =>
    editConfig(p.node.id, p.name, (c) => ({ ...c, [p.name]: files.filter((f) => f.id !== fileId) }));
  return (
    <Row label={fieldLabel(p.k, p.name)}>
      {files.length === 0 ? (
        <p className="st-hint">No files yet. Vantrel only sees the files you choose here, not the rest of your Drive.</p>
      ) : (
        <ul className="st-files">
          {files.map((f) => (
            <li key={f.id}>
              <span>{f.name || f.id}</span>{" "}
              <button type="button" title="Remove" aria-label={`Remove ${f.name || f.id}`} onClick={() => remove(f.id)}>
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      {pick?.busy ? (
        <p className="st-hint">
          Choose the files in Google’s picker in your browser…{" "}
          <button type="button" onClick={() => void store().cancelSignIn()}>
            Cancel
          </button>
        </p>
      ) : (
        <button
          type="button"
          disabled={!account.id || account.gone || missing || full}
          onClick={() => account.id && void store().pickDriveFiles(p.node.id, account.id, mimeTypes)}
        >
          {button}
        </button>
      )}
      {missing && <Hint>Click “Allow in Google” first, then choose files.</Hint>}
      {pick?.note && <Hint>{pick.note}</Hint>}
      {pick?.error && <p className="st-hint error">{pick.error}</p>}
      <Hint>{descriptionOf(p.k, p.name)}</Hint>
    </Row>
  );
}

interface Languages {
  model: string | null;
  known: boolean;
  languages: string[];
}

const languageName = (code: string) => {
  try {
    return new Intl.DisplayNames(["en"], { type: "language" }).of(code) ?? code;
  } catch {
    return code;
  }
};

export function LanguageField(p: FieldProps) {
  const s = schemaOf(p.k, p.name);
  const id = fieldId(p.node.id, p.name);
  const answer = useAnswer<Languages>("languages", () => ask("pipelines_translate_languages"));
  const all = (Array.isArray(s.enum) ? s.enum : []) as string[];
  const labels = (Array.isArray(s.enumLabels) ? s.enumLabels : []) as string[];
  const nameOf = (code: string) => labels[all.indexOf(code)] ?? languageName(code);
  const a = answer.value;
  const narrowed = a?.known ? all.filter((c) => a.languages.includes(c)) : all;
  const stored = text(p.config[p.name] ?? p.k.defaultConfig?.[p.name]);
  const outside = stored !== "" && !narrowed.includes(stored);
  const model = a?.model ?? "";
  const hint = !a
    ? null
    : !a.model
      ? "No local model yet, so every language is listed."
      : a.known
        ? `The ${narrowed.length} languages ${model} is made for.`
        : `Vantrel doesn’t know which languages ${model} handles, so every language is listed.`;
  return (
    <Row label={fieldLabel(p.k, p.name)} htmlFor={id}>
      <select id={id} className="st-input" value={stored} {...onChoice((v) => editConfig(p.node.id, p.name, (c) => ({ ...c, [p.name]: v })))}>
        {outside && <option value={stored}>{`${nameOf(stored)} (not listed for ${model})`}</option>}
        {narrowed.map((c) => (
          <option key={c} value={c}>
            {nameOf(c)}
          </option>
        ))}
      </select>
      <Hint>{hint}</Hint>
      {outside && a?.model && <Warn>{`${model} isn’t made for ${nameOf(stored)}; the translation may be poor.`}</Warn>}
      <Hint>{descriptionOf(p.k, p.name)}</Hint>
    </Row>
  );
}

interface Voices {
  supported: boolean;
  voices: { name: string; language: string }[];
}

export const NO_SPEECH = "Reading aloud needs espeak-ng on this computer.";

export function VoiceField(p: FieldProps) {
  const id = fieldId(p.node.id, p.name);
  const answer = useAnswer<Voices>("voices", () => ask("pipelines_voices"));
  const [speaking, setSpeaking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (answer.value && !answer.value.supported) return <p className="st-hint">{NO_SPEECH}</p>;
  const voices = answer.value?.voices ?? [];
  const mine = (typeof navigator !== "undefined" ? navigator.language : "en").slice(0, 2).toLowerCase();
  const ours = voices.filter((v) => v.language.slice(0, 2).toLowerCase() === mine);
  const others = voices.filter((v) => !ours.includes(v));
  const stored = text(p.config[p.name]);
  const unknown = stored !== "" && answer.value !== null && !voices.some((v) => v.name === stored);
  const option = (v: { name: string; language: string }) => (
    <option key={v.name} value={v.name}>{`${v.name} · ${v.language}`}</option>
  );
  const hear = async () => {
    setSpeaking(true);
    setError(null);
    try {
      await ask("pipelines_voice_preview", { voice: stored, speed: text(p.config.speed) || "normal" });
    } catch (e) {
      setError(String(e));
    }
    setSpeaking(false);
  };
  return (
    <Row label={fieldLabel(p.k, p.name)} htmlFor={id}>
      <div className="st-with-button">
        <select id={id} className="st-input" value={stored} {...onChoice((v) => editConfig(p.node.id, p.name, (c) => ({ ...c, [p.name]: v })))}>
          <option value="">System voice</option>
          {unknown && <option value={stored}>{`${stored} (not installed)`}</option>}
          {ours.length > 0 && others.length > 0 ? (
            <>
              <optgroup label="Your language">{ours.map(option)}</optgroup>
              <optgroup label="Other languages">{others.map(option)}</optgroup>
            </>
          ) : (
            voices.map(option)
          )}
        </select>
        <button type="button" disabled={speaking} onClick={() => void hear()}>
          {speaking ? "Speaking…" : "Hear it"}
        </button>
      </div>
      {unknown && <Warn>{`${stored} isn’t installed on this computer; Talk will fail until you pick another voice.`}</Warn>}
      {(error ?? answer.error) && <p className="st-hint error">{error ?? answer.error}</p>}
      <Hint>{descriptionOf(p.k, p.name)}</Hint>
    </Row>
  );
}
