// A pipeline's on/off switch, as the list and the header show it.
export function Switch({ on, label = false, onChange }: { on: boolean; label?: boolean; onChange: (on: boolean) => void }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      className={`pl-switch${on ? " on" : ""}`}
      title={on ? "On: runs on its own. Click to turn off." : "Off. Click to turn on."}
      onClick={(e) => {
        e.stopPropagation();
        onChange(!on);
      }}
    >
      <span className="pl-switch-knob" />
      {label && <span className="pl-switch-text">{on ? "On" : "Off"}</span>}
    </button>
  );
}
