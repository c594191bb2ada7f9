import { CheckSends } from "./CheckSends";
import { Sheet } from "./Sheet";
import { setConsent, useUpdates } from "./updates";

export default function UpdateConsent() {
  const status = useUpdates((s) => s.status);
  const error = useUpdates((s) => s.error);
  if (!status) return null;
  return (
    <Sheet label="Update checks">
      <h2>Check for new versions?</h2>
      <p>Vantrel can look for a new version once a day and tell you when one is out. Nothing is installed without asking you first.</p>
      <CheckSends status={status} />
      <p>You can change this any time in Settings → Updates, and check by hand there too.</p>
      {error && <p className="error">{error}</p>}
      <div className="sheet-buttons">
        <button onClick={() => setConsent(false)}>Don't check</button>
        <button className="primary" onClick={() => setConsent(true)}>
          Check once a day
        </button>
      </div>
    </Sheet>
  );
}
