// The machine graph's model: samples smoothed over the last three, apps given
// stable slots, nodes and pipes built from shares of the machine's totals, and
// the expansion tree of processes, groups and tabs. Pure functions only.
import { formatPercent, formatRate, formatSize } from "../format";

export type Resource = "internet" | "cpu" | "memory" | "disk";
export const RESOURCES: Resource[] = ["internet", "cpu", "memory", "disk"];

export interface AppSample {
  id: string;
  name: string;
  isSelf: boolean;
  processCount: number;
  cpuPercent: number;
  memoryBytes: number;
  diskReadBps: number;
  diskWriteBps: number;
  netRxBps: number;
  netTxBps: number;
  trust?: string | null;
  critical?: boolean;
  aiRuntime?: boolean;
}

export interface ProcessSample {
  pid: number;
  parentPid?: number;
  name: string;
  exe?: string | null;
  cpuPercent: number;
  memoryBytes: number;
  diskReadBps: number;
  diskWriteBps: number;
  netRxBps: number;
  netTxBps: number;
  critical?: boolean;
  aiRuntime?: boolean;
  signature?: { status: string; signer?: string | null; reason?: string | null } | null;
}

export interface TabSample {
  id: number | string;
  title: string;
  site: string;
  pids: number[];
  active?: boolean;
  pinned?: boolean;
  sleeping?: boolean;
  audible?: boolean;
  muted?: boolean;
  frozen?: boolean;
  loading?: boolean;
  unmatched?: number;
}

export interface Rest {
  appCount: number;
  processCount: number;
  cpuPercent: number;
  memoryBytes: number;
  diskReadBps: number;
  diskWriteBps: number;
  netRxBps: number;
  netTxBps: number;
}

export interface CloudUse {
  provider: string;
  label: string;
  calls: number;
  inputTokens: number;
  outputTokens: number;
  costUsd: number | null;
}

export interface Ollama {
  reachable: boolean;
  offline: boolean;
  busy: boolean;
  unifiedMemory: boolean;
  models: { name: string; size: number; sizeVram: number }[];
}

export interface Snapshot {
  timestampMs: number;
  cpu: { usagePercent: number; unattributedPercent: number; logicalCores: number };
  memory: { usedBytes: number; totalBytes: number; swapUsedBytes: number };
  disk: { readBps: number; writeBps: number };
  network: { rxBps: number; txBps: number; perApp: { state: string; reason?: string | null; message?: string | null } };
  processCount: number;
  apps: AppSample[];
  ollama?: Ollama | null;
  cloud?: { providers: CloudUse[] } | null;
  details?: Record<string, ProcessSample[]>;
  tabs?: Record<string, TabSample[]>;
  connections?: Record<string, unknown>;
  rest?: Rest | null;
}

export interface SmoothApp {
  id: string;
  name: string;
  isSelf: boolean;
  processCount: number;
  cpu: number;
  memory: number;
  disk: number;
  net: number;
  trust: string | null;
  critical: boolean;
  aiRuntime: boolean;
}

export interface Totals {
  cpu: number;
  unattributed: number;
  memoryUsed: number;
  memoryTotal: number;
  swapUsed: number;
  diskRead: number;
  diskWrite: number;
  rx: number;
  tx: number;
  cores: number;
  perApp: string;
  processCount: number;
}

export interface Smoothed {
  apps: SmoothApp[];
  totals: Totals;
  ollama: Ollama | null;
  cloud: CloudUse[];
}

const mean = (values: number[]) => (values.length ? values.reduce((a, b) => a + b, 0) / values.length : 0);

// The newest of the kept live samples (oldest first) that lists the app, with
// its entry there. An app missing from one sample, as when one of its
// processes ends just before the next starts, is gone only once no kept
// sample lists it.
export function lastSeen(history: Snapshot[], appId: string): { app: AppSample; sample: Snapshot } | undefined {
  for (let i = history.length - 1; i >= 0; i--) {
    const app = history[i].apps.find((a) => a.id === appId);
    if (app) return { app, sample: history[i] };
  }
  return undefined;
}

