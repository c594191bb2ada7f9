// What the main window loads before it shows anything: the entry, the main
// window's shell, everything they import statically, and the chunk of the
// view it opens on. The pipeline store belongs there; the graph rules, the
// dialogs and the monitor's secondary views load when first used.
import { build, type Rollup } from "vite";
import { describe, expect, it } from "vitest";

// JavaScript and CSS before the first paint on This computer.
const FIRST_PAINT_BUDGET = 400 * 1024;
// Graph rules the store itself needs: deleting steps and growing group frames.
const STORE_GRAPH_RULES = ["remove.ts", "groups.ts"];
// Loaded on first use only.
const LAZY = [
  "/main/SettingsDialog.tsx",
  "/main/AboutDialog.tsx",
  "/main/notices.ts",
  "/main/WorkQueuePanel.tsx",
  "/main/UpdateConsent.tsx",
  "/monitor/ListView.tsx",
  "/monitor/Timeline.tsx",
  "/monitor/ContextMenu.tsx",
  "/settings/SettingsColumn.tsx",
  "/settings/CodeEditor.tsx",
  "/settings/highlight.ts",
  "/settings/SoundList.tsx",
  "/settings/TagEditor.tsx",
  "/monitor/details/DetailPanel.tsx",
  "/monitor/details/ExplainPreview.tsx",
  "/monitor/kill/KillSheet.tsx",
  "/accounts/AccountsPanel.tsx",
  "/accounts/AccountChooser.tsx",
  "/accounts/BannerSignIn.tsx",
  "/accounts/allow.ts",
  "/accounts/OAuthSignIn.tsx",
  "/ask/AskPanel.tsx",
  "/planner/PlanPanel.tsx",
  "/planner/Builder.tsx",
  "/planner/AskAiMenu.tsx",
  "/planner/stages.ts",
  "/ask/AiSettings.tsx",
  "/ask/Advice.tsx",
  "/ask/OllamaPanel.tsx",
  "/ask/GpuPanel.tsx",
  "/cloud/Preview.tsx",
  "/cloud/ConnectCard.tsx",
  "/cloud/CloudSettings.tsx",
  "/cloud/CloudPanel.tsx",
  "/cloud/SecondOpinion.tsx",
  "/cloud/store.ts",
  "/drafts/DraftSheet.tsx",
  "/drafts/ExportSheet.tsx",
  "/drafts/ReviewSheet.tsx",
  "/drafts/ChangeReview.tsx",
  "/planner/Gallery.tsx",
];

async function bundle(): Promise<Rollup.OutputBundle[keyof Rollup.OutputBundle][]> {
  const root = new URL("..", import.meta.url).pathname;
  const out = (await build({
    root,
    mode: "production",
    logLevel: "silent",
    define: { "process.env.NODE_ENV": JSON.stringify("production") },
    build: { write: false },
  })) as Rollup.RollupOutput;
  return out.output;
}

type Chunk = Rollup.OutputChunk & { viteMetadata?: { importedCss: Set<string> } };

function firstLoad(all: Rollup.OutputBundle[keyof Rollup.OutputBundle][], view: string) {
  const chunks = all.filter((c): c is Chunk => c.type === "chunk");
  const byName = new Map(chunks.map((c) => [c.fileName, c]));
  const seen = new Set<string>();
  const visit = (c: Chunk) => {
    if (seen.has(c.fileName)) return;
    seen.add(c.fileName);
    for (const name of c.imports) visit(byName.get(name)!);
  };
  visit(chunks.find((c) => c.isEntry)!);
  const holding = (path: string) => chunks.find((c) => c.moduleIds.some((m) => m.endsWith(path)))!;
  visit(holding("/windows/MainWindow.tsx"));
  visit(holding(view));
  const loaded = [...seen].map((name) => byName.get(name)!);
  const css = new Set(loaded.flatMap((c) => [...(c.viteMetadata?.importedCss ?? [])]));
  const assets = all.filter((a): a is Rollup.OutputAsset => a.type === "asset" && css.has(a.fileName));
  const bytes =
    loaded.reduce((sum, c) => sum + new TextEncoder().encode(c.code).length, 0) +
    assets.reduce((sum, a) => sum + (typeof a.source === "string" ? new TextEncoder().encode(a.source).length : a.source.length), 0);
  return { bytes, modules: loaded.flatMap((c) => Object.keys(c.modules)), css: assets.length };
}

let built: ReturnType<typeof bundle> | null = null;
const bundleOnce = () => (built ??= bundle());

describe("the main window's first load", () => {
  it("stays within its budget and leaves the secondary pieces for later", { timeout: 120_000 }, async () => {
    const all = await bundleOnce();
    // The sidebar's meta lines name kinds and summarise graphs.
    const views: [string, string[]][] = [
      ["/monitor/ComputerView.tsx", STORE_GRAPH_RULES],
      ["/pipelines/PipelinesView.tsx", [...STORE_GRAPH_RULES, "catalogue.ts", "summary.ts"]],
    ];
    for (const [view, allowedRules] of views) {
      const { bytes, modules, css } = firstLoad(all, view);
      expect(bytes).toBeLessThanOrEqual(FIRST_PAINT_BUDGET);
      expect(css).toBeGreaterThan(0);
      expect(modules.some((m) => m.endsWith("/stores/pipelines.ts"))).toBe(true);
      expect(modules.filter((m) => LAZY.some((lazy) => m.endsWith(lazy)))).toEqual([]);
      const rules = modules.filter((m) => m.includes("/src/graph/")).map((m) => m.slice(m.lastIndexOf("/") + 1));
      expect(rules.filter((m) => !allowedRules.includes(m))).toEqual([]);
    }
  });

  it("paints the pipelines view without the canvas library", { timeout: 120_000 }, async () => {
    const { modules } = firstLoad(await bundleOnce(), "/pipelines/PipelinesView.tsx");
    expect(modules.some((m) => m.endsWith("/pipelines/Sidebar.tsx"))).toBe(true);
    expect(modules.filter((m) => m.includes("@xyflow") || m.includes("/pipelines/Canvas.tsx") || m.includes("/pipelines/Picker.tsx"))).toEqual([]);
  });
});
