// A conversation of Ask: its turns, the suggested questions when empty, the
// question field, and below the machine conversation the cloud pieces.
import { lazy, memo, Suspense, useEffect, useLayoutEffect, useMemo, useRef, type KeyboardEvent } from "react";

import { TurnActions } from "../actions/Cards";
import { chosenProvider, cloud, useCloud } from "../cloud/store";
import { cloudErrorText, usageLine } from "../cloud/formats";
import { formatTimeOfDay } from "../format";
import { usePipelines } from "../stores/pipelines";
import { Answer } from "./Answer";
import { since } from "./status";
import { ask, useAsk } from "./store";
import { anyPending, conversation, type Topic, type Turn } from "./turns";

const Preview = lazy(() => import("../cloud/Preview"));
const ConnectCard = lazy(() => import("../cloud/ConnectCard"));
const Builder = lazy(() => import("../planner/Builder"));

export const MACHINE_QUESTIONS = [
  "Why is my computer slow?",
  "What's using my internet?",
  "What's using the most memory?",
  "What happened 10 minutes ago?",
];
export const PIPELINES_QUESTIONS = ["What do my pipelines do?", "Why did my last run fail?", "What can pipelines connect to?"];
export const PIPELINE_QUESTIONS = [
  "What does this pipeline do?",
  "Check this pipeline's console and recent runs for problems: what went wrong or looks slow, why, and how do I fix it?",
  "Walk me through each step, in order.",
  "What will it send or change, and does it ask me first?",
  "How can I test it safely before switching it on?",
  "What could I add to it?",
];

const STALE_ANSWER_MS = 120_000;

export interface Where {
  topic: Topic;
  scope: string | null;
  scopeName: string | null;
  editing: string | null;
}

function waitingText(lastAnswerMs: number | null, local: boolean, now: number): string {
  if (lastAnswerMs !== null && now - lastAnswerMs < STALE_ANSWER_MS) {
    return "Ollama hasn't started on this yet: it may be loading the model, or answering other questions first. It starts on yours when it's free.";
  }
  return `Ollama hasn't answered anything ${since(lastAnswerMs, formatTimeOfDay)}. ${
    local
      ? "If it doesn't answer soon, Vantrel will offer to restart it."
      : "If it doesn't answer soon, it may need restarting on that computer."
  }`;
}

function errorText(turn: Turn): string {
  if (turn.cloud) return cloudErrorText(turn.errorKind ?? null, turn.error ?? "", turn.cloud.label);
  if (turn.errorKind === "unreachable") return "Ollama stopped responding. Is it still running?";
  if (turn.errorKind === "modelMissing") return "That model isn't installed. Pick another one in Settings.";
  return turn.error ?? "";
}

function SmarterButton({ turn }: { turn: Turn }) {
  const pending = useAsk((s) => anyPending(s.turns));
  const waits = useCloud((s) => s.pending !== null || s.preparing);
  const provider = useCloud((s) => chosenProvider(s.status));
  return (
    <button
      className="smarter"
      disabled={pending || waits}
      title="Resend this question to a cloud model. You'll see exactly what is sent first."
      onClick={() => void cloud().askSmarter(turn.id)}
    >
      Ask a smarter model{provider ? ` (${provider.label})` : ""}
    </button>
  );
}

