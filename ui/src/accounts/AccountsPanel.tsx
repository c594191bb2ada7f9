// The Accounts side panel: every service the pipelines can use, with the
// user's accounts under each and every way to add one, and a search.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";

// The step settings column's fields and hints, shared by the forms here.
import "../settings/settings.css";
import "./accounts.css";

import "../lists/lists.css";

import { CredentialsSection } from "../lists/Credentials";
import { McpSection } from "../lists/McpSection";
import { useAppView, appViewStore } from "../stores/appView";
import { usePipelines, useRegistry } from "../stores/pipelines";
import { takeWanted } from "./focus";
import { entriesOf } from "./providers";
import { allOccur, CREDENTIAL_TEXTS, MCP_TEXTS, providerTexts, SEARCH_MAX, searchWords, sectionOpen } from "./search";
import { ProviderSection } from "./Section";

export const INTRO =
  "Sign-ins that pipelines use. You sign in on the provider’s own page in your browser (or paste a token the provider made for you); Vantrel never sees your password. Tokens are kept only in the system keyring.";

export const nothingMatches = (text: string) =>
  `Nothing matches “${text}”. For a service Vantrel has no steps for, try an HTTP Request step with a web credential.`;

const MCP = "mcp";
const CREDENTIALS = "webCredentials";

interface Named {
  name?: string;
  label?: string;
  origin?: string;
}

export default function AccountsPanel() {
  const providers = usePipelines((s) => s.providers);
  const accounts = usePipelines((s) => s.accounts);
  const registry = useRegistry();
  const note = usePipelines((s) => s.accountNote);
  const error = usePipelines((s) => s.accountsError);
  const servers = usePipelines((s) => s.mcpServers) as Named[];
  const credentials = usePipelines((s) => s.webCredentials) as Named[];
  const guideFor = usePipelines((s) => s.guideFor);
  const remembered = useAppView((s) => s.accountSections);
  const [query, setQuery] = useState("");
  const [closedInSearch, setClosedInSearch] = useState<Set<string>>(new Set());
  const root = useRef<HTMLElement | null>(null);
  const entries = useMemo(() => entriesOf(providers), [providers]);
  const words = searchWords(query);
  const searching = words.length > 0;

  // Opening the panel on a provider (its guide, or a step's link) clears the
  // search and brings that section into view.
  useEffect(() => {
    const bring = () => {
      const wanted = takeWanted();
      if (!wanted) return;
      setQuery("");
      requestAnimationFrame(() => root.current?.querySelector(`[data-provider="${CSS.escape(wanted)}"], [data-place="${CSS.escape(wanted)}"]`)?.scrollIntoView({ block: "start" }));
    };
    bring();
    window.addEventListener("vantrel-account-section", bring);
    return () => window.removeEventListener("vantrel-account-section", bring);
  }, []);
  useEffect(() => {
    if (guideFor && entries.some((p) => p.id === guideFor)) setQuery("");
  }, [guideFor, entries]);

  const search = (text: string) => {
    setQuery(text);
    setClosedInSearch(new Set());
  };
  const toggle = (id: string, open: boolean) => {
    if (searching) {
      const next = new Set(closedInSearch);
      if (open) next.add(id);
      else next.delete(id);
      setClosedInSearch(next);
    } else appViewStore().getState().setAccountSection(id, !open);
  };

  const shown = entries.filter((p) => !searching || allOccur(words, providerTexts(p, registry, accounts)));
  const mcpShown = !searching || allOccur(words, [...MCP_TEXTS, ...servers.map((s) => s.name)]);
  const credentialsShown = !searching || allOccur(words, [...CREDENTIAL_TEXTS, ...credentials.flatMap((c) => [c.label, c.origin])]);
  const openOf = (id: string, hasAccounts: boolean) =>
    sectionOpen({ remembered: remembered[id], hasAccounts, searching, closedInSearch: closedInSearch.has(id) });

  const place = (id: string, name: string, count: number, body: ReactNode) => {
    const open = openOf(id, count > 0);
    return (
      <section className="ac-section" data-place={id}>
        <button type="button" className="ac-head" aria-expanded={open} onClick={() => toggle(id, open)}>
          <span className="ac-fold" aria-hidden>
            {open ? "▾" : "▸"}
          </span>
          <span className="ac-title">{name}</span>
          {count > 0 && <span className="ac-count">{count}</span>}
        </button>
        {open && body}
      </section>
    );
  };

  return (
    <section className="pl-panel ac-panel" data-panel="accounts" ref={root}>
      <h2 className="pl-settings-kind">Accounts</h2>
      <p className="st-hint">{INTRO}</p>
      {error && <p className="st-hint error" role="alert">{error}</p>}
      {note && <p className="st-hint ac-note">{note}</p>}
      <input
        className="st-input ac-search"
        type="search"
        aria-label="Search services"
        placeholder="Search services, such as Gmail or Slack…"
        value={query}
        maxLength={SEARCH_MAX}
        spellCheck={false}
        autoComplete="off"
        onChange={(e) => search(e.target.value.slice(0, SEARCH_MAX))}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            search("");
          }
        }}
      />
      {shown.map((p) => {
        const own = accounts.filter((a) => a.provider === p.id);
        const open = openOf(p.id, own.length > 0);
        return <ProviderSection key={p.id} p={p} accounts={own} open={open} onToggle={() => toggle(p.id, open)} />;
      })}
      {mcpShown && place(MCP, "MCP servers", servers.length, <McpSection />)}
      {credentialsShown && place(CREDENTIALS, "Web credentials", credentials.length, <CredentialsSection />)}
      {searching && shown.length === 0 && !mcpShown && !credentialsShown && <p className="st-hint">{nothingMatches(query)}</p>}
    </section>
  );
}
