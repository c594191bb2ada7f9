// The suggestions row of an app's panel: pipelines drawn from how the app
// was seen behaving, each made with one click, put off, or switched off.
import { useEffect, useState } from "react";

import { makeFromMachine } from "../monitor/makePipeline";
import { pipelineStore, usePipelines } from "../stores/pipelines";
import { putOff, readSuggestions, SUGGESTIONS_EVERY_MS, SUGGESTIONS_OFF, type Suggestion, type Suggestions as Answer } from "./suggestions";

export default function Suggestions({ app }: { app: string }) {
  const watched = usePipelines((s) => s.watched);
  const workflows = usePipelines((s) => s.workflows);
  const [answer, setAnswer] = useState<Answer | null>(null);
  const [, setHidden] = useState(0);
  const [making, setMaking] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  // Off says so only where the user just switched it off.
  const [stopped, setStopped] = useState(false);

  useEffect(() => {
    let live = true;
    const read = () =>
      pipelineStore()
        .getState()
        .command("pipelines_suggestions", { app })
        .then(
          (got) => live && setAnswer(readSuggestions(got)),
          () => {},
        );
    void read();
    const every = setInterval(read, SUGGESTIONS_EVERY_MS);
    return () => {
      live = false;
      clearInterval(every);
    };
  }, [app, watched, workflows]);

  if (stopped) return <p className="muted suggestions-off">{SUGGESTIONS_OFF}</p>;
  if (!answer?.on) return null;
  const shown = putOff.shown(app, answer.list);
  if (shown.length === 0) return null;

  const make = async (s: Suggestion) => {
    setMaking(s.id);
    setError(null);
    const failed = await makeFromMachine(s.target as Record<string, string>);
    setMaking(null);
    setError(failed);
  };
  const stop = async () => {
    setError(null);
    try {
      await pipelineStore().getState().command("pipelines_set_suggestions", { on: false });
      setStopped(true);
    } catch (failure) {
      setError(String(failure));
    }
  };
  return (
    <div className="suggestions">
      {shown.map((s) => (
        <div key={s.id} className="suggestion" data-suggestion={s.id}>
          <strong>Suggestion</strong>
          <p>{s.seen}</p>
          <div className="suggestion-buttons">
            <button type="button" disabled={making !== null} onClick={() => void make(s)}>
              Make “{s.name}”
            </button>
            <button
              type="button"
              onClick={() => {
                putOff.hide(app, s.id);
                setHidden((n) => n + 1);
              }}
            >
              Not now
            </button>
            <button type="button" onClick={() => void stop()}>
              Stop suggesting
            </button>
          </div>
        </div>
      ))}
      {error && <p className="error">{error}</p>}
    </div>
  );
}
