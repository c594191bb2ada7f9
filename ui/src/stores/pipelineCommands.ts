// The pipeline store's actions over runs, tests, approvals, machine triggers,
// accounts, lists, exchange, AI-app changes, the planner and MCP servers:
// each a thin wrapper over its command.
import type { CommandName } from "../commands.gen";
import type { Account, Edge, FeedItem, Node, RunSummary, WorkflowSummary } from "../types/pipelines";
import { mergeOlder } from "../runs/history";
import { chosenTab, inputText, parseInput, type NodeTest, type SampleAnswer, type Tab } from "../runs/nodeTest";
import type { TestResult } from "../runs/madeUp";
import { errorText } from "../bridge";
import type { PipelineData, StoreContext } from "./pipelineContext";

export const LINKED_NOTE = "Linked. Your phone got a message from the bot.";
export const REVOKE_FAILED = "REVOKE_FAILED: ";
const RUNS_PAGE = 50;

type Args = Record<string, unknown>;

// Sign-ins whose note names the display name rather than an address.
type NoteBy = "email" | "displayName";

// The back end's id of the draft a sheet holds.
export function draftIdOf(held: PipelineData["draft"]): string | null {
  const d = held?.draft as { id?: unknown } | null | undefined;
  return typeof d?.id === "string" ? d.id : null;
}

export interface CommandActions {
  // A command whose answer only the calling view uses: settings choices,
  // sounds, voices, discovery and the like; rejects with the sentence.
  command<T = unknown>(cmd: CommandName, args?: Args): Promise<T>;

  loadRuns(workflowId: string | null, more?: boolean): Promise<void>;
  runNow(id: string): Promise<void>;
  // Answers the sentence of a failure, or null once it started.
  runAgain(runId: string): Promise<string | null>;
  clearRuns(workflowId: string): Promise<void>;
  openRunDetails(run: RunSummary | null): Promise<void>;
  undoStep(runId: string, nodeId: string): Promise<void>;
  openWindow(id: string, x: number, y: number): Promise<void>;

  // Loads the step's input from the source preferred (or the best there is)
  // and tests it at once, unless nothing can be had.
  startTest(nodeId: string, prefer?: Tab | null): Promise<void>;
  testNode(nodeId: string, input: unknown, readForReal: boolean, exampleAnswer?: boolean): Promise<void>;
  setTestInput(text: string): void;
  closeTest(): void;
  fieldsIn(nodeId: string): Promise<unknown>;

  decide(id: string, approve: boolean, data?: unknown): Promise<string | null>;

  readWatchedApps(): Promise<void>;
  fromMachine(target: unknown): Promise<string | null>;

  readAccounts(): Promise<void>;
  readEmailLists(): Promise<void>;
  addAccount(provider: string, reconnect?: string | null, scopes?: string[] | null): Promise<Account | null>;
  addBotAccount(provider: string, token: string, reconnect?: string | null): Promise<Account | null>;
  addDiscordWebhook(url: string, reconnect?: string | null): Promise<Account | null>;
  addMailAccount(signIn: unknown, password: string, certificatePath?: string | null, reconnect?: string | null): Promise<Account | null>;
  addSlackAccount(appToken: string, botToken: string, userToken?: string | null, reconnect?: string | null): Promise<Account | null>;
  addTokenAccount(provider: string, token: string, key?: string | null, site?: string | null, reconnect?: string | null): Promise<Account | null>;
  awsAddKeys(keyId: string, secret: string, allowRoot: boolean, reconnect?: string | null): Promise<Account | null>;
  awsSsoFinish(accountId: string, roleName: string): Promise<Account | null>;
  checkAccount(id: string): Promise<Account | null>;
  removeAccount(id: string, force?: boolean): Promise<void>;
  setOAuthClient(provider: string, clientId: string, clientSecret: string | null): Promise<string | null>;
  telegramLinkConfirm(accountId: string): Promise<string | null>;

