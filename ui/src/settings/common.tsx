// What every field of the settings column shares: reading the selected step,
// changing its settings through the store's edit action, and the small texts.
import { useEffect, useState, type ChangeEvent, type ReactNode } from "react";

import type { CommandName } from "../commands.gen";
import { kindOf } from "../graph/catalogue";
import { errorText, pipelineStore, usePipelines } from "../stores/pipelines";
import type { Node, NodeType, WorkflowSummary } from "../types/pipelines";

export type Config = Record<string, unknown>;

export interface FieldProps {
  w: WorkflowSummary;
  node: Node;
  k: NodeType;
  config: Config;
  name: string;
}

// Every change goes through the store's edit action with the key
// "<node id>:<keys>", so typing in one setting is one undo step.
export function editConfig(nodeId: string, keys: string, change: (config: Config) => Config): void {
  const store = pipelineStore().getState();
  const id = store.currentId;
  if (!id) return;
  store.edit(
    id,
    (w) => ({ ...w, nodes: w.nodes.map((n) => (n.id === nodeId ? { ...n, config: change({ ...(n.config ?? {}) }) } : n)) }),
    `${nodeId}:${keys}`,
  );
}

export function editNode(nodeId: string, keys: string, change: (node: Node) => Node): void {
  const store = pipelineStore().getState();
  const id = store.currentId;
  if (!id) return;
  store.edit(id, (w) => ({ ...w, nodes: w.nodes.map((n) => (n.id === nodeId ? change(n) : n)) }), `${nodeId}:${keys}`);
}

// A select's choice is the value it holds as its input event begins. WebKit
// sends input and then change; an answer that came meanwhile is applied as
// the first of input's listeners ends and drawn at once, which puts the
// stored value back in the select: change would read that, and the choice
// would be lost. The window hears input before any other listener.
const chosen = new WeakMap<EventTarget, string>();
if (typeof window !== "undefined") {
  window.addEventListener(
    "input",
    (e) => {
      if (e.target instanceof HTMLSelectElement) chosen.set(e.target, e.target.value);
    },
    true,
  );
}
export function onChoice(choose: (value: string) => void) {
  return {
    onChange: (e: ChangeEvent<HTMLSelectElement>) => {
      const value = chosen.get(e.currentTarget) ?? e.currentTarget.value;
      chosen.delete(e.currentTarget);
      choose(value);
    },
  };
}

export const text = (v: unknown): string => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v));

export function Hint({ children }: { children: ReactNode }) {
  if (children === null || children === undefined || children === "") return null;
  return <p className="st-hint">{children}</p>;
}

export function Warn({ children }: { children: ReactNode }) {
  if (!children) return null;
  return <p className="st-hint pl-warn">{children}</p>;
}

export function Row({ label, htmlFor, aside, children }: { label: string; htmlFor?: string; aside?: ReactNode; children: ReactNode }) {
  return (
    <div className="st-field">
      <div className="st-label-row">
        <label className="st-label" htmlFor={htmlFor}>
          {label}
        </label>
        {aside}
      </div>
      {children}
    </div>
  );
}

export const schemaOf = (k: NodeType | undefined, key: string) =>
  ((k?.configSchema as { properties?: Record<string, Record<string, unknown>> } | undefined)?.properties?.[key] ??
    {}) as Record<string, unknown>;

export const descriptionOf = (k: NodeType | undefined, key: string) => text(schemaOf(k, key).description);

// The account a step resolves to, and whether the page still knows it.
export function useResolvedAccount(w: WorkflowSummary, node: Node) {
  const accounts = usePipelines((s) => s.accounts);
  const id = w.nodeAccounts?.[node.id] ?? node.accountRef ?? null;
  const account = id ? (accounts.find((a) => a.id === id) ?? null) : null;
  return { id, account, gone: id !== null && id !== "" && account === null };
}

export function useKind(typeId: string | undefined): NodeType | undefined {
  return usePipelines((s) => (s.registry ? kindOf(s.registry, typeId) : undefined));
}

// Fields that draw the same safe ids everywhere in the column.
export const fieldId = (nodeId: string, key: string) => `st-${nodeId}-${key}`;

export interface Answer<T> {
  value: T | null;
  error: string | null;
  busy: boolean;
}

// A command's answer for a field, asked again when `key` changes; a late
// answer for an older key is dropped.
export function useAnswer<T>(key: string | null, ask: () => Promise<T>): Answer<T> {
  const [held, setHeld] = useState<{ key: string | null } & Answer<T>>({ key: null, value: null, error: null, busy: false });
  useEffect(() => {
    if (key === null) return;
    let live = true;
    setHeld((h) => ({ key, value: h.key === key ? h.value : null, error: null, busy: true }));
    ask().then(
      (value) => live && setHeld({ key, value, error: null, busy: false }),
      (error) => live && setHeld({ key, value: null, error: errorText(error), busy: false }),
    );
    return () => {
      live = false;
    };
    // The key says everything the question depends on.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  if (key === null || held.key !== key) return { value: null, error: null, busy: key !== null };
  return held;
}

export const ask = <T,>(cmd: CommandName, args: Record<string, unknown> = {}) => pipelineStore().getState().command<T>(cmd, args);

export function fieldTitleOr(k: NodeType | undefined, key: string, fallback: string): string {
  const title = schemaOf(k, key).title;
  return typeof title === "string" && title !== "" ? title : fallback;
}

// Feed names and tags are read again after every change to them.
export async function refreshFeedLabels(): Promise<void> {
  const labels = await ask<{ feeds: unknown[]; tags: unknown[] }>("pipelines_feed_labels").catch(() => null);
  if (labels) pipelineStore().setState({ feedLabels: labels, feedLabelsLoaded: true });
}
