// The open list of sounds, grouped, with a Listen button on every row.
// ↓ ↑ Home End move, Enter chooses, Space plays, Escape closes, Tab leaves.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";

import { ask } from "./common";
import type { Sound, Sounds } from "./sounds";

interface Props {
  sounds: Sounds;
  chosen: string;
  volume: string;
  onChoose: (id: string) => void;
  onClose: () => void;
}

export default function SoundList({ sounds, chosen, volume, onChoose, onClose }: Props) {
  const rows = [...sounds.vantrel, ...sounds.system];
  const [at, setAt] = useState(Math.max(0, rows.findIndex((r) => r.id === chosen)));
  const [playing, setPlaying] = useState<string | null>(null);
  const [waiting, setWaiting] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const list = useRef<HTMLDivElement>(null);
  useEffect(() => list.current?.focus(), []);
  useEffect(() => {
    list.current?.querySelector(`[data-row="${at}"]`)?.scrollIntoView({ block: "nearest" });
  }, [at]);

  const listen = async (sound: string) => {
    if (playing) {
      setWaiting(sound);
      return;
    }
    setPlaying(sound);
    setError(null);
    try {
      await ask("pipelines_play_sound", { sound, volume });
    } catch (e) {
      setError(String(e));
    }
    setPlaying(null);
    setWaiting(null);
  };
  const keys = (e: KeyboardEvent) => {
    const last = rows.length - 1;
    const move: Record<string, number> = { ArrowDown: Math.min(last, at + 1), ArrowUp: Math.max(0, at - 1), Home: 0, End: last };
    if (e.key in move) {
      e.preventDefault();
      setAt(move[e.key]);
    } else if (e.key === "Enter") {
      e.preventDefault();
      if (rows[at]) onChoose(rows[at].id);
    } else if (e.key === " ") {
      e.preventDefault();
      if (rows[at]) void listen(rows[at].id);
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      onClose();
    } else if (e.key === "Tab") onClose();
  };
  let index = -1;
  const group = (title: string, items: Sound[]) =>
    items.length === 0 ? null : (
      <div role="group" aria-label={title}>
        <div className="st-sound-group">{title}</div>
        {items.map((s) => {
          const i = ++index;
          return (
            <div
              key={s.id}
              role="option"
              data-row={i}
              data-sound={s.id}
              aria-selected={i === at}
              className={`st-sound-row${i === at ? " active" : ""}`}
              onMouseEnter={() => setAt(i)}
              onClick={() => onChoose(s.id)}
            >
              <span className="st-sound-check">{s.id === chosen ? "✓" : ""}</span>
              <span className="st-sound-name">{s.label}</span>
              <button
                type="button"
                tabIndex={-1}
                title={waiting === s.id ? "Waiting for the sound playing now" : undefined}
                onClick={(e) => {
                  e.stopPropagation();
                  void listen(s.id);
                }}
              >
                {playing === s.id ? "Playing…" : "Listen"}
              </button>
            </div>
          );
        })}
      </div>
    );
  return (
    <div ref={list} className="st-sound-list" role="listbox" tabIndex={0} aria-activedescendant={undefined} onKeyDown={keys}>
      {group("Vantrel", sounds.vantrel)}
      {group("This computer", sounds.system)}
      {error && <p className="st-hint error">{error}</p>}
    </div>
  );
}
