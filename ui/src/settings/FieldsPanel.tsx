// "Fields you can use": what the steps before hand on, the trigger's fields
// and the step's own, each a button that puts {{token}} where the user typed.
import { useContext, useState } from "react";

import { tabKeys, tabStop } from "../tabs";
import { putWhereTyping, Refs } from "./RefText";
import { fieldCount, GROUP_ORDER, type FieldDoc, type FieldGroup, type GroupName } from "./refs";

function groupTitle(name: GroupName, g: FieldGroup): string {
  const names = g.names.join(", ");
  if (name === "trigger") return names ? `From the trigger (${names})` : "From the trigger";
  if (name === "own") return names ? `From ${names}` : "From this step";
  return names ? `From ${names}` : "From the step before";
}

function FieldButton({ token, f, onPut }: { token: string; f: FieldDoc; onPut: (token: string) => void }) {
  const bits = [
    f.about ?? "",
    f.example ? ` · e.g. ${f.example}` : "",
    f.mayBeEmpty ? " · may be empty" : "",
    f.mark ? " · stays on this computer" : "",
  ].join("");
  return (
    <li>
      <button type="button" className="st-token-button" data-token={token} onMouseDown={(e) => e.preventDefault()} onClick={() => onPut(token)}>
        {`{{${token}}}`}
      </button>
      {bits && <span className="pl-muted"> {bits}</span>}
    </li>
  );
}

function Group({ name, g, onPut }: { name: GroupName; g: FieldGroup; onPut: (token: string) => void }) {
  const [tab, setTab] = useState(0);
  const only = g.only ?? [];
  const several = g.from.length > 1;
  return (
    <section className="st-group" data-group={name}>
      <h4>{groupTitle(name, g)}</h4>
      {several && (
        <p className="st-hint">
          {name === "trigger"
            ? "Each run fills these from the trigger that started it."
            : "Each run fills these from the step it came through."}
        </p>
      )}
      {g.more && <p className="st-hint">{g.more}</p>}
      <ul className="st-fields">
        {g.fields.map((f) => (
          <FieldButton key={f.name} token={g.prefix + f.name} f={f} onPut={onPut} />
        ))}
      </ul>
      {only.length > 0 && (
        <div className="st-only">
          <h5>Only from one of them</h5>
          <div role="tablist" onKeyDown={tabKeys}>
            {only.map((o, i) => (
              <button key={o.from} type="button" role="tab" aria-selected={i === tab} tabIndex={tabStop(i === tab)} onClick={() => setTab(i)}>
                {o.name}
              </button>
            ))}
          </div>
          <p className="st-hint">
            {name === "trigger"
              ? "These are empty in runs another trigger starts."
              : "These are empty when the run comes from another step."}
          </p>
          <ul className="st-fields">
            {(only[Math.min(tab, only.length - 1)]?.fields ?? []).map((f) => (
              <FieldButton key={f.name} token={g.prefix + f.name} f={f} onPut={onPut} />
            ))}
          </ul>
        </div>
      )}
    </section>
  );
}

export function FieldsPanel({ nodeId }: { nodeId: string }) {
  const { fields, typing } = useContext(Refs);
  const count = fieldCount(fields);
  const [note, setNote] = useState(false);
  // The fields come a moment after the column opens: their line is kept
  // from the start, so the settings under it don't move from under a click.
  if (!fields || count === 0) return <div className="st-fields-panel" aria-hidden="true">{"\u00a0"}</div>;
  const onPut = (token: string) => setNote(!putWhereTyping(typing.current, nodeId, token));
  return (
    <details className="st-fields-panel" data-piece="fields">
      <summary>
        Fields you can use <span className="st-count">{count}</span>
      </summary>
      <p className={`st-hint${note ? " pl-warn" : ""}`}>
        {typing.current?.nodeId === nodeId && !note
          ? "Click one to put it where you were typing, or type {{ in a setting."
          : "Click in a setting, then on a field to put it there, or type {{ in a setting."}
      </p>
      {GROUP_ORDER.map((name) => {
        const g = fields[name];
        return g && (g.fields.length > 0 || (g.only ?? []).length > 0 || g.more) ? <Group key={name} name={name} g={g} onPut={onPut} /> : null;
      })}
    </details>
  );
}
