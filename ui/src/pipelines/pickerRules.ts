// The node picker's rules: which kinds fit, how they are browsed, where the
// picker starts and how a list is split into sections.
import type { Graph, NodeType, Registry } from "../types/pipelines";
import { kindOf, searchKinds } from "../graph/catalogue";
import { hangs, joins } from "../graph/connect";

export interface SubGroup {
  label: string;
  prefixes: string[];
  not?: string[];
  account?: boolean;
}

export const SUB_GROUPS: Record<string, SubGroup[]> = {
  monitoring: [
    { label: "Google Cloud", prefixes: ["gcloud.", "google.cloud"] },
    { label: "Azure", prefixes: ["azure.", "microsoft.azure"] },
    { label: "AWS", prefixes: ["aws."] },
  ],
  containers: [
    { label: "Docker Hub", prefixes: ["dockerhub.", "docker."] },
    { label: "GitHub Container Registry", prefixes: ["ghcr."] },
    { label: "Google Artifact Registry", prefixes: ["gar.", "artifact."] },
    { label: "Azure Container Registry", prefixes: ["acr."] },
    { label: "Amazon ECR", prefixes: ["ecr."] },
    { label: "Other registry (OCI)", prefixes: ["oci."] },
    { label: "Deployments (Cloud Run, ECS, Container Apps)", prefixes: ["cloudrun.", "ecs.", "aca."] },
  ],
  google: [
    { label: "Gmail", prefixes: ["gmail.", "google.gmail"] },
    { label: "Google Drive", prefixes: ["drive.", "google.drive"], not: ["drive.trigger.comment_docs", "drive.trigger.comment_sheets"] },
    { label: "Google Docs", prefixes: ["docs.", "drive.trigger.comment_docs"] },
    { label: "Google Sheets", prefixes: ["sheets.", "drive.trigger.comment_sheets"] },
    { label: "Google Calendar", prefixes: ["calendar.", "google.calendar"] },
    { label: "Google account and sign-in", prefixes: ["google.provider", "google.account"], account: true },
  ],
  microsoft: [
    { label: "Outlook mail", prefixes: ["outlook.", "microsoft.outlook"], not: ["outlook.calendar."] },
    { label: "Outlook calendar", prefixes: ["outlook.calendar.", "microsoft.calendar"] },
    { label: "OneDrive", prefixes: ["onedrive.", "microsoft.onedrive"] },
    { label: "Microsoft To Do", prefixes: ["todo.", "microsoft.todo"] },
    { label: "Microsoft account and sign-in", prefixes: ["microsoft.provider", "microsoft.account"], account: true },
  ],
  mail: [
    { label: "Gmail, iCloud, Proton, Zoho and others (app password)", prefixes: ["mail."] },
    { label: "Fastmail", prefixes: ["fastmail."] },
  ],
  local: [
    { label: "Schedules", prefixes: ["local.schedule."] },
    { label: "Files and folders", prefixes: ["local.file.", "local.folder."] },
    { label: "Clipboard", prefixes: ["local.clipboard."] },
    { label: "Apps and activity", prefixes: ["local.machine.", "local.app.", "local.cpu.", "local.connections."] },
  ],
};

export const subGroupOf = (k: NodeType): SubGroup | undefined =>
  (SUB_GROUPS[k.category] ?? []).find(
    (g) => g.prefixes.some((p) => k.typeId.startsWith(p)) && !(g.not ?? []).some((p) => k.typeId.startsWith(p)),
  );

export interface End {
  nodeId: string;
  port: string;
}

// The kinds that fit after an output, before an input, or anywhere.
export function fittingKinds(cat: Registry, graph: Graph, from?: End | null, to?: End | null): NodeType[] {
  const listed = cat.types.filter((k) => !k.hidden);
  if (from) {
    const source = graph.nodes.find((n) => n.id === from.nodeId);
    const sk = kindOf(cat, source?.typeId);
    const out = sk?.outputs.find((p) => p.id === from.port);
    if (!sk || !out) return [];
    return listed.filter((k) =>
      k.inputs.some((i) => i.id !== "via" && joins(out.dataType, i.dataType) && (i.dataType !== "account" || hangs(cat, sk, k))),
    );
  }
  if (to) {
    const target = graph.nodes.find((n) => n.id === to.nodeId);
    const tk = kindOf(cat, target?.typeId);
    const input = tk?.inputs.find((p) => p.id === to.port);
    if (!tk || !input) return [];
    if (input.id === "via") return listed.filter((k) => k.typeId === tk.linksFrom);
    return listed.filter((k) =>
      k.outputs.some((o) => joins(o.dataType, input.dataType) && (input.dataType !== "account" || hangs(cat, k, tk))),
    );
  }
  return listed;
}

export const FLAT_MOST = 10;

export interface Level {
  category: string | null;
  sub: string | null;
}

