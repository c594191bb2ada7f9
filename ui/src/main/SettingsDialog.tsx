import { useEffect, useState } from "react";

import { invoke } from "../bridge";
import { tabKeys, tabStop } from "../tabs";
import { CheckSends } from "./CheckSends";
import { Sheet, useFocusFirst } from "./Sheet";
import { setConsent, updateStore, useUpdates, type UpdateStatus } from "./updates";

type Section = "updates" | "suggestions" | "background" | "sounds";
const SECTIONS: { id: Section; label: string }[] = [
  { id: "updates", label: "Updates" },
  { id: "suggestions", label: "Suggestions" },
  { id: "background", label: "Background" },
  { id: "sounds", label: "Sounds" },
];

const dateTime = (ms: number) =>
  new Date(ms).toLocaleString(undefined, { year: "numeric", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", hour12: false });
const dateOnly = (text: string) => {
  const [y, m, d] = text.split("-").map(Number);
  const date = new Date(y, (m ?? 1) - 1, d ?? 1);
  return Number.isNaN(date.getTime()) ? text : date.toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" });
};

function Updates() {
  const status = useUpdates((s) => s.status);
  const error = useUpdates((s) => s.error);
  if (!status) return error ? <p className="error">{error}</p> : null;
  // The reason says where new versions come from: this build names no page.
  if (status.unavailable) return <p>{status.unavailable}</p>;
  const found = status.checking
    ? "Checking…"
    : status.found
      ? `Vantrel ${status.found.version}${status.found.date ? `, released ${dateOnly(status.found.date)}` : ""}`
      : status.lastCheck && !status.lastError
        ? "You have the newest version."
        : "—";
  const check = () =>
    invoke<UpdateStatus>("updates_check_now").then(
      (s) => updateStore().setState({ status: s, error: null }),
      (e: unknown) => updateStore().setState({ error: String(e) }),
    );
  return (
    <>
      <label className="check">
        <input type="checkbox" checked={status.consent === true} onChange={(e) => setConsent(e.target.checked)} />
        Check for new versions once a day
      </label>
      <CheckSends status={status} />
      <dl className="facts">
        <dt>This version</dt>
        <dd>{status.currentVersion}</dd>
        <dt>Last check</dt>
        <dd>{status.lastCheck ? dateTime(status.lastCheck * 1000) : "—"}</dd>
        <dt>Found</dt>
        <dd>{found}</dd>
      </dl>
      {status.lastError && <p className="error">{status.lastError}</p>}
      {error && <p className="error">{error}</p>}
      <button disabled={status.checking} onClick={() => void check()}>
        {status.checking ? "Checking…" : "Check now"}
      </button>
    </>
  );
}

// Loads a setting when shown; every change answers the new value.
function useSetting<T>(load: () => Promise<T>, reloadOnFocus = false) {
  const [value, setValue] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    const read = () =>
      load().then(
        (v) => {
          setValue(v);
          setError(null);
        },
        (e: unknown) => setError(String(e)),
      );
    void read();
    if (!reloadOnFocus) return;
    window.addEventListener("focus", read);
    return () => window.removeEventListener("focus", read);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const change = (send: Promise<T>) =>
    send.then(
      (v) => {
        setValue(v);
        setError(null);
      },
      (e: unknown) => setError(String(e)),
    );
  return { value, error, change };
}

function Suggestions() {
  const s = useSetting(() => invoke<boolean>("pipelines_suggestions_on").catch(() => true));
  return (
    <>
      <label className="check">
        <input
          type="checkbox"
          checked={s.value !== false}
          onChange={(e) => void s.change(invoke<boolean>("pipelines_set_suggestions", { on: e.target.checked }))}
        />
        Suggest pipelines from what This computer sees
      </label>
      <p className="note">
        An app's panel offers a pipeline when Vantrel has seen something repeatedly: the app over 80% CPU for 10 minutes
        three times in a week, or talking to a new country while you watch it. It's worked out on this computer from its
        own history; nothing is sent and nothing notifies you.
      </p>
      {s.error && <p className="error">{s.error}</p>}
    </>
  );
}

interface BackgroundSettings {
  dontOpenAtLogin: boolean;
  dontRunInBackground: boolean;
  pauseThisComputer: boolean;
  login: string;
}

function Background() {
  const s = useSetting(() => invoke<BackgroundSettings>("background_settings"), true);
  if (!s.value) return s.error ? <p className="error">{s.error}</p> : null;
  const v = s.value;
  const set = (what: keyof BackgroundSettings, on: boolean) =>
    void s.change(invoke<BackgroundSettings>("background_set", { change: { what, on } }));
  return (
    <>
      <label className="check">
        <input
          type="checkbox"
          checked={v.dontOpenAtLogin}
          disabled={v.login === "unsupported"}
          onChange={(e) => set("dontOpenAtLogin", e.target.checked)}
        />
        Don't open Vantrel at login
      </label>
      {v.login === "needsApproval" && (
        <p className="note">
          Your desktop is waiting for you to allow Vantrel to start at login.{" "}
          <button className="link" onClick={() => void invoke("background_open_login_items").catch(() => {})}>
            Open the autostart folder
          </button>
        </p>
      )}
      <label className="check">
        <input
          type="checkbox"
          checked={v.dontRunInBackground}
          onChange={(e) => set("dontRunInBackground", e.target.checked)}
        />
        Don't run in the background
      </label>
      <p className="note">Closing the window quits Vantrel. Pipelines stop until you open it again.</p>
      <label className="check">
        <input type="checkbox" checked={v.pauseThisComputer} onChange={(e) => set("pauseThisComputer", e.target.checked)} />
        Pause This computer while it isn't on screen
      </label>
      <p className="note">
        While Pipelines is open, or the window is closed, minimized or covered. Saves CPU. History pauses too. Pipelines
        that watch apps keep working.
      </p>
      {s.error && <p className="error">{s.error}</p>}
    </>
  );
}

function Sounds() {
  const s = useSetting(() => invoke<{ muted: boolean }>("pipelines_sounds").then((a) => a.muted));
  return (
    <>
      <label className="check">
        <input
          type="checkbox"
          checked={s.value === true}
          onChange={(e) => void s.change(invoke<boolean>("pipelines_set_sounds_muted", { muted: e.target.checked }))}
        />
        Mute Vantrel's sounds
      </label>
      <p className="note">
        While this is on, Play a sound steps don't play: each run says “muted in Settings → Sounds” and goes on. Listen in
        a step's settings still plays, so you can choose a sound. On Windows, steps also don't play while Do not disturb
        (or a Focus session) or a presentation is on; the Linux desktop's Do not disturb isn't followed.
      </p>
      {s.error && <p className="error">{s.error}</p>}
    </>
  );
}

export default function SettingsDialog({ section, choose, close }: { section: string; choose(s: Section): void; close(): void }) {
  const closeButton = useFocusFirst<HTMLButtonElement>();
  return (
    <Sheet label="Settings" close={close}>
      <h2>Settings</h2>
      <div role="tablist" aria-label="Settings section" className="tabs" onKeyDown={tabKeys}>
        {SECTIONS.map((s) => (
          <button key={s.id} role="tab" aria-selected={section === s.id} tabIndex={tabStop(section === s.id)} onClick={() => choose(s.id)}>
            {s.label}
          </button>
        ))}
      </div>
      <div className="settings-section" data-section={section}>
        {section === "updates" && <Updates />}
        {section === "suggestions" && <Suggestions />}
        {section === "background" && <Background />}
        {section === "sounds" && <Sounds />}
      </div>
      <div className="sheet-buttons">
        <button ref={closeButton} onClick={close}>
          Close
        </button>
      </div>
    </Sheet>
  );
}