// Means over the samples (oldest first) that list each app of the newest.
export function smooth(history: Snapshot[]): Smoothed {
  const newest = history[history.length - 1];
  const byId = history.map((s) => new Map(s.apps.map((a) => [a.id, a])));
  const apps = newest.apps.map((app): SmoothApp => {
    const seen = byId.map((m) => m.get(app.id)).filter((a): a is AppSample => a !== undefined);
    return {
      id: app.id,
      name: app.name,
      isSelf: app.isSelf,
      processCount: app.processCount,
      cpu: mean(seen.map((a) => a.cpuPercent)),
      memory: mean(seen.map((a) => a.memoryBytes)),
      disk: mean(seen.map((a) => a.diskReadBps + a.diskWriteBps)),
      net: mean(seen.map((a) => a.netRxBps + a.netTxBps)),
      trust: app.trust ?? null,
      critical: app.critical === true,
      aiRuntime: app.aiRuntime === true,
    };
  });
  const over = (pick: (s: Snapshot) => number) => mean(history.map(pick));
  return {
    apps,
    totals: {
      cpu: over((s) => s.cpu.usagePercent),
      unattributed: over((s) => s.cpu.unattributedPercent),
      memoryUsed: over((s) => s.memory.usedBytes),
      diskRead: over((s) => s.disk.readBps),
      diskWrite: over((s) => s.disk.writeBps),
      rx: over((s) => s.network.rxBps),
      tx: over((s) => s.network.txBps),
      memoryTotal: newest.memory.totalBytes,
      swapUsed: newest.memory.swapUsedBytes,
      cores: newest.cpu.logicalCores,
      perApp: newest.network.perApp?.state ?? "unsupported",
      processCount: newest.processCount,
    },
    ollama: newest.ollama ?? null,
    cloud: newest.cloud?.providers ?? [],
  };
}

// The largest of an app's shares of all apps' CPU, memory, disk and network.
export function weights(apps: SmoothApp[]): Map<string, number> {
  const sum = (pick: (a: SmoothApp) => number) => apps.reduce((t, a) => t + pick(a), 0) || 1;
  const cpu = sum((a) => a.cpu);
  const memory = sum((a) => a.memory);
  const disk = sum((a) => a.disk);
  const net = sum((a) => a.net);
  return new Map(apps.map((a) => [a.id, Math.max(a.cpu / cpu, a.memory / memory, a.disk / disk, a.net / net)]));
}

export const SLOT_COUNT = 10;
const KEEP_RANKS = 3;
const OUTWEIGH = 1.25;

export type Slots = (string | null)[];

// Slots keep their positions; a newcomer must clearly outweigh the weakest
// holder, and a holder leaves only once it falls well below the top.
export function assignSlots(previous: Slots, apps: SmoothApp[], frozen: boolean, count = SLOT_COUNT): Slots {
  const present = new Set(apps.map((a) => a.id));
  const slots: Slots = Array.from({ length: count }, (_, i) => {
    const id = previous[i] ?? null;
    return id !== null && present.has(id) ? id : null;
  });
  if (frozen && slots.some((s) => s !== null)) return slots;
  const weight = weights(apps);
  const self = apps.find((a) => a.isSelf)?.id;
  const ranking = apps
    .map((a) => a.id)
    .sort((a, b) => weight.get(b)! - weight.get(a)! || (a < b ? -1 : a > b ? 1 : 0));
  if (self !== undefined) ranking.splice(0, ranking.length, self, ...ranking.filter((id) => id !== self));
  const rank = new Map(ranking.map((id, i) => [id, i]));
  for (let i = 0; i < count; i++) {
    const id = slots[i];
    if (id !== null && rank.get(id)! >= count + KEEP_RANKS) slots[i] = null;
  }
  for (const id of ranking.slice(0, count)) {
    if (slots.includes(id)) continue;
    const empty = slots.indexOf(null);
    if (empty >= 0) {
      slots[empty] = id;
      continue;
    }
    let weakest = -1;
    for (let i = 0; i < count; i++) {
      if (slots[i] === self) continue;
      if (weakest < 0 || weight.get(slots[i]!)! < weight.get(slots[weakest]!)!) weakest = i;
    }
    // The program itself always gets a place, whatever it weighs.
    if (weakest >= 0 && (id === self || weight.get(id)! > weight.get(slots[weakest]!)! * OUTWEIGH)) slots[weakest] = id;
  }
  for (const id of ranking) {
    const empty = slots.indexOf(null);
    if (empty < 0) break;
    if (!slots.includes(id)) slots[empty] = id;
  }
  return slots;
}

