// The guided builder in the Ask panel: the user says what the pipeline
// should do, the local AI plans it (previewed as ghosts on the canvas), the
// builder asks one question at a time about accounts and details, then
// places the plan.
import { useEffect, type KeyboardEvent } from "react";
import { createStore, useStore } from "zustand";

import { ask } from "../ask/store";
import { kindOf } from "../graph/catalogue";
import { pipelineStore, usePipelines, useRegistry } from "../stores/pipelines";
import type { Registry, WorkflowSummary } from "../types/pipelines";
import { ICONS } from "../pipelines/icons";
import { OllamaHelp, planAgain, tooSmallText } from "./PlanPanel";
import {
  accountKindName,
  answerField,
  answerText,
  chooseAccount,
  pickedSettings,
  planQuestions,
  questionCount,
  suitingAccounts,
  type Question,
} from "./questions";
import { builderTarget, deletedOnCancel, type Plan, type PlanState } from "./stages";
import "./planner.css";

export const SAMPLES = [
  "When a new email arrives, notify my Telegram",
  "Every morning at 9, summarize my calendar and send it to me",
  "When a file lands in Downloads, move it to a folder",
];
const SAY_IT = " Say it in a sentence. The local AI picks the steps, then I'll ask about the accounts and details it needs.";

interface BuilderState {
  text: string;
  made: string | null;
  // The plan generation the questions were made for.
  generation: number;
  questions: Question[];
  at: number;
  // The user's turn for each answered question.
  answered: (string | null)[];
  // The plan as it was placed, for what is still needed.
  placed: Plan | null;
}

const fresh = (): BuilderState => ({ text: "", made: null, generation: -1, questions: [], at: 0, answered: [], placed: null });
export const builderStore = createStore<BuilderState>()(() => fresh());
const useBuilder = <T,>(pick: (s: BuilderState) => T) => useStore(builderStore, pick);
const pipes = () => pipelineStore().getState();

function closeBuilder() {
  builderStore.setState(fresh());
  ask().store.setState({ helper: false, helperInto: null });
}

// Cancel: planning stops, and a pipeline the builder made goes while it is still empty.
export async function cancelBuilder() {
  const { made } = builderStore.getState();
  const p = pipes().plan;
  if (p?.guided) pipes().closePlan();
  const gone = deletedOnCancel(made, pipes().workflows);
  closeBuilder();
  if (gone) await pipes().remove(gone);
}

async function planIt(request: string, into: string | null) {
  const text = request.trim();
  if (!text) return;
  const s = pipes();
  const current = s.workflows.find((w) => w.id === s.currentId) ?? null;
  const target = builderTarget(into, current, s.workflows);
  let id: string | null;
  if ("make" in target) {
    id = builderStore.getState().made ?? (await s.create(undefined, false));
    if (!id) return;
    builderStore.setState({ made: id });
  } else {
    id = target.into;
  }
  if (pipes().currentId !== id) await pipes().select(id);
  builderStore.setState({ generation: -1, questions: [], at: 0, answered: [], placed: null });
  await pipes().planRequest(text, { guided: true, workflowId: id });
}

export default function Builder() {
  const into = useBuilderInto();
  const w = usePipelines((s) => (into ? (s.workflows.find((x) => x.id === into) ?? null) : null));
  const p = usePipelines((s) => (s.plan?.guided ? s.plan : null));
  const cat = useRegistry();
  const generation = useBuilder((s) => s.generation);
  // Questions are asked about the plan as the planner answered it.
  useEffect(() => {
    if (p?.stage === "ready" && cat && p.generation !== generation)
      builderStore.setState({ generation: p.generation, questions: planQuestions(cat, p.plan), at: 0, answered: [] });
  }, [p?.stage, p?.generation, cat]);
  return (
    <section className="ask-card pn-builder" aria-label="Pipeline helper" data-panel="builder">
      <div className="pn-bar">
        <strong>{w ? `Add to “${w.name}” with AI` : "Create a pipeline with AI"}</strong>
        <button type="button" onClick={() => void cancelBuilder()}>
          Cancel
        </button>
      </div>
      <ol className="turns pn-turns">
        <li className="turn assistant">
          <p>
            {w ? "What should it add?" : "What should the pipeline do?"}
            {SAY_IT}
          </p>
        </li>
        {p ? <Planned p={p} cat={cat} /> : <RequestBox into={into} />}
      </ol>
    </section>
  );
}

