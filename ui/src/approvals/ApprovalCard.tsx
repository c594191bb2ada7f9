// One approval as a card. A waiting one shows its question and what it would
// pass on, editable, with its decisions; a decided one its outcome. The
// pipeline name is a link where the view can show that pipeline.
import { useState, type ReactNode } from "react";

import * as bridge from "../bridge";
import { errorText } from "../bridge";
import { formatStamp } from "../format";
import { valueText } from "../runs/history";
import {
  cardKind,
  cloudSummary,
  editableFields,
  editedData,
  emailListLine,
  emailListMode,
  emailListNames,
  emailListOf,
  isObject,
  linkHost,
  outcomeText,
  parseJsonEdit,
  type Approval,
  type CloudSend,
  type DecidedApproval,
} from "./approval";
import "./approvals.css";

// Each answers the sentence of a failure, or null.
export type Decide = (approve: boolean, data?: unknown) => Promise<string | null>;
export type OpenLink = (id: string) => Promise<string | null>;

export interface CardProps {
  approval: Approval;
  now: number;
  decide: Decide;
  openLink: OpenLink;
  openPipeline?: (workflowId: string) => void;
}

function Head({ a, openPipeline, children }: { a: Approval; openPipeline?: (id: string) => void; children?: ReactNode }) {
  return (
    <div className="ap-card-head">
      {openPipeline ? (
        <button type="button" className="pl-link ap-pipeline" title="Show this pipeline" onClick={() => openPipeline(a.workflowId)}>
          {a.workflowName}
        </button>
      ) : (
        <span className="ap-pipeline">{a.workflowName}</span>
      )}
      {children}
    </div>
  );
}

function Question({ a }: { a: Approval }) {
  return (
    <>
      <h3 className="ap-title">{a.title}</h3>
      {a.message && <p className="ap-message">{a.message}</p>}
    </>
  );
}

// "Open": the step's page, through the back end, which opens only known schemes.
function OpenButton({ a, openLink, failed }: { a: Approval; openLink: OpenLink; failed(error: string | null): void }) {
  const link = a.link ?? null;
  return (
    <button
      type="button"
      className="ap-open"
      disabled={!link}
      title={link ? linkHost(link) : "This step doesn't have a page to open"}
      onClick={() => void openLink(a.id).then(failed)}
    >
      Open
    </button>
  );
}

export function ApprovalCard(props: CardProps) {
  const { approval: a, now } = props;
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);
  const [linkFailed, setLinkFailed] = useState<{ link: string | null; error: string } | null>(null);
  const kind = cardKind(a);
  // A decision holds its buttons until the back end answers.
  const choose = async (approve: boolean, data?: unknown) => {
    setBusy(true);
    setFailed(null);
    const error = await (data === undefined ? props.decide(approve) : props.decide(approve, data));
    setBusy(false);
    setFailed(error);
  };
  const open = <OpenButton a={a} openLink={props.openLink} failed={(error) => setLinkFailed(error ? { link: a.link ?? null, error } : null)} />;
  const asked = `asked ${formatStamp(a.requestedAt, now)}`;
  return (
    <article className="ap-card" data-approval={a.id} data-kind={kind}>
      <Head a={a} openPipeline={props.openPipeline} />
      <Question a={a} />
      {kind === "cloud" ? (
        <>
          <p className="ap-when">
            {asked} · cancelled at {formatStamp(a.expiresAt, now)} if you don't answer
          </p>
          <CloudBody cloud={a.cloud as CloudSend} busy={busy} choose={choose} open={open} />
        </>
      ) : (
        <>
          <p className="ap-when">
            {asked} · waits until {formatStamp(a.expiresAt, now)}
          </p>
          {kind === "emailList" ? <EmailListBody a={a} busy={busy} choose={choose} /> : <PlainBody a={a} busy={busy} choose={choose} open={open} />}
        </>
      )}
      {failed && <p className="ap-error error">{failed}</p>}
      {linkFailed && linkFailed.link === (a.link ?? null) && <p className="ap-error error">{linkFailed.error}</p>}
    </article>
  );
}