export interface Values {
  internet: number;
  cpu: number;
  memory: number;
  disk: number;
}

export interface AppNode {
  id: string;
  kind: "app" | "other" | "system" | "ollama";
  row: number;
  name: string;
  isSelf: boolean;
  processCount: number;
  warn: boolean;
  trust: string | null;
  critical: boolean;
  aiRuntime: boolean;
  killed: boolean;
  notRecorded: boolean;
  values: Values;
  texts: { internet: string; cpu: string; memory: string; disk: string };
  models?: { name: string; memory: number }[];
  offline?: boolean;
}

export interface ResourceNode {
  id: string;
  label: string;
  value: string;
  sub: string;
  note: string | null;
  ratio: number | null;
  warn: boolean;
  available: boolean;
}

export interface Pipe {
  id: string;
  source: string;
  sourceHandle?: string;
  target: string;
  resource: Resource;
  share: number;
  label: string;
  dashed: boolean;
  speed: number;
  warn: boolean;
  width: number;
}

export interface CloudNode {
  title: string;
  rows: { label: string; detail: string }[];
  linkLabel: string;
  selfNode: string;
}

export interface Graph {
  resources: ResourceNode[];
  appNodes: AppNode[];
  edges: Pipe[];
  otherApps: SmoothApp[];
  otherUnlisted: number;
  totals: Totals;
  cloud: CloudNode | null;
}

export const pipeWidth = (share: number) => 1 + 11 * Math.sqrt(Math.min(1, Math.max(0, share)));
export const pipeSpeed = (share: number) => (share < 0.03 ? 0 : 6 + 90 * Math.sqrt(share));

const RESOURCE_NODE: Record<Resource, string> = {
  internet: "res:internet",
  cpu: "res:cpu",
  memory: "res:memory",
  disk: "res:disk",
};

export function formatResource(resource: Resource, value: number): string {
  if (resource === "cpu") return formatPercent(value);
  if (resource === "memory") return formatSize(value);
  return value < 1 ? "" : formatRate(value);
}

function textsOf(v: Values) {
  return {
    internet: formatResource("internet", v.internet),
    cpu: formatPercent(v.cpu),
    memory: formatSize(v.memory),
    disk: formatResource("disk", v.disk),
  };
}

const PER_APP_NOTE: Record<string, string | null> = {
  ok: null,
  unsupported: "No per-app network on this OS yet",
  helperRequired: "Click for per-app network",
  error: "Per-app network unavailable",
};

export const appIdOf = (nodeId: string) => (nodeId.startsWith("app:") ? nodeId.slice(4).split("/")[0] : null);

const countText = (n: number, one: string) => `${n} ${one}${n === 1 ? "" : "s"}`;

export function tokensText(n: number): string {
  if (n >= 1e6) return `${(n / 1e6).toFixed(1)}M`;
  if (n >= 1e3) return `${(n / 1e3).toFixed(1)}k`;
  return String(n);
}

export function costText(usd: number | null): string {
  if (usd === null) return "";
  if (usd < 0.001) return "<$0.001";
  return `~$${usd.toFixed(usd < 1 ? 3 : 2)}`;
}

