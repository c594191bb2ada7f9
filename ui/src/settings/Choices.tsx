// Settings whose options a service lists: choice lists and checklists, the
// Asana lists and the Slack and Discord channels.
import { useEffect, useState } from "react";

import { choiceParent, setChoice } from "../graph/summary";
import { pipelineStore, usePipelines } from "../stores/pipelines";
import { ask, descriptionOf, editConfig, fieldId, Hint, onChoice, Row, schemaOf, text, useAnswer, useResolvedAccount, Warn, type FieldProps } from "./common";
import { ALL, allNote, checklistRows, choiceOptions, goneNote, toggled, type Choice } from "./choices";
import { fieldLabel, fieldTitle, isRequired } from "./dispatch";

interface Spec {
  source?: string;
  what?: string;
  after?: string[];
  kind?: string;
  all?: string;
}

// Why a list can't be read yet, or the account to read it with.
function useListAccount(p: FieldProps) {
  const account = useResolvedAccount(p.w, p.node);
  const needs = (p.k.scopes ?? []).length > 0;
  if (needs && !account.id) return { why: "Connect this step to its account first.", accountId: null };
  if (needs && account.gone) return { why: "The account this step used was signed out. Choose another on its account box.", accountId: null };
  return { why: null, accountId: account.id };
}

export function ChoiceField(p: FieldProps & { checklist?: boolean }) {
  const spec = (schemaOf(p.k, p.name)["x-choices"] ?? {}) as Spec;
  const title = fieldTitle(p.k, p.name);
  const id = fieldId(p.node.id, p.name);
  const { why, accountId } = useListAccount(p);
  const parent = choiceParent(p.k, p.config, p.name);
  const [refresh, setRefresh] = useState(0);
  const missing = "missing" in parent ? `Choose the ${fieldTitle(p.k, parent.missing)} first.` : null;
  const key = why || missing ? null : JSON.stringify([spec.source, accountId, spec.what, (parent as { parent: object }).parent, refresh]);
  const answer = useAnswer<Choice[]>(key, () =>
    ask("pipelines_cloud_options", {
      source: spec.source,
      accountId,
      what: spec.what,
      parent: (parent as { parent: object }).parent,
      refresh: refresh > 0,
    }),
  );
  const choices = answer.value ?? [];
  const refreshButton = (
    <button type="button" className="pl-link st-refresh" title={`Read the ${title} list again`} disabled={key === null || answer.busy} onClick={() => setRefresh((n) => n + 1)}>
      Refresh
    </button>
  );
  const body = () => {
    if (why || missing) return <p className="st-hint">{why ?? missing}</p>;
    if (answer.error) return <p className="st-hint error">{answer.error}</p>;
    if (!answer.busy && choices.length === 0) return <p className="st-hint">Nothing to choose here yet.</p>;
    return null;
  };
  if (p.checklist) {
    const stored = Array.isArray(p.config[p.name]) ? (p.config[p.name] as unknown[]).map(String) : [];
    return (
      <Row label={fieldLabel(p.k, p.name)} aside={refreshButton}>
        <div className="st-checklist" id={id} data-choices={p.name}>
          {checklistRows(choices, stored).map((r) => (
            <label key={r.value} className={r.gone ? "pl-warn" : undefined}>
              <input type="checkbox" checked={stored.includes(r.value)} onChange={() => editConfig(p.node.id, p.name, (c) => ({ ...c, [p.name]: toggled(stored, r.value) }))} /> {r.label}
            </label>
          ))}
          {answer.busy && <p className="st-hint">Loading…</p>}
        </div>
        {body()}
        <Hint>{descriptionOf(p.k, p.name)}</Hint>
      </Row>
    );
  }
  const stored = text(p.config[p.name]);
  const storedName = text(p.config[`${p.name}Name`]);
  const options = key === null ? [] : choiceOptions(choices, stored, storedName, spec.all);
  const gone = options.find((o) => o.gone);
  const choose = (value: string) => {
    const name = value === ALL ? (spec.all ?? "") : (choices.find((c) => c.id === value)?.name ?? "");
    const k = p.k;
    editConfig(p.node.id, p.name, (c) => (value === "" ? { ...c, [p.name]: "", [`${p.name}Name`]: "" } : setChoice(k, c, p.name, value, name)));
  };
  return (
    <Row label={fieldLabel(p.k, p.name)} htmlFor={id} aside={refreshButton}>
      <select id={id} className="st-input" data-choices={p.name} value={stored} disabled={key === null} {...onChoice(choose)}>
        <option value="">{answer.busy ? "Loading…" : "Choose…"}</option>
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
      {body()}
      {gone && <Warn>{goneNote(storedName || stored)}</Warn>}
      {stored === ALL && !gone && <Hint>{allNote(choices.length)}</Hint>}
      <Hint>{descriptionOf(p.k, p.name)}</Hint>
    </Row>
  );
}

