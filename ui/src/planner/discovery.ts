// What a site discovery answers, read for the picker's discovery view: the
// order and tags of its proposals, which can be ticked, which keys are still
// missing, and where the ticked ones land on the canvas.
import { freePlace } from "../graph/place";
import { nodesText } from "../pipelines/pickerRules";
import type { Node, Position } from "../types/pipelines";

export const OPERATIONS_SHOWN = 12;
export const REQUEST_KIND = "web.http.request";

export interface NeededKey {
  kind: string;
  name: string;
  origin: string | null;
}

export interface Proposal {
  id: string;
  typeId: string;
  label: string;
  detail: string;
  config: Record<string, unknown>;
  read: boolean;
  credential: NeededKey | null;
  unsupportedAuth: boolean;
  deprecated: boolean;
  spec: number | null;
}

export interface DiscoveryCheck {
  url: string;
  outcome: string;
  note: string;
}

export interface FoundSpec {
  url: string;
  spec: { title: string; servers: string[] };
  otherHost: boolean;
}

export interface FoundDoc {
  url: string;
  title: string;
}

export interface Discovery {
  site: string;
  title: string;
  robots: string;
  checks: DiscoveryCheck[];
  feeds: unknown[];
  specs: FoundSpec[];
  docs: FoundDoc[];
  mcp: FoundDoc[];
  proposals: Proposal[];
  stoppedEarly: boolean;
  requests: number;
  summary: string | null;
  recommended: string[];
}

export interface Credential {
  id: string;
  origin: string;
}

const list = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);
const text = (value: unknown) => (typeof value === "string" ? value : "");

// The answer as the view reads it; members a damaged answer lacks read as empty.
export function readDiscovery(answer: unknown): Discovery {
  const a = (answer && typeof answer === "object" ? answer : {}) as Record<string, unknown>;
  return {
    site: text(a.site),
    title: text(a.title),
    robots: text(a.robots),
    checks: list<DiscoveryCheck>(a.checks),
    feeds: list(a.feeds),
    specs: list<FoundSpec>(a.specs),
    docs: list<FoundDoc>(a.docs),
    mcp: list<FoundDoc>(a.mcp),
    proposals: list<Proposal>(a.proposals).filter((p) => p && typeof p.id === "string" && typeof p.typeId === "string"),
    stoppedEarly: a.stoppedEarly === true,
    requests: typeof a.requests === "number" ? a.requests : 0,
    summary: typeof a.summary === "string" && a.summary.trim() !== "" ? a.summary : null,
    recommended: list<unknown>(a.recommended).filter((id): id is string => typeof id === "string"),
  };
}

export const isOperation = (p: Proposal) => p.typeId === REQUEST_KIND;

// Feeds and page watches first, then the operations, each in the answer's order.
export function orderProposals(proposals: Proposal[]): { others: Proposal[]; operations: Proposal[] } {
  return { others: proposals.filter((p) => !isOperation(p)), operations: proposals.filter(isOperation) };
}

// A sign-in the step can't make leaves the row unticked.
export const canTick = (p: Proposal) => !p.unsupportedAuth;

export function proposalTags(p: Proposal, recommended: ReadonlySet<string>): string[] {
  const tags: string[] = [];
  if (recommended.has(p.id)) tags.push("suggested");
  if (isOperation(p)) tags.push(p.read ? "reads" : "changes things, asks first");
  if (p.credential) tags.push(p.credential.name ? `needs a key (${p.credential.name})` : "needs a key");
  if (p.unsupportedAuth) tags.push("needs a sign-in Vantrel can’t do");
  if (p.deprecated) tags.push("deprecated");
  return tags;
}

// The row's second line: what it reads or calls, then its tags.
export const detailLine = (p: Proposal, recommended: ReadonlySet<string>) =>
  [p.detail, ...proposalTags(p, recommended)].filter((part) => part !== "").join(" · ");

// Ticked as the answer arrives: every feed and page watch.
export const firstTicks = (proposals: Proposal[]) =>
  new Set(proposals.filter((p) => !isOperation(p) && canTick(p)).map((p) => p.id));