// Nodes and pipes for the slots, the apps that must be shown, Other, System
// and the local AI. A past moment's `rest` joins Other.
export function buildGraph(
  data: Smoothed,
  slots: Slots,
  mustShow: string[],
  options: { past?: boolean; rest?: Rest | null } = {},
): Graph {
  const byId = new Map(data.apps.map((a) => [a.id, a]));
  const nodes: AppNode[] = [];
  const appNode = (a: SmoothApp, row: number): AppNode => {
    const values = { internet: a.net, cpu: a.cpu, memory: a.memory, disk: a.disk };
    return {
      id: `app:${a.id}`,
      kind: "app",
      row,
      name: a.name,
      isSelf: a.isSelf,
      processCount: a.processCount,
      warn: a.cpu >= 50,
      trust: a.trust,
      critical: a.critical,
      aiRuntime: a.aiRuntime,
      killed: false,
      notRecorded: false,
      values,
      texts: textsOf(values),
    };
  };
  slots.forEach((id, row) => {
    const app = id === null ? undefined : byId.get(id);
    if (app) nodes.push(appNode(app, row));
  });
  let row = slots.length;
  const shown = new Set(slots.filter((s): s is string => s !== null && byId.has(s)));
  for (const id of [...new Set(mustShow)].sort()) {
    if (shown.has(id)) continue;
    shown.add(id);
    const app = byId.get(id);
    if (app) {
      nodes.push(appNode(app, row++));
      continue;
    }
    const zero = { internet: 0, cpu: 0, memory: 0, disk: 0 };
    nodes.push({
      ...appNode(
        { id, name: id, isSelf: false, processCount: 0, cpu: 0, memory: 0, disk: 0, net: 0, trust: null, critical: false, aiRuntime: false },
        row++,
      ),
      values: zero,
      texts: { internet: "", cpu: "", memory: "", disk: "" },
      killed: true,
      notRecorded: options.past === true,
    });
  }
  const otherApps = data.apps
    .filter((a) => !shown.has(a.id))
    .sort((a, b) => b.cpu - a.cpu || b.memory - a.memory);
  const rest = options.rest ?? null;
  const otherValues = {
    internet: otherApps.reduce((t, a) => t + a.net, 0) + (rest ? rest.netRxBps + rest.netTxBps : 0),
    cpu: otherApps.reduce((t, a) => t + a.cpu, 0) + (rest?.cpuPercent ?? 0),
    memory: otherApps.reduce((t, a) => t + a.memory, 0) + (rest?.memoryBytes ?? 0),
    disk: otherApps.reduce((t, a) => t + a.disk, 0) + (rest ? rest.diskReadBps + rest.diskWriteBps : 0),
  };
  const otherCount = otherApps.length + (rest?.appCount ?? 0);
  const plain = { isSelf: false, trust: null, critical: false, aiRuntime: false, killed: false, notRecorded: false };
  nodes.push({
    ...plain,
    id: "bucket:other",
    kind: "other",
    row: row++,
    name: `Other (${countText(otherCount, "app")})`,
    processCount: otherApps.reduce((t, a) => t + a.processCount, 0) + (rest?.processCount ?? 0),
    warn: otherValues.cpu >= 50,
    values: otherValues,
    texts: textsOf(otherValues),
  });
  const t = data.totals;
  const systemValues = { internet: 0, cpu: t.unattributed, memory: 0, disk: 0 };
  nodes.push({
    ...plain,
    id: "bucket:system",
    kind: "system",
    row: row++,
    name: "System",
    processCount: 0,
    warn: false,
    values: systemValues,
    texts: { internet: "", cpu: formatPercent(t.unattributed), memory: "—", disk: "" },
  });
  const ollama = data.ollama;
  if (ollama && (ollama.reachable || ollama.offline)) {
    const memory = ollama.models.reduce(
      (sum, m) => sum + (ollama.unifiedMemory ? m.size : Math.max(0, m.size - m.sizeVram)),
      0,
    );
    const values = { internet: 0, cpu: 0, memory, disk: 0 };
    nodes.push({
      ...plain,
      id: "ai:ollama",
      kind: "ollama",
      row: row++,
      name: "Ollama · local AI",
      processCount: 0,
      warn: false,
      values,
      texts: textsOf(values),
      models: [...ollama.models].sort((a, b) => b.size - a.size).map((m) => ({ name: m.name, memory: m.size })),
      offline: ollama.offline,
    });
  }

  const machine: Values = { internet: t.rx + t.tx, cpu: t.cpu, memory: t.memoryUsed, disk: t.diskRead + t.diskWrite };
  const ratio = t.memoryTotal > 0 ? t.memoryUsed / t.memoryTotal : null;
  const resources: ResourceNode[] = [
    {
      id: "res:internet",
      label: "Internet",
      value: formatRate(machine.internet),
      sub: `↓ ${formatRate(t.rx)} · ↑ ${formatRate(t.tx)}`,
      note: PER_APP_NOTE[t.perApp] ?? null,
      ratio: null,
      warn: false,
      available: true,
    },
    {
      id: "res:cpu",
      label: "CPU",
      value: formatPercent(t.cpu),
      sub: `${t.cores} cores`,
      note: null,
      ratio: Math.min(1, t.cpu / 100),
      warn: t.cpu >= 85,
      available: true,
    },
    {
      id: "res:memory",
      label: "Memory",
      value: formatSize(t.memoryUsed),
      sub: `of ${formatSize(t.memoryTotal)}`,
      note: null,
      ratio,
      warn: ratio !== null && ratio >= 0.9,
      available: true,
    },
    {
      id: "res:disk",
      label: "Disk",
      value: formatRate(machine.disk),
      sub: `read ${formatRate(t.diskRead)} · write ${formatRate(t.diskWrite)}`,
      note: null,
      ratio: null,
      warn: false,
      available: true,
    },
    { id: "res:gpu", label: "GPU", value: "—", sub: "", note: null, ratio: null, warn: false, available: false },
  ];

  const edges: Pipe[] = [];
  for (const resource of RESOURCES) {
    const total = machine[resource];
    if (!(total > 0)) continue;
    for (const node of nodes) {
      const share = Math.min(1, node.values[resource] / total);
      if (!(share >= 0.001)) continue;
      const moves = resource !== "memory";
      edges.push({
        id: `${resource}->${node.id}`,
        source: RESOURCE_NODE[resource],
        target: node.id,
        resource,
        share,
        label: formatResource(resource, node.values[resource]),
        dashed: resource !== "memory",
        speed: moves ? pipeSpeed(share) : 0,
        warn: resource === "cpu" && node.warn,
        width: pipeWidth(share),
      });
    }
  }

  let cloud: CloudNode | null = null;
  const self = nodes.find((n) => n.isSelf && !n.killed);
  if (data.cloud.length > 0 && self) {
    const calls = data.cloud.reduce((s, p) => s + p.calls, 0);
    const tokens = data.cloud.reduce((s, p) => s + p.inputTokens + p.outputTokens, 0);
    const known = data.cloud.filter((p) => p.costUsd !== null);
    const cost = known.length ? known.reduce((s, p) => s + (p.costUsd ?? 0), 0) : null;
    cloud = {
      title: data.cloud.map((p) => p.label).join(" · "),
      rows: data.cloud.map((p) => ({
        label: p.label,
        detail: `${countText(p.calls, "call")} · ${tokensText(p.inputTokens)} in · ${tokensText(p.outputTokens)} out · ${costText(p.costUsd)}`,
      })),
      linkLabel: `${countText(calls, "call")} · ${tokensText(tokens)} tokens · ${costText(cost)}`,
      selfNode: self.id,
    };
  }
  return { resources, appNodes: nodes, edges, otherApps, otherUnlisted: rest?.appCount ?? 0, totals: t, cloud };
}

