// A setting drawn from its schema alone: a checkbox, a select, a number box,
// the code editor, or a text box that takes {{field}} references.
import { lazy, Suspense, useEffect, useState } from "react";

import { descriptionOf, editConfig, fieldId, Hint, onChoice, Row, schemaOf, text, type FieldProps } from "./common";
import { fieldLabel, numberValue } from "./dispatch";
import { RefText } from "./RefText";

const CodeEditor = lazy(() => import("./CodeEditor"));

export function PlainField({ node, k, config, name, disabled, hint }: FieldProps & { disabled?: boolean; hint?: string }) {
  const p = schemaOf(k, name);
  const id = fieldId(node.id, name);
  const label = fieldLabel(k, name);
  const description = hint ?? descriptionOf(k, name);
  const value = name in config ? config[name] : undefined;
  const set = (v: unknown) =>
    editConfig(node.id, name, (c) => {
      if (v === undefined || v === null || v === "") delete c[name];
      else c[name] = v;
      return c;
    });

  if (p.type === "boolean")
    return (
      <div className="st-field st-check">
        <label>
          <input type="checkbox" id={id} checked={value === true} disabled={disabled} onChange={(e) => set(e.target.checked)} /> {label}
        </label>
        <Hint>{description}</Hint>
      </div>
    );
  if (Array.isArray(p.enum)) {
    const labels = Array.isArray(p.enumLabels) ? (p.enumLabels as string[]) : null;
    const values = p.enum as unknown[];
    const shown = value ?? k.defaultConfig?.[name];
    const at = values.findIndex((v) => v === shown);
    return (
      <Row label={label} htmlFor={id}>
        <select id={id} className="st-input" value={at < 0 ? "" : String(at)} disabled={disabled} {...onChoice((v) => set(values[Number(v)]))}>
          {at < 0 && <option value="">Choose…</option>}
          {values.map((v, i) => (
            <option key={String(v)} value={String(i)}>
              {labels?.[i] ?? String(v)}
            </option>
          ))}
        </select>
        <Hint>{description}</Hint>
      </Row>
    );
  }
  if (p.type === "integer" || p.type === "number")
    return (
      <Row label={label} htmlFor={id}>
        <NumberBox id={id} value={value} integer={p.type === "integer"} min={p.minimum} max={p.maximum} disabled={disabled} onValue={set} />
        <Hint>{description}</Hint>
      </Row>
    );
  if (p.format === "code")
    return (
      <Row label={label} htmlFor={id}>
        <Suspense fallback={<textarea className="st-input st-code-wait" rows={14} readOnly value={text(value)} />}>
          <CodeEditor id={id} value={text(value)} maxLength={typeof p.maxLength === "number" ? p.maxLength : undefined} onValue={set} />
        </Suspense>
        <Hint>{description}</Hint>
      </Row>
    );
  return (
    <Row label={label} htmlFor={id}>
      <RefText
        nodeId={node.id}
        keyName={name}
        config={config}
        id={id}
        multiline={p.format === "textarea"}
        maxLength={typeof p.maxLength === "number" ? p.maxLength : undefined}
        wants={Array.isArray(p["x-fields"]) ? (p["x-fields"] as string[]) : undefined}
        disabled={disabled}
      />
      <Hint>{description}</Hint>
    </Row>
  );
}

interface NumberProps {
  id: string;
  value: unknown;
  integer: boolean;
  min: unknown;
  max: unknown;
  disabled?: boolean;
  onValue: (v: number | string | undefined) => void;
}

// Keeps what the user typed while it isn't a number yet; an empty box removes
// the setting rather than storing 0.
function NumberBox({ id, value, integer, min, max, disabled, onValue }: NumberProps) {
  const stored = value === undefined || value === null ? "" : String(value);
  const [typed, setTyped] = useState(stored);
  useEffect(() => {
    // Another change of the setting (undo, another window) shows; the user's
    // own typing stays as typed.
    setTyped((t) => {
      const n = numberValue(t);
      return ("remove" in n ? "" : String(n.value)) === stored ? t : stored;
    });
  }, [stored]);
  return (
    <input
      id={id}
      className="st-input"
      // A text box: a number input hides what isn't a number.
      type="text"
      inputMode="decimal"
      data-number={integer ? "integer" : "number"}
      title={range(min, max, integer)}
      value={typed}
      disabled={disabled}
      autoComplete="off"
      spellCheck={false}
      onChange={(e) => {
        setTyped(e.target.value);
        const n = numberValue(e.target.value);
        onValue("remove" in n ? undefined : n.value);
      }}
    />
  );
}

function range(min: unknown, max: unknown, integer: boolean): string | undefined {
  const whole = integer ? "A whole number" : "A number";
  if (typeof min === "number" && typeof max === "number") return `${whole} from ${min} to ${max}`;
  if (typeof min === "number") return `${whole} of at least ${min}`;
  if (typeof max === "number") return `${whole} up to ${max}`;
  return undefined;
}