// Where browsing starts: the flat list, inside the one category all fitting
// kinds share (and its only sub-group), or the top.
export function startLevel(fitting: NodeType[], nextTo: boolean): Level | "flat" {
  if (!nextTo) return { category: null, sub: null };
  if (fitting.length <= FLAT_MOST) return "flat";
  const categories = new Set(fitting.map((k) => k.category));
  if (categories.size !== 1) return { category: null, sub: null };
  const category = [...categories][0];
  const subs = new Set(fitting.map((k) => subGroupOf(k)?.label ?? null));
  if (subs.size === 1 && !subs.has(null)) return { category, sub: [...subs][0] };
  return { category, sub: null };
}

export const depth = (l: Level) => (l.category === null ? 0 : l.sub === null ? 1 : 2);

export const nodesText = (n: number) => `${n} node${n === 1 ? "" : "s"}`;

export type Row =
  | { type: "category"; id: string; label: string; line: string }
  | { type: "sub"; label: string; line: string }
  | { type: "kind"; kind: NodeType };

// The categories at the top level, each with its line.
export function topRows(cat: Registry, fitting: NodeType[], nextTo: boolean): Row[] {
  const rows: Row[] = [];
  for (const c of cat.categories) {
    const kinds = fitting.filter((k) => k.category === c.id);
    if (kinds.length === 0 && (nextTo || c.id === "canvas")) continue;
    let line: string;
    if (c.coming && c.note) line = "Not available yet";
    else if (c.coming) line = `Arrives in ${c.coming}`;
    else {
      const subs = (SUB_GROUPS[c.id] ?? []).filter((g) => !g.account && kinds.some((k) => subGroupOf(k) === g));
      line = subs.length ? subs.map((g) => g.label).join(", ") : kinds.length ? nodesText(kinds.length) : "Nothing here yet";
    }
    rows.push({ type: "category", id: c.id, label: c.label, line });
  }
  return rows;
}

// Inside a category: its sub-groups, then its kinds in none; inside a
// sub-group: its kinds.
export function levelRows(fitting: NodeType[], level: Level): Row[] {
  const kinds = fitting.filter((k) => k.category === level.category);
  if (level.sub !== null) return kinds.filter((k) => subGroupOf(k)?.label === level.sub).map((kind) => ({ type: "kind", kind }));
  const rows: Row[] = [];
  for (const g of SUB_GROUPS[level.category ?? ""] ?? []) {
    const n = kinds.filter((k) => subGroupOf(k) === g).length;
    if (n > 0) rows.push({ type: "sub", label: g.label, line: nodesText(n) });
  }
  for (const kind of kinds) if (!subGroupOf(kind)) rows.push({ type: "kind", kind });
  return rows;
}

// What an empty category says.
export function emptyCategoryText(cat: Registry, id: string): string {
  const c = cat.categories.find((x) => x.id === id);
  if (c?.note) return c.note;
  if (c?.coming) return `This category arrives in ${c.coming}.`;
  return "Nothing here yet.";
}

export const crumb = (cat: Registry, l: Level) =>
  [cat.categories.find((c) => c.id === l.category)?.label ?? "", l.sub].filter(Boolean).join(" › ");

export type Section = "Starts the pipeline" | "Steps" | "Account and setup";
export const sectionOf = (k: NodeType): Section =>
  k.kind === "trigger" ? "Starts the pipeline" : k.kind === "provider" || k.kind === "account" || k.kind === "service" ? "Account and setup" : "Steps";
const SECTION_ORDER: Section[] = ["Starts the pipeline", "Steps", "Account and setup"];

// A list split into sections, only when it spans two or more.
export function sections(kinds: NodeType[]): { title: Section | null; kinds: NodeType[] }[] {
  const present = SECTION_ORDER.filter((s) => kinds.some((k) => sectionOf(k) === s));
  if (present.length < 2) return [{ title: null, kinds }];
  return present.map((title) => ({ title, kinds: kinds.filter((k) => sectionOf(k) === title) }));
}

// The search among fitting kinds, ranked.
export function searchFitting(cat: Registry, fitting: NodeType[], text: string): NodeType[] {
  const ids = new Set(fitting.map((k) => k.typeId));
  return searchKinds(cat, text).filter((k) => ids.has(k.typeId));
}

// What a screen reader calls the picker's search and the kinds it lists.
export const PICK_SEARCH_LABEL = "Search for a node to add";
export const PICK_LIST_LABEL = "Nodes to add";

export const wordCount = (text: string) => text.trim().split(/\s+/).filter(Boolean).length;

export function noMatchText(text: string): string {
  return wordCount(text) >= 2
    ? "No node matches. Press Enter to plan it with the local AI."
    : "No node matches. Describe what you want in a few words to plan it with the local AI.";
}

export const nothingFitsText = (kindName: string, after: boolean) =>
  after ? `Nothing here can take ${kindName}’s output yet.` : `Nothing here can feed ${kindName} yet.`;