// ---------------------------------------------------------------- the tree

export interface TreeNode {
  id: string;
  parent: string;
  kind: "group" | "process" | "tabs" | "tab";
  label: string;
  count: number;
  pid: number | null;
  index: number;
  siblings: number;
  expanded: boolean;
  killed: boolean;
  warn: boolean;
  estimated: boolean;
  sharedWith: number;
  site: string;
  flags: string[];
  values: Values;
  texts: { internet: string; cpu: string; memory: string; disk: string };
  processes: ProcessSample[];
}

export interface Tree {
  nodes: TreeNode[];
  edges: Pipe[];
  orders: Record<string, string[]>;
}

// Every prefix of each pinned and selected id, and every proper prefix of each placed child.
export function expandedIds(pinned: string[], selected: string | null, placed: string[]): Set<string> {
  const out = new Set<string>();
  const prefixes = (id: string, proper: boolean) => {
    const parts = id.split("/");
    for (let i = 1; i <= parts.length - (proper ? 1 : 0); i++) out.add(parts.slice(0, i).join("/"));
  };
  for (const id of pinned) prefixes(id, false);
  if (selected) prefixes(selected, false);
  for (const id of placed) if (id.includes("/")) prefixes(id, true);
  return out;
}

export function detailApps(expanded: Set<string>): string[] {
  const apps = new Set<string>();
  for (const id of expanded) {
    const app = appIdOf(id);
    if (app !== null) apps.add(app);
  }
  return [...apps].sort();
}