interface BodyProps {
  busy: boolean;
  choose(approve: boolean, data?: unknown): Promise<void>;
  open: ReactNode;
}

function PlainBody({ a, busy, choose, open }: BodyProps & { a: Approval }) {
  const fields = editableFields(a.data);
  const [edits, setEdits] = useState<Record<string, string>>({});
  const [json, setJson] = useState<string | null>(null);
  const [jsonStart, setJsonStart] = useState("");
  const [invalid, setInvalid] = useState<string | null>(null);
  const edited = Object.keys(edits).length > 0 || (json !== null && json !== jsonStart);
  const approve = () => {
    if (!edited) return void choose(true);
    if (json !== null) {
      const parsed = parseJsonEdit(json);
      if (!parsed.ok) return setInvalid(parsed.error);
      setInvalid(null);
      return void choose(true, parsed.value);
    }
    void choose(true, editedData(a.data as Record<string, unknown>, edits));
  };
  const undo = () => {
    setEdits({});
    setJson(null);
    setInvalid(null);
  };
  const startJson = () => {
    const start = isObject(a.data) ? JSON.stringify(editedData(a.data, edits), null, 2) : a.data === null || a.data === undefined ? "" : JSON.stringify(a.data, null, 2);
    setJsonStart(start);
    setJson(start);
  };
  return (
    <>
      {json !== null ? (
        <label className="ap-field">
          <span>Data to pass on (JSON)</span>
          <textarea className="ap-json" rows={8} spellCheck={false} value={json} onChange={(e) => setJson(e.target.value)} />
        </label>
      ) : fields.length > 0 ? (
        <div className="ap-fields">
          {fields.map((f) => {
            const value = edits[f.name] ?? f.text;
            const change = (text: string) =>
              setEdits((all) => {
                const next = { ...all };
                if (text === f.text) delete next[f.name];
                else next[f.name] = text;
                return next;
              });
            return (
              <label key={f.name} className="ap-field">
                <span>{f.name}</span>
                {f.long ? (
                  <textarea rows={f.rows} value={value} onChange={(e) => change(e.target.value)} />
                ) : (
                  <input type="text" value={value} autoCorrect="off" autoCapitalize="off" autoComplete="off" spellCheck={false} onChange={(e) => change(e.target.value)} />
                )}
              </label>
            );
          })}
        </div>
      ) : (
        <pre className="ap-data">{valueText(a.data)}</pre>
      )}
      {json === null && (
        <button type="button" className="pl-link ap-as-json" onClick={startJson}>
          Edit as JSON
        </button>
      )}
      {invalid && <p className="ap-error error">{invalid}</p>}
      <div className="ap-actions">
        <button type="button" className="pl-primary" disabled={busy} onClick={approve}>
          {edited ? "Approve with edits" : "Approve"}
        </button>
        <button type="button" disabled={busy} onClick={() => void choose(false)}>
          Reject
        </button>
        {edited && (
          <button type="button" disabled={busy} onClick={undo}>
            Undo edits
          </button>
        )}
        {open}
      </div>
    </>
  );
}

