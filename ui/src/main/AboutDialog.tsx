import { useEffect, useState } from "react";

import { invoke } from "../bridge";
import { licenceOf, matches, parseNotices, type NoticeEntry, type Notices } from "./notices";
import { Sheet, useFocusFirst } from "./Sheet";

const SYSTEMS: Record<string, string> = { macos: "macOS", windows: "Windows", linux: "Linux" };

// The notices stay loaded for the page; a failed load is tried again on the next opening.
let loaded: { raw: string; notices: Notices | null } | null = null;

function Entry({ entry, notices }: { entry: NoticeEntry; notices: Notices }) {
  const [open, setOpen] = useState(false);
  const licence = licenceOf(entry);
  return (
    <li className="notice">
      <button className="notice-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className="caret">{open ? "▾" : "▸"}</span> {entry.title}
        {licence && <span className="muted"> {licence}</span>}
      </button>
      {open && (
        <div className="notice-body">
          {entry.lines.map((line, i) => (
            <p key={i}>{line}</p>
          ))}
          {entry.texts
            .filter((id) => notices.texts[id])
            .map((id) => (
              <pre key={id}>{notices.texts[id].body}</pre>
            ))}
        </div>
      )}
    </li>
  );
}

function NoticeList({ notices }: { notices: Notices }) {
  const [query, setQuery] = useState("");
  const shown = notices.software.filter((e) => matches(e, query));
  const total = notices.software.length;
  return (
    <>
      <h3>Third-party notices</h3>
      <p>Vantrel includes the open-source software and data below. Open one to read its licence and notices.</p>
      {notices.data.length > 0 && (
        <section aria-label="Data">
          <h4>Data</h4>
          <ul className="notices">
            {notices.data.map((e, i) => (
              <Entry key={i} entry={e} notices={notices} />
            ))}
          </ul>
        </section>
      )}
      <section aria-label="Software">
        <h4>{shown.length < total ? `Software (${shown.length} of ${total})` : `Software (${total})`}</h4>
        <input
          type="search"
          placeholder="Find a component or licence"
          aria-label="Find a component or licence"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
        {shown.length === 0 && query.trim() !== "" && <p>Nothing matches “{query.trim()}”.</p>}
        <ul className="notices">
          {shown.map((e) => (
            <Entry key={e.title} entry={e} notices={notices} />
          ))}
        </ul>
      </section>
    </>
  );
}

export default function AboutDialog({ close }: { close(): void }) {
  const closeButton = useFocusFirst<HTMLButtonElement>();
  const [info, setInfo] = useState<{ version: string; os: string; arch: string } | null>(null);
  const [text, setText] = useState(loaded);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    invoke<{ version: string; os: string; arch: string }>("app_info").then(setInfo, () => {});
    if (loaded) return;
    invoke<string>("third_party_notices").then(
      (raw) => {
        loaded = { raw, notices: parseNotices(raw) };
        setText(loaded);
      },
      (e: unknown) => setError(String(e)),
    );
  }, []);
  return (
    <Sheet label="About Vantrel" close={close} wide>
      <div className="about-head">
        <span className="brand-mark" aria-hidden="true" />
        <div>
          <h2>Vantrel</h2>
          {info && (
            <p className="muted">
              Version {info.version} · {SYSTEMS[info.os] ?? info.os} ({info.arch})
            </p>
          )}
        </div>
      </div>
      <div className="about-body">
        {error ? (
          <p className="error">{error}</p>
        ) : !text ? (
          <p>
            <span className="spinner" /> Loading the notices…
          </p>
        ) : text.notices ? (
          <NoticeList notices={text.notices} />
        ) : (
          <pre className="raw-notices">{text.raw}</pre>
        )}
      </div>
      <div className="sheet-buttons">
        <button ref={closeButton} onClick={close}>
          Close
        </button>
      </div>
    </Sheet>
  );
}
