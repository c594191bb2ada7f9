// The sound of a Play a sound step: a drop-down whose list (loaded on first
// opening) lets the user listen to each sound before choosing it.
import { lazy, Suspense, useState } from "react";

import { ask, descriptionOf, editConfig, fieldId, Hint, Row, schemaOf, text, useAnswer, Warn, type FieldProps } from "./common";
import { fieldLabel } from "./dispatch";
import type { Sounds } from "./sounds";

const SoundList = lazy(() => import("./SoundList"));

export const NO_SOUNDS = "Sounds need pw-play, paplay or aplay on this computer.";
const DEFAULT_SOUND = "chime";

// Without an answer the schema's own list stands in, less the computer's sounds.
function fromSchema(p: FieldProps): Sounds {
  const s = schemaOf(p.k, p.name);
  const ids = (Array.isArray(s.enum) ? s.enum : []) as string[];
  const labels = (Array.isArray(s.enumLabels) ? s.enumLabels : []) as string[];
  const vantrel = ids.map((id, i) => ({ id, label: labels[i] ?? id })).filter((x) => !x.id.startsWith("system:"));
  return { supported: true, muted: false, vantrel, system: [] };
}

export function SoundField(p: FieldProps) {
  const id = fieldId(p.node.id, p.name);
  const answer = useAnswer<Sounds>("sounds", () => ask("pipelines_sounds"));
  const [open, setOpen] = useState(false);
  const sounds = answer.value ?? fromSchema(p);
  if (!sounds.supported) return <p className="st-hint">{NO_SOUNDS}</p>;
  const stored = text(p.config[p.name]) || DEFAULT_SOUND;
  const all = [...sounds.vantrel, ...sounds.system];
  const chosen = all.find((x) => x.id === stored);
  const shown = chosen ? chosen.label : `${stored} (not on this computer)`;
  const choose = (sound: string) => {
    editConfig(p.node.id, p.name, (c) => ({ ...c, [p.name]: sound }));
    setOpen(false);
  };
  return (
    <Row label={fieldLabel(p.k, p.name)} htmlFor={id}>
      <div className="st-sound">
        <button
          type="button"
          id={id}
          className="st-input st-dropdown"
          aria-haspopup="listbox"
          aria-expanded={open}
          onClick={() => setOpen((o) => !o)}
          onKeyDown={(e) => {
            if (e.key === "ArrowDown" && !open) {
              e.preventDefault();
              setOpen(true);
            }
          }}
        >
          {shown}
        </button>
        {open && (
          <Suspense fallback={<div className="st-sound-list">Loading…</div>}>
            <SoundList
              sounds={sounds}
              chosen={stored}
              volume={text(p.config.volume) || "normal"}
              onChoose={choose}
              onClose={() => {
                setOpen(false);
                document.getElementById(id)?.focus();
              }}
            />
          </Suspense>
        )}
      </div>
      {sounds.muted && <Hint>Vantrel’s sounds are muted in Settings → Sounds: runs skip this step. Listen still plays.</Hint>}
      {!chosen && answer.value && <Warn>{`${stored} isn’t a sound on this computer; this step will fail until you pick another.`}</Warn>}
      <Hint>{descriptionOf(p.k, p.name)}</Hint>
    </Row>
  );
}