  saveEmailList(id: string | null, list: unknown): Promise<string | null>;
  deleteEmailList(id: string): Promise<string | null>;
  saveWebCredential(id: string | null, credential: unknown): Promise<string | null>;
  removeWebCredential(id: string): Promise<string | null>;

  // Answers the sentence of a failure, or null.
  readTemplates(): Promise<string | null>;
  openTemplate(template: string, into?: string | null): Promise<void>;
  // The held template draft's other form, with the choices to carry over.
  openAlternative(template: string, kept: Record<string, string>): Promise<void>;
  setDraft(draft: PipelineData["draft"]): void;
  discardDraft(): Promise<void>;
  finishDraft(bindings: unknown, positions?: unknown): Promise<string | null>;
  openExport(workflowId: string): Promise<void>;
  saveExport(clear: [string, string][]): Promise<void>;
  closeExport(): void;

  openChange(id: string): Promise<void>;
  closeChange(): Promise<void>;
  acceptChange(): Promise<void>;
  discardChange(): Promise<void>;
  undoChange(): Promise<void>;
  closeChanged(): void;
  openProposal(id: string): Promise<string | null>;
  dismissProposal(id: string): Promise<string | null>;

  machineTrigger(target: unknown): Promise<unknown>;
  runningApps(): Promise<unknown>;
  suggestions(app: string): Promise<unknown>;
  setSuggestions(on: boolean): Promise<unknown>;
  suggestionsOn(): Promise<unknown>;
  readApprovals(): Promise<void>;
  cancelSignIn(): Promise<unknown>;

  parseEmailAddresses(text: string): Promise<unknown>;
  importEmailAddresses(): Promise<unknown>;
  readFeeds(): Promise<void>;
  feedNameSave(id: string | null, name: string): Promise<unknown>;
  feedNameDelete(id: string): Promise<unknown>;
  feedTagSave(id: string | null, name: string, colour: string): Promise<unknown>;
  feedTagDelete(id: string): Promise<unknown>;
  feedOpen(key: FeedItem["key"]): Promise<unknown>;
  importOpen(): Promise<void>;
  plannerModel(): Promise<unknown>;

  readMcpServers(): Promise<void>;
  mcpParse(text: string): Promise<unknown>;
  mcpPreview(transport: unknown): Promise<unknown>;
  mcpAdd(name: string, transport: unknown, token?: string | null): Promise<unknown>;
  mcpLog(id: string): Promise<unknown>;
  mcpCancelSignIn(): Promise<unknown>;
  mcpApprove(id: string, runHash: string): Promise<string | null>;
  mcpSetSecret(id: string, name: string, value: string): Promise<string | null>;
  mcpRemove(id: string): Promise<string | null>;
  mcpTools(id: string): Promise<string | null>;
  mcpDisconnect(id: string): Promise<string | null>;
  mcpSignIn(id: string, clientId: string): Promise<string | null>;
}

function blankTest(nodeId: string, workflowId: string): NodeTest {
  return {
    nodeId,
    workflowId,
    input: "",
    loaded: "",
    source: null,
    chosen: null,
    hasHistory: false,
    canSample: false,
    example: null,
    note: null,
    busy: false,
    error: null,
    result: null,
  };
}

