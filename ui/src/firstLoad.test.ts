// What the main window loads before it shows anything: the entry, the main
// window's module and everything they import statically. The pipeline store
// belongs there; the graph rules load with the views that use them.
import { build, type Rollup } from "vite";
import { describe, expect, it } from "vitest";

// Measured before the pipeline store came: the entry and the main window.
const BEFORE_STORE = 196_500;
const STORE_ALLOWANCE = 40 * 1024;
// Graph rules the store itself needs: deleting steps and growing group frames.
const STORE_GRAPH_RULES = ["remove.ts", "groups.ts"];

let built: Promise<Rollup.OutputChunk[]> | null = null;
const chunks = () => (built ??= buildChunks());

async function buildChunks(): Promise<Rollup.OutputChunk[]> {
  const root = new URL("..", import.meta.url).pathname;
  const out = (await build({
    root,
    mode: "production",
    logLevel: "silent",
    define: { "process.env.NODE_ENV": JSON.stringify("production") },
    build: { write: false },
  })) as Rollup.RollupOutput;
  return out.output.filter((c): c is Rollup.OutputChunk => c.type === "chunk");
}

function firstLoad(all: Rollup.OutputChunk[], modules = ["/windows/MainWindow.tsx"]): Rollup.OutputChunk[] {
  const byName = new Map(all.map((c) => [c.fileName, c]));
  const entry = all.find((c) => c.isEntry)!;
  const seen = new Set<string>();
  const visit = (c: Rollup.OutputChunk) => {
    if (seen.has(c.fileName)) return;
    seen.add(c.fileName);
    for (const name of c.imports) visit(byName.get(name)!);
  };
  visit(entry);
  for (const m of modules) visit(all.find((c) => Object.keys(c.modules).some((id) => id.endsWith(m)))!);
  return [...seen].map((name) => byName.get(name)!);
}

describe("the main window's first load", () => {
  it("grows by the pipeline store alone", { timeout: 120_000 }, async () => {
    const loaded = firstLoad(await chunks());
    const bytes = loaded.reduce((sum, c) => sum + new TextEncoder().encode(c.code).length, 0);
    expect(bytes).toBeLessThanOrEqual(BEFORE_STORE + STORE_ALLOWANCE);
    const modules = loaded.flatMap((c) => Object.keys(c.modules));
    expect(modules.some((m) => m.endsWith("/stores/pipelines.ts"))).toBe(true);
    const rules = modules.filter((m) => m.includes("/src/graph/")).map((m) => m.slice(m.lastIndexOf("/") + 1));
    expect(rules.filter((m) => !STORE_GRAPH_RULES.includes(m))).toEqual([]);
  });

  it("paints the pipelines view without the canvas library", { timeout: 120_000 }, async () => {
    const loaded = firstLoad(await chunks(), ["/windows/MainWindow.tsx", "/pipelines/PipelinesView.tsx"]);
    const modules = loaded.flatMap((c) => Object.keys(c.modules));
    expect(modules.some((m) => m.endsWith("/pipelines/Sidebar.tsx"))).toBe(true);
    expect(modules.filter((m) => m.includes("@xyflow") || m.includes("/pipelines/Canvas.tsx") || m.includes("/pipelines/Picker.tsx"))).toEqual([]);
  });
});
