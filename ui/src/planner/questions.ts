// The guided builder's questions about a ready plan: first the accounts its
// account nodes still lack, then the settings the planner left to the user.
// Every answer edits the plan, never the pipeline.
import type { Account, Node, NodeType, Registry } from "../types/pipelines";
import { familyOf, kindOf } from "../graph/catalogue";
import { providerKindOf } from "../graph/accounts";
import type { Plan } from "./stages";

export type Question =
  | { kind: "account"; nodeId: string; text: string; provider: string; family: string }
  | { kind: "field"; nodeId: string; key: string; text: string; step: string; required: boolean; schema: FieldSchema };

export interface FieldSchema {
  type?: string;
  title?: string;
  enum?: unknown[];
  items?: { type?: string };
  [more: string]: unknown;
}

const FIELD_TEXTS: Record<string, string | [string, string]> = {
  from: ["Only watch for particular senders?", "Who should it come from?"],
  ignore: "Any senders it should ignore?",
  subject: ["Only when the subject has certain words?", "What should the subject be?"],
  to: "Who should it go to?",
  text: "What should the message say?",
  message: "What should the message say?",
  title: "What title should it have?",
  contains: "Only when it contains certain words?",
  folder: "Which folder?",
  url: "Which web address?",
};

const propertiesOf = (k: NodeType | undefined) =>
  ((k?.configSchema as { properties?: Record<string, FieldSchema> } | undefined)?.properties ?? {}) as Record<string, FieldSchema>;
const requiredOf = (k: NodeType | undefined) => {
  const r = (k?.configSchema as { required?: unknown } | undefined)?.required;
  return Array.isArray(r) ? (r as string[]) : [];
};

export function fieldText(k: NodeType | undefined, key: string, step: string): string {
  const known = FIELD_TEXTS[key];
  if (Array.isArray(known)) return k?.kind === "trigger" ? known[0] : known[1];
  if (known) return known;
  const schema = propertiesOf(k)[key];
  if (schema?.type === "boolean") return `${schema.title ?? key}?`;
  return `For “${step}”:`;
}

// "<Provider> account" unless the account kind names itself.
export function accountKindName(cat: Registry, node: Node): string {
  const k = kindOf(cat, node.typeId);
  if (k?.name) return k.name;
  const provider = k ? providerKindOf(cat, familyOf(k))?.name : undefined;
  return `${provider ?? "The"} account`;
}

function accountText(cat: Registry, plan: Plan, node: Node): string {
  // The service the account feeds, when it is a one-word one ("Gmail").
  const fed = plan.edges
    .filter((e) => e.fromNode === node.id)
    .map((e) => kindOf(cat, plan.nodes.find((n) => n.id === e.toNode)?.typeId))
    .find((k) => k?.kind === "service");
  if (fed && !/\s/.test(fed.name.trim())) return `Which ${fed.name.trim()} account should it use?`;
  return `Which ${accountKindName(cat, node)} should it use?`;
}

export function planQuestions(cat: Registry, plan: Plan): Question[] {
  const out: Question[] = [];
  for (const node of plan.nodes) {
    const k = kindOf(cat, node.typeId);
    if (k?.kind !== "account" || node.accountRef) continue;
    const family = familyOf(k);
    out.push({ kind: "account", nodeId: node.id, text: accountText(cat, plan, node), provider: providerKindOf(cat, family)?.name ?? family, family });
  }
  for (const q of plan.questions) {
    const node = plan.nodes.find((n) => n.id === q.nodeId);
    const k = kindOf(cat, node?.typeId);
    if (!node || !k) continue;
    const step = k.name;
    const props = propertiesOf(k);
    for (const key of q.keys) {
      out.push({
        kind: "field",
        nodeId: node.id,
        key,
        step,
        text: fieldText(k, key, step),
        required: requiredOf(k).includes(key),
        schema: props[key] ?? {},
      });
    }
  }
  return out;
}

// "<i> of <n> · <step>" for fields, "<i> of <n>" for accounts.
export const questionCount = (q: Question, i: number, n: number) =>
  q.kind === "field" ? `${i + 1} of ${n} · ${q.step}` : `${i + 1} of ${n}`;

// The accounts that suit an account question, with those to sign in again marked.
export function suitingAccounts(q: Extract<Question, { kind: "account" }>, accounts: Account[]) {
  return accounts
    .filter((a) => a.provider === q.family)
    .map((a) => ({ id: a.id, label: `${a.email || a.displayName}${a.status === "needsRelogin" ? " (sign in again)" : ""}` }));
}

const setNode = (plan: Plan, nodeId: string, change: (n: Node) => Node): Plan => ({
  ...plan,
  nodes: plan.nodes.map((n) => (n.id === nodeId ? change(n) : n)),
});

export function chooseAccount(plan: Plan, nodeId: string, accountId: string | null): Plan {
  const out = setNode(plan, nodeId, (n) => ({ ...n, accountRef: accountId }));
  return accountId ? { ...out, needed: out.needed.filter((x) => x.nodeId !== nodeId) } : out;
}

// An answer goes into the step's settings; null clears it.
export function answerField(plan: Plan, nodeId: string, key: string, value: unknown): Plan {
  return setNode(plan, nodeId, (n) => {
    const config = { ...(n.config ?? {}) };
    if (value === null) delete config[key];
    else config[key] = value;
    return { ...n, config };
  });
}

// How an answered field reads as the user's turn.
export function answerText(value: unknown): string {
  if (value === true) return "Yes";
  if (value === false) return "No";
  if (Array.isArray(value)) return value.join(", ");
  return String(value ?? "");
}

// The settings the planner chose itself, for the end's list.
export function pickedSettings(cat: Registry, plan: Plan): string[] {
  return plan.questions.flatMap((q) => {
    const k = kindOf(cat, plan.nodes.find((n) => n.id === q.nodeId)?.typeId);
    if (!k) return [];
    const props = propertiesOf(k);
    return q.picked.map((key) => `${k.name}: ${props[key]?.title ?? key}`);
  });
}
