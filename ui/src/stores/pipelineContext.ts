// What the pipeline store holds and the context its action groups are built
// on: the store and each group of its actions read it, and it reads none of them.
import type { StoreApi } from "zustand/vanilla";

import type { CommandName } from "../commands.gen";
import type { PlanState } from "../planner/stages";
import type { NodeTest } from "../runs/nodeTest";
import type { Account, PermissionLine, Position, Registry, RunSummary, TriggerHealth, WorkflowSummary } from "../types/pipelines";
import type { AppViewState } from "./appView";
import type { Keep } from "./pipelineKeep";

export type Side = "history" | "approvals" | "accounts" | "lists";

export type Picker =
  | {
      stage: "pick";
      at: Position | null;
      from?: { nodeId: string; port: string } | null;
      to?: { nodeId: string; port: string } | null;
      dropped?: boolean;
      // The site discovery view, with the address it starts with.
      discover?: string;
    }
  | { stage: "next"; nodeId: string }
  | { stage: "link"; nodeId: string; at: Position | null };

export interface DrivePickState {
  nodeId: string;
  busy: boolean;
  note: string | null;
  error: string | null;
}

export interface Review {
  workflowId: string;
  lines: PermissionLine[];
  busy: boolean;
}

export type Test = NodeTest;

// "asking" while the keyring is asked for the run-history key (its prompt
// may wait for the user), "noKey" once pipelines run without it.
export type KeyringWait = "asking" | "noKey" | null;

export interface PipelineData {
  registry: Registry | null;
  workflows: WorkflowSummary[];
  loaded: boolean;
  keyring: KeyringWait;
  currentId: string | null;
  confirmDelete: string | null;
  selectedNodeId: string | null;
  selection: string[];
  picker: Picker | null;
  lastRuns: Record<string, RunSummary>;
  feeds: unknown[];
  error: string | null;
  side: Side | null;
  runs: RunSummary[];
  runsFor: string | null;
  runsMore: boolean;
  openRun: RunSummary | null;
  approvals: unknown[];
  test: Test | null;
  accounts: Account[];
  providers: unknown[];
  webCredentials: unknown[];
  emailLists: unknown[];
  feedLabels: { feeds: unknown[]; tags: unknown[] };
  feedLabelsLoaded: boolean;
  signIn: { provider: string; reconnect: string | null; state: string; message: string | null } | null;
  revokeFailed: { id: string; message: string } | null;
  accountNote: string | null;
  accountsError: string | null;
  clock: number;
  triggerHealth: Record<string, TriggerHealth>;
  pick: DrivePickState | null;
  templates: unknown[];
  plan: PlanState | null;
  mcpServers: unknown[];
  undoTick: number;
  miniMap: boolean;
  guideFor: string | null;
  // `kept`: choices carried over from the template's other form, by what
  // their slots ask for; `switching` while that form is asked for.
  draft: { draft: unknown; into: string | null; busy: boolean; error: string | null; kept?: Record<string, string>; switching?: boolean } | null;
  exporting: { workflowId: string; busy: boolean; preview: unknown; error: string | null; savedTo: string | null } | null;
  watched: unknown[];
  undoable: unknown[];
  undoNote: { runId: string; nodeId: string; text: string; failed: boolean } | null;
  review: Review | null;
  change: { id: string; workflowId: string | null; busy?: boolean; error?: string | null; [more: string]: unknown } | null;
  changed: { id: string; workflowId: string; client: string; busy?: boolean; error?: string | null } | null;
}

export interface CoreActions {
  load(): Promise<void>;
  needRegistry(): Promise<Registry>;
  subscribe(): () => void;
  select(id: string): Promise<void>;
  create(name?: string, openPicker?: boolean): Promise<string | null>;
  duplicate(id: string): Promise<void>;
  askDelete(id: string | null): void;
  remove(id: string): Promise<void>;
  edit(id: string, change: (w: WorkflowSummary) => WorkflowSummary, key?: string | null): void;
  rename(id: string, name: string): void;
  flushSave(): Promise<void>;
  reload(): Promise<void>;
  refreshProblems(): Promise<void>;
  reorder(id: string, slot: number): Promise<void>;
  undo(id: string): void;
  redo(id: string): void;
  canUndo(id: string): boolean;
  canRedo(id: string): boolean;
  setEnabled(id: string, enabled: boolean): Promise<void>;
  acceptReview(): Promise<void>;
  closeReview(): void;
  selectNode(id: string | null): void;
  setSelection(ids: string[]): void;
  openPicker(picker: Picker): void;
  closePicker(): void;
  openSide(side: Side | null): void;
  copy(): void;
  cut(): void;
  paste(at: Position | null): void;
  duplicateSelection(): void;
  hasClipboard(): boolean;
  pickDriveFiles(nodeId: string, accountId: string, mimeTypes: string[]): Promise<void>;
  setMiniMap(on: boolean): void;
  setGuideFor(provider: string | null): void;
  clearError(): void;
}

// What a group of the store's actions works with; `Own` is the group's own
// actions, which it may call back through `get`.
export interface StoreContext<Own = unknown> {
  get(): PipelineData & CoreActions & Own;
  set(partial: Partial<PipelineData> | ((s: PipelineData & CoreActions & Own) => Partial<PipelineData>)): void;
  call<T = unknown>(cmd: CommandName, args?: Record<string, unknown>): Promise<T>;
  // The node kinds' registry, asked for once.
  needRegistry(): Promise<Registry>;
  keep: Keep;
  label: string;
  appView: StoreApi<AppViewState> | null;
}