const trailingPart = /\s*\([^()]*\)\s*$/;
export const groupKey = (name: string, level: number) => (level === 1 ? name.replace(trailingPart, "") : name);
const idKey = (key: string) => key.replaceAll("/", "∕");

function valuesOfProcesses(ps: ProcessSample[]): Values {
  return {
    internet: ps.reduce((t, p) => t + p.netRxBps + p.netTxBps, 0),
    cpu: ps.reduce((t, p) => t + p.cpuPercent, 0),
    memory: ps.reduce((t, p) => t + p.memoryBytes, 0),
    disk: ps.reduce((t, p) => t + p.diskReadBps + p.diskWriteBps, 0),
  };
}

interface Child {
  id: string;
  kind: TreeNode["kind"];
  label: string;
  count: number;
  pid: number | null;
  processes: ProcessSample[];
  values: Values;
  estimated: boolean;
  sharedWith: number;
  site: string;
  flags: string[];
  tabs?: TabRow[];
  level?: number;
}

interface TabRow {
  tab: TabSample;
  processes: ProcessSample[];
  values: Values;
  estimated: boolean;
  sharedWith: number;
}

// Groups at the first level, from `level`, where the processes don't all share one key.
export function groupProcesses(parent: string, ps: ProcessSample[], level: number): Child[] {
  const asProcess = (p: ProcessSample): Child => ({
    id: `${parent}/pid:${p.pid}`,
    kind: "process",
    label: p.name,
    count: 1,
    pid: p.pid,
    processes: [p],
    values: valuesOfProcesses([p]),
    estimated: false,
    sharedWith: 0,
    site: "",
    flags: [],
  });
  for (let l = level; l <= 2; l++) {
    const keys = new Map<string, ProcessSample[]>();
    for (const p of ps) {
      const key = groupKey(p.name, l);
      keys.set(key, [...(keys.get(key) ?? []), p]);
    }
    if (keys.size < 2 && ps.length > 1) continue;
    return [...keys.entries()].map(([key, members]) =>
      members.length === 1
        ? asProcess(members[0])
        : {
            id: `${parent}/${idKey(key)}`,
            kind: "group" as const,
            label: key,
            count: members.length,
            pid: null,
            processes: members,
            values: valuesOfProcesses(members),
            estimated: false,
            sharedWith: 0,
            site: "",
            flags: [],
            level: l,
          },
    );
  }
  return ps.map(asProcess);
}

export function tabFlags(tab: TabSample): string[] {
  const flags: string[] = [];
  if (tab.sleeping) flags.push("Sleeping");
  if (tab.audible) flags.push(tab.muted ? "Playing (muted)" : "Playing audio");
  if (tab.frozen && !tab.sleeping) flags.push("Frozen");
  if (tab.loading) flags.push("Loading");
  return flags;
}

export function tabRows(tabs: TabSample[], ps: ProcessSample[]): TabRow[] {
  const byPid = new Map(ps.map((p) => [p.pid, p]));
  const users = new Map<number, number>();
  for (const tab of tabs) for (const pid of tab.pids) if (byPid.has(pid)) users.set(pid, (users.get(pid) ?? 0) + 1);
  return tabs.map((tab) => {
    const mine = tab.pids.filter((pid) => byPid.has(pid));
    const values = { internet: 0, cpu: 0, memory: 0, disk: 0 };
    let sharedWith = 0;
    for (const pid of mine) {
      const n = users.get(pid)!;
      const v = valuesOfProcesses([byPid.get(pid)!]);
      for (const r of RESOURCES) values[r] += v[r] / n;
      sharedWith = Math.max(sharedWith, n - 1);
    }
    return { tab, processes: mine.map((pid) => byPid.get(pid)!), values, estimated: sharedWith > 0, sharedWith };
  });
}

const tabLabel = (tab: TabSample) => tab.title.trim() || tab.site || "Untitled tab";

// Keeps the previous order of ids still present; newcomers follow by CPU then memory.
export function orderSiblings(previous: string[] | undefined, children: Child[], frozen: boolean): Child[] {
  const byId = new Map(children.map((c) => [c.id, c]));
  const kept = (previous ?? []).filter((id) => byId.has(id)).map((id) => byId.get(id)!);
  if (frozen && kept.length > 0) return kept;
  const keptIds = new Set(kept.map((c) => c.id));
  const score = (c: Child) => c.values.cpu * 1e9 + c.values.memory;
  const fresh = children.filter((c) => !keptIds.has(c.id)).sort((a, b) => score(b) - score(a));
  return [...kept, ...fresh];
}

