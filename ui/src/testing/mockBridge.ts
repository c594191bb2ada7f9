// A stand-in for the window's bridge in tests: knows every command of the
// program's list, answers the ones a test scripts, refuses the rest as the
// back end does, records every call and lets tests send events.
import type { Bridge, EventMessage } from "../bridge";
import { commands, type CommandName } from "../commands.gen";

export const NOT_AVAILABLE = "This part of Vantrel isn't available yet.";

type Answer = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export interface MockBridge extends Bridge {
  calls: Call[];
  // Scripts a command: a function of the arguments (throwing or rejecting
  // fails the call) or a fixed answer.
  on(cmd: CommandName, answer: Answer | unknown): MockBridge;
  // Fails a command with the sentence.
  fail(cmd: CommandName, sentence: string): MockBridge;
  send(event: string, payload: unknown): void;
  listeners(event: string): number;
  callsOf(cmd: string): Record<string, unknown>[];
}

export function mockBridge(label = "main"): MockBridge {
  const answers = new Map<string, Answer>();
  const handlers = new Map<string, Set<(message: EventMessage<unknown>) => void>>();
  let eventId = 0;
  const known = (cmd: string) => Object.prototype.hasOwnProperty.call(commands, cmd);

  const self: MockBridge = {
    label,
    calls: [],
    on(cmd, answer) {
      if (!known(cmd)) throw new Error(`Command ${cmd} not found`);
      answers.set(cmd, typeof answer === "function" ? (answer as Answer) : () => structuredClone(answer));
      return self;
    },
    fail(cmd, sentence) {
      return self.on(cmd, () => Promise.reject(sentence));
    },
    invoke(cmd, args = {}) {
      const passed = structuredClone((args ?? {}) as Record<string, unknown>);
      self.calls.push({ cmd, args: passed });
      if (!known(cmd)) return Promise.reject(`Command ${cmd} not found`);
      // The back end ignores members it doesn't know, so a misspelt one
      // would go unnoticed there: here it fails the test.
      const declared: readonly string[] = commands[cmd as CommandName].args;
      const stray = Object.keys(passed).filter((name) => !declared.includes(name));
      if (stray.length) return Promise.reject(new Error(`${cmd} takes no ${stray.join(", ")}`));
      const answer = answers.get(cmd);
      if (!answer) return Promise.reject(NOT_AVAILABLE);
      try {
        return Promise.resolve(answer(passed)).then((value) => (value === undefined ? null : value));
      } catch (error) {
        return Promise.reject(error instanceof Error ? error.message : error);
      }
    },
    listen<T>(event: string, handler: (message: EventMessage<T>) => void) {
      const set = handlers.get(event) ?? new Set();
      handlers.set(event, set);
      const h = handler as (message: EventMessage<unknown>) => void;
      set.add(h);
      return Promise.resolve(async () => {
        set.delete(h);
      });
    },
    once<T>(event: string, handler: (message: EventMessage<T>) => void) {
      let off: (() => Promise<void>) | null = null;
      const p = self.listen<T>(event, (m) => {
        void off?.();
        handler(m);
      });
      return p.then((o) => (off = o));
    },
    emit: () => Promise.resolve(),
    emitTo: () => Promise.resolve(),
    send(event, payload) {
      for (const h of [...(handlers.get(event) ?? [])]) h({ event, id: ++eventId, payload: structuredClone(payload) });
    },
    listeners: (event) => handlers.get(event)?.size ?? 0,
    callsOf: (cmd) => self.calls.filter((c) => c.cmd === cmd).map((c) => c.args),
  };
  return self;
}
