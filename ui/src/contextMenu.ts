// The webview's own context menu shows only over selected text and inside
// text fields; views that offer a menu of their own open it on the same event.
export const EDITABLE = "input, textarea, select, [contenteditable]:not([contenteditable='false'])";

interface MaybeElement {
  closest?: (selector: string) => unknown;
}

export function keepsNativeMenu(selectedText: string, target: MaybeElement | null): boolean {
  if (selectedText.trim() !== "") return true;
  return Boolean(target && typeof target.closest === "function" && target.closest(EDITABLE));
}

// The keyboard's way to a right click: the menu key, or Shift+F10.
export const isMenuKey = (e: { key: string; shiftKey: boolean }) => e.key === "ContextMenu" || (e.shiftKey && e.key === "F10");

export function suppressContextMenu(doc: Document): void {
  doc.addEventListener("contextmenu", (event) => {
    const selected = doc.getSelection()?.toString() ?? "";
    if (!keepsNativeMenu(selected, event.target as MaybeElement | null)) event.preventDefault();
  });
}
