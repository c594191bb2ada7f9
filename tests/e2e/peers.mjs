// The tests' loopback services as programs of their own: each prints a first
// line (its address or port), then takes commands on standard input, each
// acknowledged with "ok <command>".
import { spawn } from "node:child_process";
import { join } from "node:path";
import { createInterface } from "node:readline";

export function peer(program, args = []) {
  const child = spawn(program, args, { stdio: ["pipe", "pipe", "inherit"] });
  const lines = [];
  let heard = () => {};
  createInterface({ input: child.stdout }).on("line", (line) => {
    lines.push(line);
    heard();
  });
  // The first line that passes `test`, taken from the lines seen.
  const next = async (test) => {
    for (;;) {
      const at = lines.findIndex(test);
      if (at >= 0) return lines.splice(at, 1)[0];
      await new Promise((resolve) => (heard = resolve));
    }
  };
  const first = next(() => true);
  return {
    child,
    lines,
    first,
    next,
    async tell(command) {
      child.stdin.write(`${command}\n`);
      await next((line) => line === `ok ${command}`);
    },
    // The answer line of a command that prints one ("last " + JSON), read as JSON.
    async ask(command) {
      child.stdin.write(`${command}\n`);
      const line = await next((l) => l.startsWith(`${command} `));
      await next((l) => l === `ok ${command}`);
      return JSON.parse(line.slice(command.length + 1));
    },
    stop: () => child.stdin.end(),
  };
}

// The tests' Ollama (tests/ai/ollama_double_main.cpp), with an optional script
// file; OLLAMA_HOST names it for the program the test starts next.
export async function ollamaDouble(script = null) {
  const ollama = peer(process.env.VANTREL_OLLAMA_DOUBLE, script ? [script] : []);
  process.env.OLLAMA_HOST = await ollama.first;
  return {
    ...ollama,
    // The messages of the last chat it was asked.
    lastChat: () => ollama.ask("last"),
    chats: () => ollama.lines.filter((line) => line.startsWith("chat ")).length,
  };
}

// The tests' loopback Anthropic, with the routed program's requests for
// api.anthropic.com sent to it (its certificate authority trusted for that).
export async function anthropicDouble() {
  const ca = join(process.env.HOME, "anthropic-ca.pem");
  const anthropic = peer(process.env.VANTREL_CLOUD_DOUBLE, ["anthropic", ca]);
  const port = await anthropic.first;
  process.env.VANTREL_TEST_ROUTES = `api.anthropic.com=${port}`;
  process.env.VANTREL_TEST_ROUTE_CA = ca;
  return anthropic;
}

// Pipelines of a schedule and one local AI step, switched off, made through
// the back end; answers their ids.
export const aiPipelines = (inPage, session, names) =>
  inPage(
    session,
    async (bridge, list) => {
      // Bounded by the script's time-out, the test's budget.
      while (!(await bridge.invoke("pipelines_list").then(() => true, () => false))) {
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      const ids = [];
      for (const name of list) {
        const p = await bridge.invoke("pipelines_create", { name });
        const nodes = [
          { id: "t", kind: "trigger", typeId: "local.schedule.every", position: { x: 0, y: 0 }, config: { every: 12, unit: "hours" } },
          { id: "a", kind: "ai", typeId: "ai.summarize", position: { x: 300, y: 0 }, config: { length: "sentence", instructions: "" } },
        ];
        const edges = [{ id: "e", fromNode: "t", fromPort: "out", toNode: "a", toPort: "in" }];
        await bridge.invoke("pipelines_save", {
          workflow: { id: p.id, name: p.name, enabled: false, nodes, edges, createdAt: p.createdAt, updatedAt: p.updatedAt },
        });
        ids.push(p.id);
      }
      // Made here, not in this page's store: the list reads them again.
      await window.__vantrelStores?.pipelines?.getState().reload();
      return ids;
    },
    names,
  ).then((r) => {
    if (!Array.isArray(r.value)) throw new Error(JSON.stringify(r));
    return r.value;
  });
