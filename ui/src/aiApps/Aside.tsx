// "Requests from AI apps": first connections, tool calls, proposed
// pipelines and changes, and actions apps suggest, each with its countdown.
// Whatever an app wrote is drawn as text.
import { useState } from "react";

import { ActionCard } from "../actions/Cards";
import { usePageClock } from "../pageClock";
import { appViewStore } from "../stores/appView";
import { pipelineStore } from "../stores/pipelines";
import { asideItems, countdownText, secondsLeft, shortName, type Proposal, type Question } from "./model";
import { aiApps, useAiApps } from "./store";
import "./aiApps.css";

function Countdown({ expiresMs, now }: { expiresMs?: number | null; now: number }) {
  if (expiresMs == null) return null;
  return <span className="ai-countdown muted">{countdownText(secondsLeft(expiresMs, now))}</span>;
}

function QuestionCard({ question, now }: { question: Question; now: number }) {
  const deciding = useAiApps((s) => s.deciding[question.id] ?? false);
  const decide = (allow: boolean) => void aiApps().decide(question.id, allow);
  if (question.type === "pair") {
    return (
      <li className="action-card ai-request" data-request={question.id}>
        <div className="action-heading">
          <h4>{question.client} wants to use Vantrel</h4>
          <Countdown expiresMs={question.expiresMs} now={now} />
        </div>
        <p className="muted" title={question.launcher}>
          Started by {shortName(question.launcher ?? "")}
        </p>
        <p>If you allow it, it can read:</p>
        <ul>{(question.covers ?? []).map((c) => <li key={c}>{c}</li>)}</ul>
        <p>Not covered:</p>
        <ul>{(question.excludes ?? []).map((c) => <li key={c}>{c}</li>)}</ul>
        <p className="muted">The app may pass what it reads on to its own AI service. You can remove it any time in AI settings.</p>
        <div className="ask-buttons">
          <button className="primary" disabled={deciding} onClick={() => decide(true)}>
            Allow
          </button>
          <button disabled={deciding} onClick={() => decide(false)}>
            Don't allow
          </button>
        </div>
      </li>
    );
  }
  const asks =
    question.tool === "run_flow"
      ? `${question.client} asks to run this:`
      : question.tool === "get_pipeline"
        ? `${question.client} asks to read this pipeline, to suggest changes to it. It gets exactly this text if you allow it:`
        : `${question.client} asks for this. It gets exactly this text if you allow it:`;
  return (
    <li className="action-card ai-request" data-request={question.id}>
      <div className="action-heading">
        <h4>{question.title}</h4>
        <span className="action-badge medium">Goes to {question.client}</span>
      </div>
      <p>{asks}</p>
      <pre>{question.preview}</pre>
      <div className="ask-buttons">
        <button className="primary" disabled={deciding} onClick={() => decide(true)}>
          Allow
        </button>
        <button disabled={deciding} onClick={() => decide(false)}>
          Deny
        </button>
        <Countdown expiresMs={question.expiresMs} now={now} />
      </div>
    </li>
  );
}

function ProposalCard({ proposal, now }: { proposal: Proposal; now: number }) {
  const [opening, setOpening] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const dismiss = () => void aiApps().dismissProposal(proposal.id);
  if (proposal.outOfDate) {
    return (
      <li className="action-card ai-request" data-request={proposal.id}>
        <div className="action-heading">
          <p>
            {proposal.client}’s change to “{proposal.change?.pipeline ?? proposal.name}” is out of date: the pipeline changed in Vantrel.
          </p>
          <button className="panel-close" aria-label="Close" title="Close" onClick={dismiss}>
            ×
          </button>
        </div>
        <p className="muted">Ask {proposal.client} again if you still want it.</p>
      </li>
    );
  }
  const open = async () => {
    setOpening(true);
    setError(null);
    const pipelines = pipelineStore().getState();
    let failure: string | null = null;
    if (proposal.change) {
      appViewStore().getState().setView("pipelines");
      await pipelines.openChange(proposal.id);
    } else {
      failure = await pipelines.openProposal(proposal.id);
    }
    setError(failure);
    setOpening(false);
    await aiApps().loadStatus();
  };
  const change = proposal.change ?? null;
  return (
    <li className="action-card ai-request" data-request={proposal.id}>
      {change ? (
        <>
          <h4>
            {proposal.client} suggests changes to “{change.pipeline}”
          </h4>
          <ul>{change.lines.map((line, i) => <li key={i}>{line}</li>)}</ul>
        </>
      ) : (
        <>
          <h4>{proposal.client} suggests a pipeline</h4>
          <p className="ai-proposal-name">{proposal.name}</p>
          <ol>{proposal.steps.map((step, i) => <li key={i}>{step}</li>)}</ol>
          {proposal.moreSteps > 0 && <p className="muted">and {proposal.moreSteps} more</p>}
        </>
      )}
      {proposal.hasCode && (
        <p className="warning">
          Contains {change ? "new " : ""}code written by {proposal.client}. You see it before switching the pipeline on.
        </p>
      )}
      <p className="muted">
        {change
          ? "Open it to see the changes on the canvas. If you accept, the pipeline is switched off until you turn it on again."
          : `${proposal.binds > 0 ? "Open it to choose its accounts." : "Open it to look it over."} It's added switched off; nothing runs until you turn it on.`}
      </p>
      {error && <p className="error">{error}</p>}
      <div className="ask-buttons">
        <button className="primary" disabled={opening} onClick={() => void open()}>
          Open in Pipelines
        </button>
        <button disabled={opening} onClick={dismiss}>
          Dismiss
        </button>
        <Countdown expiresMs={proposal.expiresMs} now={now} />
      </div>
    </li>
  );
}

export default function RequestsAside() {
  const status = useAiApps((s) => s.status);
  const actionProposals = useAiApps((s) => s.proposals);
  const error = useAiApps((s) => s.error);
  const now = usePageClock(1_000);
  const items = asideItems(status, actionProposals, now);
  if (items.length === 0) return null;
  return (
    <aside className="ai-requests" aria-label="Requests from AI apps" aria-live="polite">
      <h2>Requests from AI apps</h2>
      <ul className="action-cards">
        {items.map((item) =>
          item.kind === "question" ? (
            <QuestionCard key={item.question.id} question={item.question} now={now} />
          ) : item.kind === "proposal" ? (
            <ProposalCard key={item.proposal.id} proposal={item.proposal} now={now} />
          ) : (
            <ActionCard
              key={item.proposal.id}
              proposal={item.proposal}
              onDismiss={() => aiApps().closeAction(item.proposal.id)}
              close={
                <button className="panel-close" aria-label="Close" title="Close" onClick={() => aiApps().closeAction(item.proposal.id)}>
                  ×
                </button>
              }
            />
          ),
        )}
      </ul>
      {error && <p className="error">{error}</p>}
    </aside>
  );
}
