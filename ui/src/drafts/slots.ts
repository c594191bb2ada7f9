// A draft's slots as the set-up sheet shows them: each row's label, what its
// select lists, which choice it starts on, and the binding it sends back.
import type { Account, Graph } from "../types/pipelines";
import { providerName } from "../pipelines/access";
import type { Side } from "../stores/pipelines";
import { readChoice, type TemplateChoice } from "./alternative";
import type { Slot } from "./slot";

export type { Slot };

export interface DraftView {
  id: string;
  name: string;
  nodeCount?: number;
  slots: Slot[];
  notes: string[];
  fromApp?: string;
  graph?: Graph & { layout?: boolean };
  choice: TemplateChoice | null;
}

export type Binding = { kind: "value"; id: string } | { kind: "desktop" } | { kind: "later" } | { kind: Slot["kind"]; id: string };

// What the slots choose from, as the account and list commands answer.
export interface Choosable {
  accounts: Account[];
  providers: unknown[];
  webCredentials: unknown[];
  emailLists: unknown[];
  mcpServers: unknown[];
}

export interface Candidate {
  id: string;
  label: string;
}

// The select's own values beside the candidates' ids.
export const CHOOSE = "";
export const LATER = "later";
export const DESKTOP = "desktop";

export const LEFT_FOR_LATER = "Anything left for later says so on the canvas; the pipeline can’t be turned on until it’s filled in.";
export const WITH_SLOTS = "Choose what its steps use on this computer. It's added switched off; nothing runs until you turn it on.";
export const WITHOUT_SLOTS = "Nothing to connect. It's added switched off; nothing runs until you turn it on.";

const plural = (n: number, word: string, many = `${word}s`) => `${n} ${n === 1 ? word : many}`;
const text = (v: unknown) => (typeof v === "string" ? v : "");
const record = (v: unknown) => (typeof v === "object" && v !== null ? (v as Record<string, unknown>) : {});

export function slotLabel(slot: Slot, providers: unknown[]): string {
  const uses = slot.steps ?? slot.nodes?.length ?? 0;
  return `${slotName(slot, providers)} · used by ${plural(uses, "step")}`;
}

function slotName(slot: Slot, providers: unknown[]): string {
  switch (slot.kind) {
    case "account":
      return `${providerName(slot.provider, providers)} account`;
    case "webCredential":
      return slot.origin ? `Web credential for ${slot.origin}` : "Web credential";
    case "mcpServer":
      return slot.serverName ? `MCP server (was “${slot.serverName}”)` : "MCP server";
    case "emailList":
      return slot.listName ? `Email list (was “${slot.listName}”)` : "Email list";
    case "setting":
      return slot.optional ? `${slot.title} · optional` : slot.title;
  }
}

export function candidates(slot: Slot, from: Choosable): Candidate[] {
  switch (slot.kind) {
    case "account": {
      // One per address: the same mailbox signed in twice is one choice.
      const seen = new Set<string>();
      return from.accounts
        .filter((a) => a.provider === slot.provider)
        .filter((a) => {
          const address = (a.addressKey ?? a.email).toLowerCase();
          if (seen.has(address)) return false;
          seen.add(address);
          return true;
        })
        .map((a) => ({ id: a.id, label: a.email }));
    }
    case "webCredential":
      return from.webCredentials
        .map(record)
        .filter((c) => typeof c.id === "string" && (!slot.origin || c.origin === slot.origin))
        .map((c) => ({ id: c.id as string, label: `${text(c.label)} (${text(c.origin)})` }));
    case "mcpServer":
      return from.mcpServers
        .map(record)
        .filter((s) => {
          const offered = new Set((Array.isArray(s.tools) ? s.tools : []).map((t) => text(record(t).name)));
          return typeof s.id === "string" && s.trusted === true && slot.tools.every((t) => offered.has(t));
        })
        .map((s) => ({ id: s.id as string, label: text(s.name) }));
    case "emailList":
      return from.emailLists
        .map(record)
        .filter((l) => typeof l.id === "string")
        .map((l) => {
          const people = Array.isArray(l.addresses) ? l.addresses.length : 0;
          return { id: l.id as string, label: `${text(l.name)} (${plural(people, "person", "people")})` };
        });
    case "setting":
      return [];
  }
}

