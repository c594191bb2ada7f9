// What the AI-app tests share: the official MCP SDK's client on
// `vantrel --mcp`, its tool calls, and the pipeline it reads and changes.
import { binary, command, timeLeft } from "./driver.mjs";

const sdk = (path) => import(new URL(`../mcp/node_modules/@modelcontextprotocol/sdk/dist/esm/${path}`, import.meta.url));
const { Client } = await sdk("client/index.js");
const { StdioClientTransport } = await sdk("client/stdio.js");

export const CLIENT = "E2E app";

// Connected as the program's own data folder sees it; the first call asks the user.
export async function connectApp() {
  const client = new Client({ name: "e2e-app", title: CLIENT, version: "1.0.0" });
  await client.connect(
    new StdioClientTransport({ command: binary, args: ["--mcp"], env: { HOME: process.env.HOME, XDG_DATA_HOME: process.env.XDG_DATA_HOME } }),
    { timeout: timeLeft() },
  );
  return client;
}

// A tool call; its text, or {error} with the sentence when the call failed.
// One that waits on the user may take the rest of the test's budget.
export async function toolCall(client, name, args = {}) {
  const result = await client.callTool({ name, arguments: args }, undefined, { timeout: timeLeft() });
  const text = result.content?.[0]?.text ?? "";
  return result.isError ? { error: text } : { text };
}

// "Morning": every hour, a desktop notice.
export async function saveMorning(session) {
  const created = await command(session, "pipelines_create", { name: "Morning" });
  await command(session, "pipelines_save", {
    workflow: {
      id: created.id,
      name: "Morning",
      enabled: false,
      createdAt: created.createdAt ?? 0,
      updatedAt: created.updatedAt ?? 0,
      nodes: [
        { id: "when", kind: "trigger", typeId: "local.schedule.every", position: { x: 0, y: 0 }, config: { every: 1, unit: "hours" } },
        { id: "say", kind: "action", typeId: "local.notify.desktop", position: { x: 300, y: 0 }, config: { title: "Morning", body: "Coffee" } },
      ],
      edges: [{ id: "e1", fromNode: "when", fromPort: "out", toNode: "say", toPort: "in" }],
    },
  });
  return created.id;
}