const useBuilderInto = () => {
  const into = useStore(ask().store, (s) => s.helperInto);
  return usePipelines((s) => (into && s.workflows.some((w) => w.id === into) ? into : null));
};

function RequestBox({ into }: { into: string | null }) {
  const text = useBuilder((s) => s.text);
  const send = () => void planIt(builderStore.getState().text, into);
  const keys = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      send();
    }
  };
  return (
    <li className="turn pn-ask-box">
      <textarea
        rows={3}
        aria-label="What it should do"
        placeholder="I'd like to check for new emails and notify my Telegram"
        value={text}
        autoFocus
        onChange={(e) => builderStore.setState({ text: e.target.value })}
        onKeyDown={keys}
      />
      <ul className="ask-questions">
        {SAMPLES.map((s) => (
          <li key={s}>
            <button type="button" onClick={() => builderStore.setState({ text: s })}>
              {s}
            </button>
          </li>
        ))}
      </ul>
      <div className="ask-buttons">
        <button type="button" className="primary" disabled={text.trim() === ""} onClick={send}>
          Plan it
        </button>
      </div>
      <p className="muted">Runs on the local AI. Nothing leaves this computer.</p>
    </li>
  );
}

function Planned({ p, cat }: { p: PlanState; cat: Registry | null }) {
  return (
    <>
      <li className="turn user">
        <p>{p.request}</p>
      </li>
      {(p.stage === "checking" || p.stage === "planning") && (
        <li className="turn assistant" data-pending="">
          <p className="muted">Choosing the steps, then their settings…</p>
        </li>
      )}
      {p.stage === "tooSmall" && (
        <li className="turn assistant">
          <p>{tooSmallText(p.model, p.suggestion)}</p>
          <div className="ask-buttons">
            <button type="button" onClick={() => planAgain(p, true)}>
              Try anyway
            </button>
          </div>
        </li>
      )}
      {p.stage === "error" && (
        <li className="turn assistant">
          <p className="error">{p.message}</p>
          <OllamaHelp />
          <TryAgain p={p} />
        </li>
      )}
      {p.stage === "ready" && cat && <Ready p={p} cat={cat} />}
      {p.stage === "placed" && cat && <Placed p={p} cat={cat} />}
    </>
  );
}

function TryAgain({ p }: { p: PlanState }) {
  return (
    <div className="ask-buttons">
      <button type="button" onClick={() => planAgain(p)}>
        Try again
      </button>
    </div>
  );
}

function Ready({ p, cat }: { p: Extract<PlanState, { stage: "ready" }>; cat: Registry }) {
  const plan = p.plan;
  const questions = useBuilder((s) => s.questions);
  const at = useBuilder((s) => s.at);
  const answered = useBuilder((s) => s.answered);
  const ready = useBuilder((s) => s.generation === p.generation);
  if (plan.nodes.length === 0 || plan.steps.length === 0) {
    return (
      <li className="turn assistant">
        <p>Nothing in Vantrel does this yet. Try saying it another way.</p>
        <TryAgain p={p} />
      </li>
    );
  }
  return (
    <>
      <li className="turn assistant" data-turn="plan">
        <p>{plan.summary.trim() || "Here's a plan."}</p>
        <ol className="pn-steps">
          {plan.steps.map((id) => {
            const n = plan.nodes.find((x) => x.id === id)!;
            const k = kindOf(cat, n.typeId);
            const missing = n.typeId === "core.note" ? missingOf(String(n.config?.text ?? "")) : null;
            return (
              <li key={id}>
                <span className="pl-icon" aria-hidden>
                  {ICONS[k?.icon ?? ""] ?? "▸"}
                </span>{" "}
                {missing !== null ? `Missing: ${missing}` : (k?.name ?? n.typeId)}
              </li>
            );
          })}
        </ol>
        <p className="muted">It's on the canvas as a preview. Nothing is added yet.</p>
        {p.model?.fit === "small" && <p className="muted">A small model planned this: check each step.</p>}
        {plan.warnings.map((warning, i) => (
          <p key={i} className="pl-warn">
            {warning}
          </p>
        ))}
      </li>
      {ready &&
        questions.slice(0, at).map((_q, i) => (
          <li key={i} className="turn user pn-answered">
            <button type="button" title="Change this answer" onClick={() => builderStore.setState({ at: i })}>
              {answered[i] ?? "Later"}
            </button>
          </li>
        ))}
      {ready && at < questions.length && <Asking key={at} q={questions[at]} i={at} n={questions.length} plan={plan} />}
      {ready && at >= questions.length && <End p={p} cat={cat} asked={questions.length > 0} />}
    </>
  );
}