export function commandActions(ctx: StoreContext<CommandActions>): CommandActions {
  const { get, set, call, keep } = ctx;
  // A draft's preview names its steps by their kinds: asked for with the draft.
  const warmRegistry = () => void ctx.needRegistry().catch(() => {});
  const current = () => get().workflows.find((w) => w.id === get().currentId);
  const workflowArg = () => {
    const w = current();
    return w && { id: w.id, name: w.name, enabled: w.enabled, nodes: w.nodes, edges: w.edges, createdAt: w.createdAt, updatedAt: w.updatedAt };
  };
  const fail = (error: unknown) => set({ error: errorText(error) });
  let testRun = 0;
  const testOf = (nodeId: string, workflowId: string) => {
    const t = get().test;
    return t && t.nodeId === nodeId && t.workflowId === workflowId && get().currentId === workflowId ? t : null;
  };
  // Answers the sentence of a failure, or null.
  const attempt = async (work: () => Promise<unknown>): Promise<string | null> => {
    try {
      await work();
      return null;
    } catch (error) {
      return errorText(error);
    }
  };
  const clearAccountMessages = () => set({ accountsError: null, accountNote: null, revokeFailed: null });
  const keepAccount = (account: Account, by: NoteBy) =>
    set((s) => {
      const held = s.accounts.some((a) => a.id === account.id);
      return {
        accounts: held ? s.accounts.map((a) => (a.id === account.id ? account : a)) : [...s.accounts, account],
        accountNote: `${by === "email" ? account.email : account.displayName} is connected.`,
      };
    });
  const signInAccount = async (cmd: CommandName, args: Args, by: NoteBy, oauth = false) => {
    clearAccountMessages();
    try {
      const account = await call<Account>(cmd, args);
      keepAccount(account, by);
      return account;
    } catch (error) {
      const progress = get().signIn;
      if (!oauth || !progress || progress.state === "waiting") set({ accountsError: errorText(error) });
      return null;
    }
  };
  const readMcpServers = async () => {
    try {
      set({ mcpServers: await call<unknown[]>("pipelines_mcp_servers") });
    } catch (error) {
      set({ accountsError: errorText(error) });
    }
  };
  const mcp = (cmd: CommandName, args: Args) => async () => {
    const error = await attempt(() => call(cmd, args));
    await readMcpServers();
    return error;
  };
  // Answers the command's answer, or null with the sentence in the member.
  const ask = async <T,>(cmd: CommandName, args: Args, member: "error" | "accountsError" | null): Promise<T | null> => {
    try {
      return await call<T>(cmd, args);
    } catch (error) {
      if (member) set({ [member]: errorText(error) } as Partial<PipelineData>);
      return null;
    }
  };
  const listChange = async (work: () => Promise<unknown>) => {
    const error = await attempt(work);
    if (error) set({ accountsError: error });
    else await get().readAccounts();
    return error;
  };

  // A new draft takes the sheet (an older one is let go), and the lists its
  // slots choose from are read again.
  const showDraft = (draft: unknown, into: string | null, kept?: Record<string, string>) => {
    const before = draftIdOf(get().draft);
    set({ draft: { draft, into, busy: false, error: null, ...(kept ? { kept } : {}) } });
    if (before && before !== draftIdOf(get().draft)) void call("pipelines_draft_discard", { draftId: before }).catch(() => {});
    void get().readAccounts();
    void readMcpServers();
  };

  return {
    command: <T,>(cmd: CommandName, args: Args = {}) => call<T>(cmd, args).catch((error) => Promise.reject(errorText(error))),

    loadRuns: async (workflowId, more = false) => {
      if (!workflowId) return;
      const held = get().runsFor === workflowId ? get().runs : [];
      // The oldest run shown is the cursor: runs of its millisecond that didn't
      // fit on the page before come next.
      const oldest = more && held.length ? held[held.length - 1] : null;
      const before = oldest ? oldest.startedAt : null;
      const beforeId = oldest ? oldest.id : null;
      try {
        const page = await call<RunSummary[]>("pipelines_runs", { workflowId, limit: RUNS_PAGE, before, beforeId });
        if (get().currentId !== workflowId) return;
        set({ runs: more ? mergeOlder(held, page) : page, runsFor: workflowId, runsMore: page.length >= RUNS_PAGE });
      } catch (error) {
        fail(error);
      }
    },
    runNow: async (id) => {
      await get().flushSave();
      await call("pipelines_run_now", { id }).catch(fail);
    },
    runAgain: async (runId) => {
      await get().flushSave();
      return attempt(() => call("pipelines_run_again", { runId }));
    },
    clearRuns: async (workflowId) => {
      try {
        await call("pipelines_clear_runs", { workflowId });
        set((s) => ({
          ...(s.runsFor === workflowId ? { runs: [], runsMore: false, openRun: null } : {}),
          lastRuns: Object.fromEntries(Object.entries(s.lastRuns).filter(([id]) => id !== workflowId)),
        }));
      } catch (error) {
        fail(error);
      }
    },
    openRunDetails: async (run) => {
      set({ openRun: run, undoable: [], undoNote: null });
      if (!run) return;
      const [full, undoable] = await Promise.allSettled([
        call<RunSummary | null>("pipelines_run", { id: run.id }),
        call<unknown[]>("pipelines_undo_list", { runId: run.id }),
      ]);
      // A pipeline no longer on show, or another run opened since, drops it.
      if (get().openRun?.id !== run.id || get().currentId !== run.workflowId) return;
      if (full.status === "fulfilled" && full.value) set({ openRun: full.value });
      if (undoable.status === "fulfilled") set({ undoable: undoable.value ?? [] });
      if (full.status === "rejected") fail(full.reason);
    },
    undoStep: async (runId, nodeId) => {
      let undoNote: PipelineData["undoNote"];
      try {
        const note = await call<string | null>("pipelines_undo", { runId, nodeId });
        undoNote = { runId, nodeId, text: note ?? "", failed: false };
      } catch (error) {
        undoNote = { runId, nodeId, text: errorText(error), failed: true };
      }
      // Read again whatever the answer: a failed undo may have used it up.
      const undoable = await call<unknown[]>("pipelines_undo_list", { runId }).catch(() => get().undoable);
      if (get().openRun?.id === runId) set({ undoNote, undoable });
    },
    openWindow: async (id, x, y) => {
      await get().flushSave();
      await call("pipelines_open_window", { id, x, y }).catch(fail);
    },

    startTest: async (nodeId, prefer = null) => {
      await get().flushSave();
      const workflowId = get().currentId;
      const workflow = workflowArg();
      if (!workflowId || !workflow) return;
      const run = ++testRun;
      const held = get().test;
      // The typed input stays while the new one loads, when it is for the same step.
      const same = held?.nodeId === nodeId && held.workflowId === workflowId ? held : null;
      set({ test: { ...(same ?? blankTest(nodeId, workflowId)), busy: true, error: null } });
      const still = () => testRun === run && testOf(nodeId, workflowId);
      let answer: SampleAnswer;
      try {
        answer = await call<SampleAnswer>("pipelines_sample_input", { workflow, nodeId, prefer });
      } catch (error) {
        if (still()) set({ test: { ...get().test!, input: "{}", loaded: "{}", busy: false, error: errorText(error) } });
        return;
      }
      if (!still()) return;
      const input = inputText(answer);
      set({
        test: {
          ...get().test!,
          input,
          loaded: input,
          source: answer.source,
          chosen: chosenTab(answer.source, prefer),
          hasHistory: answer.hasHistory === true,
          canSample: answer.canSample === true,
          example: answer.example ?? null,
          note: answer.note ?? null,
          busy: answer.source !== "none",
          result: null,
        },
      });
      if (answer.source === "none") return;
      const parsed = parseInput(input);
      await get().testNode(nodeId, parsed.ok ? parsed.value : null, false, false);
    },
    testNode: async (nodeId, input, readForReal, exampleAnswer = false) => {
      await get().flushSave();
      const workflowId = get().currentId;
      const workflow = workflowArg();
      if (!workflowId || !workflow) return;
      const run = ++testRun;
      const held = testOf(nodeId, workflowId);
      set({ test: { ...(held ?? blankTest(nodeId, workflowId)), busy: true, error: null, result: null } });
      // Kept only while the test is still of that step, and the newest asked.
      const still = () => testRun === run && testOf(nodeId, workflowId);
      try {
        const result = await call<TestResult>("pipelines_test_node", { workflow, nodeId, input, readForReal, exampleAnswer });
        if (still()) set({ test: { ...get().test!, busy: false, result } });
      } catch (error) {
        if (still()) set({ test: { ...get().test!, busy: false, error: errorText(error) } });
      }
    },
    setTestInput: (input) => {
      const held = get().test;
      if (held) set({ test: { ...held, input } });
    },
    closeTest: () => set({ test: null }),
    fieldsIn: async (nodeId) => {
      const workflow = workflowArg();
      if (!workflow) return [];
      return call("pipelines_fields_in", { workflow, nodeId }).catch(() => []);
    },

    decide: async (id, approve, data = null) => {
      const error = await attempt(() => call("pipelines_decide", { id, approve, data }));
      if (!error) set((s) => ({ approvals: s.approvals.filter((a) => (a as { id?: string }).id !== id) }));
      return error;
    },

    readWatchedApps: async () => {
      await call<unknown[]>("pipelines_watched_apps").then((watched) => set({ watched }), () => {});
    },
    fromMachine: async (target) => {
      try {
        const made = await call<WorkflowSummary>("pipelines_from_machine", { target });
        set((s) => ({ workflows: [...s.workflows.filter((w) => w.id !== made.id), made] }));
        await get().select(made.id);
        void get().readWatchedApps();
        return made.id;
      } catch (error) {
        fail(error);
        return null;
      }
    },

    readAccounts: async () => {
      try {
        const [accounts, providers, webCredentials, emailLists] = await Promise.all([
          call<Account[]>("pipelines_accounts"),
          call<unknown[]>("pipelines_providers"),
          call<unknown[]>("pipelines_web_credentials"),
          call<unknown[]>("pipelines_email_lists"),
        ]);
        set({ accounts, providers, webCredentials, emailLists });
      } catch (error) {
        set({ accountsError: errorText(error) });
      }
    },
    readEmailLists: async () => {
      await call<unknown[]>("pipelines_email_lists").then(
        (emailLists) => set({ emailLists }),
        (error) => set({ accountsError: errorText(error) }),
      );
    },
    addAccount: (provider, reconnect = null, scopes = null) =>
      signInAccount("pipelines_add_account", { provider, reconnect, scopes }, "email", true),
    addBotAccount: (provider, token, reconnect = null) =>
      signInAccount("pipelines_add_bot_account", { provider, token, reconnect }, "displayName"),
    addDiscordWebhook: (url, reconnect = null) =>
      signInAccount("pipelines_add_discord_webhook", { url, reconnect }, "displayName"),
    addMailAccount: (signIn, password, certificatePath = null, reconnect = null) =>
      signInAccount("pipelines_add_mail_account", { signIn, password, certificatePath, reconnect }, "email"),
    addSlackAccount: (appToken, botToken, userToken = null, reconnect = null) =>
      signInAccount("pipelines_add_slack_account", { appToken, botToken, userToken, reconnect }, "displayName"),
    addTokenAccount: (provider, token, key = null, site = null, reconnect = null) =>
      signInAccount("pipelines_add_token_account", { provider, token, key, site, reconnect }, "email"),
    awsAddKeys: (keyId, secret, allowRoot, reconnect = null) =>
      signInAccount("pipelines_aws_add_keys", { keyId, secret, allowRoot, reconnect }, "displayName"),
    awsSsoFinish: (accountId, roleName) =>
      signInAccount("pipelines_aws_sso_finish", { accountId, roleName }, "displayName"),
    checkAccount: (id) => signInAccount("pipelines_check_account", { id }, "email"),
    removeAccount: async (id, force = false) => {
      clearAccountMessages();
      try {
        const answer = await call<{ note?: string | null } | null>("pipelines_remove_account", { id, force });
        set((s) => ({ accounts: s.accounts.filter((a) => a.id !== id), accountNote: answer?.note ?? null }));
      } catch (error) {
        const text = errorText(error);
        if (text.startsWith(REVOKE_FAILED)) set({ revokeFailed: { id, message: text.slice(REVOKE_FAILED.length) } });
        else set({ accountsError: text });
      }
    },
    setOAuthClient: async (provider, clientId, clientSecret) => {
      clearAccountMessages();
      try {
        const entry = await call<{ id?: string; provider?: string }>("pipelines_set_oauth_client", {
          provider,
          clientId,
          clientSecret,
        });
        set((s) => ({
          providers: s.providers.map((p) => {
            const held = p as { id?: string; provider?: string };
            return (held.id ?? held.provider) === provider ? entry : p;
          }),
        }));
        return null;
      } catch (error) {
        await get().readAccounts();
        return errorText(error);
      }
    },
    telegramLinkConfirm: async (accountId) => {
      clearAccountMessages();
      try {
        await call("pipelines_telegram_link_confirm", { accountId });
        set({ accountNote: LINKED_NOTE });
        return null;
      } catch (error) {
        set({ accountsError: errorText(error) });
        return errorText(error);
      }
    },

    saveEmailList: (id, list) => listChange(() => call("pipelines_save_email_list", { id, list })),
    deleteEmailList: (id) => listChange(() => call("pipelines_delete_email_list", { id })),
    saveWebCredential: (id, credential) => listChange(() => call("pipelines_save_web_credential", { id, credential })),
    removeWebCredential: (id) => listChange(() => call("pipelines_remove_web_credential", { id })),

    readTemplates: () => attempt(async () => set({ templates: await call<unknown[]>("pipelines_templates") })),
    openTemplate: async (template, into = null) => {
      warmRegistry();
      set({ draft: { draft: null, into, busy: true, error: null } });
      try {
        showDraft(await call("pipelines_template_draft", { template }), into);
      } catch (error) {
        set({ draft: { draft: null, into, busy: false, error: errorText(error) } });
      }
    },
    openAlternative: async (template, kept) => {
      const held = get().draft;
      if (!held || held.busy) return;
      set({ draft: { ...held, busy: true, switching: true, error: null } });
      let next: unknown;
      try {
        next = await call("pipelines_template_draft", { template });
      } catch (error) {
        set((s) => ({ draft: s.draft && { ...s.draft, busy: false, switching: false, error: errorText(error) } }));
        return;
      }
      // Closed or replaced meanwhile: the new form is let go.
      if (get().draft?.draft !== held.draft) {
        const id = draftIdOf({ ...held, draft: next });
        if (id) void call("pipelines_draft_discard", { draftId: id }).catch(() => {});
        return;
      }
      showDraft(next, held.into, kept);
    },
    setDraft: (draft) => set({ draft }),
    discardDraft: async () => {
      const id = draftIdOf(get().draft);
      set({ draft: null });
      if (id) await call("pipelines_draft_discard", { draftId: id }).catch(() => {});
    },
    finishDraft: async (bindings, positions = null) => {
      const held = get().draft;
      if (!held || held.busy) return null;
      const draftId = draftIdOf(held);
      set({ draft: { ...held, busy: true, error: null } });
      try {
        await get().flushSave();
        const made = await call<WorkflowSummary>("pipelines_draft_finish", { draftId, bindings, into: held.into, positions });
        keep.forget(made.id);
        set((s) => ({
          draft: null,
          workflows: s.workflows.some((w) => w.id === made.id)
            ? s.workflows.map((w) => (w.id === made.id ? made : w))
            : [...s.workflows, made],
          undoTick: s.undoTick + 1,
        }));
        await get().select(made.id);
        const first = made.nodes.find((n) => n.kind === "trigger") ?? made.nodes.find((n) => n.kind === "action");
        if (first) get().selectNode(first.id);
        return made.id;
      } catch (error) {
        set((s) => ({ draft: s.draft && { ...s.draft, busy: false, error: errorText(error) } }));
        return null;
      }
    },
    openExport: async (workflowId) => {
      await get().flushSave();
      set({ exporting: { workflowId, busy: true, preview: null, error: null, savedTo: null } });
      try {
        const preview = await call("pipelines_export_preview", { workflowId });
        if (get().exporting?.workflowId === workflowId) set((s) => ({ exporting: { ...s.exporting!, busy: false, preview } }));
      } catch (error) {
        if (get().exporting?.workflowId === workflowId)
          set((s) => ({ exporting: { ...s.exporting!, busy: false, error: errorText(error) } }));
      }
    },
    saveExport: async (clear) => {
      const held = get().exporting;
      if (!held) return;
      set({ exporting: { ...held, busy: true, error: null } });
      try {
        const savedTo = await call<string | null>("pipelines_export_save", { workflowId: held.workflowId, clear });
        set((s) => ({ exporting: s.exporting && { ...s.exporting, busy: false, savedTo: savedTo ?? null } }));
      } catch (error) {
        set((s) => ({ exporting: s.exporting && { ...s.exporting, busy: false, error: errorText(error) } }));
      }
    },
    closeExport: () => set({ exporting: null }),

    openChange: async (id) => {
      warmRegistry();
      const open = get().change;
      if (open && open.id !== id) {
        set({ change: null });
        void call("ai_apps_close_change", { id: open.id }).catch(() => {});
      }
      await get().flushSave();
      if (!get().loaded) await get().load();
      try {
        const change = await call<{ workflowId?: string | null }>("ai_apps_open_change", { id });
        const workflowId = typeof change?.workflowId === "string" ? change.workflowId : null;
        // A pipeline this page hasn't heard of yet is read first.
        if (workflowId && !get().workflows.some((w) => w.id === workflowId)) await get().reload();
        if (workflowId && workflowId !== get().currentId) await get().select(workflowId);
        set({ change: { ...change, id, workflowId, busy: false, error: null } });
      } catch (error) {
        fail(error);
      }
    },
    closeChange: async () => {
      const change = get().change;
      set({ change: null });
      if (change) await call("ai_apps_close_change", { id: change.id }).catch(() => {});
    },
    acceptChange: async () => {
      const change = get().change;
      if (!change || change.busy) return;
      const before = get().workflows.find((w) => w.id === change.workflowId);
      const client = typeof change.client === "string" ? change.client : "";
      set({ change: { ...change, busy: true, error: null } });
      try {
        const after = await call<WorkflowSummary>("ai_apps_accept_change", { id: change.id });
        set({ change: null });
        if (!after || !after.id) return;
        if (before) {
          const snapshot = { name: before.name, nodes: before.nodes, edges: before.edges };
          keep.record(after.id, snapshot, { name: after.name, nodes: after.nodes, edges: after.edges }, null);
          keep.changedBefore = structuredClone(snapshot);
        }
        set((s) => ({
          workflows: s.workflows.some((w) => w.id === after.id)
            ? s.workflows.map((w) => (w.id === after.id ? { ...w, ...after } : w))
            : [...s.workflows, after],
          changed: { id: change.id, workflowId: after.id, client, busy: false, error: null },
          undoTick: s.undoTick + 1,
        }));
      } catch (error) {
        set((s) => ({ change: s.change && { ...s.change, busy: false, error: errorText(error) } }));
      }
    },
    discardChange: async () => {
      const change = get().change;
      if (!change || change.busy) return;
      set({ change: { ...change, busy: true, error: null } });
      try {
        await call("ai_apps_dismiss_proposal", { id: change.id });
        set({ change: null });
      } catch (error) {
        set((s) => ({ change: s.change && { ...s.change, busy: false, error: errorText(error) } }));
      }
    },
    undoChange: async () => {
      const changed = get().changed;
      if (!changed || changed.busy) return;
      set({ changed: { ...changed, busy: true, error: null } });
      try {
        const back = await call<WorkflowSummary | null>("ai_apps_undo_change", { id: changed.id });
        keep.forget(changed.workflowId);
        keep.changedBefore = null;
        set((s) => ({
          changed: null,
          workflows: back && back.id ? s.workflows.map((w) => (w.id === back.id ? { ...w, ...back } : w)) : s.workflows,
          undoTick: s.undoTick + 1,
        }));
      } catch (error) {
        set((s) => ({ changed: s.changed && { ...s.changed, busy: false, error: errorText(error) } }));
      }
    },
    closeChanged: () => {
      keep.changedBefore = null;
      set({ changed: null });
    },
    openProposal: async (id) => {
      try {
        const view = await call<{ graph?: { nodes: Node[]; edges: Edge[]; layout?: boolean } } | null>("ai_apps_open_proposal", { id });
        if (!get().loaded) await get().load();
        const registry = await ctx.needRegistry().catch(() => null);
        const graph = view?.graph;
        // The layout code loads with the canvas, not with the store.
        const tidyUp = graph?.layout && registry ? (await import("../pipelines/tidy")).tidyUp : null;
        const laid = graph && tidyUp && registry ? { ...view, graph: { ...graph, ...tidyUp(registry, graph) } } : view;
        ctx.appView?.getState().setView("pipelines");
        showDraft(laid, null);
        return null;
      } catch (error) {
        return errorText(error);
      }
    },
    dismissProposal: (id) => attempt(() => call("ai_apps_dismiss_proposal", { id })),

    machineTrigger: (target) => ask("pipelines_machine_trigger", { target }, "error"),
    runningApps: () => ask("pipelines_running_apps", {}, null),
    suggestions: (app) => ask("pipelines_suggestions", { app }, null),
    setSuggestions: (on) => ask("pipelines_set_suggestions", { on }, "error"),
    suggestionsOn: () => ask("pipelines_suggestions_on", {}, null),
    readApprovals: async () => {
      const approvals = await ask<unknown[]>("pipelines_approvals", {}, null);
      if (approvals) set({ approvals });
    },
    cancelSignIn: () => ask("pipelines_cancel_sign_in", {}, null),

    parseEmailAddresses: (text) => ask("pipelines_parse_email_addresses", { text }, "accountsError"),
    importEmailAddresses: () => ask("pipelines_import_email_addresses", {}, "accountsError"),
    readFeeds: async () => {
      const feeds = await ask<unknown[]>("pipelines_feeds", {}, null);
      if (feeds) set({ feeds });
    },
    feedNameSave: (id, name) => ask("pipelines_feed_name_save", { id, name }, "accountsError"),
    feedNameDelete: (id) => ask("pipelines_feed_name_delete", { id }, "accountsError"),
    feedTagSave: (id, name, colour) => ask("pipelines_feed_tag_save", { id, name, colour }, "accountsError"),
    feedTagDelete: (id) => ask("pipelines_feed_tag_delete", { id }, "accountsError"),
    feedOpen: (key) => ask("pipelines_feed_open", { key }, "error"),
    importOpen: async () => {
      warmRegistry();
      try {
        const draft = await call("pipelines_import_open");
        // Nothing chosen in the file dialog answers nothing.
        if (draft) showDraft(draft, null);
      } catch (error) {
        set({ error: `Couldn't import: ${errorText(error)}` });
      }
    },
    plannerModel: () => ask("pipelines_planner_model", {}, null),

    readMcpServers,
    mcpParse: (text) => ask("pipelines_mcp_parse", { text }, null),
    mcpPreview: (transport) => ask("pipelines_mcp_preview", { transport }, null),
    mcpAdd: async (name, transport, token = null) => {
      const added = await ask("pipelines_mcp_add", { name, transport, token }, "accountsError");
      await readMcpServers();
      return added;
    },
    mcpLog: (id) => ask("pipelines_mcp_log", { id }, null),
    mcpCancelSignIn: () => ask("pipelines_mcp_cancel_sign_in", {}, null),
    mcpApprove: (id, runHash) => mcp("pipelines_mcp_approve", { id, runHash })(),
    mcpSetSecret: (id, name, value) => mcp("pipelines_mcp_set_secret", { id, name, value })(),
    mcpRemove: (id) => mcp("pipelines_mcp_remove", { id })(),
    mcpTools: (id) => mcp("pipelines_mcp_tools", { id })(),
    mcpDisconnect: (id) => mcp("pipelines_mcp_disconnect", { id })(),
    mcpSignIn: (id, clientId) => {
      const trimmed = clientId.trim();
      return mcp("pipelines_mcp_sign_in", { id, clientId: trimmed === "" ? null : trimmed })();
    },
  };
}
