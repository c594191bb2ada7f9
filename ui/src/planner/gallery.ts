// The gallery's templates as the back end lists them, grouped for the sheet.
import type { WorkflowSummary } from "../types/pipelines";

export interface Template {
  id: string;
  name: string;
  description: string;
  group: string;
  starter: boolean;
}

export interface TemplateGroup {
  group: string;
  templates: Template[];
}

// Rows that aren't templates are left out.
export function readTemplates(list: unknown[]): Template[] {
  return list.flatMap((t) => {
    if (typeof t !== "object" || t === null) return [];
    const r = t as Record<string, unknown>;
    if (typeof r.id !== "string" || typeof r.name !== "string") return [];
    return [
      {
        id: r.id,
        name: r.name,
        description: typeof r.description === "string" ? r.description : "",
        group: typeof r.group === "string" ? r.group : "",
        starter: r.starter === true,
      },
    ];
  });
}

// By group, the groups in the order they first appear.
export function grouped(templates: Template[]): TemplateGroup[] {
  const groups = new Map<string, Template[]>();
  for (const t of templates) {
    const held = groups.get(t.group);
    if (held) held.push(t);
    else groups.set(t.group, [t]);
  }
  return [...groups].map(([group, list]) => ({ group, templates: list }));
}

// A template fills the pipeline on show while it has no steps; else it
// becomes a pipeline of its own.
export function intoOf(workflows: WorkflowSummary[], currentId: string | null): string | null {
  const w = workflows.find((x) => x.id === currentId);
  return w && w.nodes.length === 0 ? w.id : null;
}