const missingOf = (note: string) => {
  const m = /^Missing step: (.*?)\. No Vantrel step/.exec(note);
  return m ? m[1] : note;
};

// One answer given: the plan changes, the turn is kept, the next question comes.
function answer(i: number, turn: string, plan: Plan | null) {
  if (plan) pipes().setReadyPlan(plan);
  builderStore.setState((s) => {
    const answered = s.answered.slice();
    answered[i] = turn;
    return { answered, at: i + 1 };
  });
}

function Asking({ q, i, n, plan }: { q: Question; i: number; n: number; plan: Plan }) {
  const accounts = usePipelines((s) => s.accounts);
  const back = i > 0 ? () => builderStore.setState({ at: i - 1 }) : null;
  const node = plan.nodes.find((x) => x.id === q.nodeId);
  if (q.kind === "account") {
    const list = suitingAccounts(q, accounts);
    const chosen = node?.accountRef ?? "";
    return (
      <li className="turn assistant pn-question" data-question="account">
        <p className="muted">{questionCount(q, i, n)}</p>
        <p>{q.text}</p>
        {list.length === 0 ? (
          <p className="muted">No {q.provider} account is connected yet.</p>
        ) : (
          <select
            aria-label={q.text}
            value={chosen}
            onChange={(e) => pipes().setReadyPlan(chooseAccount(plan, q.nodeId, e.target.value || null))}
          >
            <option value="">Choose…</option>
            {list.map((a) => (
              <option key={a.id} value={a.id}>
                {a.label}
              </option>
            ))}
          </select>
        )}
        <div className="ask-buttons">
          {back && (
            <button type="button" onClick={back}>
              Back
            </button>
          )}
          {chosen ? (
            <button type="button" className="primary" onClick={() => answer(i, list.find((a) => a.id === chosen)?.label ?? chosen, null)}>
              Next
            </button>
          ) : (
            <button type="button" onClick={() => answer(i, "Later", null)}>
              Decide later
            </button>
          )}
        </div>
      </li>
    );
  }
  const value = node?.config?.[q.key];
  const boolean = q.schema.type === "boolean";
  const set = (v: unknown) => pipes().setReadyPlan(answerField(plan, q.nodeId, q.key, v));
  const given = boolean ? value === true || value === false : value !== undefined && value !== null && answerText(value).trim() !== "";
  return (
    <li className="turn assistant pn-question" data-question="field">
      <p className="muted">{questionCount(q, i, n)}</p>
      <p>{q.text}</p>
      <Field q={q} value={value} set={set} />
      <div className="ask-buttons">
        {back && (
          <button type="button" onClick={back}>
            Back
          </button>
        )}
        <button type="button" className="primary" disabled={!given && !boolean} onClick={() => answer(i, answerText(boolean ? value === true : value), null)}>
          Next
        </button>
        {q.required ? (
          <button type="button" onClick={() => answer(i, "Later", null)}>
            Later
          </button>
        ) : (
          <button type="button" onClick={() => answer(i, "Skip", boolean ? null : answerField(plan, q.nodeId, q.key, null))}>
            Skip
          </button>
        )}
      </div>
    </li>
  );
}