const pidOfId = (id: string) => {
  const part = id.split("/").reverse().find((p) => p.startsWith("pid:"));
  return part ? Number(part.slice(4)) : null;
};

export function buildTree(
  graph: Graph,
  processes: Record<string, ProcessSample[]>,
  tabs: Record<string, TabSample[]>,
  expanded: Set<string>,
  placed: Record<string, { label: string; kind: string }>,
  previousOrders: Record<string, string[]>,
  frozen: boolean,
): Tree {
  const nodes: TreeNode[] = [];
  const edges: Pipe[] = [];
  const orders: Record<string, string[]> = { ...previousOrders };
  const widths = new Map<string, Map<Resource, number>>();
  const produced = new Set<string>();
  for (const e of graph.edges) {
    if (!widths.has(e.target)) widths.set(e.target, new Map());
    widths.get(e.target)!.set(e.resource, e.width);
  }

  const place = (parent: string, parentValues: Values, children: Child[]) => {
    const ordered = orderSiblings(orders[parent], children, frozen);
    orders[parent] = ordered.map((c) => c.id);
    const parentWidths = widths.get(parent) ?? new Map<Resource, number>();
    ordered.forEach((c, index) => {
      produced.add(c.id);
      const isExpandable = c.kind === "group" || c.kind === "tabs";
      const texts = textsOf(c.values);
      nodes.push({
        id: c.id,
        parent,
        kind: c.kind,
        label: c.label,
        count: c.count,
        pid: c.pid,
        index,
        siblings: ordered.length,
        expanded: isExpandable && expanded.has(c.id),
        killed: false,
        warn: c.values.cpu >= 50,
        estimated: c.estimated,
        sharedWith: c.sharedWith,
        site: c.site,
        flags: c.flags,
        values: c.values,
        texts: c.estimated
          ? { internet: texts.internet && `≈${texts.internet}`, cpu: `≈${texts.cpu}`, memory: `≈${texts.memory}`, disk: texts.disk && `≈${texts.disk}` }
          : texts,
        processes: c.processes,
      });
      const mine = new Map<Resource, number>();
      for (const [resource, parentWidth] of parentWidths) {
        if (!(parentWidth > 0)) continue;
        const total = parentValues[resource];
        const share = total > 0 ? Math.min(1, c.values[resource] / total) : 0;
        const width = Math.max(0.5, parentWidth * share);
        mine.set(resource, width);
        edges.push({
          id: `${resource}->${c.id}`,
          source: parent,
          sourceHandle: `out-${resource}`,
          target: c.id,
          resource,
          share,
          label: "",
          dashed: resource !== "memory",
          speed: resource !== "memory" && width >= 1.5 ? pipeSpeed(share) : 0,
          warn: false,
          width,
        });
      }
      widths.set(c.id, mine);
      if (!expanded.has(c.id)) return;
      if (c.kind === "group") place(c.id, c.values, groupProcesses(c.id, c.processes, (c.level ?? 1) + 1));
      else if (c.kind === "tabs")
        place(
          c.id,
          c.values,
          (c.tabs ?? []).map((row) => ({
            id: `${c.id.slice(0, -"/tabs:all".length)}/tab:${row.tab.id}`,
            kind: "tab" as const,
            label: tabLabel(row.tab),
            count: 1,
            pid: null,
            processes: row.processes,
            values: row.values,
            estimated: row.estimated,
            sharedWith: row.sharedWith,
            site: row.tab.site,
            flags: tabFlags(row.tab),
          })),
        );
    });
  };

  for (const app of graph.appNodes) {
    if (app.kind !== "app" || !expanded.has(app.id)) continue;
    const appId = app.id.slice(4);
    const ps = processes[appId] ?? [];
    if (ps.length === 0) continue;
    produced.add(app.id);
    const appTabs = tabs[appId] ?? [];
    if (appTabs.length > 0) {
      const rows = tabRows(appTabs, ps);
      const inTabs = new Set(rows.flatMap((r) => r.processes.map((p) => p.pid)));
      const tabProcesses = ps.filter((p) => inTabs.has(p.pid));
      const tabsNode: Child = {
        id: `${app.id}/tabs:all`,
        kind: "tabs",
        label: "Tabs",
        count: appTabs.length,
        pid: null,
        processes: tabProcesses,
        values: valuesOfProcesses(tabProcesses),
        estimated: false,
        sharedWith: 0,
        site: "",
        flags: [],
        tabs: rows,
      };
      place(app.id, app.values, [tabsNode, ...groupProcesses(app.id, ps.filter((p) => !inTabs.has(p.pid)), 1)]);
    } else {
      place(app.id, app.values, groupProcesses(app.id, ps, 1));
    }
  }

  // Placed children gone from their parent stay as killed boxes.
  const gone = Object.keys(placed)
    .filter((id) => id.includes("/") && !produced.has(id))
    .filter((id) => {
      const parent = id.slice(0, id.lastIndexOf("/"));
      return produced.has(parent) || nodes.some((n) => n.id === parent);
    })
    .sort((a, b) => a.split("/").length - b.split("/").length || (a < b ? -1 : a > b ? 1 : 0));
  for (const id of gone) {
    const parent = id.slice(0, id.lastIndexOf("/"));
    const siblings = nodes.filter((n) => n.parent === parent).length;
    const kind = (placed[id].kind as TreeNode["kind"]) ?? "process";
    nodes.push({
      id,
      parent,
      kind,
      label: placed[id].label,
      count: 0,
      pid: pidOfId(id),
      index: siblings,
      siblings: siblings + 1,
      expanded: false,
      killed: true,
      warn: false,
      estimated: false,
      sharedWith: 0,
      site: "",
      flags: [],
      values: { internet: 0, cpu: 0, memory: 0, disk: 0 },
      texts: { internet: "", cpu: "", memory: "", disk: "" },
      processes: [],
    });
  }
  return { nodes, edges, orders };
}