// The choice a row starts on: the e-mail list of the same name, else the
// only candidate, else nothing; "Choose later" when there is nothing to choose.
export function defaultChoice(slot: Slot, listed: Candidate[], from: Choosable): string {
  if (slot.kind === "emailList" && slot.listName) {
    const name = slot.listName.toLowerCase();
    const same = from.emailLists.map(record).find((l) => text(l.name).toLowerCase() === name);
    if (same && listed.some((c) => c.id === same.id)) return same.id as string;
  }
  if (listed.length === 1) return listed[0].id;
  if (listed.length === 0 && !slot.desktop) return LATER;
  return CHOOSE;
}

// What goes back for a row: a setting's text when it isn't blank, the chosen
// item, the desktop stand-in, or "later" (also for a row still on "Choose…").
export function bindingOf(slot: Slot, choice: string): Binding {
  if (slot.kind === "setting") return choice.trim() ? { kind: "value", id: choice } : { kind: "later" };
  if (choice === DESKTOP && slot.desktop) return { kind: "desktop" };
  if (choice === CHOOSE || choice === LATER || choice === DESKTOP) return { kind: "later" };
  return { kind: slot.kind, id: choice };
}

// An optional setting left blank is simply unset, not something to fill in.
export function leftForLater(slots: Slot[], bindings: Record<string, Binding>): boolean {
  return slots.some((s) => bindings[s.id]?.kind === "later" && !(s.kind === "setting" && s.optional));
}

export interface MakeOne {
  label: string;
  side: Side;
  guide: string | null;
}

// Where to make the thing a row has no candidate for.
export function makeOne(slot: Slot, providers: unknown[]): MakeOne | null {
  switch (slot.kind) {
    case "account":
      return { label: `Connect ${providerName(slot.provider, providers)}…`, side: "accounts", guide: slot.provider };
    case "webCredential":
      return { label: "Add a credential…", side: "accounts", guide: null };
    case "emailList":
      return { label: "Make an email list…", side: "lists", guide: null };
    case "mcpServer":
      return { label: "Add an MCP server…", side: "accounts", guide: null };
    case "setting":
      return null;
  }
}

export const toolsNeeded = (tools: string[]) => `Needs the ${tools.length === 1 ? "tool" : "tools"} ${tools.join(", ")}.`;

export const codeNote = (app: string | undefined) =>
  `Contains code written by ${app || "an AI app"}. Vantrel shows it to you before the pipeline can be switched on.`;

export const suggestedBy = (app: string) =>
  `Suggested by ${app}. Vantrel checked every step and setting; accounts, files and channels are yours to choose.`;

export const holdsCode = (graph: Graph | undefined) => Boolean(graph?.nodes.some((n) => n.typeId === "custom.script"));

// A draft as the back end answered it, read by its grammar: anything that
// isn't a draft view gives null, and a slot of an unknown kind is dropped.
export function readDraft(value: unknown): DraftView | null {
  const v = record(value);
  if (typeof v.id !== "string" || typeof v.name !== "string") return null;
  const slots = (Array.isArray(v.slots) ? v.slots : []).map(record).filter((s): s is Slot & Record<string, unknown> => {
    if (typeof s.id !== "string") return false;
    switch (s.kind) {
      case "account":
        return typeof s.provider === "string";
      case "webCredential":
        return typeof s.origin === "string";
      case "mcpServer":
        return typeof s.serverName === "string" && Array.isArray(s.tools) && s.tools.every((t) => typeof t === "string");
      case "emailList":
        return typeof s.listName === "string";
      case "setting":
        return typeof s.key === "string" && typeof s.title === "string";
      default:
        return false;
    }
  });
  const graph = record(v.graph);
  const hasGraph = Array.isArray(graph.nodes) && Array.isArray(graph.edges);
  return {
    id: v.id,
    name: v.name,
    nodeCount: typeof v.nodeCount === "number" ? v.nodeCount : undefined,
    slots: slots.map((s) =>
      s.kind === "setting"
        ? { ...s, hint: text(s.hint), placeholder: text(s.placeholder), optional: s.optional === true }
        : s,
    ),
    notes: (Array.isArray(v.notes) ? v.notes : []).filter((n): n is string => typeof n === "string"),
    fromApp: typeof v.fromApp === "string" ? v.fromApp : undefined,
    choice: readChoice(v.choice),
    graph: hasGraph ? { nodes: graph.nodes as Graph["nodes"], edges: graph.edges as Graph["edges"], layout: graph.layout === true } : undefined,
  };
}
