// The Ask store of a window: whether Ask is open, the local AI's status and
// when it is asked again, the conversations and their streamed answers, the
// model download, and what Ask offers the rest of the page.
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";

import { invoke as rawInvoke, listen as rawListen, subscription } from "../bridge";

import { pullRunning, type Pull } from "./bytes";
import {
  failedCheck,
  GET_MODEL_CHECK_MS,
  keepOrReplace,
  nextBusyRepeat,
  WAITING_CHECK_MS,
  type AiStatus,
  type BusyStreak,
} from "./status";
import { anyPending, asMessages, belongs, conversation, turnIds, type Topic, type Turn } from "./turns";

export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const systemClock: Clock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export interface ChatEvent {
  id: string;
  delta?: string | null;
  done?: boolean;
  error?: string | null;
  errorKind?: string | null;
  stats?: { promptTokens?: number | null; outputTokens?: number | null; costUsd?: number | null } | null;
  waiting?: boolean;
  queued?: boolean;
}

export interface Advice {
  recommended: string;
  recommendedReason: string;
  ollamaReachable: boolean;
  contextTokens: number;
  hardware: Record<string, unknown>;
  catalog: {
    tag: string;
    paramsB: number;
    activeParamsB: number | null;
    downloadBytes: number;
    installed: boolean;
    estimate: Estimate;
  }[];
  installed: {
    name: string;
    parameterSize: string;
    quantization: string;
    size: number;
    license: string | null;
    permissive: boolean;
    estimate: Estimate;
  }[];
}

export interface Estimate {
  fit: "good" | "tight" | "slow" | "tooBig" | string;
  needBytes: number;
  reason: string;
}

export type Body = "chat" | "advice" | "actions";

export interface AskState {
  open: boolean;
  status: AiStatus | null;
  checking: boolean;
  busyRecheck: boolean;
  restarting: boolean;
  turns: Turn[];
  pull: Pull | null;
  // The guided builder, and the pipeline it was opened to add into.
  helper: boolean;
  helperInto: string | null;
  // A pipeline id.
  scope: string | null;
  ollamaSwitch: "offline" | "online" | null;
  // What the panel shows below its heading.
  body: Body;
  settingsOpen: boolean;
  // The text in the question field.
  draft: string;
  getModelShown: boolean;
  advice: { loading: boolean; data: Advice | null; error: string | null } | null;
}

export interface Deps {
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  clock?: Clock;
  uuid?: () => string;
  // Streamed text is drawn once per frame, however many pieces the frame brings.
  frame?: (fn: () => void) => void;
}

export interface SendContext {
  topic: Topic;
  scope: string | null;
  // The pipeline on show in the Pipelines view, for an unscoped question there.
  editing?: string | null;
}

const initial = (): AskState => ({
  open: false,
  status: null,
  checking: false,
  busyRecheck: false,
  restarting: false,
  turns: [],
  pull: null,
  helper: false,
  helperInto: null,
  scope: null,
  ollamaSwitch: null,
  body: "chat",
  settingsOpen: false,
  draft: "",
  getModelShown: false,
  advice: null,
});

const text = (error: unknown) => (error instanceof Error ? error.message : String(error));

// A frame, or a short timer when the window is hidden and frames stop.
function nextFrame(fn: () => void) {
  let ran = false;
  const run = () => {
    if (ran) return;
    ran = true;
    fn();
  };
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(run);
  setTimeout(run, 100);
}