// The local AI's recommendations join what is ticked, where they can.
export function withRecommended(ticked: ReadonlySet<string>, proposals: Proposal[], recommended: string[]): Set<string> {
  const wanted = new Set(recommended);
  const next = new Set(ticked);
  for (const p of proposals) if (wanted.has(p.id) && canTick(p)) next.add(p.id);
  return next;
}

export function toggleTick(ticked: ReadonlySet<string>, p: Proposal): Set<string> {
  const next = new Set(ticked);
  if (next.has(p.id)) next.delete(p.id);
  else if (canTick(p)) next.add(p.id);
  return next;
}

export interface OperationList {
  shown: Proposal[];
  // Set when a "Show all <n>" button is due.
  showAll: number | null;
  filterable: boolean;
}

// The first 12 operations, or all of them once asked; with more than 12 a
// filter over the label and the detail.
export function operationList(operations: Proposal[], all: boolean, filter: string): OperationList {
  const filterable = operations.length > OPERATIONS_SHOWN;
  const words = filterable ? filter.trim().toLowerCase() : "";
  const matching = words === "" ? operations : operations.filter((p) => `${p.label}\n${p.detail}`.toLowerCase().includes(words));
  const cut = !all && matching.length > OPERATIONS_SHOWN;
  return { shown: cut ? matching.slice(0, OPERATIONS_SHOWN) : matching, showAll: cut ? matching.length : null, filterable };
}

const originOf = (address: string): string | null => {
  try {
    const u = new URL(address);
    return u.origin === "null" ? null : u.origin;
  } catch {
    return null;
  }
};

// The origin a step's request goes to: its address's, else the one its key is for.
const stepOrigin = (p: Proposal) => originOf(text(p.config?.url)) ?? (p.credential?.origin ? originOf(p.credential.origin) : null);
const keyOrigin = (p: Proposal) => (p.credential?.origin ? originOf(p.credential.origin) : null) ?? stepOrigin(p);

// Each origin a ticked proposal needs a key for that no web credential serves,
// once, with the kind and name of the first proposal asking.
export function missingKeys(ticked: Proposal[], credentials: Credential[]): NeededKey[] {
  const held = new Set(credentials.map((c) => originOf(c.origin)).filter(Boolean));
  const out: NeededKey[] = [];
  for (const p of ticked) {
    if (!p.credential) continue;
    const origin = keyOrigin(p);
    if (!origin || held.has(origin) || out.some((k) => k.origin === origin)) continue;
    out.push({ kind: p.credential.kind, name: p.credential.name, origin });
  }
  return out;
}

// The web credential an HTTP step gets: the one of its origin, when only one is.
export function credentialFor(p: Proposal, credentials: Credential[]): string | null {
  if (!isOperation(p)) return null;
  const origin = stepOrigin(p);
  const same = credentials.filter((c) => origin !== null && originOf(c.origin) === origin);
  return same.length === 1 ? same[0].id : null;
}

// The ticked proposals' places: down from the picker's point, each at the
// first spot free of the nodes there and of those placed before it.
export function placeProposals(count: number, at: Position, nodes: Node[]): Position[] {
  const taken: Node[] = [...nodes];
  const out: Position[] = [];
  for (let i = 0; i < count; i++) {
    const place = freePlace(taken, at);
    out.push(place);
    taken.push({ id: `placed-${i}`, kind: "empty", typeId: "", position: place, config: null });
  }
  return out;
}

export const OUTCOME_WORDS: Record<string, string> = {
  found: "Found",
  missing: "Not there",
  robots: "Skipped (robots.txt)",
  blocked: "Not reached",
  failed: "Couldn’t read",
  notChecked: "Not checked",
};

export const headLine = (d: Discovery) => `${d.title || d.site}${d.robots ? ` · robots.txt: ${d.robots}` : ""}`;

export const foundNothing = (d: Discovery) => d.feeds.length === 0 && d.specs.length === 0 && d.mcp.length === 0;

export const specLine = (s: FoundSpec) =>
  `${s.spec?.title || "untitled"}${s.otherHost ? ` · its address is on another host (${s.spec?.servers?.[0] ?? ""})` : ""}`;

export const checksTitle = (d: Discovery) =>
  `What Vantrel looked at (${d.requests} request${d.requests === 1 ? "" : "s"}${d.stoppedEarly ? ", stopped at the limit" : ""})`;

export const addLabel = (n: number) => `Add ${nodesText(n)}`;
