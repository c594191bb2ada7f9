// Suggestions in an app's panel: what the back end answers, and those the user
// put off with "Not now", kept per app until the page reloads.

export const SUGGESTIONS_EVERY_MS = 30_000;
export const SUGGESTIONS_OFF = "Suggestions are off. Settings → Suggestions turns them back on.";

export interface Suggestion {
  id: string;
  name: string;
  seen: string;
  target: Record<string, unknown>;
}

export interface Suggestions {
  on: boolean;
  list: Suggestion[];
}

export function readSuggestions(answer: unknown): Suggestions | null {
  if (!answer || typeof answer !== "object") return null;
  const a = answer as { on?: unknown; list?: unknown };
  const list = Array.isArray(a.list)
    ? (a.list as Suggestion[]).filter(
        (s) => s && typeof s.id === "string" && typeof s.name === "string" && typeof s.seen === "string" && s.target && typeof s.target === "object",
      )
    : [];
  return { on: a.on !== false, list };
}

// Put off suggestions, by app and then by suggestion.
export class PutOff {
  private readonly byApp = new Map<string, Set<string>>();

  hide(app: string, id: string): void {
    const ids = this.byApp.get(app) ?? new Set<string>();
    ids.add(id);
    this.byApp.set(app, ids);
  }

  shown(app: string, list: Suggestion[]): Suggestion[] {
    const ids = this.byApp.get(app);
    return ids ? list.filter((s) => !ids.has(s.id)) : list;
  }
}

// The page's own, for as long as it stays loaded.
export const putOff = new PutOff();
