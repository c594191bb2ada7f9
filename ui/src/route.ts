// Which window this page is, from the query of its address; first match wins.
export type WindowKind = "ghost" | "feed" | "approvals" | "pipeline" | "main";

export function route(search: string): WindowKind {
  const query = new URLSearchParams(search);
  if (query.has("ghost")) return "ghost";
  if (query.has("feed")) return "feed";
  if (query.has("approvals")) return "approvals";
  if (query.get("pipeline")) return "pipeline";
  return "main";
}