const TurnView = memo(function TurnView({ turn, where }: { turn: Turn; where: Where }) {
  const lastAnswerMs = useAsk((s) => (turn.waiting ? (s.status?.lastAnswerMs ?? null) : null));
  const local = useAsk((s) => s.status?.local ?? true);
  if (turn.role === "user") {
    return (
      <li className="turn user" data-turn={turn.id}>
        <p>{turn.content}</p>
      </li>
    );
  }
  const empty = turn.content === "";
  const label = turn.cloud?.label ?? "";
  const finished = !turn.pending && !turn.error && !turn.stopped && !empty;
  return (
    <li className="turn assistant" data-turn={turn.id} data-pending={turn.pending ? "" : undefined}>
      {turn.cloud && <p className="turn-source">{label} · cloud</p>}
      {!empty && <Answer text={turn.content} />}
      {turn.pending && empty && !turn.queued && !turn.waiting && (
        <p className="muted">
          {turn.cloud
            ? `Waiting for ${label}…`
            : where.scope
              ? "Looking at this pipeline…"
              : where.topic === "pipelines"
                ? "Looking at your pipelines…"
                : "Looking at your machine…"}
        </p>
      )}
      {turn.pending && turn.queued && <p className="muted">Waiting for the local AI to finish what it's working on (Work Queue)…</p>}
      {turn.pending && turn.waiting && empty && !turn.queued && <p className="muted">{waitingText(lastAnswerMs, local, Date.now())}</p>}
      {turn.stopped && <p className="muted">Stopped.</p>}
      {turn.error && !turn.stopped && <p className="error">{errorText(turn)}</p>}
      {turn.usage && turn.cloud && <p className="usage muted">{usageLine(turn.usage)}</p>}
      {/* Above the suggestions, whose check line comes and goes after the
          answer: nothing drawn later moves the button from under a click. */}
      {where.topic === "machine" && finished && !turn.cloud && <SmarterButton turn={turn} />}
      {where.topic === "machine" && !turn.pending && <TurnActions turnId={turn.id} />}
    </li>
  );
});

function Suggestions({ where }: { where: Where }) {
  const ask1 = (q: string) => ask().send(q, where);
  if (where.topic === "machine") {
    return (
      <div className="ask-empty">
        <p>Ask about what your computer is doing right now or earlier. For example:</p>
        <Questions list={MACHINE_QUESTIONS} send={ask1} />
      </div>
    );
  }
  if (where.scope) {
    return (
      <div className="ask-empty">
        <p>Ask about “{where.scopeName}”: its steps, its runs and its console. For example:</p>
        <Questions list={PIPELINE_QUESTIONS} send={ask1} />
      </div>
    );
  }
  return (
    <div className="ask-empty">
      <p>Ask about your pipelines, or let the local AI set one up with you:</p>
      <button className="primary" onClick={() => ask().store.setState({ helper: true })}>
        Help me create a pipeline
      </button>
      <Questions list={PIPELINES_QUESTIONS} send={ask1} />
    </div>
  );
}

function Questions({ list, send }: { list: string[]; send(q: string): void }) {
  return (
    <ul className="ask-questions">
      {list.map((q) => (
        <li key={q}>
          <button onClick={() => send(q)}>{q}</button>
        </li>
      ))}
    </ul>
  );
}

function Input({ where, hasTurns }: { where: Where; hasTurns: boolean }) {
  const draft = useAsk((s) => s.draft);
  const pending = useAsk((s) => anyPending(s.turns));
  const send = () => ask().send(ask().store.getState().draft, where);
  const keys = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      send();
    }
  };
  const placeholder = where.scope
    ? `Ask about “${where.scopeName}”…`
    : where.topic === "pipelines"
      ? "Ask about your pipelines…"
      : "Ask about your computer…";
  return (
    <div className="ask-input">
      <textarea
        rows={2}
        aria-label="Question"
        placeholder={placeholder}
        value={draft}
        onChange={(e) => ask().store.setState({ draft: e.target.value })}
        onKeyDown={keys}
      />
      <div className="ask-buttons">
        {where.topic === "pipelines" && !where.scope && hasTurns && (
          <button onClick={() => ask().store.setState({ helper: true })}>Create a pipeline</button>
        )}
        {hasTurns && !pending && <button onClick={() => ask().clear(where.topic, where.scope)}>Clear</button>}
        {pending ? (
          <button className="primary" onClick={() => void ask().stop()}>
            Stop
          </button>
        ) : (
          <button className="primary" disabled={draft.trim() === ""} onClick={send}>
            Ask
          </button>
        )}
      </div>
    </div>
  );
}

function CloudBelow() {
  const pending = useCloud((s) => s.pending);
  const error = useCloud((s) => s.error);
  return (
    <Suspense fallback={null}>
      {pending?.kind === "preview" ? (
        <Preview request={pending.request} send={(skip) => cloud().send(skip)} cancel={() => cloud().discard()} />
      ) : pending?.kind === "noKey" ? (
        <ConnectCard provider={pending.provider} providerLabel={pending.providerLabel} />
      ) : error ? (
        <p className="error">{error}</p>
      ) : null}
    </Suspense>
  );
}

export function Conversation({ where }: { where: Where }) {
  const all = useAsk((s) => s.turns);
  const helper = useAsk((s) => s.helper);
  // A guided plan under way keeps the builder in place.
  const guided = usePipelines((s) => s.plan?.guided === true);
  const turns = useMemo(() => conversation(all, where.topic, where.scope), [all, where.topic, where.scope]);
  const list = useRef<HTMLDivElement>(null);
  const last = turns[turns.length - 1];
  useLayoutEffect(() => {
    const el = list.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [turns.length, last?.content.length, last?.pending]);
  // Made shorter (the AI settings opening above it) while its end was in
  // sight, the list keeps its end in sight.
  const building = where.topic === "pipelines" && (helper || guided);
  const atEnd = useRef(true);
  useEffect(() => {
    const el = list.current;
    if (!el) return;
    let height = el.clientHeight;
    const resized = new ResizeObserver(() => {
      if (el.clientHeight < height && atEnd.current) el.scrollTop = el.scrollHeight;
      height = el.clientHeight;
    });
    resized.observe(el);
    return () => resized.disconnect();
  }, [building]);
  const scrolled = () => {
    const el = list.current;
    if (el) atEnd.current = el.scrollHeight - el.scrollTop - el.clientHeight < 2;
  };
  if (building)
    return (
      <Suspense fallback={<p className="loading">Loading…</p>}>
        <Builder />
      </Suspense>
    );
  return (
    <div className="ask-conversation">
      <div className="ask-turns" ref={list} onScroll={scrolled}>
        {turns.length === 0 ? (
          <Suggestions where={where} />
        ) : (
          <ol className="turns">
            {turns.map((t) => (
              <TurnView key={t.id} turn={t} where={where} />
            ))}
          </ol>
        )}
        {where.topic === "machine" && <CloudBelow />}
      </div>
      <Input where={where} hasTurns={turns.length > 0} />
    </div>
  );
}