// A list send has no page of its own to open, so no Open; and its question
// already says who gets it and how, so the list's own line stands in only
// where it says nothing.
function EmailListBody({ a, busy, choose }: Omit<BodyProps, "open"> & { a: Approval }) {
  const data = a.data as Record<string, unknown>;
  const list = emailListOf(data)!;
  const subject0 = typeof data.subject === "string" ? data.subject : "";
  const body0 = typeof data.body === "string" ? data.body : "";
  const [subject, setSubject] = useState(subject0);
  const [body, setBody] = useState(body0);
  const edited = subject !== subject0 || body !== body0;
  return (
    <>
      {!a.message && (
        <p className="ap-list-line">
          <b>{emailListLine(list)}</b>
          {emailListMode(list)}
        </p>
      )}
      {list.shown.length > 0 && <p className="ap-names">{emailListNames(list)}</p>}
      <label className="ap-field">
        <span>Subject</span>
        <input type="text" value={subject} autoComplete="off" onChange={(e) => setSubject(e.target.value)} />
      </label>
      <label className="ap-field">
        <span>Message</span>
        <textarea rows={8} value={body} onChange={(e) => setBody(e.target.value)} />
      </label>
      {list.mode === "each" && <p className="ap-hint">{"{{recipient.name}} and {{recipient.email}} are filled in for each person."}</p>}
      <div className="ap-actions">
        <button type="button" className="pl-primary" disabled={busy} onClick={() => void choose(true, { ...data, subject, body })}>
          {edited ? `Send edited email to ${list.count}` : `Send to ${list.count}`}
        </button>
        {edited && (
          <button
            type="button"
            disabled={busy}
            onClick={() => {
              setSubject(subject0);
              setBody(body0);
            }}
          >
            Undo edits
          </button>
        )}
        <button type="button" disabled={busy} onClick={() => void choose(false)}>
          Don’t send
        </button>
      </div>
    </>
  );
}

function CloudBody({ cloud, busy, choose, open }: BodyProps & { cloud: CloudSend }) {
  const [text, setText] = useState<string | null>(null);
  const [instructions, setInstructions] = useState(false);
  const edited = text !== null && text !== cloud.text;
  return (
    <>
      <p className="ap-cloud-to">
        Goes to {cloud.company} ({cloud.modelLabel}) · {cloud.authLabel}
      </p>
      <p className="ap-when">{cloudSummary(cloud)}</p>
      {text === null ? (
        <pre className="ap-data ap-send-text">{cloud.text}</pre>
      ) : (
        <label className="ap-field">
          <span>Text to send</span>
          <textarea className="ap-json" rows={10} spellCheck={false} value={text} onChange={(e) => setText(e.target.value)} />
        </label>
      )}
      {(cloud.warnings ?? []).map((w) => (
        <p key={w} className="ap-warning">
          {w}
        </p>
      ))}
      <button type="button" className="pl-link ap-as-json" aria-expanded={instructions} onClick={() => setInstructions(!instructions)}>
        {instructions ? "Hide the instructions sent with it" : "Show the instructions sent with it"}
      </button>
      {instructions && <pre className="ap-data ap-send-text">{cloud.system}</pre>}
      {cloud.dataNote && <p className="ap-hint">{cloud.dataNote}</p>}
      <div className="ap-actions">
        <button type="button" className="pl-primary" disabled={busy} onClick={() => void choose(true, { text: text ?? cloud.text })}>
          {edited ? "Send edited text" : "Send"}
        </button>
        <button type="button" disabled={busy} onClick={() => setText(text === null ? cloud.text : null)}>
          {text === null ? "Edit" : "Undo edits"}
        </button>
        <button type="button" disabled={busy} onClick={() => void choose(false)}>
          Cancel
        </button>
        {open}
      </div>
    </>
  );
}

export async function openApprovalLink(id: string): Promise<string | null> {
  return bridge.invoke("pipelines_approval_open_link", { id }).then(
    () => null,
    (error) => errorText(error),
  );
}

export function DecidedCard({ decided: d, now, openLink }: { decided: DecidedApproval; now: number; openLink: OpenLink }) {
  const [failed, setFailed] = useState<{ link: string | null; error: string } | null>(null);
  return (
    <article className="ap-card ap-decided" data-approval={d.id} data-kind={cardKind(d)}>
      <Head a={d} />
      <p className={d.failed ? "ap-outcome ap-warning" : "ap-outcome"}>
        {outcomeText(d)} · {formatStamp(d.decidedAt, now)}
      </p>
      <Question a={d} />
      <pre className="ap-data">{valueText(d.data)}</pre>
      {cardKind(d) !== "emailList" && (
        <div className="ap-actions">
          <OpenButton a={d} openLink={openLink} failed={(error) => setFailed(error ? { link: d.link ?? null, error } : null)} />
        </div>
      )}
      {failed && failed.link === (d.link ?? null) && <p className="ap-error error">{failed.error}</p>}
    </article>
  );
}