const ASANA: Record<string, { what: "workspaces" | "projects" | "sections"; first: string; under: string | null }> = {
  asanaWorkspace: { what: "workspaces", first: "Your only workspace, or choose…", under: null },
  asanaProject: { what: "projects", first: "Choose a project…", under: "asanaWorkspace" },
  asanaSection: { what: "sections", first: "No section", under: "asanaProject" },
};
const ASANA_MOST = 100;

const keyWithFormat = (p: FieldProps, format: string) =>
  Object.entries((p.k.configSchema as { properties?: Record<string, { format?: string }> }).properties ?? {}).find(
    ([, s]) => s.format === format,
  )?.[0];

export function AsanaField(p: FieldProps) {
  const format = text(schemaOf(p.k, p.name).format);
  const level = ASANA[format] ?? ASANA.asanaWorkspace;
  const id = fieldId(p.node.id, p.name);
  const account = useResolvedAccount(p.w, p.node);
  const parentKey = level.under ? keyWithFormat(p, level.under) : undefined;
  const parent = parentKey ? text(p.config[parentKey]) : "";
  const blocked = !account.id || account.gone || (level.under !== null && parent === "");
  const key = blocked ? null : JSON.stringify([account.id, level.what, parent]);
  const answer = useAnswer<{ gid: string; name: string }[]>(key, () =>
    ask("pipelines_asana_options", { accountId: account.id, what: level.what, parent }),
  );
  const list = answer.value ?? [];
  const stored = text(p.config[p.name]);
  const storedName = text(p.config[`${p.name}Name`]);
  // The lists below this one, cleared when it changes.
  const order = Object.keys(ASANA);
  const below = order
    .slice(order.indexOf(format) + 1)
    .map((f) => keyWithFormat(p, f))
    .filter((k): k is string => Boolean(k));
  const choose = (gid: string) =>
    editConfig(p.node.id, p.name, (c) => {
      const next = { ...c, [p.name]: gid, [`${p.name}Name`]: list.find((x) => x.gid === gid)?.name ?? "" };
      for (const k of below) {
        next[k] = "";
        next[`${k}Name`] = "";
      }
      return next;
    });
  // A single workspace is chosen by itself.
  const only = level.what === "workspaces" && stored === "" && list.length === 1 ? list[0].gid : null;
  useEffect(() => {
    if (only) choose(only);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [only]);
  const missing = stored !== "" && !answer.busy && answer.value !== null && !list.some((x) => x.gid === stored) && list.length < ASANA_MOST;
  const noAccount = !account.id || account.gone
    ? p.k.kind === "trigger"
      ? "Connect this trigger to an Asana account’s tasks first."
      : "Choose its account below first, or put it after an Asana trigger."
    : null;
  return (
    <Row label={fieldLabel(p.k, p.name)} htmlFor={id}>
      <select id={id} className="st-input" value={stored} disabled={key === null} {...onChoice(choose)}>
        <option value="">{answer.busy ? "Loading…" : level.first}</option>
        {missing && <option value={stored}>{storedName || stored}</option>}
        {list.map((x) => (
          <option key={x.gid} value={x.gid}>
            {x.name}
          </option>
        ))}
      </select>
      {noAccount && <p className="st-hint">{noAccount}</p>}
      {answer.error && <p className="st-hint error">{answer.error}</p>}
      {list.length >= ASANA_MOST && <Hint>Showing the first 100.</Hint>}
      {missing && <Warn>{`“${storedName || stored}” isn’t in this account’s ${level.what}. Choose another.`}</Warn>}
      <Hint>{descriptionOf(p.k, p.name)}</Hint>
    </Row>
  );
}

interface Channel {
  id: string;
  name: string;
  isMember?: boolean;
  isPrivate?: boolean;
  guild?: string | null;
  guildId?: string;
}

export function ChannelField(p: FieldProps & { service: "slack" | "discord" }) {
  const id = fieldId(p.node.id, p.name);
  const account = useResolvedAccount(p.w, p.node);
  const [refresh, setRefresh] = useState(0);
  const key = account.id && !account.gone ? JSON.stringify([p.service, account.id, refresh]) : null;
  const answer = useAnswer<Channel[]>(key, () =>
    ask(p.service === "slack" ? "pipelines_slack_options" : "pipelines_discord_options", { accountId: account.id, what: "channels" }),
  );
  const list = answer.value ?? [];
  const servers = new Set(list.map((c) => c.guildId ?? c.guild ?? ""));
  const label = (c: Channel) =>
    p.service === "slack"
      ? `${c.isPrivate ? "🔒 " : "#"}${c.name}${c.isMember === false ? " (invite the app first)" : ""}`
      : `#${c.name}${servers.size > 1 && c.guild ? ` (${c.guild})` : ""}`;
  const stored = text(p.config[p.name]);
  const storedName = text(p.config[`${p.name}Name`]);
  const chosen = list.find((c) => c.id === stored);
  const unseen = stored !== "" && !stored.includes("{{") && answer.value !== null && !chosen;
  const choose = (value: string) =>
    editConfig(p.node.id, p.name, (c) => ({ ...c, [p.name]: value, [`${p.name}Name`]: list.find((x) => x.id === value)?.name ?? "" }));
  return (
    <Row label={fieldLabel(p.k, p.name)} htmlFor={id}>
      <div className="st-with-button">
        <select id={id} className="st-input" value={stored} disabled={key === null} {...onChoice(choose)}>
          <option value="">{isRequired(p.k, p.name) ? "Choose a channel…" : "Any channel"}</option>
          {unseen && <option value={stored}>{`#${storedName || stored}`}</option>}
          {list.map((c) => (
            <option key={c.id} value={c.id}>
              {label(c)}
            </option>
          ))}
        </select>
        <button type="button" disabled={key === null || answer.busy} onClick={() => setRefresh((n) => n + 1)}>
          {answer.busy ? "Reading channels…" : "Refresh"}
        </button>
      </div>
      {!account.id && <p className="st-hint">Connect this step to its account first.</p>}
      {answer.error && <p className="st-hint error">{answer.error}</p>}
      {p.service === "discord" && answer.value !== null && list.length === 0 && (
        <Hint>The bot isn’t in any server yet. Use “Add the bot to a server” on its card in Accounts.</Hint>
      )}
      {chosen && p.service === "slack" && chosen.isMember === false && (
        <Warn>{`The Vantrel app isn’t in #${chosen.name} yet. In Slack, type /invite @vantrel there.`}</Warn>
      )}
      {unseen && <Warn>{`#${storedName || stored} isn’t one this account can see. Choose another.`}</Warn>}
      <Hint>{descriptionOf(p.k, p.name)}</Hint>
    </Row>
  );
}

export const usePickState = () => usePipelines((s) => s.pick);
export const storeNow = () => pipelineStore().getState();