function Field({ q, value, set }: { q: Extract<Question, { kind: "field" }>; value: unknown; set(v: unknown): void }) {
  const label = q.schema.title ?? q.key;
  if (q.schema.type === "boolean")
    return (
      <label className="pn-field">
        <input type="checkbox" checked={value === true} onChange={(e) => set(e.target.checked)} /> {label}
      </label>
    );
  if (Array.isArray(q.schema.enum))
    return (
      <select aria-label={label} value={String(value ?? "")} onChange={(e) => set(e.target.value)}>
        <option value="">Choose…</option>
        {q.schema.enum.map((v) => (
          <option key={String(v)} value={String(v)}>
            {String(v)}
          </option>
        ))}
      </select>
    );
  const list = q.schema.type === "array";
  const number = q.schema.type === "number" || q.schema.type === "integer";
  return (
    <input
      className="pn-field"
      aria-label={label}
      placeholder={label}
      value={list && Array.isArray(value) ? value.join(", ") : String(value ?? "")}
      onChange={(e) => {
        const t = e.target.value;
        if (list) set(t.split(",").map((x) => x.trim()).filter(Boolean));
        else if (number && t.trim() !== "" && Number.isFinite(Number(t))) set(Number(t));
        else set(t);
      }}
    />
  );
}

function End({ p, cat, asked }: { p: Extract<PlanState, { stage: "ready" }>; cat: Registry; asked: boolean }) {
  const picked = pickedSettings(cat, p.plan);
  const questions = useBuilder((s) => s.questions);
  const add = async () => {
    builderStore.setState({ placed: pipes().plan?.stage === "ready" ? (pipes().plan as typeof p).plan : null });
    await pipes().acceptPlan();
  };
  return (
    <li className="turn assistant" data-turn="end">
      <p>
        {asked ? "That's everything I need." : "Nothing to ask: it's ready."} Add it to the pipeline? It stays off until you switch it on.
      </p>
      {picked.length > 0 && (
        <>
          <p>Still to choose in a step's settings:</p>
          <ul>
            {picked.map((line, i) => (
              <li key={i}>{line}</li>
            ))}
          </ul>
        </>
      )}
      <div className="ask-buttons">
        <button type="button" className="primary" onClick={() => void add()}>
          Add to the pipeline
        </button>
        {questions.length > 0 && (
          <button type="button" onClick={() => builderStore.setState({ at: questions.length - 1 })}>
            Back
          </button>
        )}
        <button type="button" onClick={() => planAgain(p)}>
          Try again
        </button>
      </div>
    </li>
  );
}

function Placed({ p, cat }: { p: Extract<PlanState, { stage: "placed" }>; cat: Registry }) {
  const plan = useBuilder((s) => s.placed);
  const w = usePipelines((s) => s.workflows.find((x) => x.id === p.workflowId) ?? null) as WorkflowSummary | null;
  const unchosen = (w?.nodes ?? []).filter((n) => p.ids.includes(n.id) && kindOf(cat, n.typeId)?.kind === "account" && !n.accountRef);
  const needed = (plan?.needed ?? []).filter((x) => !unchosen.some((n) => n.id === x.nodeId));
  const done = () => {
    pipes().closePlan();
    closeBuilder();
  };
  const undo = () => {
    void pipes().undoPlacing();
    builderStore.setState({ generation: -1, questions: [], at: 0, answered: [], placed: null });
  };
  return (
    <li className="turn assistant" data-turn="placed">
      <p>
        <strong>{w?.name ?? ""}</strong>
      </p>
      <p>
        {p.paused && "I switched it off so nothing runs before you've checked it. "}
        Switch it on when you're ready.
      </p>
      {(needed.length > 0 || unchosen.length > 0) && (
        <>
          <p>Before it can run:</p>
          <ul>
            {needed.map((x) => (
              <li key={x.nodeId}>
                {x.name}: {x.items.join("; ")}
              </li>
            ))}
            {unchosen.map((n) => (
              <li key={n.id}>
                <button type="button" onClick={() => pipes().selectNode(n.id)}>
                  Choose the {accountKindName(cat, n)}
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
      <div className="ask-buttons">
        <button type="button" className="primary" onClick={done}>
          Done
        </button>
        <button type="button" onClick={undo}>
          Undo
        </button>
      </div>
    </li>
  );
}
