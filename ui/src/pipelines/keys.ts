// The canvas keys, with Ctrl as the modifier.
export type CanvasAction = "undo" | "redo" | "copy" | "cut" | "paste" | "duplicate" | "group" | "ungroup" | "picker";

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

// Whether keys go to a field the user types in.
export function typingIn(target: unknown): boolean {
  const el = target as { tagName?: string; isContentEditable?: boolean } | null;
  if (!el || typeof el.tagName !== "string") return false;
  return el.isContentEditable === true || ["INPUT", "TEXTAREA", "SELECT"].includes(el.tagName.toUpperCase());
}

export function canvasAction(e: KeyPress, typing: boolean, sheetOpen: boolean): CanvasAction | null {
  if (typing || sheetOpen) return null;
  const key = e.key.toLowerCase();
  if (!e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey) return key === "n" ? "picker" : null;
  if (!e.ctrlKey || e.altKey || e.metaKey) return null;
  if (e.shiftKey) return key === "z" ? "redo" : key === "g" ? "ungroup" : null;
  const plain: Record<string, CanvasAction> = { z: "undo", y: "redo", c: "copy", x: "cut", v: "paste", d: "duplicate", g: "group" };
  return plain[key] ?? null;
}
