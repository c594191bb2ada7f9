import type { AppSample } from "./model";

// While frozen, a table keeps the ids it showed and fills them with current
// values; an id that disappears drops out, one that left the top stays.
export function frozenRows(live: AppSample[], all: AppSample[], frozen: boolean, captured: string[]) {
  if (!frozen) return { rows: live, ids: [] as string[] };
  if (captured.length === 0) return { rows: live, ids: live.map((a) => a.id) };
  const byId = new Map(all.map((a) => [a.id, a]));
  const rows = captured.map((id) => byId.get(id)).filter((a): a is AppSample => a !== undefined);
  return { rows, ids: rows.map((a) => a.id) };
}