// Per app, each process of the newest sample averaged over the samples listing its pid.
export function averageProcesses(history: Snapshot[]): Record<string, ProcessSample[]> {
  const newest = history[history.length - 1];
  const out: Record<string, ProcessSample[]> = {};
  for (const [appId, ps] of Object.entries(newest?.details ?? {})) {
    out[appId] = ps.map((p) => {
      const seen = history
        .map((s) => s.details?.[appId]?.find((q) => q.pid === p.pid))
        .filter((q): q is ProcessSample => q !== undefined);
      const avg = (pick: (q: ProcessSample) => number) => mean(seen.map(pick));
      return {
        ...p,
        cpuPercent: avg((q) => q.cpuPercent),
        memoryBytes: avg((q) => q.memoryBytes),
        diskReadBps: avg((q) => q.diskReadBps),
        diskWriteBps: avg((q) => q.diskWriteBps),
        netRxBps: avg((q) => q.netRxBps),
        netTxBps: avg((q) => q.netTxBps),
      };
    });
  }
  return out;
}

export const MAX_MOVING = 16;

// Highlighted pipes always move; the rest by width (a bonus for moving ones) up to 16.
export function pickMoving(edges: Pipe[], highlighted: Set<string>, previous: Set<string>): string[] {
  const live = edges.filter((e) => e.speed > 0);
  const chosen = live.filter((e) => highlighted.has(e.id)).map((e) => e.id);
  const score = (e: Pipe) => e.width * (previous.has(e.id) ? 1.25 : 1);
  const rest = live
    .filter((e) => !highlighted.has(e.id))
    .sort((a, b) => score(b) - score(a) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  for (const e of rest) {
    if (chosen.length >= MAX_MOVING) break;
    chosen.push(e.id);
  }
  return chosen;
}

// A pipe is highlighted when it leaves the selected resource, or enters the
// selected node or one of its ancestors.
export function highlightedPipes(edges: Pipe[], selected: string | null): Set<string> {
  const out = new Set<string>();
  if (!selected) return out;
  for (const e of edges) {
    if (selected.startsWith("res:") && e.source === selected) out.add(e.id);
    else if (e.target === selected || selected.startsWith(`${e.target}/`)) out.add(e.id);
  }
  return out;
}
