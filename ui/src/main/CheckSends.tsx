import type { UpdateStatus } from "./updates";

// What one update check sends, as the consent dialog and Settings say it.
export function CheckSends({ status }: { status: UpdateStatus }) {
  return (
    <div className="check-sends">
      <p>Each check downloads a small file from {status.endpoint ?? ""}. It sends:</p>
      <ul>
        {(status.sends ?? []).map((item, i) => (
          <li key={i}>{item}</li>
        ))}
      </ul>
      <p>Nothing else is sent: no usage, and nothing about your pipelines.</p>
    </div>
  );
}