export function createAsk(deps: Deps) {
  const clock = deps.clock ?? systemClock;
  const frame = deps.frame ?? nextFrame;
  const nextId = turnIds((deps.uuid ?? (() => crypto.randomUUID()))(), () => clock.now());
  const store = createStore<AskState>()(() => initial());
  const get = store.getState;
  const set = (patch: Partial<AskState> | ((s: AskState) => Partial<AskState>)) => store.setState(patch);

  // Status checks.
  let inflight: Promise<void> | null = null;
  let again = false;
  let streak: BusyStreak | null = null;
  let busyTimer: unknown = null;

  async function checkOnce() {
    again = false;
    if (busyTimer !== null) clock.clearTimeout(busyTimer);
    busyTimer = null;
    const previous = get().status;
    set({ checking: true });
    let stored: AiStatus;
    try {
      stored = keepOrReplace(previous, await deps.invoke<AiStatus>("ai_status"), clock.now());
    } catch (error) {
      stored = failedCheck(previous, text(error));
    }
    const repeat = nextBusyRepeat(streak, previous, stored);
    streak = repeat?.streak ?? null;
    set({ status: stored, checking: false, busyRecheck: repeat?.short ?? false });
    if (repeat) busyTimer = clock.setTimeout(() => void check(), repeat.delayMs);
  }

  // One check at a time; asked for meanwhile, it runs once more after.
  function check(opts: { user?: boolean } = {}): Promise<void> {
    if (opts.user && streak) streak = { ...streak, repeats: 0 };
    if (inflight) {
      again = true;
      return inflight;
    }
    inflight = (async () => {
      do await checkOnce();
      while (again);
    })().finally(() => (inflight = null));
    return inflight;
  }

  // Checks while a question waits on a silent server, and while the "Get a model" card shows.
  const repeating = new Map<string, unknown>();
  function every(name: string, on: boolean, ms: number, run: () => void) {
    const running = repeating.has(name);
    if (on === running) return;
    if (!on) {
      clock.clearTimeout(repeating.get(name));
      repeating.delete(name);
      return;
    }
    const tick = () => {
      repeating.set(name, clock.setTimeout(tick, ms));
      run();
    };
    repeating.set(name, clock.setTimeout(tick, ms));
  }
  function repeats(s: AskState) {
    every("waiting", s.turns.some((t) => t.pending && t.waiting && t.content === ""), WAITING_CHECK_MS, () => void check());
    every("getModel", s.getModelShown, GET_MODEL_CHECK_MS, () => {
      const now = get();
      if (!now.checking && !pullRunning(now.pull)) void check();
    });
  }

  // Streams.
  const handlers = new Map<string, (event: ChatEvent) => void>();
  let afterAnswer: ((turnId: string) => void) | null = null;
  const buffered = new Map<string, string>();
  let drawing = false;

  const patchTurn = (id: string, change: (t: Turn) => Partial<Turn>) =>
    set((s) => ({ turns: s.turns.map((t) => (t.id === id ? { ...t, ...change(t) } : t)) }));

  function flush() {
    drawing = false;
    if (buffered.size === 0) return;
    const added = new Map(buffered);
    buffered.clear();
    set((s) => ({
      turns: s.turns.map((t) => (added.has(t.id) ? { ...t, content: t.content + added.get(t.id), queued: false } : t)),
    }));
  }

  function onChat(payload: unknown) {
    const event = payload as ChatEvent;
    if (!event || typeof event.id !== "string") return;
    const handler = handlers.get(event.id);
    if (handler) return handler(event);
    const turn = get().turns.find((t) => t.id === event.id);
    if (!turn) return;
    const plainDelta = typeof event.delta === "string" && !event.done && !event.waiting && !event.queued;
    if (plainDelta) {
      buffered.set(event.id, (buffered.get(event.id) ?? "") + event.delta);
      if (!drawing) {
        drawing = true;
        frame(flush);
      }
      return;
    }
    flush();
    patchTurn(event.id, (t) => ({
      queued: event.queued === true,
      waiting: t.waiting || event.waiting === true,
      content: typeof event.delta === "string" ? t.content + event.delta : t.content,
    }));
    if (!event.done) return;
    const kind = event.errorKind ?? null;
    patchTurn(event.id, (t) => ({
      pending: false,
      queued: false,
      error: event.error ?? null,
      errorKind: kind,
      stopped: kind === "cancelled",
      usage: t.cloud
        ? {
            input: event.stats?.promptTokens ?? null,
            output: event.stats?.outputTokens ?? null,
            costUsd: event.stats?.costUsd ?? null,
          }
        : t.usage,
    }));
    const ended = get().turns.find((t) => t.id === event.id);
    if (ended && !event.error && kind !== "cancelled" && ended.topic !== "pipelines") afterAnswer?.(event.id);
    void check();
  }

  function send(question: string, ctx: SendContext): boolean {
    const asked = question.trim();
    const s = get();
    if (!asked || anyPending(s.turns)) return false;
    const earlier = asMessages(conversation(s.turns, ctx.topic, ctx.scope));
    const scope = ctx.topic === "pipelines" ? ctx.scope : null;
    const user: Turn = { id: nextId(), role: "user", content: asked, topic: ctx.topic, scope };
    const answer: Turn = { id: nextId(), role: "assistant", content: "", topic: ctx.topic, scope, pending: true };
    set({ turns: [...s.turns, user, answer], draft: "" });
    const pipelineId = ctx.scope ?? (ctx.topic === "pipelines" ? (ctx.editing ?? null) : null);
    deps
      .invoke("ai_chat", {
        id: answer.id,
        messages: [...earlier, { role: "user", content: asked }],
        topic: ctx.topic,
        pipelineId,
        focus: ctx.scope !== null,
      })
      .catch((error: unknown) => {
        flush();
        patchTurn(answer.id, () => ({ pending: false, error: text(error), errorKind: "failed" }));
      });
    return true;
  }

  const pendingTurn = () => get().turns.find((t) => t.pending) ?? null;

  function stop(): Promise<void> {
    const turn = pendingTurn();
    if (!turn) return Promise.resolve();
    return deps.invoke("ai_cancel_chat", { id: turn.id }).then(
      () => {},
      () => {},
    );
  }

  // Resolves once nothing is pending, or after `ms`.
  function settled(ms: number): Promise<void> {
    if (!pendingTurn()) return Promise.resolve();
    return new Promise((resolve) => {
      const done = () => {
        off();
        clock.clearTimeout(timer);
        resolve();
      };
      const off = store.subscribe(() => !pendingTurn() && done());
      const timer = clock.setTimeout(done, ms);
    });
  }

  // The answer is the back end's failure sentence, or none.
  async function restart(defaults: boolean): Promise<string | null> {
    set({ restarting: true });
    let failure: string | null = null;
    try {
      if (pendingTurn()) {
        await stop();
        await settled(2_000);
      }
      await deps.invoke("ai_restart_ollama", { defaults });
    } catch (error) {
      failure = text(error);
    }
    await check();
    set({ restarting: false });
    return failure;
  }

  function clear(topic: Topic, scope: string | null) {
    if (anyPending(get().turns)) return;
    const gone = get().turns.filter((t) => belongs(t, topic, scope)).map((t) => t.id);
    set((s) => ({ turns: s.turns.filter((t) => !belongs(t, topic, scope)) }));
    clearedHooks.forEach((hook) => hook(gone));
  }
  const clearedHooks = new Set<(turnIds: string[]) => void>();

  function download(model: string) {
    if (pullRunning(get().pull)) return;
    set({ pull: { model, status: "starting", done: false } });
    deps.invoke("ai_pull", { model }).then(
      () => void check(),
      (error: unknown) => {
        set((s) => ({ pull: { ...(s.pull ?? { model, status: "starting" }), done: true, error: text(error) } }));
        void check();
      },
    );
  }

  function loadAdvice(): Promise<void> {
    set((s) => ({ advice: { loading: true, data: s.advice?.data ?? null, error: null } }));
    return deps.invoke<Advice>("ai_advice").then(
      (data) => set({ advice: { loading: false, data, error: null } }),
      (error: unknown) => set({ advice: { loading: false, data: null, error: text(error) } }),
    );
  }

  function onPull(payload: unknown) {
    const pull = payload as Pull;
    if (!pull || typeof pull.model !== "string") return;
    set({ pull });
    if (pull.done && !pull.error) {
      void check();
      if (get().advice) void loadAdvice();
    }
  }

  function onLaunch(payload: unknown) {
    const launch = payload as AiStatus["launch"];
    if (!launch || typeof launch.state !== "string") return;
    set((s) => (s.status ? { status: { ...s.status, launch } } : {}));
    if (launch.state !== "starting") void check();
  }

  // A settings command, then a check; the failure's sentence, or none.
  async function change(cmd: string, args: Record<string, unknown>): Promise<string | null> {
    try {
      await deps.invoke(cmd, args);
      return null;
    } catch (error) {
      return text(error);
    } finally {
      void check();
    }
  }

  function start(): () => void {
    const offs = [deps.listen("ai_chat", onChat), deps.listen("ai_pull", onPull), deps.listen("ai_launch", onLaunch)];
    const offRepeats = store.subscribe(repeats);
    return () => {
      offs.forEach((off) => off());
      offRepeats();
      for (const name of [...repeating.keys()]) every(name, false, 0, () => {});
      if (busyTimer !== null) clock.clearTimeout(busyTimer);
      busyTimer = null;
    };
  }

  return {
    store,
    start,
    check,
    send,
    stop,
    restart,
    clear,
    download,
    cancelDownload: () => deps.invoke("ai_cancel_pull").then(
      () => {},
      () => {},
    ),
    loadAdvice,
    change,
    pendingTurn,
    nextId,
    // Offered to the rest of the page.
    open(opts: { scope?: string | null; settings?: boolean } = {}) {
      const was = get().open;
      set((s) => ({
        open: true,
        scope: opts.scope === undefined ? s.scope : opts.scope,
        settingsOpen: opts.settings ? true : s.settingsOpen,
      }));
      if (!was) void check({ user: true });
    },
    close() {
      set({ open: false });
    },
    clearScope() {
      set({ scope: null });
    },
    setOllamaSwitch(to: "offline" | "online" | null) {
      set({ ollamaSwitch: to });
    },
    // Events of this chat id go to the handler alone; the answer removes it.
    onStream(chatId: string, handler: (event: ChatEvent) => void): () => void {
      handlers.set(chatId, handler);
      return () => {
        if (handlers.get(chatId) === handler) handlers.delete(chatId);
      };
    },
    setAfterAnswer(hook: ((turnId: string) => void) | null) {
      afterAnswer = hook;
    },
    onCleared(hook: (turnIds: string[]) => void): () => void {
      clearedHooks.add(hook);
      return () => clearedHooks.delete(hook);
    },
    // Places turns of another part's making (a cloud answer).
    insertTurn(turns: (current: Turn[]) => Turn[]) {
      set((s) => ({ turns: turns(s.turns) }));
    },
    endTurn(id: string, error: string, errorKind: string) {
      flush();
      patchTurn(id, () => ({ pending: false, error, errorKind }));
    },
  };
}

export type Ask = ReturnType<typeof createAsk>;

let shared: Ask | null = null;

export function setAsk(ask: Ask | null) {
  shared = ask;
}

// The window's Ask, made on first use on the window's bridge.
export function ask(): Ask {
  if (!shared) {
    shared = createAsk({
      invoke: (cmd, args) => bridgeInvoke(cmd, args) as never,
      listen: (event, handler) => bridgeListen(event, handler),
    });
  }
  return shared;
}

const bridgeInvoke = (cmd: string, args?: Record<string, unknown>) => rawInvoke(cmd as never, args);
const bridgeListen = (event: string, handler: (payload: unknown) => void) =>
  subscription(rawListen(event, (m) => handler(m.payload)));

export const useAsk = <T,>(selector: (s: AskState) => T) => useStore(ask().store, selector);
